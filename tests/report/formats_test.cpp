// sorvane-report on statistics that real passes wrote: the values of the
// text and CSV formats, the JSON against its documented schema, several
// servers in one database and several databases, stale entries, the
// refusals, and that reading changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report/report_support.h"
#include "report/report.h"
#include "stats/layout.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using reporttest::Lines;
using reporttest::RunReport;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The line of a text that contains every one of the texts.
std::string LineWith(const std::string& text, const std::vector<std::string>& parts) {
  for (const std::string& line : Lines(text)) {
    if (std::all_of(parts.begin(), parts.end(),
                    [&](const std::string& part) { return line.find(part) != std::string::npos; }))
      return line;
  }
  return "";
}

// One CSV section as rows of fields (quotes undone).
std::vector<std::vector<std::string>> CsvRows(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string field;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') field += text[++i];
      else if (c == '"') quoted = false;
      else field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(field);
      field.clear();
    } else if (c == '\r') {
    } else if (c == '\n') {
      rows.back().push_back(field);
      field.clear();
      rows.emplace_back();
    } else {
      field += c;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// The CSV row whose column `column` holds `value`, as header -> field.
std::map<std::string, std::string> CsvRecord(const std::string& text, const std::string& column,
                                             const std::string& value) {
  auto rows = CsvRows(text);
  if (rows.empty()) return {};
  const auto& header = rows[0];
  auto at = std::find(header.begin(), header.end(), column);
  if (at == header.end()) return {};
  const size_t index = at - header.begin();
  for (size_t r = 1; r < rows.size(); ++r) {
    if (rows[r].size() == header.size() && rows[r][index] == value) {
      std::map<std::string, std::string> record;
      for (size_t c = 0; c < header.size(); ++c) record[header[c]] = rows[r][c];
      return record;
    }
  }
  return {};
}

class ReportTest : public testing::Test {
 protected:
  void SetUp() override {
    mail01_ = domain_.Load("mail01", reporttest::MAIL01);
    // Two passes: the second updates what the first wrote.
    domain_.Pass(mail01_);
    domain_.Pass(mail01_);
  }

  test::ProcessResult Report(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", mail01_});
    return RunReport(args);
  }

  reporttest::Domain domain_;
  std::string mail01_;
};

TEST_F(ReportTest, TextShowsTheValuesInHumanUnits) {
  auto result = Report({});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const std::string& text = result.out;
  EXPECT_NE(text.find("Sizes in binary units: 1 KB = 1,024 bytes"), std::string::npos);
  // 900 KB of a 1 MB quota; four documents; 3 MB + 200 KB of attachments.
  EXPECT_NE(LineWith(text, {"Jane Doe/Acme", "mail/jdoe.nsf", "person", "900.0 KB", "1.0 MB",
                            "87.9", "3.2 MB", "2026-06-30"}),
            "")
      << text;
  EXPECT_NE(LineWith(text, {"Sales, EMEA", "mail/sales.nsf", "mail-in", "4.0 MB", "1.0 GB", "0.4"}),
            "");
  // Settings: the full-text index, the owner check and out-of-office as of the pass.
  EXPECT_NE(LineWith(text, {"Jane Doe/Acme", "yes", "4.0 KB", "away", "2026-06-20", "2026-07-10"}),
            "");
  EXPECT_NE(LineWith(text, {"Paul Miller/Acme", "MISMATCH"}), "");
  // A control sequence from a mail file never reaches the terminal.
  EXPECT_NE(LineWith(text, {"Ann Full/Acme", "away", "Away [2J back soon"}), "");
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The year rows: 2026 holds the 3 MB attachment.
  const std::string y2026 = LineWith(text, {"Jane Doe/Acme", "2026", "3.0 MB"});
  EXPECT_NE(y2026, "");
  // Server totals: four mail files, one of them mail-in, 22,528 KB + 900 KB + 2 MB + 4 MB.
  EXPECT_NE(LineWith(text, {"Mail01/Acme", "2026-06-30", "4", "3", "1", "26.9 MB"}), "");
  // The forecast lists Jane (reaches her quota within two years) and Ann
  // (over it already), not the mail-in database that hardly grows.
  const size_t forecast = text.find("Quota forecast");
  ASSERT_NE(forecast, std::string::npos);
  const std::string section = text.substr(forecast, text.find("Largest mail files") - forecast);
  EXPECT_NE(LineWith(section, {"Ann Full/Acme", "already"}), "") << section;
  EXPECT_NE(LineWith(section, {"Jane Doe/Acme", "2024-2025", "2027-"}), "") << section;
  EXPECT_EQ(LineWith(section, {"Sales"}), "");
  // Nothing is stale after two passes in a row.
  EXPECT_NE(text.find("Stale entries\n=============\nLast analysed more than 7 days before "
                      "the latest pass of their server.\n(none)"),
            std::string::npos);
}

TEST_F(ReportTest, CsvHoldsRawValuesOneTablePerSection) {
  auto all = Report({"--format", "csv"});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  // Every section starts with its header row after an empty line.
  const std::vector<std::string> lines = Lines(all.out);
  EXPECT_EQ(lines.front().rfind("Server,Latest pass,Mail files", 0), 0u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), ""),
            // no comparison: 4 fewer; nearestquota only when asked for
            static_cast<long>(report::Sections().size()) - 4 - 1 - 1);

  auto files = Report({"--format", "csv", "--section", "mailfiles"});
  ASSERT_EQ(files.exitCode, 0) << files.err;
  auto jane = CsvRecord(files.out, "Path", "mail/jdoe.nsf");
  ASSERT_FALSE(jane.empty()) << files.out;
  EXPECT_EQ(jane["Owner"], "CN=Jane Doe/O=Acme");
  EXPECT_EQ(jane["Server"], "CN=Mail01/O=Acme");
  EXPECT_EQ(jane["Size"], "921600");
  EXPECT_EQ(jane["Quota"], "1048576");
  EXPECT_EQ(jane["Quota use %"], "87.89");
  EXPECT_EQ(jane["Documents"], "4");
  EXPECT_EQ(jane["Attachments"], "3350528");
  EXPECT_EQ(jane["Last analysed"], "2026-06-30T08:00:00Z");
  EXPECT_EQ(jane["Replica ID"], "AAAA000000000001");
  // A field with a comma is quoted, and reads back whole.
  EXPECT_EQ(CsvRecord(files.out, "Path", "mail/sales.nsf")["Owner"], "Sales, EMEA");

  // Text from a mail file that a spreadsheet would run as a formula is
  // defused; quotes and commas survive.
  auto ooo = Report({"--format", "csv", "--section", "outofoffice"});
  EXPECT_EQ(CsvRecord(ooo.out, "Path", "mail/jdoe.nsf")["Subject"],
            "'=Away <b>until</b> July, \"back\" soon");

  auto years = Report({"--format", "csv", "--section", "years"});
  auto jane2026 = CsvRows(years.out);
  auto row = std::find_if(jane2026.begin(), jane2026.end(), [](const auto& r) {
    return r.size() > 3 && r[2] == "mail/jdoe.nsf" && r[3] == "2026";
  });
  ASSERT_NE(row, jane2026.end()) << years.out;
  const auto& header = jane2026[0];
  auto field = [&](const std::string& name) {
    return (*row)[std::find(header.begin(), header.end(), name) - header.begin()];
  };
  // 3 MB exactly: at most 3 MB, so class 3.
  EXPECT_EQ(field("Att 2-3 MB"), "1");
  EXPECT_EQ(field("Bytes 2-3 MB"), "3145728");
  EXPECT_EQ(field("Att <= 1 MB"), "0");
  EXPECT_EQ(field("Mail documents"), "1");

  auto forecast = Report({"--format", "csv", "--section", "forecast"});
  auto ann = CsvRecord(forecast.out, "Path", "mail/afull.nsf");
  EXPECT_EQ(ann["Reaches quota"], "2026-06-30T08:00:00Z");
  EXPECT_EQ(ann["Archiving frees"], "0");
}

// The schema of docs/report.md, key by key.
enum class Type { kString, kInteger, kNumber, kBoolean, kArray, kObject, kStringOrNull, kIntegerOrNull, kNumberOrNull, kObjectOrNull };

bool HasType(const Json& value, Type type) {
  switch (type) {
    case Type::kString: return value.is_string();
    case Type::kInteger: return value.is_number_integer();
    case Type::kNumber: return value.is_number();
    case Type::kBoolean: return value.is_boolean();
    case Type::kArray: return value.is_array();
    case Type::kObject: return value.is_object();
    case Type::kStringOrNull: return value.is_string() || value.is_null();
    case Type::kIntegerOrNull: return value.is_number_integer() || value.is_null();
    case Type::kNumberOrNull: return value.is_number() || value.is_null();
    case Type::kObjectOrNull: return value.is_object() || value.is_null();
  }
  return false;
}

using Schema = std::vector<std::pair<const char*, Type>>;

void ExpectSchema(const Json& object, const Schema& schema, const std::string& where) {
  ASSERT_TRUE(object.is_object()) << where;
  for (const auto& [key, type] : schema) {
    ASSERT_TRUE(object.contains(key)) << where << " lacks " << key;
    EXPECT_TRUE(HasType(object[key], type)) << where << "." << key << " is " << object[key].dump();
  }
  EXPECT_EQ(object.size(), schema.size()) << where << " has keys the schema does not name: " << object.dump();
}

const Schema CLASS = {{"class", Type::kInteger}, {"range", Type::kString}, {"count", Type::kInteger},
                      {"bytes", Type::kInteger}};
const Schema KIND = {{"documents", Type::kInteger}, {"size", Type::kInteger},
                     {"attachmentBytes", Type::kInteger}, {"attachmentClasses", Type::kArray}};
const Schema YEAR = {{"year", Type::kInteger}, {"part", Type::kBoolean}, {"mail", Type::kObject},
                     {"calendar", Type::kObject}};
const Schema TOTALS = {{"mailFiles", Type::kInteger}, {"persons", Type::kInteger}, {"mailIns", Type::kInteger},
                       {"size", Type::kInteger}, {"quota", Type::kInteger}, {"withQuota", Type::kInteger},
                       {"sizeWithQuota", Type::kInteger}, {"overQuota", Type::kInteger},
                       {"quotaWarning", Type::kInteger}, {"documents", Type::kInteger},
                       {"attachmentBytes", Type::kInteger}, {"oldDocuments", Type::kInteger},
                       {"oldBytes", Type::kInteger}, {"ftBytes", Type::kInteger},
                       {"attachmentClasses", Type::kArray}, {"years", Type::kArray}};

void ExpectYears(const Json& years, const std::string& where) {
  for (size_t i = 0; i < years.size(); ++i) {
    const std::string at = where + ".years[" + std::to_string(i) + "]";
    ExpectSchema(years[i], YEAR, at);
    for (const char* kind : {"mail", "calendar"}) {
      ExpectSchema(years[i][kind], KIND, at + "." + kind);
      ASSERT_EQ(years[i][kind]["attachmentClasses"].size(), 11u);
      for (const Json& c : years[i][kind]["attachmentClasses"]) ExpectSchema(c, CLASS, at + ".class");
    }
  }
}

TEST_F(ReportTest, JsonFollowsItsDocumentedSchema) {
  auto result = Report({"--format", "json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Json json = Json::parse(result.out);
  ExpectSchema(json,
               {{"schema", Type::kString}, {"asOf", Type::kStringOrNull}, {"staleDays", Type::kInteger},
                {"warnPercent", Type::kNumber}, {"top", Type::kInteger}, {"partYear", Type::kIntegerOrNull},
                {"sources", Type::kArray}, {"documentsRead", Type::kObject},
                {"orphanYearDocuments", Type::kInteger},
                {"servers", Type::kArray}, {"domain", Type::kObject},
                {"mailFiles", Type::kArray}, {"nearestQuota", Type::kArray}, {"overQuota", Type::kArray},
                {"quotaWarning", Type::kArray}, {"noQuota", Type::kArray}, {"archiving", Type::kArray},
                {"largest", Type::kArray},
                {"ownerMismatches", Type::kArray}, {"outOfOffice", Type::kArray}, {"stale", Type::kArray},
                {"forecast", Type::kArray}, {"comparison", Type::kObjectOrNull}},
               "report");
  EXPECT_EQ(json["schema"], "sorvane-report/1");
  // Two passes wrote one Main document per mail file and one year document
  // per mail file, kind and year: Jane 2024, 2025 mail and calendar, 2026;
  // Ann 2026; Paul 2021; the mail-in database none.
  EXPECT_EQ(json["documentsRead"], Json({{"main", 4}, {"year", 6}}));
  EXPECT_EQ(json["asOf"], "2026-06-30T08:00:00Z");

  ASSERT_EQ(json["servers"].size(), 1u);
  ExpectSchema(json["servers"][0],
               {{"name", Type::kString}, {"dataDirectory", Type::kStringOrNull},
                {"asOf", Type::kStringOrNull}, {"mailFiles", Type::kArray},
                {"notAnalysed", Type::kInteger}, {"totals", Type::kObject}},
               "servers[0]");
  ExpectSchema(json["servers"][0]["totals"], TOTALS, "servers[0].totals");
  ExpectSchema(json["domain"], TOTALS, "domain");
  ExpectYears(json["domain"]["years"], "domain");

  const Schema MAIL_FILE = {
      {"server", Type::kString}, {"owner", Type::kString}, {"path", Type::kString},
      {"replicaId", Type::kString}, {"kind", Type::kString}, {"template", Type::kString},
      {"size", Type::kInteger}, {"quota", Type::kIntegerOrNull}, {"quotaUse", Type::kNumberOrNull},
      {"quotaLevel", Type::kString},
      {"documents", Type::kInteger}, {"attachmentBytes", Type::kInteger},
      {"oldDocuments", Type::kInteger}, {"oldBytes", Type::kInteger}, {"oldMonths", Type::kInteger},
      {"fullTextIndex", Type::kObject}, {"replication", Type::kBoolean}, {"outOfOffice", Type::kObject},
      {"ownerMismatch", Type::kBoolean}, {"analysed", Type::kStringOrNull}, {"stale", Type::kBoolean},
      {"analysedByLatestPass", Type::kBoolean}, {"source", Type::kString}, {"years", Type::kArray}};
  ASSERT_EQ(json["mailFiles"].size(), 4u);
  for (size_t i = 0; i < json["mailFiles"].size(); ++i) {
    const Json& file = json["mailFiles"][i];
    const std::string at = "mailFiles[" + std::to_string(i) + "]";
    ExpectSchema(file, MAIL_FILE, at);
    ExpectSchema(file["fullTextIndex"], {{"indexed", Type::kBoolean}, {"bytes", Type::kInteger}}, at);
    ExpectSchema(file["outOfOffice"],
                 {{"enabled", Type::kBoolean}, {"now", Type::kString}, {"subject", Type::kString},
                  {"leave", Type::kStringOrNull}, {"return", Type::kStringOrNull}},
                 at + ".outOfOffice");
    ExpectYears(file["years"], at);
  }
  // Lists are indexes into mailFiles.
  for (const char* list : {"nearestQuota", "overQuota", "quotaWarning", "noQuota", "archiving",
                           "largest", "ownerMismatches", "outOfOffice", "stale"})
    for (const Json& index : json[list]) {
      ASSERT_TRUE(index.is_number_unsigned()) << list;
      EXPECT_LT(index.get<size_t>(), json["mailFiles"].size()) << list;
    }
  ASSERT_EQ(json["forecast"].size(), 2u);
  for (const Json& forecast : json["forecast"])
    ExpectSchema(forecast,
                 {{"mailFile", Type::kInteger}, {"growthPerYear", Type::kInteger},
                  {"measuredYears", Type::kArray}, {"reached", Type::kBoolean},
                  {"reachDate", Type::kStringOrNull}, {"archivable", Type::kInteger},
                  {"sizeAfterArchiving", Type::kInteger}},
                 "forecast");
  // The values behind the forecast: Jane's growth is the mean of 2024 and
  // 2025, each a memo with a 100 KB attachment (2025 also an appointment).
  const Json& jane = json["forecast"][1];
  const Json& janeFile = json["mailFiles"][jane["mailFile"].get<size_t>()];
  EXPECT_EQ(janeFile["path"], "mail/jdoe.nsf");
  EXPECT_EQ(jane["measuredYears"], Json::array({2024, 2025}));
  double y2024 = 0, y2025 = 0;
  for (const Json& year : janeFile["years"]) {
    const double size = year["mail"]["size"].get<double>() + year["calendar"]["size"].get<double>();
    if (year["year"] == 2024) y2024 = size;
    if (year["year"] == 2025) y2025 = size;
  }
  EXPECT_GT(y2024, 102400);
  EXPECT_NEAR(jane["growthPerYear"].get<double>(), (y2024 + y2025) / 2, 1);
  EXPECT_EQ(jane["reached"], false);
  EXPECT_EQ(json["mailFiles"][json["forecast"][0]["mailFile"].get<size_t>()]["path"], "mail/afull.nsf");
}

// A second server of the domain writes into the same statistics database:
// the report groups by server; and the same database read twice (a copy
// beside it) counts each mail file once.
TEST_F(ReportTest, SeveralServersInOneDatabaseAndSeveralDatabases) {
  const std::string mail02 = domain_.Load("mail02", reporttest::MAIL02);
  fs::copy_file(mail01_ + "/sorvane.nsf", mail02 + "/sorvane.nsf");
  domain_.Pass(mail02);

  auto shared = RunReport({"--data", mail02, "--format", "json"});
  ASSERT_EQ(shared.exitCode, 0) << shared.err;
  Json json = Json::parse(shared.out);
  ASSERT_EQ(json["servers"].size(), 2u);
  EXPECT_EQ(json["servers"][0]["name"], "CN=Mail01/O=Acme");
  EXPECT_EQ(json["servers"][0]["totals"]["mailFiles"], 4);
  EXPECT_EQ(json["servers"][0]["asOf"], "2026-06-30T08:00:00Z");
  EXPECT_EQ(json["servers"][1]["name"], "CN=Mail02/O=Acme");
  EXPECT_EQ(json["servers"][1]["totals"]["mailFiles"], 1);
  EXPECT_EQ(json["servers"][1]["totals"]["size"], 8192 * 1024);
  EXPECT_EQ(json["servers"][1]["asOf"], "2026-06-30T09:00:00Z");
  EXPECT_EQ(json["domain"]["mailFiles"], 5);
  EXPECT_EQ(json["domain"]["size"], json["servers"][0]["totals"]["size"].get<int64_t>() + 8192 * 1024);
  // Mail01's entries are not stale for being older than Mail02's pass.
  EXPECT_TRUE(json["stale"].empty());
  for (size_t i : json["servers"][1]["mailFiles"])
    EXPECT_EQ(json["mailFiles"][i]["server"], "CN=Mail02/O=Acme");

  auto text = RunReport({"--data", mail02});
  EXPECT_NE(LineWith(text.out, {"(all servers)", "5", "4", "1"}), "") << text.out;

  // Mail01's own database and the shared one: Mail01's mail files are in
  // both, and are counted once.
  auto both = RunReport({"--data", mail01_, "--data", mail02, "--format", "json"});
  ASSERT_EQ(both.exitCode, 0) << both.err;
  json = Json::parse(both.out);
  EXPECT_EQ(json["sources"], Json::array({mail01_, mail02}));
  EXPECT_EQ(json["domain"]["mailFiles"], 5);
  EXPECT_EQ(json["servers"][0]["totals"]["mailFiles"], 4);
  EXPECT_NE(RunReport({"--data", mail01_, "--data", mail02}).out.find(
                "Mail files found in two of the databases, counted once: 4"),
            std::string::npos);

  // The same directory named twice is read once.
  auto twice = RunReport({"--data", mail01_, "--data", mail01_ + "/.", "--format", "json"});
  ASSERT_EQ(twice.exitCode, 0) << twice.err;
  EXPECT_EQ(Json::parse(twice.out)["domain"]["mailFiles"], 4);
}

// A mail file that the latest pass could not write keeps its older entry,
// which stands out as stale.
TEST(ReportStaleTest, EntriesTheLatestPassMissedAreStale) {
  reporttest::Domain domain;
  const std::string dir = domain.Load("mail01", reporttest::MAIL01);
  domain.PassesMissingTheFirst(dir);

  auto json = RunReport({"--data", dir, "--format", "json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  Json report = Json::parse(json.out);
  ASSERT_EQ(report["stale"].size(), 1u);
  const Json& ann = report["mailFiles"][report["stale"][0].get<size_t>()];
  EXPECT_EQ(ann["path"], "mail/afull.nsf");
  EXPECT_EQ(ann["analysed"], "2026-06-01T08:00:00Z");
  EXPECT_TRUE(ann["stale"]);

  auto text = RunReport({"--data", dir});
  EXPECT_NE(LineWith(text.out, {"Ann Full/Acme", "2026-06-01", "STALE"}), "");
  // A longer limit: nothing is stale.
  auto lenient = RunReport({"--data", dir, "--format", "json", "--stale-days", "30"});
  EXPECT_TRUE(Json::parse(lenient.out)["stale"].empty());
}

// Every file of the directory tree: its bytes and its modification time.
std::map<std::string, std::pair<std::string, int64_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::pair<std::string, int64_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    stat(entry.path().c_str(), &st);
    files[entry.path().string()] = {ReadFile(entry.path().string()),
                                    static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return files;
}

TEST_F(ReportTest, ReadingChangesNothing) {
  const auto before = Snapshot(mail01_);
  ASSERT_TRUE(before.count(mail01_ + "/sorvane.nsf"));
  const std::string out = domain_.Root() + "/report.out";
  for (const char* format : {"text", "csv", "json", "html"}) {
    EXPECT_EQ(Report({"--format", format}).exitCode, 0) << format;
    EXPECT_EQ(Report({"--format", format, "--output", out}).exitCode, 0) << format;
  }
  const auto after = Snapshot(mail01_);
  EXPECT_EQ(before.size(), after.size());
  for (const auto& [path, state] : before) {
    ASSERT_TRUE(after.count(path)) << path;
    EXPECT_TRUE(after.at(path) == state) << path << " changed";
  }
}

TEST_F(ReportTest, OutputFileIsWrittenWholeOrNotAtAll) {
  const std::string out = domain_.Root() + "/report.html";
  auto written = Report({"--format", "html", "--output", out});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(ReadFile(out), Report({"--format", "html"}).out);
  // Only the report is left in the directory: no temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(domain_.Root()), fs::directory_iterator()), 2);

  auto refused = Report({"--output", domain_.Root() + "/no/such/dir/report.txt"});
  EXPECT_EQ(refused.exitCode, 3);
  EXPECT_NE(refused.err.find("cannot write"), std::string::npos) << refused.err;
  // The statistics database is never the output.
  const std::string stats = ReadFile(mail01_ + "/sorvane.nsf");
  auto itself = Report({"--output", mail01_ + "/sorvane.nsf"});
  EXPECT_EQ(itself.exitCode, 2);
  EXPECT_NE(itself.err.find("sorvane.nsf is inside the data directory"), std::string::npos)
      << itself.err;
  EXPECT_EQ(ReadFile(mail01_ + "/sorvane.nsf"), stats);
}

TEST(ReportRefusalTest, MissingEmptyOrForeignDatabasesAndBadArguments) {
  reporttest::Domain domain;
  const std::string noStats = domain.Load("nostats", R"({"server": "CN=Mail01/O=Acme",
      "databases": [{"path": "names.nsf", "design": "directory"}]})");
  const std::string empty = domain.Load("empty", R"({"server": "CN=Mail01/O=Acme",
      "databases": [{"path": "sorvane.nsf", "design": "statistics"}]})");
  const std::string foreign = domain.Load("foreign", R"({"server": "CN=Mail01/O=Acme",
      "databases": [{"path": "sorvane.nsf", "design": "mail"}]})");
  const std::string oldDesign = domain.Load("old", R"({"server": "CN=Mail01/O=Acme",
      "databases": [{"path": "sorvane.nsf", "design": "statistics",
                     "templateBuild": {"name": "Sorvane", "version": "1.1.0"}}]})");
  const std::string notServer = domain.Root() + "/plain";
  fs::create_directories(notServer);

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--data", noStats}, 1, noStats + "/sorvane.nsf: no statistics database"},
      {{"--data", empty}, 1, empty + "/sorvane.nsf: holds no statistics yet"},
      {{"--data", foreign}, 1, foreign + "/sorvane.nsf: not a statistics database (its design is \"StdR85Mail\""},
      {{"--data", oldDesign}, 1, oldDesign + "/sorvane.nsf: design version \"1.1.0\"; this report reads version 1.2.3"},
      {{"--data", notServer}, 1, notServer + ": not a server data directory"},
      {{"--data", notServer + "/none"}, 1, notServer + "/none: no such directory"},
      {{"--data", noStats + "/server.json"}, 1, noStats + "/server.json: not a directory"},
      {{"--data", empty, "--critical-over", "2"}, 2, "--critical-over needs --check"},
      {{"--data", empty, "--max-pass-age", "2"}, 2, "--max-pass-age needs --check"},
      {{"--data", empty, "--format", "pdf"}, 2, "unknown format \"pdf\""},
      {{"--data"}, 2, "--data needs a value"},
      {{"--data", empty, "--section", "growth"}, 2, "the section growth needs --compare EARLIER.json"},
      {{"--data", empty, "--format", "openmetrics", "--section", "forecast"}, 2,
       "--format openmetrics has the sections servers and mailfiles"},
      {{"--data", empty, "--section", "nosuch"}, 2, "unknown section \"nosuch\" (sections: servers, overquota"},
      {{"--data", empty, "--top", "0"}, 2, "--top needs a whole number from 1 to 100000"},
      {{"--data", empty, "--warn-percent", "120"}, 2, "--warn-percent needs a percentage from 1 to 100"},
      {{"--data", empty, "--warn-percent", "x"}, 2, "--warn-percent needs a percentage from 1 to 100"},
      {{"--data", empty, "--stale-days", "-3"}, 2, "--stale-days needs a whole number"},
      {{"--data", empty, "--colour"}, 2, "unknown argument \"--colour\""},
      {{"--data", empty, "--colour=red"}, 2, "unknown argument \"--colour\""},
      {{"--data", empty, "stray"}, 2, "unknown argument \"stray\""},
      {{"--data", empty, "--stale-days"}, 2, "--stale-days needs a value"},
      {{"--data=", "--format", "csv"}, 2, "--data needs a value"},
  };
  for (const Case& c : cases) {
    auto result = RunReport(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.args.back() << ": " << result.err;
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }

  // A mail file's statistics beside an empty database: still refused, so that
  // no report silently leaves a server out.
  const std::string good = domain.Load("good", reporttest::MAIL01);
  domain.Pass(good);
  auto mixed = RunReport({"--data", good, "--data", empty});
  EXPECT_EQ(mixed.exitCode, 1);
  EXPECT_EQ(mixed.out, "");
}

TEST(ReportHelpTest, HelpShowsOptionsAndExamples) {
  auto result = RunReport({"--help"});
  EXPECT_EQ(result.exitCode, 0);
  for (const char* text : {"--data DIR", "--format", "--output FILE", "--section", "--stale-days",
                           "--warn-percent P", "--top N", "--compare EARLIER.json", "openmetrics",
                           "examples:", "--format html --output report.html"})
    EXPECT_NE(result.out.find(text), std::string::npos) << text;
}

}  // namespace

namespace {

// Adds fault rules to the server's server.json, so that the report's own
// platform calls meet them.
void AddServerFaults(const std::string& dir, const Json& rules) {
  Json server = Json::parse(ReadFile(dir + "/server.json"));
  server["faults"] = rules;
  std::ofstream(dir + "/server.json") << server.dump();
}

TEST_F(ReportTest, ADocumentDeletedWhileReadingIsLeftOutAFailedReadRefuses) {
  // The first open in the database is its design note; the second is the
  // first Main document.
  AddServerFaults(mail01_, Json::array({{{"op", "NSFNoteOpen"}, {"db", "sorvane.nsf"}, {"nth", 2},
                                         {"status", ERR_NOTE_NOT_FOUND}}}));
  auto vanished = Report({"--format", "json"});
  ASSERT_EQ(vanished.exitCode, 0) << vanished.err;
  EXPECT_EQ(Json::parse(vanished.out)["mailFiles"].size(), 3u);

  struct Case {
    Json rule;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"op", "NSFNoteOpen"}, {"db", "sorvane.nsf"}, {"nth", 2}, {"status", ERR_DB_DAMAGED}},
       "/sorvane.nsf: document "},
      {{{"op", "NIFReadEntries"}, {"db", "sorvane.nsf"}, {"status", ERR_DB_DAMAGED}},
       "/sorvane.nsf: the view $AllMainByServer cannot be read: "},
      {{{"op", "OpenDatabase"}, {"status", ERR_DB_DAMAGED}}, "/sorvane.nsf: cannot be read: "},
  };
  for (const Case& c : cases) {
    AddServerFaults(mail01_, Json::array({c.rule}));
    auto result = Report({});
    EXPECT_EQ(result.exitCode, 1) << c.rule.dump();
    EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
}

}  // namespace

namespace {

// Saves a year document into the statistics database, as another writer
// (or an interrupted clean-up) may have left it.
void WriteYearDoc(const std::string& dir, const char* repId, double year, double documents) {
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir, &error), NOERROR) << error;
  emu::SetLogEcho(false);
  DBHANDLE db = 0;
  NOTEHANDLE note = 0;
  ASSERT_EQ(OpenDatabase("sorvane.nsf", &db), NOERROR);
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  EXPECT_EQ(NSFItemSetText(note, ITEM_FORM, FORM_MAIL_STATS, TEXT_UP_TO_NUL), NOERROR);
  EXPECT_EQ(NSFItemSetText(note, ITEM_REP_ID, repId, TEXT_UP_TO_NUL), NOERROR);
  EXPECT_EQ(NSFItemSetText(note, ITEM_MF_SERVER, "CN=Mail01/O=Acme", TEXT_UP_TO_NUL), NOERROR);
  EXPECT_EQ(NSFItemSetNumber(note, ITEM_INFO_DATE, &year), NOERROR);
  EXPECT_EQ(NSFItemSetNumber(note, ITEM_ITM_TOTAL, &documents), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
  EXPECT_EQ(emu::PlatformShutdown().Text(), "");
}

TEST_F(ReportTest, YearDocumentsWithoutAMainDocumentOrTwiceForOneYearAreNotCounted) {
  WriteYearDoc(mail01_, "FFFF000000000009", 2020, 7);
  WriteYearDoc(mail01_, "AAAA000000000001", 2024, 99);  // Jane's 2024, a second time
  auto result = Report({"--format", "json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Json json = Json::parse(result.out);
  EXPECT_EQ(json["orphanYearDocuments"], 1);
  for (const Json& year : json["domain"]["years"]) EXPECT_NE(year["year"], 2020);
  for (const Json& file : json["mailFiles"])
    for (const Json& year : file["years"])
      if (file["path"] == "mail/jdoe.nsf" && year["year"] == 2024) {
        EXPECT_EQ(year["mail"]["documents"], 1);
      }
  EXPECT_NE(Report({}).out.find("Year documents without a Main document (not counted): 1"), std::string::npos);
}

}  // namespace
