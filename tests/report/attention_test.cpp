// What needs attention reaches the administrator: the monitoring check read
// as a monitoring system reads a plugin's output, the metrics of quota
// levels, forecasts and missed mail files agreeing with the JSON report, and
// the shipped Prometheus alert rules run by promtool against series like
// those the report writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/base.h"
#include "report/report_support.h"
#include "support/server_fixture.h"
#include "stats/layout.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using reporttest::Lines;
using reporttest::RunReport;

// One performance data item: 'label'=value[UOM];[warn];[crit];[min];[max].
struct PerfData {
  std::string value, uom, warn, crit, min, max;
};

// A plugin's output as a monitoring system reads it: the state and text of
// the first line, the performance data after its "|", the lines after it.
struct CheckOutput {
  std::string state, text;
  std::map<std::string, PerfData> data;
  std::vector<std::string> details;
};

CheckOutput ParseCheck(const std::string& out) {
  CheckOutput check;
  const std::vector<std::string> lines = Lines(out);
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return check;
  static const std::regex FIRST(R"(^SORVANE (OK|WARNING|CRITICAL|UNKNOWN) - ([^|]+?)(?: \| (.*))?$)");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(lines[0], match, FIRST)) << lines[0];
  if (match.empty()) return check;
  check.state = match[1];
  check.text = match[2];
  const std::string data = match[3];
  // Labels are quoted, may hold blanks; items are separated by one blank.
  static const std::regex ITEM(
      R"('([^'=]+)'=(-?[0-9.]+)([a-zA-Z%]*);([0-9.:~@-]*);([0-9.:~@-]*);([0-9.-]*)(?:;([0-9.-]*))?(?: |$))");
  size_t consumed = 0;
  for (std::sregex_iterator it(data.begin(), data.end(), ITEM), end; it != end; ++it) {
    EXPECT_EQ(static_cast<size_t>(it->position()), consumed) << "not performance data: " << data;
    consumed = static_cast<size_t>(it->position() + it->length());
    check.data[(*it)[1]] = PerfData{(*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6], (*it)[7]};
  }
  EXPECT_EQ(consumed, data.size()) << "not performance data: " << data;
  check.details.assign(lines.begin() + 1, lines.end());
  EXPECT_LE(check.details.size(), 5u) << out;
  return check;
}

const std::map<std::string, int> EXIT_OF = {{"OK", 0}, {"WARNING", 1}, {"CRITICAL", 2}, {"UNKNOWN", 3}};

// Mail01 after two passes a month apart; the second failed to save Ann
// Full's Main document, so the latest pass did not analyse her mail file
// and its entry is stale. Ann is over her quota, Jane at 88 % of hers.
class CheckTest : public testing::Test {
 protected:
  void SetUp() override {
    fresh_ = domain_.Load("fresh", reporttest::MAIL01);
    domain_.Pass(fresh_);
    late_ = domain_.Load("late", reporttest::MAIL01);
    domain_.Pass(late_, "2026-06-28T20:00:00Z");  // 36 hours before its clock
    missed_ = domain_.Load("missed", reporttest::MAIL01);
    domain_.PassesMissingTheFirst(missed_);
  }

  reporttest::Domain domain_;
  std::string fresh_, late_, missed_;
};

TEST_F(CheckTest, EveryStateWithItsExitCodeAndPerformanceData) {
  const std::string empty = domain_.Load("empty", reporttest::MAIL01);  // no pass yet
  const std::string late03 = domain_.Load("mail03", reporttest::MAIL03);
  domain_.Pass(late03, "2026-06-29T00:00:00Z");  // 34 hours before its clock
  struct Case {
    std::vector<std::string> args;
    std::string state;
    std::vector<std::string> says;  // in the first line
  };
  const std::vector<Case> cases = {
      {{"--data", fresh_}, "CRITICAL", {"1 mail file over its quota"}},
      {{"--data", fresh_, "--critical-over", "1"}, "OK", {"4 mail files on 1 server"}},
      {{"--data", fresh_, "--critical-over", "1", "--warn-percent", "85"}, "WARNING",
       {"1 mail file at the quota warning level"}},
      {{"--data", fresh_, "--critical-over", "1", "--warn-percent", "85", "--warning-near", "1"}, "OK", {}},
      {{"--data", late_, "--critical-over", "1"}, "CRITICAL", {"1 server without a pass in 26 hours"}},
      {{"--data", late_, "--critical-over", "1", "--max-pass-age", "36.5"}, "OK", {}},
      {{"--data", missed_, "--critical-over", "1"}, "WARNING",
       {"1 mail file not analysed by the latest pass", "1 stale entry"}},
      {{"--data", missed_, "--critical-over", "1", "--stale-days", "30", "--warning-not-analysed", "1"},
       "OK", {}},
      {{"--data", fresh_, "--data", late03}, "CRITICAL",
       {"2 mail files over their quota", "1 server without a pass", "1 mail file at the quota warning level"}},
      {{"--data", empty}, "UNKNOWN", {"holds no statistics yet"}},
      {{"--data", domain_.Root() + "/none"}, "UNKNOWN", {"none: no such directory"}},
      {{"--data", fresh_, "--critical-over", "many"}, "UNKNOWN", {"--critical-over needs a whole number"}},
      {{"--data", fresh_, "--format", "json"}, "UNKNOWN", {"it takes no --format"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back("--check");
    const test::ProcessResult result = RunReport(args);
    const std::string what = testing::PrintToString(c.args) + ":\n" + result.out + result.err;
    const CheckOutput check = ParseCheck(result.out);
    EXPECT_EQ(check.state, c.state) << what;
    EXPECT_EQ(result.exitCode, EXIT_OF.at(c.state)) << what;
    for (const std::string& part : c.says) EXPECT_NE(check.text.find(part), std::string::npos) << what;
    if (c.state == "UNKNOWN") continue;
    for (const char* label : {"over_quota", "quota_warning", "stale", "not_analysed"})
      EXPECT_EQ(check.data.count(label), 1u) << label << ": " << what;
  }
  const CheckOutput two = ParseCheck(RunReport({"--data", fresh_, "--data", late03, "--check"}).out);
  EXPECT_EQ(two.data.at("pass_age_hours Mail01/Acme").value, "0.00");
  EXPECT_EQ(two.data.at("pass_age_hours Mail03/Acme").value, "34.00");

  // The data of one check: the counts with their thresholds, the hours
  // since each server's latest pass measured against its own clock, and the
  // worst cases named.
  const CheckOutput late = ParseCheck(RunReport({"--data", late_, "--check", "--warning-stale", "2"}).out);
  const PerfData& over = late.data.at("over_quota");
  EXPECT_EQ(over.value, "1");
  EXPECT_EQ(over.crit, "0");
  EXPECT_EQ(over.warn, "");
  EXPECT_EQ(late.data.at("stale").warn, "2");
  const PerfData& age = late.data.at("pass_age_hours Mail01/Acme");
  EXPECT_EQ(age.value, "36.00");
  EXPECT_EQ(age.crit, "26");
  ASSERT_GE(late.details.size(), 2u);
  EXPECT_EQ(late.details[0], "Mail01/Acme: latest pass 2026-06-28T20:00:00Z, 36.0 hours ago");
  EXPECT_EQ(late.details[1], "over quota: Ann Full/Acme (mail/afull.nsf) on Mail01/Acme, 200.0 % of 1.0 MB");

  const CheckOutput missed = ParseCheck(RunReport({"--data", missed_, "--check"}).out);
  EXPECT_EQ(missed.data.at("not_analysed").value, "1");
  EXPECT_NE(std::find(missed.details.begin(), missed.details.end(),
                      "not analysed: Ann Full/Acme (mail/afull.nsf) on Mail01/Acme, last analysed "
                      "2026-06-01T08:00:00Z"),
            missed.details.end())
      << testing::PrintToString(missed.details);
}

// A server without a clock of its own is measured against the system's: its
// pass ran just now.
TEST(CheckClockTest, AServerWithoutAClockIsMeasuredAgainstTheSystemClock) {
  reporttest::Domain domain;
  std::string description = reporttest::MAIL01;
  const std::string clock = "\"clock\": \"2026-06-30T08:00:00Z\",";
  description.erase(description.find(clock), clock.size());
  const std::string dir = domain.Load("mail01", description);
  domain.Pass(dir);
  const test::ProcessResult result = RunReport({"--data", dir, "--check", "--critical-over", "1"});
  const CheckOutput check = ParseCheck(result.out);
  EXPECT_EQ(check.state, "OK") << result.out;
  EXPECT_LT(std::stod(check.data.at("pass_age_hours Mail01/Acme").value), 1.0) << result.out;
}

// A name that holds "|" would start performance data in any line of a
// plugin's output: it shows a broken bar.
TEST(CheckTextTest, ANameWithABarStartsNoPerformanceData) {
  reporttest::Domain domain;
  const std::string dir = domain.Load("mail01", reporttest::MAIL01);
  domain.Pass(dir);
  reporttest::SaveDocument(dir, reporttest::MainDoc("AAAA0000000000FE", "mail/a|b.nsf",
                                                    {{ITEM_MF_SIZE, 4194304.0}, {ITEM_MF_QUOTA, 1024.0}}));
  const test::ProcessResult result = RunReport({"--data", dir, "--check"});
  EXPECT_EQ(result.exitCode, 2) << result.out;
  const CheckOutput check = ParseCheck(result.out);
  EXPECT_EQ(check.data.at("over_quota").value, "2");
  ASSERT_FALSE(check.details.empty());
  EXPECT_EQ(check.details[0], "over quota: Somebody/Acme (mail/a\u00A6b.nsf) on Mail01/Acme, 400.0 % of 1.0 MB");
}

// Mail01 and Mail03 hold every quota level but "invalid"; a Main document
// of an absurd size adds that one.
TEST(MetricsAgreeTest, MetricsAndJsonAgreeOnEveryMailFile) {
  reporttest::Domain domain;
  const std::string mail01 = domain.Load("mail01", reporttest::MAIL01);
  const std::string mail03 = domain.Load("mail03", reporttest::MAIL03);
  domain.PassesMissingTheFirst(mail01);
  domain.Pass(mail03);
  reporttest::SaveDocument(mail01, reporttest::MainDoc("AAAA0000000000FF", "mail/broken.nsf",
                                                       {{ITEM_MF_SIZE, 1e300}, {ITEM_MF_QUOTA, 1024.0}}));
  const std::vector<std::string> data = {"--data", mail01, "--data", mail03};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), data.begin(), data.end());
    return more;
  };
  const test::ProcessResult jsonRun = RunReport(with({"--format", "json"}));
  ASSERT_EQ(jsonRun.exitCode, 0) << jsonRun.err;
  const Json json = Json::parse(jsonRun.out);
  const test::ProcessResult metricsRun = RunReport(with({"--format", "openmetrics"}));
  ASSERT_EQ(metricsRun.exitCode, 0) << metricsRun.err;
  auto [parsed, sampleLines] = reporttest::ParseOpenMetrics(metricsRun.out, domain.Root());
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err;
  const Json samples = Json::parse(parsed.out);
  EXPECT_EQ(samples.size(), sampleLines);

  // Per mail file (server and path) and family: the samples.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::map<std::string, double>>> files;
  std::map<std::string, double> notAnalysed;
  for (const Json& sample : samples) {
    const Json& labels = sample[4];
    if (labels.contains("path"))
      files[{labels["server"], labels["path"]}][sample[0]][labels.value("level", "")] = sample[5];
    else if (sample[0] == "sorvane_server_not_analysed_mailfiles")
      notAnalysed[labels["server"]] = sample[5];
  }
  std::map<size_t, std::string> reaches;
  for (const Json& forecast : json["forecast"]) reaches[forecast["mailFile"]] = forecast["reachDate"];
  std::set<std::string> levelsSeen;
  for (size_t i = 0; i < json["mailFiles"].size(); ++i) {
    const Json& file = json["mailFiles"][i];
    const std::string at = file["path"];
    ASSERT_EQ(files.count({file["server"], file["path"]}), 1u) << at;
    auto& families = files[{file["server"], file["path"]}];
    const auto& levels = families["sorvane_mailfile_quota_level"];
    ASSERT_EQ(levels.size(), 5u) << at;
    for (const auto& [level, value] : levels)
      EXPECT_EQ(value, level == file["quotaLevel"] ? 1 : 0) << at << " " << level;
    levelsSeen.insert(file["quotaLevel"].get<std::string>());
    EXPECT_EQ(families["sorvane_mailfile_stale"][""], file["stale"].get<bool>() ? 1 : 0) << at;
    EXPECT_EQ(families["sorvane_mailfile_analysed_by_latest_pass"][""],
              file["analysedByLatestPass"].get<bool>() ? 1 : 0)
        << at;
    const auto reach = families.find("sorvane_mailfile_quota_reach_timestamp_seconds");
    EXPECT_EQ(reach != families.end(), reaches.count(i) == 1) << at;
    if (reach != families.end()) {
      char iso[32];
      const time_t seconds = static_cast<time_t>(reach->second.at(""));
      std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&seconds));
      EXPECT_EQ(iso, reaches[i]) << at;
    }
  }
  EXPECT_EQ(levelsSeen, (std::set<std::string>{"no quota", "ok", "warning", "over", "invalid"}));
  for (const Json& server : json["servers"])
    EXPECT_EQ(notAnalysed[server["name"]], server["notAnalysed"]) << server["name"];
  EXPECT_EQ(notAnalysed["CN=Mail01/O=Acme"], 1);  // Ann Full's
}

// ---- The alert rules, with promtool (Debian's prometheus package).

constexpr char PROMTOOL[] = "/usr/bin/promtool";
const std::string RULES = SORVANE_SOURCE_DIR "/examples/prometheus/sorvane-alerts.yml";
const std::string RULE_TESTS = SORVANE_SOURCE_DIR "/examples/prometheus/sorvane-alerts.test.yml";

test::ProcessResult Promtool(const std::vector<std::string>& args) {
  return test::RunProgram(PROMTOOL, args);
}

TEST(AlertRulesTest, PromtoolChecksTheRulesAndTheirUnitTestsPass) {
  ASSERT_TRUE(fs::exists(PROMTOOL)) << PROMTOOL << " is missing: install Debian's prometheus package";
  const test::ProcessResult check = Promtool({"check", "rules", RULES});
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
  const test::ProcessResult tests = Promtool({"test", "rules", RULE_TESTS});
  EXPECT_EQ(tests.exitCode, 0) << tests.out << tests.err;
}

// The rules read the series the report writes: every metric they name is
// one of its families, and the series of a real report make the alerts of
// its mail files fire, one per mail file with its server and path.
TEST(AlertRulesTest, TheSeriesOfARealReportFireTheRulesPerMailFile) {
  ASSERT_TRUE(fs::exists(PROMTOOL)) << PROMTOOL << " is missing: install Debian's prometheus package";
  reporttest::Domain domain;
  const std::string dir = domain.Load("mail01", reporttest::MAIL01);
  domain.PassesMissingTheFirst(dir);
  const test::ProcessResult metrics = RunReport({"--data", dir, "--format", "openmetrics", "--warn-percent", "85"});
  ASSERT_EQ(metrics.exitCode, 0) << metrics.err;

  std::set<std::string> families;
  for (const std::string& line : Lines(metrics.out))
    if (line.rfind("# TYPE ", 0) == 0) families.insert(line.substr(7, line.find(' ', 7) - 7));
  const std::string rules = test::ReadWhole(RULES);
  ASSERT_NE(rules, "");
  const std::regex METRIC("sorvane_[a-z_]+");
  for (std::sregex_iterator it(rules.begin(), rules.end(), METRIC), end; it != end; ++it)
    EXPECT_EQ(families.count(it->str()), 1u) << it->str() << " is no family the report writes";

  // Each sample as a series that holds its value for an hour.
  std::string series;
  for (const std::string& line : Lines(metrics.out)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    series += "      - series: '" + line.substr(0, space) + "'\n        values: '" + line.substr(space + 1) +
              "+0x60'\n";
  }
  // Each alert as promtool expects it: its labels and its summary.
  auto alert = [](const std::string& name, const std::string& severity, const std::string& owner,
                  const std::string& path, const std::string& level, const std::string& summary) {
    return "      - eval_time: 30m\n        alertname: " + name + "\n        exp_alerts:\n" +
           "          - exp_labels: {severity: " + severity + ", server: \"CN=Mail01/O=Acme\", owner: \"" +
           owner + "\", path: \"" + path + "\"" + (level.empty() ? "" : ", level: " + level) + "}\n" +
           "            exp_annotations: {summary: \"" + path + " on CN=Mail01/O=Acme " + summary + "\"}\n";
  };
  const std::string ann = "CN=Ann Full/O=Acme", annPath = "mail/afull.nsf";
  const std::string unit =
      "rule_files: ['" + RULES + "']\nevaluation_interval: 1m\ntests:\n  - interval: 1m\n"
      "    input_series:\n" + series + "    alert_rule_test:\n" +
      alert("SorvaneMailFileOverQuota", "critical", ann, annPath, "over", "is over its quota") +
      alert("SorvaneMailFileNearQuota", "warning", "CN=Jane Doe/O=Acme", "mail/jdoe.nsf", "warning",
            "is at the quota warning level") +
      alert("SorvaneMailFileNotAnalysed", "warning", ann, annPath, "",
            "was not analysed by the latest pass") +
      "      - eval_time: 30m\n        alertname: SorvaneStaleEntry\n        exp_alerts:\n"
      "          - exp_labels: {severity: warning, server: \"CN=Mail01/O=Acme\", owner: \"" + ann +
      "\", path: \"" + annPath + "\"}\n"
      "            exp_annotations: {summary: \"The entry of " + annPath + " on CN=Mail01/O=Acme is stale\"}\n";
  const std::string file = domain.Root() + "/report.test.yml";
  std::ofstream(file) << unit;
  const test::ProcessResult run = Promtool({"test", "rules", file});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err << unit;
}

}  // namespace
