// Reading a JSON report saved earlier, for the comparison with this one: the
// mail files it holds (server, replica ID, owner, path, size, documents, when
// analysed) and its latest pass. Anything else in it is not needed.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "report/report.h"

namespace report {
namespace {

using Json = nlohmann::json;

constexpr char SCHEMA[] = "sorvane-report/1";

// "2026-06-30T08:00:00Z" as seconds since 1970; none for anything else.
std::optional<Seconds> ParseIsoTime(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string text = value.get<std::string>();
  int year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char zone = 0;
  if (text.size() != 20 || std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u%c", &year, &month, &day,
                                       &hour, &minute, &second, &zone) != 7 ||
      zone != 'Z' || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year} / std::chrono::month{month} / std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  return static_cast<Seconds>(sys_days{date}.time_since_epoch().count()) * SECONDS_PER_DAY +
         hour * 3600 + minute * 60 + second;
}

// One mail file of the earlier report; "" or what is wrong with it.
std::string ReadEarlierFile(const Json& value, EarlierFile* file) {
  if (!value.is_object()) return "is not an object";
  for (const auto& [key, field] : {std::pair{"server", &EarlierFile::server},
                                   std::pair{"owner", &EarlierFile::owner},
                                   std::pair{"path", &EarlierFile::path},
                                   std::pair{"replicaId", &EarlierFile::replicaId}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::string("has no text \"") + key + "\"";
    file->*field = it->get<std::string>();
  }
  for (const auto& [key, field] : {std::pair{"size", &EarlierFile::size},
                                   std::pair{"documents", &EarlierFile::documents}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number()) return std::string("has no number \"") + key + "\"";
    file->*field = it->get<double>();
  }
  auto analysed = value.find("analysed");
  if (analysed != value.end()) file->analysed = ParseIsoTime(*analysed);
  return "";
}

}  // namespace

std::string ReadEarlierReport(const std::string& file, Report* report) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return file + ": cannot be read: " + std::strerror(errno);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return file + ": cannot be read: " + std::strerror(errno);
  const Json json = Json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return file + ": not a JSON report of sorvane-report (it is not a JSON object)";
  auto schema = json.find("schema");
  if (schema == json.end() || !schema->is_string())
    return file + ": not a JSON report of sorvane-report (it names no schema)";
  if (*schema != SCHEMA)
    return file + ": a report of schema \"" + schema->get<std::string>() +
           "\"; this report compares with \"" + SCHEMA + "\" only";
  if (json.contains("section"))
    return file + ": holds one section only; --compare needs a whole JSON report";
  auto files = json.find("mailFiles");
  if (files == json.end() || !files->is_array())
    return file + ": not a JSON report of sorvane-report (it has no list \"mailFiles\")";
  Comparison comparison;
  comparison.source = file;
  if (auto asOf = json.find("asOf"); asOf != json.end()) comparison.asOf = ParseIsoTime(*asOf);
  for (size_t i = 0; i < files->size(); ++i) {
    EarlierFile earlier;
    const std::string problem = ReadEarlierFile((*files)[i], &earlier);
    if (!problem.empty())
      return file + ": mailFiles[" + std::to_string(i) + "] " + problem;
    comparison.files.push_back(std::move(earlier));
  }
  report->comparison = std::move(comparison);
  return "";
}

}  // namespace report
