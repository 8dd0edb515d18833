// One run of the task on small servers: the log line sequence of every way a
// run can end, the command-line switch and the two configuration keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "stats/stats.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"
#include "task/task.h"

namespace {

using nlohmann::ordered_json;
using Lines = std::vector<std::string>;

constexpr char SERVER[] = "CN=Mail01/O=Acme";

// A server with one person whose mail file does not exist, so that processing
// it writes exactly one line and touches no view.
ordered_json BaseServer() {
  // The order of the databases is part of the contract: tests reach the directory as databases[0]
  // and the statistics database as databases[1].
  return ordered_json::parse(R"({
    "server": "CN=Mail01/O=Acme",
    "clock": "2026-06-30T08:00:00Z",
    "config": { "SORVANE_DEBUG": "1" },
    "databases": [
      { "path": "names.nsf", "design": "directory", "documents": [
        { "items": { "Form": "Person", "FullName": ["CN=Jane Doe/O=Acme", "Jane Doe"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/jdoe" } } ] },
      { "path": "sorvane.nsf", "design": "statistics" } ] })");
}

// Erases the first database with this path and returns at once, as the indexes behind it have
// shifted. An unknown path leaves the server unchanged.
void RemoveDatabase(ordered_json* server, const std::string& path) {
  ordered_json& dbs = (*server)["databases"];
  for (size_t i = 0; i < dbs.size(); ++i) {
    if (dbs[i]["path"] == path) {
      dbs.erase(i);
      return;
    }
  }
}

// Works on a server without a "faults" key too: the lookup creates a null value and push_back
// turns it into an array. Rules already present stay in front of the new one.
void AddFault(ordered_json* server, const ordered_json& rule) {
  (*server)["faults"].push_back(rule);
}

// Takes the wording from the platform instead of repeating it in the expected lines. Tests call it
// before they build a TempServer, so it relies on LoadErrorText working with no server running.
std::string Text(STATUS code) {
  char text[ERROR_TEXT_SIZE];
  LoadErrorText(nullptr, code, text, sizeof text);
  return text;
}

// The clean-up's first call is a view lookup in sorvane.nsf, the only one a
// run over unopenable mail files makes; failing it leaves a line that shows
// the clean-up ran.
const ordered_json CLEAN_UP_PROBE = {
    {"op", "NIFFindView"}, {"db", "sorvane.nsf"}, {"times", "all"}, {"status", 1028}};
// What CleanUpDB, called on its own, logs under the probe. A run whose pass
// was complete shows the same lines right after the last item; a clean-up
// that removes nothing logs none, and a run then shows no sign of it.
Lines CleanUpAlone() {
  // No directory is needed, since CleanUpDB is called directly and no work queue is built.
  ordered_json server = ordered_json::parse(R"({ "server": "CN=Mail01/O=Acme",
    "databases": [ { "path": "sorvane.nsf", "design": "statistics" } ] })");
  server["faults"] = ordered_json::array({CLEAN_UP_PROBE});
  test::TempServer temp(server.dump());
  // No task run prepares gRun here, so it is cleared and then given the server name and the open
  // statistics database by hand before CleanUpDB is called.
  memset(&gRun, 0, sizeof gRun);
  GetServerName(gRun.serverName);
  EXPECT_EQ(OpenDatabase(STATS_DB_PATH, &gRun.statsDb), NOERROR);
  CleanUpDB();
  NSFDbClose(gRun.statsDb);
  // gRun outlives this function, so the closed handle must not stay in it.
  gRun.statsDb = 0;
  Lines lines = emu::LogTexts();
  EXPECT_EQ(temp.Shutdown(), "");
  return lines;
}

// Runs CleanUpAlone on the first call and returns copies of its result afterwards. That first call
// starts and shuts down a server of its own and overwrites gRun, so tests call this before they
// build their own TempServer.
Lines CleanUpLines() {
  static const Lines lines = CleanUpAlone();
  return lines;
}

struct RunCase {
  const char* name;
  // A plain function pointer, so the lambdas in the table cannot capture anything. It is called
  // after the debug setting and the clean-up probe are in place and can change the server in any
  // way.
  void (*prepare)(ordered_json* server);
  Lines lines;    // with "@" placeholders resolved by Expand
  // Compared in full and the same for both debug levels: debug affects the log, not the status
  // line.
  Lines statusTexts;
};

// Lines shared by the cases, named so the table reads as the run does.
const std::string DEBUG_ON = "Sorvane: SORVANE_DEBUG = 1";
const std::string OPENED_STATS = "Sorvane: Opened sorvane.nsf";
// This is the version of the add-in; the design version that the template check asks for is 1.2.3.
const std::string START = "Sorvane: Version 1.2.4, Scanning...";
const std::string BUILDING = "Sorvane: Building work queue...";
const std::string OPENED_DIR = "Sorvane: Opened Domino Directory";
// The one database is the mail file of the single person in BaseServer. It is counted from the
// directory, although the file does not exist.
const std::string ONE_DB = "Sorvane: Number of databases to process is 1";
const std::string CLOSED_DIR = "Sorvane: Closed Domino Directory";
const std::string CLOSED_STATS = "Sorvane: Closed sorvane.nsf";
const std::string SHUTDOWN = "Sorvane: Shutdown";
// Follows both a directory that cannot be opened and a scan that fails, and is written without
// debug as well.
const std::string NO_QUEUE = "Sorvane: ERROR unable to generate work queue from Domino Directory";

class TaskRunTest : public testing::Test {
 protected:
  void SetUp() override { emu::SetLogEcho(false); }
};

TEST_F(TaskRunTest, EachWayOfEndingTheRunWritesItsLines) {
  // The path appears as the person document gives it, without the .nsf extension.
  const std::string jdoeMissing = "Sorvane: ERROR mail/jdoe - " + Text(ERR_FILE_NOT_FOUND);
  const std::string noMemory = Text(ERR_NO_MEMORY);
  const Lines untilQueueBuilt = {DEBUG_ON, OPENED_STATS, START,     BUILDING,
                                 OPENED_DIR, ONE_DB,     CLOSED_DIR};
  // Returns a new list and leaves both arguments alone, so calls can be nested, as in the complete
  // pass: queue lines, then the mail file's error, then the clean-up and closing lines.
  auto after = [&](const Lines& head, const Lines& tail) {
    Lines all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const Lines building = {"Initializing", "Idle", "Building work queue"};

  // The rows show how far a run gets. Settings come first, then the statistics database, its
  // design, the message queue, the work queue, the buckets and the items. CLOSED_STATS is expected
  // just where the database was opened, and the clean-up lines just after a complete pass. The
  // cut-off failure comes so early that even the debug line is absent.
  const std::vector<RunCase> cases = {
      {"complete pass", [](ordered_json*) {},
       after(after(untilQueueBuilt, {jdoeMissing}), after(CleanUpLines(), {CLOSED_STATS, SHUTDOWN})),
       after(building, {"mail/jdoe", "Terminating..."})},
      {"statistics database missing",
       [](ordered_json* s) { RemoveDatabase(s, "sorvane.nsf"); },
       {DEBUG_ON, "Sorvane: ERROR sorvane.nsf - " + Text(ERR_FILE_NOT_FOUND), SHUTDOWN},
       {"Initializing"}},
      {"design refused",
       [](ordered_json* s) {
         (*s)["databases"][1]["templateBuild"] = {{"name", "other"}, {"version", "1.2.3"}};
       },
       {DEBUG_ON, OPENED_STATS,
        "Sorvane: Design of sorvane.nsf is incompatable with the Sorvane add-in. Replace "
        "design with a valid template",
        CLOSED_STATS, SHUTDOWN},
       {"Initializing"}},
      // Without the cut-off no document can be told old: nothing is opened.
      {"old-document cut-off cannot be computed",
       [](ordered_json* s) { AddFault(s, {{"op", "AdjustTimeDate"}, {"status", ERR_TIME_CONVERSION}}); },
       {"Sorvane: ERROR AdjustTimeDate - " + Text(ERR_TIME_CONVERSION), SHUTDOWN},
       {"Initializing"}},
      {"another instance holds the queue",
       [](ordered_json* s) { AddFault(s, {{"op", "CreateQueue"}, {"status", ERR_MQ_EXISTS}}); },
       {DEBUG_ON, OPENED_STATS, "Sorvane: Instance already running, terminating...",
        CLOSED_STATS, SHUTDOWN},
       {"Initializing", "Terminating..."}},
      {"MQOpen fails",
       [](ordered_json* s) { AddFault(s, {{"op", "MQOpen"}, {"status", ERR_MQ_NOT_FOUND}}); },
       {DEBUG_ON, OPENED_STATS, "MQ$SORVANE: " + Text(ERR_MQ_NOT_FOUND) + " (MQOpen)",
        CLOSED_STATS, SHUTDOWN},
       {"Initializing"}},
      {"work queue cannot be allocated",
       [](ordered_json* s) { AddFault(s, {{"op", "OSDArrayAlloc"}, {"status", ERR_NO_MEMORY}}); },
       {DEBUG_ON, OPENED_STATS, START, "Sorvane: ERROR OSDArrayAlloc - " + noMemory,
        CLOSED_STATS, SHUTDOWN},
       {"Initializing", "Idle", "Terminating..."}},
      {"directory missing", [](ordered_json* s) { RemoveDatabase(s, "names.nsf"); },
       {DEBUG_ON, OPENED_STATS, START, BUILDING,
        "Sorvane: Unable to open Domino Directory: " + Text(ERR_FILE_NOT_FOUND), NO_QUEUE,
        CLOSED_STATS, SHUTDOWN},
       after(building, {"Terminating..."})},
      {"directory scan fails",
       [](ordered_json* s) {
         // Limited to names.nsf, so reads of views in other databases are unaffected. Of the two
         // error lines this causes, the one naming NIFReadEntries is debug-only; the one with the
         // error text is always written.
         AddFault(s, {{"op", "NIFReadEntries"}, {"db", "names.nsf"}, {"status", ERR_DB_DAMAGED}});
       },
       {DEBUG_ON, OPENED_STATS, START, BUILDING, OPENED_DIR,
        "Sorvane: ERROR BuildWorkQueue::NIFReadEntries - names.nsf",
        "Sorvane: ERROR names.nsf - " + Text(ERR_DB_DAMAGED), NO_QUEUE, CLOSED_STATS, SHUTDOWN},
       after(building, {"Terminating..."})},
      {"mail bucket array cannot be allocated",
       [](ordered_json* s) {
         // The first allocation is the work queue, which has its own case above; the second is the
         // mail bucket array, asked for once the directory is closed.
         AddFault(s, {{"op", "OSDArrayAlloc"}, {"nth", 2}, {"status", ERR_NO_MEMORY}});
       },
       after(untilQueueBuilt,
             {"Sorvane: ERROR OSDArrayAlloc - " + noMemory, CLOSED_STATS, SHUTDOWN}),
       after(building, {"Terminating..."})},
      {"calendar bucket array cannot be allocated",
       [](ordered_json* s) {
         // Fails one allocation later than the case above. The log is the same for both, so the
         // case name in the trace is what tells them apart.
         AddFault(s, {{"op", "OSDArrayAlloc"}, {"nth", 3}, {"status", ERR_NO_MEMORY}});
       },
       after(untilQueueBuilt,
             {"Sorvane: ERROR OSDArrayAlloc - " + noMemory, CLOSED_STATS, SHUTDOWN}),
       after(building, {"Terminating..."})},
      {"stop before the first item (ShouldTerminate)",
       [](ordered_json* s) { AddFault(s, {{"op", "ShouldTerminate"}, {"result", 1}}); },
       after(untilQueueBuilt, {CLOSED_STATS, SHUTDOWN}), after(building, {"Terminating..."})},
      {"stop before the first item (IdleCheck)",
       [](ordered_json* s) { AddFault(s, {{"op", "IdleCheck"}, {"result", 1}}); },
       after(untilQueueBuilt, {CLOSED_STATS, SHUTDOWN}), after(building, {"Terminating..."})},
      {"stop after the last item",
       [](ordered_json* s) {
         // The first question comes before the only item and the second after it. The item's line
         // is therefore written, but the pass counts as stopped and no clean-up lines follow, even
         // though nothing was left to process.
         AddFault(s, {{"op", "ShouldTerminate"}, {"nth", 2}, {"result", 1}});
       },
       after(untilQueueBuilt, {jdoeMissing, CLOSED_STATS, SHUTDOWN}),
       after(building, {"mail/jdoe", "Terminating..."})},
  };

  // Without debug the same runs write the same lines less the debug-only ones.
  const Lines debugOnly = {DEBUG_ON,   OPENED_STATS, BUILDING,     OPENED_DIR,
                           ONE_DB,     CLOSED_DIR,   CLOSED_STATS,
                           "Sorvane: ERROR BuildWorkQueue::NIFReadEntries - names.nsf"};
  // The setting is passed as text, as the configuration holds it.
  for (const char* debug : {"1", "0"}) {
    for (const RunCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", SORVANE_DEBUG " + debug);
      // Built anew for each run, because prepare changes the server and one case must not see the
      // edits of another.
      ordered_json server = BaseServer();
      server["config"]["SORVANE_DEBUG"] = debug;
      // Added to every case, not just the complete pass: a clean-up after a stopped or failed run
      // would then leave lines that the exact comparison below rejects.
      AddFault(&server, CLEAN_UP_PROBE);
      c.prepare(&server);
      test::TempServer temp(server.dump());
      // The task returns 0 however the run ends; the log is what tells a failed start from a
      // complete pass.
      EXPECT_EQ(test::RunTask(), 0);
      Lines expected;
      for (const std::string& line : c.lines) {
        // Drops whole lines that equal a debug-only one. With debug off, the failed directory scan
        // thus keeps START, the names.nsf error text, NO_QUEUE and SHUTDOWN.
        bool drop = debug[0] == '0' &&
                    std::find(debugOnly.begin(), debugOnly.end(), line) != debugOnly.end();
        if (!drop) expected.push_back(line);
      }
      EXPECT_EQ(emu::LogTexts(), expected);
      EXPECT_EQ(emu::StatusHistory(), c.statusTexts);
      EXPECT_EQ(temp.Shutdown(), "");
    }
  }
}

TEST_F(TaskRunTest, AnEmptyQueueIsACompletePass) {
  // Fetched before the TempServer below exists, since the first call runs a server of its own.
  const Lines cleanUp = CleanUpLines();
  ordered_json server = BaseServer();
  // Index 0 is names.nsf in BaseServer; without person documents no mail file is homed on the
  // server.
  server["databases"][0]["documents"] = ordered_json::array();
  AddFault(&server, CLEAN_UP_PROBE);
  test::TempServer temp(server.dump());
  EXPECT_EQ(test::RunTask(), 0);
  // An empty queue is not a failure: NO_QUEUE is absent and the clean-up lines follow, as after a
  // pass with items.
  Lines expected = {DEBUG_ON, OPENED_STATS, START, BUILDING, OPENED_DIR,
                    "Sorvane: Work queue empty, no mail files homed on server",
                    "Sorvane: Number of databases to process is 0", CLOSED_DIR};
  for (const std::string& line : cleanUp) expected.push_back(line);
  expected.push_back(CLOSED_STATS);
  expected.push_back(SHUTDOWN);
  EXPECT_EQ(emu::LogTexts(), expected);
  EXPECT_EQ(temp.Shutdown(), "");
}

TEST_F(TaskRunTest, AFailedMailFileIsReportedAndThePassGoesOn) {
  // A failed close of the mail file fails its processing, after every other
  // step of it.
  ordered_json server = ordered_json::parse(R"({
    "server": "CN=Mail01/O=Acme",
    "clock": "2026-06-30T08:00:00Z",
    "faults": [ { "op": "NSFDbClose", "db": "mail/aadler.nsf", "status": 6 },
                { "op": "NSFDbClose", "db": "mail/ggold.nsf", "status": 6 } ],
    "databases": [
      { "path": "names.nsf", "design": "directory", "documents": [
        { "items": { "Form": "Person", "FullName": ["CN=Anna Adler/O=Acme"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/aadler" } },
        { "items": { "Form": "Person", "FullName": ["CN=Gina Gold/O=Acme"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/ggold" } } ] },
      { "path": "mail/aadler.nsf", "design": "mail", "replicaId": "C1257A2B0056C3F1" },
      { "path": "mail/ggold.nsf", "design": "mail", "replicaId": "C1257A2B0056C3F2" },
      { "path": "sorvane.nsf", "design": "statistics" } ] })");
  // Appended behind the two close faults that the description already holds.
  AddFault(&server, CLEAN_UP_PROBE);
  const Lines cleanUp = CleanUpLines();
  test::TempServer temp(server.dump());
  EXPECT_EQ(test::RunTask({"-s"}), 0);
  const Lines log = emu::LogTexts();

  Lines failures;
  for (const std::string& line : log) {
    // rfind with position 0 can match at the start of the line only, so this is a prefix test.
    if (line.rfind("Sorvane: ERROR processing ", 0) == 0) failures.push_back(line);
  }
  // The second entry is the proof that the pass went on after the first failure.
  EXPECT_EQ(failures,
            (Lines{"Sorvane: ERROR processing mail/aadler", "Sorvane: ERROR processing mail/ggold"}));
  // The pass was complete, so the clean-up ran right after the last mail file.
  Lines tail = {"Sorvane: ERROR processing mail/ggold"};
  tail.insert(tail.end(), cleanUp.begin(), cleanUp.end());
  // This server has no debug setting, so no CLOSED_STATS comes between the clean-up and the
  // shutdown line.
  tail.push_back(SHUTDOWN);
  // Guards the iterator arithmetic below: with a log shorter than the tail it would point before
  // the first line.
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(Lines(log.end() - static_cast<long>(tail.size()), log.end()), tail);
  EXPECT_EQ(temp.Shutdown(), "");
}

TEST_F(TaskRunTest, WithoutDebugOnlyTheAlwaysWrittenLinesAppear) {
  ordered_json server = BaseServer();
  server["config"]["SORVANE_DEBUG"] = "0";
  test::TempServer temp(server.dump());
  EXPECT_EQ(test::RunTask({"-s"}), 0);
  // The pass is complete, but without the probe the clean-up has nothing to report, so three lines
  // are all there is.
  EXPECT_EQ(emu::LogTexts(),
            (Lines{START, "Sorvane: ERROR mail/jdoe - " + Text(ERR_FILE_NOT_FOUND), SHUTDOWN}));
  EXPECT_EQ(temp.Shutdown(), "");
}

TEST_F(TaskRunTest, AStopObeyedByOneMailFileLeavesTheStatusLineToIt) {
  // IdleCheck is asked before the first item (1), by the processing of each
  // mail file before its results (2, 4) and after each item (3, 5): the
  // second call stops the first mail file only.
  ordered_json server = ordered_json::parse(R"({
    "server": "CN=Mail01/O=Acme",
    "clock": "2026-06-30T08:00:00Z",
    "faults": [ { "op": "IdleCheck", "nth": 2, "result": 1 } ],
    "databases": [
      { "path": "names.nsf", "design": "directory", "documents": [
        { "items": { "Form": "Person", "FullName": ["CN=Anna Adler/O=Acme"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/aadler" } },
        { "items": { "Form": "Person", "FullName": ["CN=Gina Gold/O=Acme"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/ggold" } } ] },
      { "path": "mail/aadler.nsf", "design": "mail", "replicaId": "C1257A2B0056C3F1" },
      { "path": "mail/ggold.nsf", "design": "mail", "replicaId": "C1257A2B0056C3F2" },
      { "path": "sorvane.nsf", "design": "statistics" } ] })");
  test::TempServer temp(server.dump());
  EXPECT_EQ(test::RunTask({"-s"}), 0);
  // The stop stays recorded although the second mail file was still processed.
  EXPECT_EQ(gRun.stopSeen, 1);
  // The complete pass in the table ends with "Terminating..." as its last status. Here the first
  // mail file has already set it, so the end of the run does not set it again and "mail/ggold"
  // stays last.
  EXPECT_EQ(emu::StatusHistory(),
            (Lines{"Initializing", "Idle", "Building work queue", "mail/aadler", "Terminating...",
                   "mail/ggold"}));
  Lines log = emu::LogTexts();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Sorvane: Terminating..."), 1);
  EXPECT_EQ(log.back(), SHUTDOWN);
  EXPECT_EQ(temp.Shutdown(), "");
}

// The run ends right after the settings when there is no statistics database,
// which keeps these cases short.
ordered_json SettingsServer(const ordered_json& config) {
  ordered_json server = BaseServer();
  // Replaces the whole configuration, so the debug setting of BaseServer is gone unless the case
  // supplies its own.
  server["config"] = config;
  RemoveDatabase(&server, "sorvane.nsf");
  return server;
}

TEST_F(TaskRunTest, SwitchDisablesTheItemScanOnlyAsTheSingleArgument) {
  struct SwitchCase {
    std::vector<std::string> args;
    int32_t disabled;
  };
  // The first two characters of a lone argument decide: a dash, then an s in either case. "-scan"
  // therefore counts, while "-" has no second character and "--s" has the wrong one.
  const std::vector<SwitchCase> cases = {
      {{}, 0},          {{"-s"}, 1},  {{"-S"}, 1}, {{"-scan"}, 1}, {{"-s", "x"}, 0},
      {{"x", "-s"}, 0}, {{"s"}, 0},   {{"/s"}, 0}, {{"-"}, 0},     {{"--s"}, 0},
  };
  for (const SwitchCase& c : cases) {
    std::string joined;
    // The brackets keep the argument boundaries visible in a failure message: two arguments show
    // as [-s][x].
    for (const std::string& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    // Debug is on because the line about the disabled scan is written at that level only.
    test::TempServer temp(SettingsServer({{"SORVANE_DEBUG", "1"}}).dump());
    test::RunTask(c.args);
    EXPECT_EQ(gRun.itemScanDisabled, c.disabled);
    Lines expected = {DEBUG_ON};
    if (c.disabled == 1) expected.push_back("Sorvane: Item scan disabled");
    Lines log = emu::LogTexts();
    // Must come before the resize: the size is unsigned, so taking 2 from a shorter log would wrap
    // to a huge length.
    ASSERT_GE(log.size(), 2u);
    log.resize(log.size() - 2);  // the failed open of sorvane.nsf and the shutdown line
    EXPECT_EQ(log, expected);
    EXPECT_EQ(temp.Shutdown(), "");
  }
}

TEST_F(TaskRunTest, SettingsGiveTheOldDocumentAgeAndTheDebugLevel) {
  struct SettingsCase {
    ordered_json config;
    int32_t oldDocAge;
    int32_t debugLevel;
  };
  // Ages from 1 to 99 are taken as given; 0, 100 and negative values fall back to 18, the same as
  // a missing key. For debug just 1 switches it on: 2 and -1 give level 0.
  const std::vector<SettingsCase> cases = {
      {ordered_json::object(), 18, 0},
      {{{"SORVANE_OLD_DOCS", "0"}}, 18, 0},
      {{{"SORVANE_OLD_DOCS", "1"}}, 1, 0},
      {{{"SORVANE_OLD_DOCS", "99"}}, 99, 0},
      {{{"SORVANE_OLD_DOCS", "100"}}, 18, 0},
      {{{"SORVANE_OLD_DOCS", "-3"}}, 18, 0},
      {{{"SORVANE_OLD_DOCS", "24"}, {"SORVANE_DEBUG", "1"}}, 24, 1},
      {{{"SORVANE_DEBUG", "2"}}, 18, 0},
      {{{"SORVANE_DEBUG", "-1"}}, 18, 0},
  };
  for (const SettingsCase& c : cases) {
    SCOPED_TRACE(c.config.dump());
    test::TempServer temp(SettingsServer(c.config).dump());
    test::RunTask({"-s"});
    EXPECT_EQ(gRun.oldDocAge, c.oldDocAge);
    EXPECT_EQ(gRun.debugLevel, c.debugLevel);

    // The cut-off lies the age in months before the run time.
    TIMEDATE expected = gRun.runTimestamp;
    ASSERT_EQ(AdjustTimeDate(&expected, 0, 0, 0, 0, -c.oldDocAge, 0), NOERROR);
    // The cut-off is set although the run ended at the missing statistics database, because it is
    // computed before anything is opened.
    EXPECT_EQ(CompareTimeDates(&gRun.oldDocCutoff, &expected), 0);

    // With debug off, neither the debug line nor the switch line is written,
    // even with "-s".
    const Lines log = emu::LogTexts();
    if (c.debugLevel == 1) {
      // An assertion that ends the test, since the two lines below index into the log.
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[0], DEBUG_ON);
      EXPECT_EQ(log[1], "Sorvane: Item scan disabled");
    } else {
      EXPECT_EQ(log, (Lines{"Sorvane: ERROR sorvane.nsf - " + Text(ERR_FILE_NOT_FOUND),
                            SHUTDOWN}));
    }
    EXPECT_EQ(temp.Shutdown(), "");
  }
}

}  // namespace
