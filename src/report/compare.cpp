// Reading a JSON report saved earlier, for the comparison with this one: the
// mail files it holds (server, replica ID, owner, path, size, documents, when
// analysed) and its latest pass. Anything else in it is not needed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <istream>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "report/compared_keys.h"
#include "report/pruned_json.h"
#include "report/report.h"
#include "report/value.h"

namespace report {
namespace {

using Json = nlohmann::json;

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
  return SecondsAt(year, month, day, static_cast<int>(hour), static_cast<int>(minute),
                   static_cast<int>(second));
}

// One mail file of the earlier report; "" or what is wrong with it. Its
// size and documents are null where that report found them invalid; a
// number no report can have written is INVALID too and named in *problems.
std::string ReadEarlierFile(const Json& value, EarlierFile* file, std::string* problems) {
  if (!value.is_object()) return "is not an object";
  for (const auto& [key, field] : {std::pair{"server", &EarlierFile::server},
                                   std::pair{"owner", &EarlierFile::owner},
                                   std::pair{"path", &EarlierFile::path},
                                   std::pair{"replicaId", &EarlierFile::replicaId}}) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return std::string("has no text \"") + key + "\"";
    file->*field = it->get<std::string>();
  }
  struct Number {
    const char* key;
    double EarlierFile::*field;
    Measure measure;
  };
  for (const Number& number : {Number{"size", &EarlierFile::size, Measure::kBytes},
                               Number{"documents", &EarlierFile::documents, Measure::kCount}}) {
    auto it = value.find(number.key);
    if (it != value.end() && it->is_null()) {
      file->*number.field = INVALID;
      continue;
    }
    if (it == value.end() || !it->is_number())
      return std::string("has no number \"") + number.key + "\"";
    const double read = it->get<double>();
    file->*number.field = IsPossible(read, number.measure) ? read : INVALID;
    if (IsInvalid(file->*number.field))
      *problems += (problems->empty() ? "" : ", ") + std::string(number.key) + " " + ShownNumber(read);
  }
  auto analysed = value.find("analysed");
  if (analysed != value.end()) file->analysed = ParseIsoTime(*analysed);
  return "";
}

std::string TooLarge(const std::string& file) {
  return file + ": larger than " + std::to_string(MAX_EARLIER_REPORT_BYTES >> 20) +
         " MB, more than any report of sorvane-report; not read";
}

// A file read through a byte budget: past MAX_EARLIER_REPORT_BYTES it ends,
// and says so, so that neither a huge file nor an endless device (one that
// yields zeros) is read whole.
class BoundedFile : public std::streambuf {
 public:
  explicit BoundedFile(int fd) : fd_(fd) {}
  bool Exceeded() const { return exceeded_; }
  int Error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (read_ >= MAX_EARLIER_REPORT_BYTES) {
      exceeded_ = true;
      return traits_type::eof();
    }
    ssize_t n;
    do n = ::read(fd_, buffer_, sizeof buffer_);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) error_ = errno;
      return traits_type::eof();
    }
    read_ += static_cast<uint64_t>(n);
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  char buffer_[1 << 16];
  uint64_t read_ = 0;
  bool exceeded_ = false;
  int error_ = 0;
};

// Parses the file as JSON into *json; "" or what is wrong. A regular file
// is read by the quick reader first; what that does not take, and what is
// no regular file (it cannot be read twice), nlohmann's parser reads.
std::string ParseBounded(int fd, bool regular, const std::string& file, Json* json) {
  if (regular) {
    if (ParsePrunedJson(fd, MAX_EARLIER_REPORT_BYTES, ComparedKey, json)) return "";
    if (::lseek(fd, 0, SEEK_SET) != 0) return file + ": cannot be read: " + std::strerror(errno);
    *json = Json();
  }
  BoundedFile buffer(fd);
  std::istream in(&buffer);
  try {
    *json = Json::parse(in, [](int depth, Json::parse_event_t event, Json& parsed) {
      return event != Json::parse_event_t::key || ComparedKey(depth, parsed.get<std::string>());
    });
  } catch (const Json::parse_error& error) {
    if (buffer.Exceeded()) return TooLarge(file);
    if (buffer.Error() != 0) return file + ": cannot be read: " + std::strerror(buffer.Error());
    if (error.byte <= 1 && in.eof()) return file + ": is empty, not a JSON report";
    return file + ": not a JSON report of sorvane-report (invalid JSON at byte " +
           std::to_string(error.byte) + ")";
  } catch (const Json::out_of_range&) {
    // nlohmann's parser throws this, not a parse error, for a number like 1e400.
    return file + ": not a JSON report of sorvane-report (a number beyond what a JSON reader holds)";
  }
  return "";
}

}  // namespace

std::string ReadEarlierReport(const std::string& file, Report* report) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return file + ": cannot be read: " + std::strerror(errno);
  struct stat st {};
  std::string error;
  if (::fstat(fd, &st) != 0) error = file + ": cannot be read: " + std::strerror(errno);
  else if (S_ISDIR(st.st_mode)) error = file + ": is a directory, not a JSON report";
  else if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > MAX_EARLIER_REPORT_BYTES)
    error = TooLarge(file);
  Json json;
  if (error.empty()) error = ParseBounded(fd, S_ISREG(st.st_mode), file, &json);
  ::close(fd);
  if (!error.empty()) return error;
  if (!json.is_object())
    return file + ": not a JSON report of sorvane-report (it is not a JSON object)";
  auto schema = json.find("schema");
  if (schema == json.end() || !schema->is_string())
    return file + ": not a JSON report of sorvane-report (it names no schema)";
  if (*schema != JSON_SCHEMA)
    return file + ": a report of schema \"" + schema->get<std::string>() +
           "\"; this report compares with \"" + JSON_SCHEMA + "\" only";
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
    std::string numbers;
    const std::string problem = ReadEarlierFile((*files)[i], &earlier, &numbers);
    if (!problem.empty())
      return file + ": mailFiles[" + std::to_string(i) + "] " + problem;
    if (!numbers.empty())
      report->warnings.push_back(file + ": mailFiles[" + std::to_string(i) + "] (" + earlier.path +
                                 ") holds " + numbers + ": shown as invalid and counted in no growth");
    comparison.files.push_back(std::move(earlier));
  }
  // The servers that report kept apart from a namesake name their data
  // directory; their mail files are shown with it, as this report shows its own.
  if (auto servers = json.find("servers"); servers != json.end() && servers->is_array())
    for (const Json& server : *servers) {
      if (!server.is_object()) continue;
      auto dir = server.find("dataDirectory");
      auto indexes = server.find("mailFiles");
      if (dir == server.end() || !dir->is_string() || indexes == server.end() || !indexes->is_array())
        continue;
      for (const Json& index : *indexes)
        if (index.is_number_unsigned() && index.get<size_t>() < comparison.files.size())
          comparison.files[index.get<size_t>()].apart = dir->get<std::string>();
    }
  report->comparison = std::move(comparison);
  return "";
}

}  // namespace report
