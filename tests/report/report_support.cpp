#include "report/report_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base.h"
#include "stats/layout.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace reporttest {

const char MAIL01[] = R"({
  "server": "CN=Mail01/O=Acme",
  "clock": "2026-06-30T08:00:00Z",
  "databases": [
    { "path": "names.nsf", "design": "directory",
      "documents": [
        { "items": { "Form": "Person", "FullName": ["CN=Jane Doe/O=Acme"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/jdoe.nsf" } },
        { "items": { "Form": "Person", "FullName": ["CN=Ann Full/O=Acme"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/afull.nsf" } },
        { "items": { "Form": "Person", "FullName": ["CN=Paul Miller/O=Acme"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/pmiller.nsf" } },
        { "items": { "Form": "Database", "FullName": ["Sales, EMEA"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/sales.nsf" } } ] },
    { "path": "mail/jdoe.nsf", "design": "mail", "replicaId": "AAAA000000000001",
      "quota": { "warningKB": 0, "limitKB": 1024, "sizeKB": 900, "maxKB": 4194304 },
      "fullTextIndex": { "size": 4096 },
      "profiles": {
        "CalendarProfile": { "Owner": "CN=Jane Doe/O=Acme" },
        "outofofficeprofile": {
          "CurrentStatus": "1",
          "GeneralSubject": "=Away <b>until</b> July, \"back\" soon",
          "FirstDayOut": { "time": "2026-06-20T00:00:00Z" },
          "FirstDayBack": { "time": "2026-07-10T00:00:00Z" } } },
      "documents": [
        { "items": { "Form": "Memo", "PostedDate": { "time": "2024-03-01T10:00:00Z" } },
          "attachments": [ { "name": "a.pdf", "size": 102400 } ] },
        { "items": { "Form": "Memo", "PostedDate": { "time": "2025-03-01T10:00:00Z" } },
          "attachments": [ { "name": "b.pdf", "size": 102400 } ] },
        { "items": { "Form": "Appointment", "PostedDate": { "time": "2025-05-01T10:00:00Z" } } },
        { "items": { "Form": "Memo", "PostedDate": { "time": "2026-02-01T10:00:00Z" } },
          "attachments": [ { "name": "c.zip", "size": 3145728 } ] } ] },
    { "path": "mail/afull.nsf", "design": "mail", "replicaId": "AAAA000000000002",
      "quota": { "warningKB": 0, "limitKB": 1024, "sizeKB": 2048, "maxKB": 4194304 },
      "profiles": { "CalendarProfile": { "Owner": "CN=Ann Full/O=Acme" },
                    "outofofficeprofile": { "CurrentStatus": "1",
                                            "GeneralSubject": "Away\u001b[2J\nback soon" } },
      "documents": [
        { "items": { "Form": "Memo", "PostedDate": { "time": "2026-01-05T10:00:00Z" } } } ] },
    { "path": "mail/pmiller.nsf", "design": "mail", "replicaId": "AAAA000000000003",
      "quota": { "warningKB": 0, "limitKB": 0, "sizeKB": 20480, "maxKB": 4194304 },
      "profiles": { "CalendarProfile": { "Owner": "CN=Paula Miller/O=Acme" } },
      "documents": [
        { "items": { "Form": "Memo", "PostedDate": { "time": "2021-02-01T09:00:00Z" } } } ] },
    { "path": "mail/sales.nsf", "design": "mail", "replicaId": "AAAA000000000004",
      "quota": { "warningKB": 0, "limitKB": 1048576, "sizeKB": 4096, "maxKB": 4194304 },
      "profiles": { "CalendarProfile": { "Owner": "Sales, EMEA" } },
      "documents": [] },
    { "path": "sorvane.nsf", "design": "statistics" } ] })";

const char MAIL02[] = R"({
  "server": "CN=Mail02/O=Acme",
  "clock": "2026-06-30T09:00:00Z",
  "databases": [
    { "path": "names.nsf", "design": "directory",
      "documents": [
        { "items": { "Form": "Person", "FullName": ["CN=Anna Novak/O=Acme"],
                     "MailServer": "CN=Mail02/O=Acme", "MailFile": "mail/anovak.nsf" } } ] },
    { "path": "mail/anovak.nsf", "design": "mail", "replicaId": "BBBB000000000001",
      "quota": { "warningKB": 0, "limitKB": 0, "sizeKB": 8192, "maxKB": 4194304 },
      "profiles": { "CalendarProfile": { "Owner": "CN=Anna Novak/O=Acme" } },
      "documents": [
        { "items": { "Form": "Memo", "PostedDate": { "time": "2025-04-01T10:00:00Z" } } } ] } ] })";

// Load pastes this into JSON text unescaped, so it may hold no quote or backslash.
const char LONG_OWNER[] = "CN=Maximiliane Alexandra Konstantina von Hohenberg-Lichtenstein Maximiliane Alexandra Konstantina von Hohenberg-Lichtenstein Maximiliane Alexandra Konstantina von Hohenberg-Lichtenstein Maximilia/O=Acme";

// The levels follow from sizeKB over limitKB: 3216 / 1024 is 314 %, 9728 / 10240 is 95 % and 1024
// / 10240 is 10 %; a limit of 0 stands for no quota. The quoted LONG_OWNER is a placeholder that
// means nothing until Load replaces it.
const char MAIL03[] = R"({
  "server": "CN=Mail03/O=Acme",
  "clock": "2026-06-30T10:00:00Z",
  "databases": [
    { "path": "names.nsf", "design": "directory",
      "documents": [
        { "items": { "Form": "Person", "FullName": ["CN=Wei Zhang 张伟/O=Acme"],
                     "MailServer": "CN=Mail03/O=Acme", "MailFile": "mail/wzhang.nsf" } },
        { "items": { "Form": "Person", "FullName": ["LONG_OWNER"],
                     "MailServer": "CN=Mail03/O=Acme", "MailFile": "mail/long.nsf" } },
        { "items": { "Form": "Person", "FullName": ["CN=Olaf Ok 大橋オラ 港区営業第一部販売課長代理/O=Acme"],
                     "MailServer": "CN=Mail03/O=Acme", "MailFile": "mail/ook.nsf" } },
        { "items": { "Form": "Database", "FullName": ["Desk \"EU\" \\ North"],
                     "MailServer": "CN=Mail03/O=Acme", "MailFile": "mail/desk.nsf" } } ] },
    { "path": "mail/wzhang.nsf", "design": "mail", "replicaId": "CCCC000000000001",
      "quota": { "warningKB": 0, "limitKB": 1024, "sizeKB": 3216, "maxKB": 4194304 },
      "documents": [
        { "items": { "Form": "Memo", "PostedDate": { "time": "2025-03-01T10:00:00Z" } } },
        { "items": { "Form": "Memo", "PostedDate": { "time": "2026-03-01T10:00:00Z" } } } ] },
    { "path": "mail/long.nsf", "design": "mail", "replicaId": "CCCC000000000002",
      "quota": { "warningKB": 0, "limitKB": 10240, "sizeKB": 9728, "maxKB": 4194304 },
      "documents": [
        { "items": { "Form": "Memo", "PostedDate": { "time": "2026-01-05T10:00:00Z" } } } ] },
    { "path": "mail/ook.nsf", "design": "mail", "replicaId": "CCCC000000000003",
      "quota": { "warningKB": 0, "limitKB": 10240, "sizeKB": 1024, "maxKB": 4194304 },
      "documents": [] },
    { "path": "mail/desk.nsf", "design": "mail", "replicaId": "CCCC000000000004",
      "quota": { "warningKB": 0, "limitKB": 0, "sizeKB": 30720, "maxKB": 4194304 },
      "documents": [] },
    { "path": "sorvane.nsf", "design": "statistics" } ] })";

Domain::Domain() : root_(test::MakeTempDir("sorvane-report")) {}

Domain::~Domain() {
  // With an error code, remove_all reports a failed removal without throwing; an exception leaving
  // a destructor would end the whole test program.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

// A failed load is recorded as a test failure, but the path is returned all the same: ASSERT
// cannot be used in a function that returns a value.
std::string Domain::Load(const std::string& name, const std::string& description) {
  const std::string dir = root_ + "/" + name;
  std::string text = description;
  const size_t placeholder = text.find("LONG_OWNER");
  // 10 is the length of the placeholder. Just its first occurrence is replaced, so a description
  // can use it once.
  if (placeholder != std::string::npos) text.replace(placeholder, 10, LONG_OWNER);
  EXPECT_EQ(emu::LoadServerFromJson(text, dir), "");
  return dir;
}

// Without a clock the pass runs at the time the description gives, 2026-06-30T08:00:00Z for
// MAIL01. A failed ASSERT leaves this function but not the calling test.
void Domain::Pass(const std::string& dir, const std::string& clock,
                  const std::vector<emu::FaultRule>& faults) {
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir, &error), NOERROR) << error;
  emu::SetLogEcho(false);
  TIMEDATE now;
  if (!clock.empty()) {
    ASSERT_TRUE(emu::TimeFromIso(clock, &now));
    emu::SetClock(&now);
  }
  for (const emu::FaultRule& rule : faults) emu::AddFault(rule);
  // EXPECT, not ASSERT: after a failed run the clock must still be reset and the platform shut
  // down.
  EXPECT_EQ(test::RunTask(), NOERROR);
  emu::SetClock(nullptr);
  // Anything the shutdown has to report fails the test.
  EXPECT_EQ(emu::PlatformShutdown().Text(), "");
}

void Domain::PassesMissingTheFirst(const std::string& dir) {
  Pass(dir, "2026-06-01T08:00:00Z");
  emu::FaultRule rule;
  rule.op = "NSFNoteUpdate";
  rule.db = "sorvane.nsf";
  rule.status = ERR_DB_WRITE;
  Pass(dir, "2026-06-30T08:00:00Z", {rule});
}

// The exit code is left for the caller to check, since standard output and standard error come
// back with it.
test::ProcessResult RunReport(const std::vector<std::string>& args) {
  return test::RunProgram(SORVANE_BIN_DIR "/sorvane-report", args);
}

ParsedMetrics ParseOpenMetrics(const std::string& text, const std::string& dir) {
  const std::string file = dir + "/sorvane.prom";
  // The temporary stream is closed at the end of this statement, so the text is completely written
  // before Python opens the file.
  std::ofstream(file) << text;
  // Infinity and NaN become text because json.dumps would print them as bare words that are not
  // valid JSON. Text the parser rejects raises an exception, which shows as a nonzero exit code.
  const char* script =
      "import json, math, sys\n"
      "from prometheus_client.openmetrics.parser import text_string_to_metric_families\n"
      "out = []\n"
      "for family in text_string_to_metric_families(open(sys.argv[1], encoding='utf-8').read()):\n"
      "    for s in family.samples:\n"
      "        value = s.value if math.isfinite(s.value) else 'not finite'\n"
      "        out.append([family.name, family.type, family.unit, s.name, s.labels, value])\n"
      "print(json.dumps(out))\n";
  ParsedMetrics metrics{test::RunProgram("/usr/bin/python3", {"-c", script, file}), 0};
  // Adds 1 for each line that is neither empty nor a # line. A "# TYPE" line, the same sample
  // twice and "# EOF" count as 2, which exposes the repeated series.
  for (const std::string& line : Lines(text))
    metrics.sampleLines += !line.empty() && line[0] != '#';
  return metrics;
}

// Each call creates a new document and never updates one, so saving the same items twice leaves
// two documents.
void SaveDocument(const std::string& dir, const Items& items) {
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir, &error), NOERROR) << error;
  emu::SetLogEcho(false);
  DBHANDLE db = 0;
  NOTEHANDLE note = 0;
  ASSERT_EQ(OpenDatabase(STATS_DB_PATH, &db), NOERROR);
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  for (const auto& [name, value] : items) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      EXPECT_EQ(NSFItemSetText(note, name.c_str(), text->c_str(), TEXT_UP_TO_NUL), NOERROR);
    } else if (const auto* number = std::get_if<double>(&value)) {
      // The number is handed over as it is, infinity and NaN included, which the tests of absurd
      // numbers need.
      EXPECT_EQ(NSFItemSetNumber(note, name.c_str(), number), NOERROR);
    } else {
      // Time is the one alternative left; a further type added to Value would make std::get throw
      // here.
      TIMEDATE when;
      ASSERT_TRUE(emu::TimeFromIso(std::get<Time>(value).iso, &when));
      EXPECT_EQ(NSFItemSetTime(note, name.c_str(), &when), NOERROR);
    }
  }
  // The note reaches the database with this update; then note, database and platform are closed in
  // the reverse order of opening.
  EXPECT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
  EXPECT_EQ(emu::PlatformShutdown().Text(), "");
}

// The date equals MAIL01's clock, so the document looks as recent as that server's pass. A size or
// quota is present only if the caller passes it in numbers.
Items MainDoc(const std::string& repId, const std::string& path, Items numbers) {
  Items items = {{ITEM_FORM, std::string(FORM_MAIN)},
                 {ITEM_MF_SERVER, std::string("CN=Mail01/O=Acme")},
                 {ITEM_MF_OWNER, std::string("CN=Somebody/O=Acme")},
                 {ITEM_MF_PATH, path},
                 {ITEM_REP_ID, repId},
                 {ITEM_ITEM_STATS_DATE, Time{"2026-06-30T08:00:00Z"}}};
  items.insert(items.end(), numbers.begin(), numbers.end());
  return items;
}

// The replica ID alone ties this to its Main document, as no path is stored. The year is a double
// so that a test can also store 1e308 or minus infinity.
Items YearDoc(const std::string& repId, double year, Items numbers) {
  Items items = {{ITEM_FORM, std::string(FORM_MAIL_STATS)},
                 {ITEM_REP_ID, repId},
                 {ITEM_MF_SERVER, std::string("CN=Mail01/O=Acme")},
                 {ITEM_INFO_DATE, year}};
  items.insert(items.end(), numbers.begin(), numbers.end());
  return items;
}

// A final line break adds no empty line: "a\r\nb\n" gives "a" and "b", and an empty text gives no
// lines, so tests can compare the number of warnings directly. Empty lines in between are kept.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace reporttest
