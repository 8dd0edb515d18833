// What an administrator asks first, on statistics that real passes wrote on
// several servers: quota levels and their complete lists, the top lists,
// mail files without a quota, archiving candidates, part years, the growth
// since an earlier report, the OpenMetrics output read by the Prometheus
// client's own parser, and text tables aligned by display width.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report/report_support.h"
#include "report/tables.h"
#include "support/server_fixture.h"

namespace {

using Json = nlohmann::json;
using reporttest::Lines;
using reporttest::RunReport;

// Mail01 and Mail03, each with its own statistics database.
class DomainReportTest : public testing::Test {
 protected:
  void SetUp() override {
    mail01_ = domain_.Load("mail01", reporttest::MAIL01);
    mail03_ = domain_.Load("mail03", reporttest::MAIL03);
    domain_.Pass(mail01_);
    domain_.Pass(mail03_);
  }

  test::ProcessResult Report(std::vector<std::string> args) {
    args.insert(args.begin(), {"--data", mail01_, "--data", mail03_});
    return RunReport(args);
  }

  Json ReportJson(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--format", "json"});
    auto result = Report(args);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return Json::parse(result.out);
  }

  // The paths of a list of mail file indexes, in order.
  static std::vector<std::string> Paths(const Json& json, const Json& list) {
    std::vector<std::string> paths;
    for (const Json& i : list) paths.push_back(json["mailFiles"][i.get<size_t>()]["path"]);
    return paths;
  }

  reporttest::Domain domain_;
  std::string mail01_, mail03_;
};

TEST_F(DomainReportTest, QuotaLevelsFollowTheWarningPercentAndTheirListsAreComplete) {
  using Paths_ = std::vector<std::string>;
  // Use: Wei 314 %, Ann 200 %, long name 95 %, Jane 87.9 %, Olaf 10 %,
  // Sales 0.4 %; Paul and the desk have no quota.
  struct Case {
    std::vector<std::string> args;
    Paths_ over, warning;
  };
  const std::vector<Case> cases = {
      {{}, {"mail/wzhang.nsf", "mail/afull.nsf"}, {"mail/long.nsf"}},
      {{"--warn-percent", "96"}, {"mail/wzhang.nsf", "mail/afull.nsf"}, {}},
      {{"--warn-percent", "85"}, {"mail/wzhang.nsf", "mail/afull.nsf"}, {"mail/long.nsf", "mail/jdoe.nsf"}},
      {{"--warn-percent", "9.5"},
       {"mail/wzhang.nsf", "mail/afull.nsf"},
       {"mail/long.nsf", "mail/jdoe.nsf", "mail/ook.nsf"}},
  };
  for (const Case& c : cases) {
    const Json json = ReportJson(c.args);
    const std::string at = c.args.empty() ? "default" : c.args[1];
    EXPECT_EQ(Paths(json, json["overQuota"]), c.over) << at;
    EXPECT_EQ(Paths(json, json["quotaWarning"]), c.warning) << at;
    for (const Json& file : json["mailFiles"]) {
      const std::string path = file["path"];
      const std::string expected =
          file["quota"].is_null() ? "no quota"
          : std::count(c.over.begin(), c.over.end(), path) ? "over"
          : std::count(c.warning.begin(), c.warning.end(), path) ? "warning" : "ok";
      EXPECT_EQ(file["quotaLevel"], expected) << at << " " << path;
    }
  }

  const Json json = ReportJson();
  EXPECT_EQ(Paths(json, json["noQuota"]), (Paths_{"mail/desk.nsf", "mail/pmiller.nsf"}));
  // A server's quota total sums the quotas of the mail files that have one,
  // beside their size; the size of all of them stays apart.
  const Json& mail03 = json["servers"][1]["totals"];
  EXPECT_EQ(mail03["withQuota"], 3);
  EXPECT_EQ(mail03["sizeWithQuota"], (3216 + 9728 + 1024) * 1024);
  EXPECT_EQ(mail03["quota"], (1024 + 10240 + 10240) * 1024);
  EXPECT_EQ(mail03["size"], (3216 + 9728 + 1024 + 30720) * 1024);
  EXPECT_EQ(mail03["overQuota"], 1);
  EXPECT_EQ(mail03["quotaWarning"], 1);
  EXPECT_EQ(json["domain"]["overQuota"], 2);

  // The levels in the text and CSV tables; the over list is not cut by --top.
  auto csv = Report({"--format", "csv", "--section", "mailfiles"});
  EXPECT_NE(csv.out.find(",Quota level,"), std::string::npos);
  EXPECT_NE(csv.out.find("mail/wzhang.nsf,person,,3293184,1048576,314.06,over,"),
            std::string::npos)
      << csv.out;
  auto text = Report({"--top", "1", "--section", "overquota"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_EQ(text.out.find("Over their quota\n"), 0u) << text.out;
  EXPECT_NE(text.out.find("Wei Zhang"), std::string::npos);
  EXPECT_NE(text.out.find("Ann Full"), std::string::npos);
}

TEST_F(DomainReportTest, TopListsArchivingCandidatesAndPartYears) {
  Json json = ReportJson({"--top", "2"});
  EXPECT_EQ(Paths(json, json["largest"]), (std::vector<std::string>{"mail/desk.nsf", "mail/pmiller.nsf"}));
  EXPECT_EQ(json["nearestQuota"].size(), 2u);
  // The section of old, on request only: the --top of highest quota use,
  // with the columns it always had.
  auto nearest = Report({"--format", "csv", "--section", "nearestquota", "--top", "2"});
  ASSERT_EQ(nearest.exitCode, 0) << nearest.err;
  const std::vector<std::string> rows = Lines(nearest.out);
  ASSERT_EQ(rows.size(), 3u) << nearest.out;
  EXPECT_EQ(rows[0], "Server,Owner,Path,Size,Quota,Quota use %");
  EXPECT_NE(rows[1].find("mail/wzhang.nsf,3293184,1048576,314.06"), std::string::npos) << rows[1];
  EXPECT_NE(rows[2].find("mail/afull.nsf,"), std::string::npos) << rows[2];
  EXPECT_EQ(Report({}).out.find("Nearest their quota"), std::string::npos);
  // Old documents (more than 18 months before the pass): Jane's memo of 2024
  // with its 100 KB attachment, then Paul's memo of 2021.
  EXPECT_EQ(Paths(json, json["archiving"]), (std::vector<std::string>{"mail/jdoe.nsf", "mail/pmiller.nsf"}));
  EXPECT_EQ(Paths(json, ReportJson({"--top", "1"})["archiving"]), (std::vector<std::string>{"mail/jdoe.nsf"}));

  // 2026, the year of the passes, is a part year; 2025 is complete.
  EXPECT_EQ(json["partYear"], 2026);
  for (const Json& year : json["domain"]["years"]) EXPECT_EQ(year["part"], year["year"] == 2026);
  auto years = Report({"--section", "serveryears"});
  bool part = false;
  for (const std::string& line : Lines(years.out)) {
    if (line.find("Mail03/Acme") == std::string::npos) continue;
    EXPECT_EQ(line.find("2025 (part)"), std::string::npos) << line;
    part = part || line.find("2026 (part)") != std::string::npos;
  }
  EXPECT_TRUE(part) << years.out;
}

TEST_F(DomainReportTest, OneSectionInEveryFormat) {
  struct Case {
    std::string format, has, hasNot;
  };
  const std::vector<Case> cases = {
      {"text", "Over their quota\n================\n", "Servers\n"},
      {"csv", "Server,Owner,Path,Size,Quota,Quota use %,Quota level,Old size,Use after archiving %\r\n",
       "Latest pass"},
      {"html", "<section id=\"overquota\">", "<section id=\"servers\">"},
      {"json", "\"section\": \"overquota\"", "\"mailFiles\""},
  };
  for (const Case& c : cases) {
    auto result = Report({"--format", c.format, "--section", "overquota"});
    ASSERT_EQ(result.exitCode, 0) << c.format << ": " << result.err;
    EXPECT_NE(result.out.find(c.has), std::string::npos) << c.format << ": " << result.out;
    EXPECT_EQ(result.out.find(c.hasNot), std::string::npos) << c.format;
    EXPECT_NE(result.out.find("mail/wzhang.nsf"), std::string::npos) << c.format;
    EXPECT_EQ(result.out.find("mail/ook.nsf"), std::string::npos) << c.format;
  }
  // The JSON section: the mail files' objects of the whole report.
  const Json rows = Json::parse(Report({"--format", "json", "--section", "overquota"}).out)["rows"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["path"], "mail/wzhang.nsf");
  EXPECT_EQ(rows[0]["size"], 3216 * 1024);
  EXPECT_EQ(rows[0]["quotaLevel"], "over");
}

// Every number of a JSON value that is not whole, with where it is.
void NotWhole(const Json& value, const std::string& at, std::vector<std::string>* found) {
  if (value.is_number_float()) found->push_back(at);
  if (value.is_object())
    for (const auto& [key, inner] : value.items())
      if (key != "quotaUse" && key != "days") NotWhole(inner, at + "." + key, found);
  if (value.is_array())
    for (size_t i = 0; i < value.size(); ++i) NotWhole(value[i], at + "[" + std::to_string(i) + "]", found);
}

// A section in JSON holds the objects the whole report holds for it: the
// same keys, integers for counts and bytes, null where there is none, and
// one row per row of the section.
TEST_F(DomainReportTest, EverySectionInJsonHoldsTheObjectsOfTheWholeReport) {
  const std::string earlier = domain_.Root() + "/earlier.json";
  ASSERT_EQ(Report({"--format", "json", "--output", earlier}).exitCode, 0);
  const Json whole = ReportJson({"--compare", earlier});
  const Json& files = whole["mailFiles"];
  auto filesOf = [&](const Json& indexes) {
    Json rows = Json::array();
    for (const Json& i : indexes) rows.push_back(files[i.get<size_t>()]);
    return rows;
  };
  // A row standing alone: the keys of whose it is, then the whole report's object.
  auto owned = [&](const Json& object, const Json& file) {
    Json row = {{"server", file["server"]}, {"owner", file["owner"]}, {"path", file["path"]},
                {"replicaId", file["replicaId"]}};
    for (const auto& [key, value] : object.items()) row[key] = value;
    return row;
  };
  const Json& comparison = whole["comparison"];
  Json forecast = Json::array(), growth = Json::array(), fastest = Json::array();
  for (const Json& f : whole["forecast"]) forecast.push_back(owned(f, files[f["mailFile"].get<size_t>()]));
  for (const Json& g : comparison["growth"]) growth.push_back(owned(g, files[g["mailFile"].get<size_t>()]));
  for (const Json& g : comparison["fastest"]) fastest.push_back(growth[g.get<size_t>()]);
  size_t yearRows = 0, serverYearRows = whole["domain"]["years"].size();
  for (const Json& file : files) yearRows += file["years"].size();
  for (const Json& server : whole["servers"]) serverYearRows += server["totals"]["years"].size();
  const std::map<std::string, Json> expected = {
      {"servers", whole["servers"]},
      {"overquota", filesOf(whole["overQuota"])},
      {"quotawarning", filesOf(whole["quotaWarning"])},
      {"nearestquota", filesOf(whole["nearestQuota"])},
      {"forecast", forecast},
      {"largest", filesOf(whole["largest"])},
      {"archiving", filesOf(whole["archiving"])},
      {"noquota", filesOf(whole["noQuota"])},
      {"fastestgrowing", fastest},
      {"appeared", filesOf(comparison["appeared"])},
      {"gone", comparison["gone"]},
      {"ownermismatch", filesOf(whole["ownerMismatches"])},
      {"outofoffice", filesOf(whole["outOfOffice"])},
      {"stale", filesOf(whole["stale"])},
      {"mailfiles", files},
      {"settings", files},
      {"growth", growth},
  };
  for (const std::string& section : report::Sections()) {
    const Json json = ReportJson({"--compare", earlier, "--section", section});
    EXPECT_EQ(json["section"], section);
    const Json& rows = json["rows"];
    std::vector<std::string> notWhole;
    NotWhole(rows, section, &notWhole);
    EXPECT_EQ(notWhole, std::vector<std::string>{}) << section;
    if (section == "years") {
      EXPECT_EQ(rows.size(), yearRows);
      for (const Json& row : rows) EXPECT_TRUE(row["mail"]["size"].is_number_integer()) << row;
    } else if (section == "serveryears" || section == "attachments") {
      EXPECT_EQ(rows.size(), section == "attachments" ? 3u * 11u : serverYearRows) << section;
      EXPECT_TRUE(rows.back()["server"].is_null()) << section;  // the domain's
    } else {
      ASSERT_EQ(expected.count(section), 1u) << section << " is not checked";
      EXPECT_EQ(rows, expected.at(section)) << section;
    }
  }
  // Without a quota the quota is null, as in the whole report.
  const Json noQuota = ReportJson({"--section", "noquota"})["rows"];
  ASSERT_FALSE(noQuota.empty());
  for (const Json& row : noQuota) EXPECT_TRUE(row["quota"].is_null()) << row;
}

// The Quota column holds numbers: right-aligned in text, blank without a
// quota, a number column of the page (sorted as one).
TEST_F(DomainReportTest, TheQuotaColumnIsANumberInEveryFormat) {
  const auto text = RunReport({"--data", mail01_, "--section", "mailfiles"});
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_GE(lines.size(), 5u);
  const std::string& header = lines[2];
  const std::string& dashes = lines[3];
  // The columns' extents, from the rule under the headers.
  std::vector<std::pair<size_t, size_t>> columns;
  for (size_t at = 0; at < dashes.size();) {
    const size_t end = std::min(dashes.find(' ', at), dashes.size());
    columns.emplace_back(at, end);
    at = dashes.find_first_not_of(' ', end);
    if (at == std::string::npos) break;
  }
  size_t quota = columns.size();
  for (size_t c = 0; c < columns.size(); ++c) {
    const std::string cell = header.substr(columns[c].first, columns[c].second - columns[c].first);
    if (cell.find_first_not_of(' ') != std::string::npos &&
        cell.substr(cell.find_first_not_of(' ')) == "Quota")
      quota = c;
  }
  ASSERT_LT(quota, columns.size()) << header;
  auto cellOf = [&](const std::string& path) {
    for (const std::string& line : lines)
      if (line.find(path) != std::string::npos)
        return line.substr(columns[quota].first, columns[quota].second - columns[quota].first);
    return std::string("no line");
  };
  EXPECT_EQ(cellOf("mail/jdoe.nsf"), std::string(columns[quota].second - columns[quota].first - 6, ' ') + "1.0 MB");
  EXPECT_EQ(cellOf("mail/pmiller.nsf").find_first_not_of(' '), std::string::npos);

  const auto page = RunReport({"--data", mail01_, "--format", "html", "--section", "mailfiles"});
  EXPECT_NE(page.out.find("{\"h\":\"Quota\",\"kind\":\"bytes\",\"num\":true}"), std::string::npos);
}

// The display column at which `part` starts in `line`: CJK characters
// (U+3000 to U+9FFF, three bytes led by 0xE3 to 0xE9 in UTF-8) take two
// columns.
size_t ColumnOf(const std::string& line, const std::string& part) {
  const size_t at = line.find(part);
  if (at == std::string::npos) return std::string::npos;
  size_t column = 0;
  for (size_t i = 0; i < at; ++i) {
    const unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c & 0xC0) == 0x80) continue;
    column += c >= 0xE3 && c <= 0xE9 ? 2 : 1;
  }
  return column;
}

TEST_F(DomainReportTest, TextTablesAlignByDisplayWidth) {
  auto text = Report({"--section", "mailfiles"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  const std::vector<std::string> lines = Lines(text.out);
  const auto header = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("Server ", 0) == 0; });
  ASSERT_NE(header, lines.end()) << text.out;
  const size_t pathColumn = ColumnOf(*header, "Path");
  for (const char* path : {"mail/wzhang.nsf", "mail/ook.nsf", "mail/jdoe.nsf"}) {
    const auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(path) != std::string::npos;
    });
    ASSERT_NE(row, lines.end()) << path;
    EXPECT_EQ(ColumnOf(*row, path), pathColumn) << *row;
  }

  struct Case {
    std::string text;
    size_t width;
  };
  for (const Case& c : std::vector<Case>{{"Doe", 3}, {"张伟", 4}, {"e\xCC\x81", 1}, {"\xEF\xBC\xA1", 2},
                                         {"\xFF" "a", 2}, {"\xE4\xB8", 2}})
    EXPECT_EQ(report::DisplayWidth(c.text), c.width) << c.text;
}

TEST_F(DomainReportTest, OpenMetricsIsReadByThePrometheusParser) {
  auto metrics = Report({"--format", "openmetrics"});
  ASSERT_EQ(metrics.exitCode, 0) << metrics.err;
  auto [parsed, sampleLines] = reporttest::ParseOpenMetrics(metrics.out, domain_.Root());
  ASSERT_EQ(parsed.exitCode, 0) << parsed.err << metrics.out;
  const Json samples = Json::parse(parsed.out);
  EXPECT_EQ(samples.size(), sampleLines) << "a series twice:\n" << metrics.out;
  auto value = [&](const std::string& name, const Json& labels) -> Json {
    for (const Json& s : samples)
      if (s[3] == name && std::all_of(labels.items().begin(), labels.items().end(),
                                      [&](const auto& l) { return s[4][l.key()] == l.value(); }))
        return s[5];
    return nullptr;
  };
  const Json wei = {{"server", "CN=Mail03/O=Acme"}, {"path", "mail/wzhang.nsf"}};
  EXPECT_EQ(value("sorvane_mailfile_size_bytes", wei), 3216 * 1024);
  EXPECT_EQ(value("sorvane_mailfile_quota_bytes", wei), 1024 * 1024);
  EXPECT_NEAR(value("sorvane_mailfile_quota_use_ratio", wei).get<double>(), 3.140625, 1e-9);
  EXPECT_EQ(value("sorvane_mailfile_documents", wei), 2);
  EXPECT_EQ(value("sorvane_mailfile_last_analysed_timestamp_seconds", wei), 1782813600);
  // Labels come back as they were, quotes, backslashes and wide characters
  // included; a mail file without a quota has no quota sample.
  const Json desk = {{"owner", "Desk \"EU\" \\ North"}, {"path", "mail/desk.nsf"}};
  EXPECT_EQ(value("sorvane_mailfile_size_bytes", desk), 30720 * 1024);
  EXPECT_TRUE(value("sorvane_mailfile_quota_bytes", desk).is_null());
  EXPECT_EQ(value("sorvane_mailfile_size_bytes", Json{{"owner", "CN=Wei Zhang 张伟/O=Acme"}}), 3216 * 1024);
  EXPECT_EQ(value("sorvane_mailfile_size_bytes", Json{{"owner", std::string(reporttest::LONG_OWNER)}}), 9728 * 1024);
  const Json mail03 = {{"server", "CN=Mail03/O=Acme"}};
  EXPECT_EQ(value("sorvane_server_mailfiles", mail03), 4);
  EXPECT_EQ(value("sorvane_server_over_quota_mailfiles", mail03), 1);
  EXPECT_EQ(value("sorvane_server_quota_bytes", mail03), (1024 + 10240 + 10240) * 1024);
  EXPECT_EQ(value("sorvane_server_latest_pass_timestamp_seconds", mail03), 1782813600);
  for (const Json& s : samples) {
    EXPECT_EQ(s[1], "gauge") << s;
    if (std::string(s[0]).find("_bytes") != std::string::npos) {
      EXPECT_EQ(s[2], "bytes") << s;
    }
  }

  // One section alone is a whole exposition too.
  auto servers = Report({"--format", "openmetrics", "--section", "servers"});
  EXPECT_EQ(servers.out.find("sorvane_mailfile_"), std::string::npos);
  EXPECT_EQ(servers.out.substr(servers.out.size() - 6), "# EOF\n");
}

// Two real passes a month apart on Mail01, the second after Jane's mail file
// grew by 100 KB, Paul's went and a new one came.
TEST(ReportCompareTest, GrowthSinceAnEarlierReportAndWhatAppearedOrWent) {
  reporttest::Domain domain;
  const std::string before = domain.Load("before", reporttest::MAIL01);
  domain.Pass(before, "2026-06-01T08:00:00Z");
  const std::string earlier = domain.Root() + "/earlier.json";
  auto saved = RunReport({"--data", before, "--format", "json", "--output", earlier});
  ASSERT_EQ(saved.exitCode, 0) << saved.err;

  std::string later = reporttest::MAIL01;
  auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = later.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    later.replace(at, from.size(), to);
  };
  replace("\"sizeKB\": 900", "\"sizeKB\": 1000");
  replace("\"MailFile\": \"mail/pmiller.nsf\"", "\"MailFile\": \"mail/nnew.nsf\"");
  replace("\"path\": \"mail/pmiller.nsf\", \"design\": \"mail\", \"replicaId\": \"AAAA000000000003\"",
          "\"path\": \"mail/nnew.nsf\", \"design\": \"mail\", \"replicaId\": \"AAAA000000000009\"");
  const std::string after = domain.Load("after", later);
  domain.Pass(after, "2026-06-30T08:00:00Z");

  auto compared = RunReport({"--data", after, "--compare", earlier, "--format", "json"});
  ASSERT_EQ(compared.exitCode, 0) << compared.err;
  const Json json = Json::parse(compared.out);
  const Json& comparison = json["comparison"];
  EXPECT_EQ(comparison["asOf"], "2026-06-01T08:00:00Z");
  ASSERT_EQ(comparison["growth"].size(), 3u);
  const Json& fastest = comparison["growth"][comparison["fastest"][0].get<size_t>()];
  EXPECT_EQ(json["mailFiles"][fastest["mailFile"].get<size_t>()]["path"], "mail/jdoe.nsf");
  EXPECT_EQ(fastest["size"], 100 * 1024);
  EXPECT_EQ(fastest["documents"], 0);
  EXPECT_EQ(fastest["days"], 29);
  EXPECT_EQ(comparison["fastest"].size(), 1u);  // the others did not grow
  ASSERT_EQ(comparison["appeared"].size(), 1u);
  EXPECT_EQ(json["mailFiles"][comparison["appeared"][0].get<size_t>()]["path"], "mail/nnew.nsf");
  ASSERT_EQ(comparison["gone"].size(), 1u);
  EXPECT_EQ(comparison["gone"][0]["path"], "mail/pmiller.nsf");

  auto text = RunReport({"--data", after, "--compare", earlier});
  EXPECT_NE(text.out.find("Fastest growing\n"), std::string::npos);
  auto growth = RunReport({"--data", after, "--compare", earlier, "--format", "csv", "--section", "growth"});
  EXPECT_NE(growth.out.find("mail/jdoe.nsf,921600,1024000,102400,4,4,0,29"), std::string::npos)
      << growth.out;

  // An earlier file that is no report of this schema is refused, and
  // nothing is written.
  struct Case {
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {R"({"schema": "sorvane-report/2", "mailFiles": []})",
       "a report of schema \"sorvane-report/2\"; this report compares with \"sorvane-report/1\" only"},
      {"not json", "not a JSON report of sorvane-report"},
      {R"({"schema": "sorvane-report/1", "mailFiles": [{"server": "x"}]})", "mailFiles[0] has no text"},
      {R"({"schema": "sorvane-report/1", "section": "growth", "rows": []})", "holds one section only"},
      // A report cut short, bytes of something else, nothing at all.
      {test::ReadWhole(earlier).substr(0, 200), "not a JSON report of sorvane-report (invalid JSON at byte 201)"},
      {"\x89PNG\r\n\x1a\n", "not a JSON report of sorvane-report (invalid JSON at byte 1)"},
      {"[1, 2]", "not a JSON report of sorvane-report (it is not a JSON object)"},
      {"", "is empty, not a JSON report"},
      // A number no double holds, anywhere in the file.
      {R"({"schema": "sorvane-report/1", "mailFiles": [], "x": [1e400]})",
       "not a JSON report of sorvane-report (a number beyond what a JSON reader holds)"},
  };
  const std::string bad = domain.Root() + "/bad.json";
  for (const Case& c : cases) {
    std::ofstream(bad) << c.content;
    auto result = RunReport({"--data", after, "--compare", bad});
    EXPECT_EQ(result.exitCode, 1) << c.content;
    EXPECT_NE(result.err.find(bad + ": " + c.message), std::string::npos) << result.err;
    EXPECT_EQ(result.out, "");
  }
  auto missing = RunReport({"--data", after, "--compare", domain.Root() + "/none.json"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("none.json: cannot be read: No such file"), std::string::npos);
  auto directory = RunReport({"--data", after, "--compare", domain.Root()});
  EXPECT_EQ(directory.exitCode, 1);
  EXPECT_NE(directory.err.find(domain.Root() + ": is a directory"), std::string::npos) << directory.err;
  // Larger than any report (a file of holes, which takes no room): refused
  // before a byte is read; a device without end is read no further than that.
  const std::string huge = domain.Root() + "/huge.json";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, (uint64_t{1} << 30) + 1);
  auto tooLarge = RunReport({"--data", after, "--compare", huge});
  EXPECT_EQ(tooLarge.exitCode, 1);
  EXPECT_NE(tooLarge.err.find(huge + ": larger than 1024 MB"), std::string::npos) << tooLarge.err;
  auto zeros = RunReport({"--data", after, "--compare", "/dev/zero"});
  EXPECT_EQ(zeros.exitCode, 1);
  EXPECT_NE(zeros.err.find("/dev/zero: not a JSON report of sorvane-report (invalid JSON at byte 1)"),
            std::string::npos)
      << zeros.err;

  // Compared with a report of another server, or with a later one: the
  // comparison is made, with a warning that says what it is worth.
  const std::string mail03 = domain.Load("mail03", reporttest::MAIL03);
  domain.Pass(mail03);
  const std::string other = domain.Root() + "/other.json";
  ASSERT_EQ(RunReport({"--data", mail03, "--format", "json", "--output", other}).exitCode, 0);
  const std::string laterReport = domain.Root() + "/later.json";
  ASSERT_EQ(RunReport({"--data", after, "--format", "json", "--output", laterReport}).exitCode, 0);
  struct Warned {
    std::string data, earlier, warning;
  };
  const Warned warned[] = {
      {after, other,
       "warning: " + other + " names none of the servers read (it holds CN=Mail03/O=Acme)"},
      {before, laterReport,
       "warning: " + laterReport + " is not an earlier report: its latest pass "
       "(2026-06-30T08:00:00Z) is later than this report's (2026-06-01T08:00:00Z)"},
      {after, laterReport, "is the same as this report's"},
  };
  for (const Warned& w : warned) {
    auto result = RunReport({"--data", w.data, "--compare", w.earlier});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find(w.warning), std::string::npos) << result.err;
  }
  auto fine = RunReport({"--data", after, "--compare", earlier});
  EXPECT_EQ(fine.err, "");
}

}  // namespace

namespace {

// The task keeps 127 bytes of an out-of-office subject; a subject of
// two-byte characters is cut inside one. Every format still writes valid
// UTF-8, with U+FFFD for the cut character.
TEST(ReportTextTest, ATextCutInsideACharacterIsWrittenAsValidUtf8) {
  std::string subject;
  for (int i = 0; i < 100; ++i) subject += "\xC3\xA9";  // é
  std::string description = reporttest::MAIL01;
  const std::string from = "\"GeneralSubject\": \"Away\\u001b[2J\\nback soon\"";
  ASSERT_NE(description.find(from), std::string::npos);
  description.replace(description.find(from), from.size(), "\"GeneralSubject\": \"" + subject + "\"");
  reporttest::Domain domain;
  const std::string dir = domain.Load("mail01", description);
  domain.Pass(dir);

  auto json = RunReport({"--data", dir, "--format", "json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const Json report = Json::parse(json.out);
  std::string stored;
  for (const Json& file : report["mailFiles"])
    if (file["path"] == "mail/afull.nsf") stored = file["outOfOffice"]["subject"];
  EXPECT_EQ(stored.substr(0, 20), subject.substr(0, 20));
  EXPECT_EQ(stored.substr(stored.size() - 3), "\xEF\xBF\xBD") << stored;
  for (const char* format : {"text", "csv", "html", "openmetrics"})
    EXPECT_EQ(RunReport({"--data", dir, "--format", format}).exitCode, 0) << format;
}

}  // namespace
