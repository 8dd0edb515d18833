// The report on statistics that anything but the task may have written:
// numbers that cannot be right are shown as invalid (null in JSON), named in
// one warning line per document, and kept out of every total, list, chart
// and forecast; every format ends in bounded time and memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "report/report_support.h"
#include "base/base.h"
#include "stats/layout.h"

namespace {

using Json = nlohmann::json;
using reporttest::Items;
using reporttest::Lines;
using reporttest::MainDoc;
using reporttest::RunReport;
using reporttest::SaveDocument;
using reporttest::YearDoc;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// AddressSanitizer reserves terabytes of address space at start, so a
// sanitized report cannot be held to an address-space limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool ADDRESS_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool ADDRESS_SANITIZER = true;
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif
#else
constexpr bool ADDRESS_SANITIZER = false;
#endif

// sorvane-report held to a minute and (where it can be) 2 GB, so that a
// report that does not end fails the test instead of filling the machine.
test::ProcessResult RunBounded(std::vector<std::string> args) {
  args.insert(args.begin(), SORVANE_BIN_DIR "/sorvane-report");
  if (!ADDRESS_SANITIZER) args.insert(args.begin(), {"/usr/bin/prlimit", "--as=2147483648", "--"});
  args.insert(args.begin(), "60");
  return test::RunProgram("/usr/bin/timeout", args);
}

const Json* Find(const Json& list, const char* key, const std::string& value) {
  for (const Json& element : list)
    if (element[key] == value) return &element;
  return nullptr;
}

const Json& Year(const Json& years, int year) {
  static const Json none;
  for (const Json& y : years)
    if (y["year"] == year) return y;
  return none;
}

class AbsurdNumbersTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = domain_.Load("mail01", reporttest::MAIL01);
    domain_.Pass(dir_);
    auto before = RunReport({"--data", dir_, "--format", "json"});
    ASSERT_EQ(before.exitCode, 0) << before.err;
    before_ = Json::parse(before.out);
    htmlBefore_ = RunReport({"--data", dir_, "--format", "html"}).out.size();

    // Nothing of this mail file can be right but its old-document count.
    SaveDocument(dir_, MainDoc("CCCC000000000001", "mail/broken.nsf",
                               {{ITEM_MF_SIZE, INF}, {ITEM_MF_QUOTA, 1e308}, {ITEM_TOT_ITEM, -5.0},
                                {ITEM_TOTAL_ATT, NOT_A_NUMBER}, {ITEM_FT_SIZE, 1e300},
                                {ITEM_OLD_COUNT, 3.0}}));
    SaveDocument(dir_, YearDoc("CCCC000000000001", 2024,
                               {{ITEM_NOTE_TOTAL_SIZE, 1e308}, {ITEM_ITM_TOTAL, -1.0},
                                {"att1", INF}, {ITEM_ATT_TOTAL, 500.0}}));
    // A possible mail file whose growth cannot be measured: 2024 is absurd.
    SaveDocument(dir_, MainDoc("CCCC000000000002", "mail/grows.nsf",
                               {{ITEM_MF_SIZE, 524288.0}, {ITEM_MF_QUOTA, 1024.0}, {ITEM_TOT_ITEM, 10.0}}));
    SaveDocument(dir_, YearDoc("CCCC000000000002", 2024, {{ITEM_NOTE_TOTAL_SIZE, -1e308}}));
    SaveDocument(dir_, YearDoc("CCCC000000000002", 2025,
                               {{ITEM_NOTE_TOTAL_SIZE, 1000.0}, {ITEM_ITM_TOTAL, 2.0}}));
    // Years no date can have.
    SaveDocument(dir_, YearDoc("CCCC000000000002", 1e308, {{ITEM_ITM_TOTAL, 1.0}}));
    SaveDocument(dir_, YearDoc("CCCC000000000002", -INF, {{ITEM_ITM_TOTAL, 1.0}}));
  }

  reporttest::Domain domain_;
  std::string dir_;
  Json before_;
  size_t htmlBefore_ = 0;
};

TEST_F(AbsurdNumbersTest, AreShownInvalidNamedOnceAndCountedNowhere) {
  auto result = RunReport({"--data", dir_, "--format", "json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;

  // One warning line per document, naming it and what it holds.
  const std::vector<std::string> warnings = Lines(result.err);
  ASSERT_EQ(warnings.size(), 5u) << result.err;
  const std::string prefix = "sorvane-report: warning: " + dir_ + "/sorvane.nsf: document ";
  for (const std::string& line : warnings) EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  const std::vector<std::vector<std::string>> expected = {
      {"the Main document of mail/broken.nsf", "mfSize inf", "mfQuota 1e+308", "TotItem -5",
       "TotalAtt nan", "FTSize 1e+300", "shown as invalid"},
      {"mailStats document of replica ID CCCC000000000001, 2024", "itmTotal -1",
       "noteTotalSize 1e+308", "att1 inf"},
      {"CCCC000000000002, 2024", "noteTotalSize -1e+308"},
      {"CCCC000000000002", "InfoDate 1e+308, which is no year"},
      {"CCCC000000000002", "InfoDate -inf, which is no year"}};
  for (const auto& parts : expected) {
    size_t matching = 0;
    for (const std::string& line : warnings) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      matching += all;
    }
    EXPECT_EQ(matching, 1u) << parts.front() << "\n" << result.err;
  }

  const Json json = Json::parse(result.out);
  const Json* broken = Find(json["mailFiles"], "path", "mail/broken.nsf");
  ASSERT_NE(broken, nullptr);
  for (const char* key : {"size", "quota", "quotaUse", "documents", "attachmentBytes"})
    EXPECT_TRUE((*broken)[key].is_null()) << key << ": " << (*broken)[key];
  EXPECT_TRUE((*broken)["fullTextIndex"]["bytes"].is_null());
  EXPECT_EQ((*broken)["oldDocuments"], 3);
  const Json& broken2024 = Year((*broken)["years"], 2024)["mail"];
  EXPECT_TRUE(broken2024["size"].is_null());
  EXPECT_TRUE(broken2024["documents"].is_null());
  EXPECT_TRUE(broken2024["attachmentClasses"][0]["count"].is_null());
  EXPECT_EQ(broken2024["attachmentBytes"], 500);

  // The totals hold the possible numbers only.
  const Json& was = before_["domain"];
  const Json& now = json["domain"];
  EXPECT_EQ(now["size"], was["size"].get<int64_t>() + 524288);
  EXPECT_EQ(now["quota"], was["quota"].get<int64_t>() + 1024 * 1024);
  EXPECT_EQ(now["documents"], was["documents"].get<int64_t>() + 10);
  EXPECT_EQ(now["attachmentBytes"], was["attachmentBytes"]);
  EXPECT_EQ(now["ftBytes"], was["ftBytes"]);
  EXPECT_EQ(now["oldDocuments"], was["oldDocuments"].get<int64_t>() + 3);
  EXPECT_EQ(Year(now["years"], 2024)["mail"]["size"], Year(was["years"], 2024)["mail"]["size"]);
  EXPECT_EQ(Year(now["years"], 2024)["mail"]["documents"], Year(was["years"], 2024)["mail"]["documents"]);
  EXPECT_EQ(Year(now["years"], 2024)["mail"]["attachmentBytes"],
            Year(was["years"], 2024)["mail"]["attachmentBytes"].get<int64_t>() + 500);
  EXPECT_EQ(Year(now["years"], 2025)["mail"]["size"],
            Year(was["years"], 2025)["mail"]["size"].get<int64_t>() + 1000);
  EXPECT_EQ(now["attachmentClasses"][0]["count"], was["attachmentClasses"][0]["count"]);
  EXPECT_EQ(now["years"].size(), was["years"].size());

  // No list ranks an invalid number, and no forecast is made from one.
  auto pathsOf = [&](const char* list) {
    std::vector<std::string> paths;
    for (const Json& index : json[list]) paths.push_back(json["mailFiles"][index.get<size_t>()]["path"]);
    return paths;
  };
  const std::vector<std::string> largest = pathsOf("largest");
  EXPECT_EQ(std::count(largest.begin(), largest.end(), "mail/broken.nsf"), 0);
  EXPECT_EQ(std::count(largest.begin(), largest.end(), "mail/grows.nsf"), 1);
  const std::vector<std::string> nearest = pathsOf("nearestQuota");
  EXPECT_EQ(std::count(nearest.begin(), nearest.end(), "mail/broken.nsf"), 0);
  EXPECT_EQ(std::count(nearest.begin(), nearest.end(), "mail/grows.nsf"), 1);
  EXPECT_EQ(json["forecast"], before_["forecast"]);
}

TEST_F(AbsurdNumbersTest, EveryFormatShowsInvalidAndEndsBounded) {
  const std::regex raw("\\b(inf|nan)\\b|-?[0-9]{19,}", std::regex::icase);
  for (const char* format : {"text", "csv", "html", "json"}) {
    auto result = RunBounded({"--data", dir_, "--format", format});
    ASSERT_EQ(result.exitCode, 0) << format << ": " << result.err.substr(0, 2000);
    EXPECT_FALSE(std::regex_search(result.out, raw)) << format;
    if (std::string(format) != "json") {
      EXPECT_NE(result.out.find("invalid"), std::string::npos) << format;
    }
    if (std::string(format) == "html") {
      EXPECT_LT(result.out.size(), 2 * htmlBefore_);
    }
  }
  auto text = RunReport({"--data", dir_});
  bool shown = false;
  for (const std::string& line : Lines(text.out))
    shown = shown || (line.find("mail/broken.nsf") != std::string::npos &&
                      line.find("invalid") != std::string::npos);
  EXPECT_TRUE(shown) << text.out;
  auto csv = RunReport({"--data", dir_, "--format", "csv", "--section", "mailfiles"});
  bool inCsv = false;
  for (const std::string& line : Lines(csv.out))
    inCsv = inCsv || (line.find("mail/broken.nsf,person,,invalid,invalid,invalid,invalid") !=
                      std::string::npos);
  EXPECT_TRUE(inCsv) << csv.out;
}

// The sample of `name` whose labels include `labels`; null when there is none.
Json Sample(const Json& samples, const std::string& name, const Json& labels) {
  for (const Json& s : samples)
    if (s[3] == name && std::all_of(labels.items().begin(), labels.items().end(), [&](const auto& l) {
          return s[4].contains(l.key()) && s[4][l.key()] == l.value();
        }))
      return s[5];
  return nullptr;
}

TEST_F(AbsurdNumbersTest, QuotaLevelsSectionsAndMetricsLeaveThemOut) {
  auto result = RunReport({"--data", dir_, "--format", "json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  const Json json = Json::parse(result.out);
  const Json* broken = Find(json["mailFiles"], "path", "mail/broken.nsf");
  ASSERT_NE(broken, nullptr);
  // Where it stands against its quota is not known: neither ok nor without
  // one, and in no quota list or quota total.
  EXPECT_EQ((*broken)["quotaLevel"], "invalid");
  const size_t index = static_cast<size_t>(broken - &json["mailFiles"][0]);
  for (const char* list : {"overQuota", "quotaWarning", "noQuota", "nearestQuota", "archiving"})
    EXPECT_EQ(std::count(json[list].begin(), json[list].end(), index), 0) << list;
  const Json& was = before_["domain"];
  EXPECT_EQ(json["domain"]["withQuota"], was["withQuota"].get<int>() + 1);  // grows.nsf
  EXPECT_EQ(json["domain"]["sizeWithQuota"], was["sizeWithQuota"].get<int64_t>() + 524288);

  // A section alone: the invalid number is null, not 0; the text of the
  // quota sections says "invalid" where a level would be.
  auto section = RunReport({"--data", dir_, "--format", "json", "--section", "mailfiles"});
  ASSERT_EQ(section.exitCode, 0) << section.err;
  const Json rows = Json::parse(section.out)["rows"];
  const Json* row = Find(rows, "path", "mail/broken.nsf");
  ASSERT_NE(row, nullptr);
  for (const char* key : {"size", "quota", "quotaUse", "documents"})
    EXPECT_TRUE((*row)[key].is_null()) << key << ": " << (*row)[key];
  EXPECT_EQ((*row)["quotaLevel"], "invalid");
  EXPECT_EQ((*row)["oldDocuments"], 3);

  // OpenMetrics: no sample of an invalid number, nothing that is not
  // finite; the totals hold the possible numbers.
  auto metrics = RunReport({"--data", dir_, "--format", "openmetrics"});
  ASSERT_EQ(metrics.exitCode, 0) << metrics.err;
  auto [parsed, sampleLines] = reporttest::ParseOpenMetrics(metrics.out, domain_.Root());
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err << metrics.out;
  const Json samples = Json::parse(parsed.out);
  EXPECT_EQ(samples.size(), sampleLines);
  for (const Json& s : samples) EXPECT_NE(s[5], "not finite") << s;
  const Json file = {{"path", "mail/broken.nsf"}};
  for (const char* family : {"sorvane_mailfile_size_bytes", "sorvane_mailfile_quota_bytes",
                             "sorvane_mailfile_quota_use_ratio", "sorvane_mailfile_documents"})
    EXPECT_TRUE(Sample(samples, family, file).is_null()) << family;
  EXPECT_EQ(Sample(samples, "sorvane_mailfile_old_bytes", file), 0);
  EXPECT_EQ(Sample(samples, "sorvane_server_size_bytes", Json::object()),
            was["size"].get<int64_t>() + 524288);
  EXPECT_EQ(Sample(samples, "sorvane_server_quota_bytes", Json::object()),
            was["quota"].get<int64_t>() + 1024 * 1024);
}

TEST_F(AbsurdNumbersTest, AComparisonCountsNoGrowthOfAnInvalidNumber) {
  // The earlier report: this one, whose broken size is null, with Jane's
  // size made null too and Ann's one no report can hold.
  auto earlier = RunReport({"--data", dir_, "--format", "json"});
  ASSERT_EQ(earlier.exitCode, 0) << earlier.err;
  Json saved = Json::parse(earlier.out);
  for (Json& file : saved["mailFiles"]) {
    if (file["path"] == "mail/jdoe.nsf") file["size"] = nullptr;
    if (file["path"] == "mail/afull.nsf") file["size"] = 1e300;
    if (file["path"] == "mail/grows.nsf") file["size"] = 1000;
  }
  const std::string path = domain_.Root() + "/earlier.json";
  std::ofstream(path) << saved.dump();

  auto result = RunReport({"--data", dir_, "--compare", path, "--format", "json"});
  ASSERT_EQ(result.exitCode, 0) << result.err;
  size_t annWarnings = 0;
  for (const std::string& line : Lines(result.err))
    annWarnings += line.find(path + ": mailFiles[") != std::string::npos &&
                   line.find("(mail/afull.nsf) holds size 1e+300: shown as invalid") != std::string::npos;
  EXPECT_EQ(annWarnings, 1u) << result.err;
  const Json json = Json::parse(result.out);
  const Json& comparison = json["comparison"];
  EXPECT_TRUE(comparison["appeared"].empty());
  EXPECT_TRUE(comparison["gone"].empty());
  auto growthOf = [&](const std::string& file) -> Json {
    for (const Json& g : comparison["growth"])
      if (json["mailFiles"][g["mailFile"].get<size_t>()]["path"] == file) return g;
    return nullptr;
  };
  for (const char* file : {"mail/broken.nsf", "mail/jdoe.nsf", "mail/afull.nsf"})
    EXPECT_TRUE(growthOf(file)["size"].is_null()) << file;
  EXPECT_TRUE(growthOf("mail/broken.nsf")["documents"].is_null());
  EXPECT_EQ(growthOf("mail/grows.nsf")["size"], 524288 - 1000);
  // Only what grew measurably is among the fastest growing.
  ASSERT_EQ(comparison["fastest"].size(), 1u);
  EXPECT_EQ(comparison["growth"][comparison["fastest"][0].get<size_t>()]["mailFile"],
            growthOf("mail/grows.nsf")["mailFile"]);

  auto growth = RunReport({"--data", dir_, "--compare", path, "--section", "growth"});
  ASSERT_EQ(growth.exitCode, 0) << growth.err;
  bool shown = false;
  for (const std::string& line : Lines(growth.out))
    shown = shown || (line.find("mail/jdoe.nsf") != std::string::npos &&
                      line.find("invalid") != std::string::npos);
  EXPECT_TRUE(shown) << growth.out;
}

// A mail file replaced by a new replica before a complete pass removed the
// old replica's Main document: two documents of one server, owner and path.
TEST(OpenMetricsSeriesTest, TwoReplicasOfOnePathAreTwoSeries) {
  reporttest::Domain domain;
  const std::string dir = domain.Load("mail01", reporttest::MAIL01);
  domain.Pass(dir);
  for (const auto& [replica, size] : {std::pair{"EEEE000000000001", 1024.0}, {"EEEE000000000002", 2048.0}})
    SaveDocument(dir, MainDoc(replica, "mail/twice.nsf", {{ITEM_MF_SIZE, size}}));
  // And one replica's document twice, which no label can tell apart: one series.
  SaveDocument(dir, MainDoc("EEEE000000000002", "mail/twice.nsf", {{ITEM_MF_SIZE, 2048.0}}));

  auto metrics = RunReport({"--data", dir, "--format", "openmetrics"});
  ASSERT_EQ(metrics.exitCode, 0) << metrics.err;
  auto [parsed, sampleLines] = reporttest::ParseOpenMetrics(metrics.out, domain.Root());
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err << metrics.out;
  const Json samples = Json::parse(parsed.out);
  EXPECT_EQ(samples.size(), sampleLines) << "a series twice:\n" << metrics.out;
  for (const auto& [replica, size] : {std::pair{"EEEE000000000001", 1024}, {"EEEE000000000002", 2048}})
    EXPECT_EQ(Sample(samples, "sorvane_mailfile_size_bytes",
                     {{"path", "mail/twice.nsf"}, {"replica_id", replica}}),
              size)
        << replica;
  // A path of one replica keeps the labels it always had.
  for (const Json& s : samples)
    if (s[4].value("path", "") == "mail/jdoe.nsf") {
      EXPECT_FALSE(s[4].contains("replica_id")) << s;
    }
}

// Another server that carries Mail01's name: a mail file of the same path
// as Jane Doe's, of another replica.
const char NAMESAKE[] = R"({
  "server": "CN=Mail01/O=Acme",
  "clock": "2026-07-20T08:00:00Z",
  "databases": [
    { "path": "names.nsf", "design": "directory",
      "documents": [
        { "items": { "Form": "Person", "FullName": ["CN=John Dee/O=Acme"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/jdoe.nsf" } } ] },
    { "path": "mail/jdoe.nsf", "design": "mail", "replicaId": "DDDD000000000001",
      "quota": { "warningKB": 0, "limitKB": 0, "sizeKB": 64, "maxKB": 4194304 },
      "profiles": { "CalendarProfile": { "Owner": "CN=John Dee/O=Acme" } },
      "documents": [] },
    { "path": "sorvane.nsf", "design": "statistics" } ] })";

// The JSON report of the data directories, which must say exactly the one
// warning on standard error.
Json JsonWithOneWarning(const std::vector<std::string>& dirs, const std::string& warning) {
  std::vector<std::string> args = {"--format", "json"};
  for (const std::string& dir : dirs) args.insert(args.end(), {"--data", dir});
  auto result = RunReport(args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(Lines(result.err), std::vector<std::string>{"sorvane-report: warning: " + warning});
  return result.exitCode == 0 ? Json::parse(result.out) : Json::object();
}

// Mail01 and its namesake, each after a pass, in two data directories.
class NamesakeServersApartTest : public testing::Test {
 protected:
  void SetUp() override {
    first = domain.Load("first", reporttest::MAIL01);
    second = domain.Load("second", NAMESAKE);
    domain.Pass(first);
    domain.Pass(second);
  }
  reporttest::Domain domain;
  std::string first, second;
};

TEST_F(NamesakeServersApartTest, WithoutACommonReplicaTheyAreKeptApartByDataDirectory) {

  const Json json = JsonWithOneWarning(
      {first, second}, first + " and " + second +
                           " each hold a server named CN=Mail01/O=Acme, with no replica ID in common: "
                           "shown as separate servers, each with its data directory");
  ASSERT_EQ(json["servers"].size(), 2u);
  for (size_t s = 0; s < 2; ++s) {
    const Json& server = json["servers"][s];
    EXPECT_EQ(server["name"], "CN=Mail01/O=Acme");
    EXPECT_EQ(server["dataDirectory"], s == 0 ? first : second);
    for (const Json& index : server["mailFiles"])
      EXPECT_EQ(json["mailFiles"][index.get<size_t>()]["source"], server["dataDirectory"]);
  }
  EXPECT_EQ(json["servers"][0]["totals"]["mailFiles"], 4);
  EXPECT_EQ(json["servers"][1]["totals"]["mailFiles"], 1);
  EXPECT_EQ(json["servers"][1]["totals"]["size"], 64 * 1024);
  EXPECT_EQ(json["servers"][1]["asOf"], "2026-07-20T08:00:00Z");
  // Each server's entries are measured against its own latest pass.
  EXPECT_TRUE(json["stale"].empty());

  auto text = RunReport({"--data", first, "--data", second});
  bool firstRow = false, secondRow = false;
  for (const std::string& line : Lines(text.out)) {
    auto row = [&](const std::string& dir, const char* pass) {
      return line.rfind("Mail01/Acme (" + dir + ") ", 0) == 0 && line.find(pass) != std::string::npos;
    };
    firstRow = firstRow || row(first, "2026-06-30");
    secondRow = secondRow || row(second, "2026-07-20");
  }
  EXPECT_TRUE(firstRow && secondRow) << text.out;
}

TEST_F(NamesakeServersApartTest, MetricsPageAndComparisonNameTheirDataDirectory) {

  // Two series per server figure, told apart by the data directory.
  auto metrics = RunReport({"--data", first, "--data", second, "--format", "openmetrics"});
  ASSERT_EQ(metrics.exitCode, 0) << metrics.err;
  auto [parsed, sampleLines] = reporttest::ParseOpenMetrics(metrics.out, domain.Root());
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err << metrics.out;
  const Json samples = Json::parse(parsed.out);
  EXPECT_EQ(samples.size(), sampleLines) << "a series twice:\n" << metrics.out;
  const Json ofSecond = {{"server", "CN=Mail01/O=Acme"}, {"data_directory", second}};
  EXPECT_EQ(Sample(samples, "sorvane_server_size_bytes", ofSecond), 64 * 1024);
  EXPECT_EQ(Sample(samples, "sorvane_server_mailfiles", {{"data_directory", first}}), 4);
  EXPECT_EQ(Sample(samples, "sorvane_mailfile_size_bytes",
                   {{"data_directory", second}, {"path", "mail/jdoe.nsf"}}),
            64 * 1024);

  // The page's server filter offers each of them as its tables name it.
  auto page = RunReport({"--data", first, "--data", second, "--format", "html"});
  ASSERT_EQ(page.exitCode, 0) << page.err;
  for (const std::string& dir : {first, second})
    EXPECT_NE(page.out.find("<option value=\"Mail01/Acme (" + dir + ")\">"), std::string::npos) << dir;

  // A mail file of the namesake that is gone since is shown with its data
  // directory, as the earlier report kept it.
  auto earlier = RunReport({"--data", first, "--data", second, "--format", "json"});
  ASSERT_EQ(earlier.exitCode, 0) << earlier.err;
  const std::string path = domain.Root() + "/earlier.json";
  std::ofstream(path) << earlier.out;
  auto gone = RunReport({"--data", first, "--compare", path, "--section", "gone"});
  ASSERT_EQ(gone.exitCode, 0) << gone.err;
  bool shown = false;
  for (const std::string& line : Lines(gone.out))
    shown = shown || (line.rfind("Mail01/Acme (" + second + ") ", 0) == 0 &&
                      line.find("John Dee") != std::string::npos);
  EXPECT_TRUE(shown) << gone.out;
  auto json = RunReport({"--data", first, "--compare", path, "--format", "json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json goneJson = Json::parse(json.out)["comparison"]["gone"];
  ASSERT_EQ(goneJson.size(), 1u) << json.out;
  EXPECT_EQ(goneJson[0]["dataDirectory"], second);
}

TEST(NamesakeServersTest, CopiesOfOneServerAreOneServerEachReplicaCountedOnce) {
  reporttest::Domain domain;
  const std::string live = domain.Load("live", reporttest::MAIL01);
  domain.Pass(live, "2026-06-01T08:00:00Z");
  const std::string copy = domain.Root() + "/copy";
  std::filesystem::copy(live, copy, std::filesystem::copy_options::recursive);
  domain.Pass(live);  // the live server's picture is the newer one

  const Json json = JsonWithOneWarning(
      {copy, live}, copy + " and " + live +
                        " each hold a server named CN=Mail01/O=Acme, sharing 4 replica IDs: shown as "
                        "one server, each replica ID counted once with its newest picture");
  ASSERT_EQ(json["servers"].size(), 1u);
  EXPECT_TRUE(json["servers"][0]["dataDirectory"].is_null());
  EXPECT_EQ(json["domain"]["mailFiles"], 4);
  for (const Json& file : json["mailFiles"]) EXPECT_EQ(file["analysed"], "2026-06-30T08:00:00Z");
}

}  // namespace
