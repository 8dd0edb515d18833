// Mail file processing over whole runs: the Main document of every analysed
// mail file, the mail-in template filter, the probes and the stop before the
// results phase.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addin/process_support.h"
#include "emulator/emulator.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace {

using sv::Json;

constexpr char JDOE_REPID[] = "C1257A2B0056C3F1";
constexpr char ASMITH_REPID[] = "00000A2B0000C3F1";  // leading zeros in both words

// Jane Doe stands first in the array, yet the runs handle asmith first. The stop tests count polls
// on that order, so changing a name here can move a stop to the other mail file.
Json TwoPeople() {
  return Json::array({sv::Person("CN=Jane Doe/O=Acme", "mail/jdoe"),
                      sv::Person("CN=Al Smith/O=Acme", "mail/asmith")});
}

// The two mail files differ in each fact the first-run test tells apart. Jane's calendar profile
// names her as owner, so mfOwnerCheck is "0", while asmith's names someone else, giving "1" and a
// warning. With replicationDisabled false mfReplication is "1", against "2" for jdoe, and without
// fullTextIndex mfFTIndex is "2" and FTSize 0.
Json TwoMailFiles() {
  Json jdoe = sv::MailDb("mail/jdoe.nsf", JDOE_REPID);
  jdoe["profiles"] = {{"CalendarProfile", {{"Owner", "CN=Jane Doe/O=Acme"}}}};
  Json asmith = sv::MailDb("mail/asmith.nsf", ASMITH_REPID);
  asmith["replicationDisabled"] = false;
  asmith.erase("fullTextIndex");
  asmith["profiles"] = {{"CalendarProfile", {{"Owner", "CN=Someone Else/O=Acme"}}}};
  return Json::array({jdoe, asmith});
}

// An existing Main document as an earlier run left it.
Json ExistingMain(const std::string& replicaId, const std::string& path) {
  // The values are chosen to differ from what a run writes, so a kept value can be told from a
  // rewritten one: totals of 7, 700, 70, 3 and 12 against 0, 0, 0, 0 and 18. mfTemplateName is
  // left out, so finding it afterwards shows that the run added it. The form item is spelled
  // "Form" although the run writes "FORM", which lets a test catch a second one added beside it.
  return Json{{"items",
               {{"Form", "Main"}, {"mfOwner", "old owner"}, {"mfPath", path}, {"mfServer", sv::SERVER},
                {"RepID", replicaId}, {"AltTo", Json::array({"old"})}, {"IgnoreList", Json::array()},
                {"IgnoreSubjectList", Json::array()}, {"TotItem", 7}, {"TotOldSize", 700},
                {"TotalAtt", 70}, {"oldCount", 3}, {"oldMonth", 12}}}};
}

// Compared with Doc::Names() as a whole vector, so order and letter case both count. An item added
// to the Main document has to be entered here at the position where it is written.
const std::vector<std::string> kMainItems = {
    "FORM",       "mfOwner",   "mfPath",     "mfServer",   "mfTemplateName", "mfOwnerCheck",
    "mfReplication", "mfType", "mfFTIndex",  "FTSize",     "OooState",       "OooSub",
    "OooBody",    "OooLeave",  "OooReturn",  "InetIgnore", "AltSubject",     "AltBody",
    "AltAddText", "AltTo",     "IgnoreList", "IgnoreSubjectList", "mfSize",  "TotItem",
    "TotOldSize", "TotalAtt",  "oldCount",   "oldMonth",   "mfQuota",        "RepID",
    "ItemStatsDate"};

// Uses EXPECT rather than ASSERT, so one call reports every total that is off. The last argument
// tells a fresh document from an old one: a run leaves 18 in oldMonth, while ExistingMain holds
// 12.
void ExpectTotals(const sv::Doc& doc, double items, double oldSize, double att, double oldCount,
                  double oldMonth) {
  EXPECT_EQ(doc.Number("TotItem"), items);
  EXPECT_EQ(doc.Number("TotOldSize"), oldSize);
  EXPECT_EQ(doc.Number("TotalAtt"), att);
  EXPECT_EQ(doc.Number("oldCount"), oldCount);
  EXPECT_EQ(doc.Number("oldMonth"), oldMonth);
}

TEST(ProcessElement, FirstRunCreatesOneMainDocumentPerMailFileWithEveryItemInOrder) {
  test::TempServer server(sv::Server(TwoPeople(), TwoMailFiles()).dump());
  test::RunTask();
  std::string dump = server.Dump("sorvane.nsf");
  // Counts before looking anything up, since MainDocOf only sees documents under the replica ID it
  // is given and would miss a surplus one under another ID.
  ASSERT_EQ(sv::DocsOfForm(dump, "Main").size(), 2u);

  sv::Doc jdoe = sv::MainDocOf(dump, JDOE_REPID);
  EXPECT_EQ(jdoe.Names(), kMainItems);
  EXPECT_EQ(jdoe.Text("FORM"), "Main");
  EXPECT_EQ(jdoe.Text("mfOwner"), "CN=Jane Doe/O=Acme");
  EXPECT_EQ(jdoe.Text("mfPath"), "mail/jdoe");
  EXPECT_EQ(jdoe.Text("mfServer"), sv::SERVER);
  EXPECT_EQ(jdoe.Text("mfTemplateName"), "StdR85Mail");
  EXPECT_EQ(jdoe.Text("mfOwnerCheck"), "0");
  EXPECT_EQ(jdoe.Text("mfReplication"), "2");
  EXPECT_EQ(jdoe.Text("mfType"), "0");
  EXPECT_EQ(jdoe.Text("mfFTIndex"), "1");
  EXPECT_EQ(jdoe.Number("FTSize"), 10485760.0);
  EXPECT_EQ(jdoe.Text("OooState"), "2");
  EXPECT_EQ(jdoe.Text("InetIgnore"), "2");
  // List accepts only a JSON array, so this proves an empty list. An item holding an empty text
  // would fail here.
  EXPECT_EQ(jdoe.List("AltTo"), std::vector<std::string>{});
  // The product is 536870912, a whole number that a double holds exactly, so comparing with == is
  // sound.
  EXPECT_EQ(jdoe.Number("mfSize"), 524288.0 * 1024.0);
  EXPECT_EQ(jdoe.Number("mfQuota"), 2097152.0);
  ExpectTotals(jdoe, 0, 0, 0, 0, 18);
  EXPECT_EQ(jdoe.Text("RepID"), JDOE_REPID);
  EXPECT_EQ(jdoe.Time("ItemStatsDate"), sv::CLOCK);

  sv::Doc asmith = sv::MainDocOf(dump, ASMITH_REPID);
  EXPECT_EQ(asmith.Names(), kMainItems);
  EXPECT_EQ(asmith.Text("mfOwnerCheck"), "1");
  EXPECT_EQ(asmith.Text("mfReplication"), "1");
  EXPECT_EQ(asmith.Text("mfFTIndex"), "2");
  EXPECT_EQ(asmith.Number("FTSize"), 0.0);

  std::vector<std::string> log = server.Log();
  // Counted over the whole log, not just asmith's section, so a second warning for jdoe would be
  // noticed.
  EXPECT_EQ(sv::LinesWith(log, "does not match").size(), 1u);
  // The slice runs from the opened line to the closed line and is compared whole, so an extra,
  // missing or swapped line between the two fails the test.
  EXPECT_EQ(sv::ProcessingLines(log, "mail/jdoe"),
            (std::vector<std::string>{"Sorvane: Opened database mail/jdoe", "Sorvane: Total old docs in database 0",
                                      "Sorvane: Total objects in database 0", "Sorvane: Closed database mail/jdoe"}));
  EXPECT_EQ(sv::ProcessingLines(log, "mail/asmith"),
            (std::vector<std::string>{
                "Sorvane: Opened database mail/asmith",
                "Sorvane: Warning, owner of the mail file does not match person/mail-in database documemt - mail/asmith",
                "Sorvane: Total old docs in database 0", "Sorvane: Total objects in database 0",
                "Sorvane: Closed database mail/asmith"}));
  EXPECT_TRUE(sv::LinesWith(log, "ERROR").empty());
  EXPECT_EQ(server.Shutdown(), "");
}

// Rewriting in place shows in two ways: the note IDs stay the same, and the item count does not
// grow. A save that appended its items to the old ones would give more than kMainItems.size()
// names and a count of 2 for the lists.
TEST(ProcessElement, SecondRunRewritesTheSameDocumentWithOneOfEachList) {
  test::TempServer server(sv::Server(TwoPeople(), TwoMailFiles()).dump());
  test::RunTask();
  std::vector<sv::Doc> first = sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main");
  TIMEDATE later;
  // ASSERT, because a failed conversion could leave later without a value, and the clock would
  // then be set from it.
  ASSERT_TRUE(emu::TimeFromIso("2026-07-01T09:30:00Z", &later));
  // The clock has to move between the runs. Otherwise ItemStatsDate would read the same after
  // both, and the check at the end could not tell a rewritten document from an untouched one.
  emu::SetClock(&later);
  test::RunTask();
  std::string dump = server.Dump("sorvane.nsf");
  std::vector<sv::Doc> second = sv::DocsOfForm(dump, "Main");

  ASSERT_EQ(second.size(), 2u);
  for (size_t i = 0; i < second.size(); ++i) {
    EXPECT_EQ(second[i].noteId, first[i].noteId);
    EXPECT_EQ(second[i].Names().size(), kMainItems.size());
    for (const char* list : {"AltTo", "IgnoreList", "IgnoreSubjectList", "FORM"})
      EXPECT_EQ(second[i].Count(list), 1) << list;
    EXPECT_EQ(second[i].Time("ItemStatsDate"), "2026-07-01T09:30:00Z");
  }
  EXPECT_EQ(server.Shutdown(), "");
}

// Only jdoe has a Main document beforehand. With -S its five totals survive while the profile
// items are still refreshed. asmith has no totals to keep, so its new document gets the same 0, 0,
// 0, 0, 18 as after a scan that found nothing. The missing "Total ..." lines show that the scan
// itself did not report.
TEST(ProcessElement, ItemScanSwitchKeepsTheTotalsOfAnExistingDocumentOnly) {
  Json stats = Json::array({ExistingMain(JDOE_REPID, "mail/jdoe")});
  test::TempServer server(sv::Server(TwoPeople(), TwoMailFiles(), stats).dump());
  test::RunTask({"-S"});
  std::string dump = server.Dump("sorvane.nsf");

  sv::Doc existing = sv::MainDocOf(dump, JDOE_REPID);
  ExpectTotals(existing, 7, 700, 70, 3, 12);
  EXPECT_EQ(existing.Text("mfOwner"), "CN=Jane Doe/O=Acme");
  EXPECT_EQ(existing.Text("mfTemplateName"), "StdR85Mail");
  EXPECT_EQ(existing.List("AltTo"), std::vector<std::string>{});
  // Read together with the line above: Get returns the first item of a name, so an old list left
  // behind the new one would show only in the count.
  EXPECT_EQ(existing.Count("AltTo"), 1);
  EXPECT_EQ(existing.Count("FORM"), 1);  // the form it had, not a second one
  ExpectTotals(sv::MainDocOf(dump, ASMITH_REPID), 0, 0, 0, 0, 18);

  std::vector<std::string> log = server.Log();
  EXPECT_TRUE(sv::LinesWith(log, "Total old docs").empty());
  EXPECT_TRUE(sv::LinesWith(log, "Total objects").empty());
  EXPECT_TRUE(sv::HasLine(log, "Sorvane: Closed database mail/jdoe"));
  EXPECT_EQ(server.Shutdown(), "");
}

// Builds a distinct 16-digit ID for each index: 0 gives "0000000000000001" and 7 gives
// "0000000000000008". Adding 1 keeps the first from being all zeros.
std::string MailInRepId(size_t i) {
  char repId[32];
  snprintf(repId, sizeof repId, "00000000%08X", static_cast<unsigned>(i + 1));
  return repId;
}

TEST(ProcessElement, MailInDatabasesAreAnalysedOnlyWhenBuiltFromAMailTemplate) {
  struct Case {
    const char* templateName;  // null: no template build note
    bool analysed;
  };
  // The comparison must ignore letter case but cover the whole name: "STDR8MAIL" passes, while a
  // trailing blank, a missing last letter and an unlisted release do not. An empty name and an
  // absent template note count as no match and not as an error.
  const std::vector<Case> cases = {
      {"StdR85Mail", true}, {"STDR8MAIL", true},    {"stdr7mail", true}, {"stdr85mail ", false},
      {"stdr85mai", false}, {"StdR9Mail", false},   {"", false},         {nullptr, false},
  };
  Json directory = Json::array();
  Json mailDbs = Json::array();
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string path = "mailin/db" + std::to_string(i);
    std::string repId = MailInRepId(i);
    directory.push_back(sv::MailInDoc("Mail-in " + std::to_string(i), path));
    Json db = sv::MailDb(path + ".nsf", repId);
    // The null case has to be split off first, because a JSON string cannot be built from a null
    // char pointer.
    if (cases[i].templateName == nullptr)
      db["templateBuild"] = nullptr;
    else
      db["templateBuild"] = {{"name", cases[i].templateName}, {"version", "8.5.3"}};
    mailDbs.push_back(db);
  }
  test::TempServer server(sv::Server(directory, mailDbs).dump());
  test::RunTask();
  std::string dump = server.Dump("sorvane.nsf");
  std::vector<std::string> log = server.Log();

  // Counted from the table as the loop goes, so the comparison after the loop also proves that no
  // skipped database got a document. It stays right when cases are added.
  size_t analysed = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    // LinesWith searches for a substring, so the path of a skipped case must not be the beginning
    // of another path: "mailin/db3" would also collect the lines of a "mailin/db30".
    std::string path = "mailin/db" + std::to_string(i);
    std::string repId = MailInRepId(i);
    SCOPED_TRACE(path);
    if (cases[i].analysed) {
      ++analysed;
      sv::Doc doc = sv::MainDocOf(dump, repId);
      EXPECT_EQ(doc.Text("mfType"), "1");
      EXPECT_EQ(doc.Text("mfPath"), path);
    } else {
      // Opened and closed, nothing else.
      EXPECT_EQ(sv::LinesWith(log, path),
                (std::vector<std::string>{"Sorvane: Opened database " + path, "Sorvane: Closed database " + path}));
    }
  }
  EXPECT_EQ(sv::DocsOfForm(dump, "Main").size(), analysed);
  EXPECT_TRUE(sv::LinesWith(log, "ERROR").empty());
  EXPECT_EQ(server.Shutdown(), "");
}

// The directory names a mail file that the server does not have. Exact equality matters here:
// unlike a failed probe, a failed open gives neither an "Opened" line nor an "ERROR processing"
// line, only the one with the reason.
TEST(ProcessElement, AMailFileThatCannotBeOpenedGivesOneLineAndNothingWritten) {
  Json directory = Json::array({sv::Person("CN=No Body/O=Acme", "mail/nobody")});
  test::TempServer server(sv::Server(directory, Json::array()).dump());
  test::RunTask();
  std::vector<std::string> log = server.Log();
  EXPECT_EQ(sv::LinesWith(log, "mail/nobody"),
            std::vector<std::string>{"Sorvane: ERROR mail/nobody - File does not exist"});
  EXPECT_TRUE(sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main").empty());
  EXPECT_EQ(server.Shutdown(), "");
}

// Each probe fails for both mail files: jdoe has a Main document from an
// earlier run, asmith none. A profile short of a fact is no picture of the
// mail file, so nothing is written for either and jdoe's document keeps its
// values and its own "ItemStatsDate".
TEST(ProcessElement, AFailedProbeWritesNothingAndFailsTheMailFile) {
  // Each probe gets its own server and documents, so a document written after one failure cannot
  // hide or cause a result for the next.
  for (const char* op : {"NSFDbReplicaInfoGet", "NSFDbQuotaGet", "NSFDbInfoGet", "NSFDbGetOptions", "NSFDbFTSizeGet"}) {
    SCOPED_TRACE(op);
    Json jdoe = sv::MailDb("mail/jdoe.nsf", JDOE_REPID);
    // The owner differs from Jane Doe on purpose. An owner check would then log a mismatch, so the
    // absence of that warning further down proves that the check was not reached.
    jdoe["profiles"] = {{"outofofficeprofile", {{"CurrentStatus", "1"}, {"GeneralSubject", "Away"}}},
                        {"CalendarProfile", {{"Owner", "CN=Other/O=Acme"}}}};
    Json asmith = sv::MailDb("mail/asmith.nsf", ASMITH_REPID);
    Json fault = sv::Fault(op, "", 1, 260);
    // The fault has to outlast its first hit, because both mail files of the same run must meet
    // it.
    fault["times"] = "all";
    Json stats = Json::array({ExistingMain(JDOE_REPID, "mail/jdoe")});
    test::TempServer server(
        sv::Server(TwoPeople(), Json::array({jdoe, asmith}), stats, Json::array({fault})).dump());
    std::string before = server.Dump("sorvane.nsf");
    test::RunTask();
    std::vector<std::string> log = server.Log();

    for (const std::string path : {"mail/jdoe", "mail/asmith"}) {
      // A failed probe does not cut the work short: the item scan still reports its totals and the
      // database is still closed. "ERROR processing" comes only after the closed line, where
      // ProcessingLines stops, so it is looked up in the full log.
      EXPECT_EQ(sv::ProcessingLines(log, path),
                (std::vector<std::string>{"Sorvane: Opened database " + path,
                                          std::string("Sorvane: ERROR ProcessElement::") + op + " - " + path,
                                          "Sorvane: ERROR " + path + " - Database is damaged and cannot be read",
                                          "Sorvane: Total old docs in database 0",
                                          "Sorvane: Total objects in database 0", "Sorvane: Closed database " + path}));
      EXPECT_TRUE(sv::HasLine(log, "Sorvane: ERROR processing " + path));
    }
    EXPECT_TRUE(sv::LinesWith(log, "does not match").empty());  // no owner check
    // Comparing the full dump text covers more than the items: a document created, removed or
    // saved again with a changed value would each show.
    EXPECT_EQ(server.Dump("sorvane.nsf"), before);
    EXPECT_EQ(server.Shutdown(), "");
  }
}

// The stop query before the results phase is made after a failed probe too:
// a stop met there is obeyed as on any other way to the results.
TEST(ProcessElement, AStopAfterAFailedProbeIsObeyedBeforeTheResultsPhase) {
  for (const char* op : {"NSFDbReplicaInfoGet", "NSFDbQuotaGet"}) {
    SCOPED_TRACE(op);
    // The run polls once before the first mail file (asmith); the second poll
    // is asmith's before its results phase.
    Json faults = Json::array({sv::Fault(op, "mail/asmith.nsf", 1, 260),
                               Json{{"op", "ShouldTerminate"}, {"nth", 2}, {"times", "all"}, {"result", 1}}});
    test::TempServer server(sv::Server(TwoPeople(), TwoMailFiles(), Json::array(), faults).dump());
    test::RunTask();
    std::vector<std::string> log = server.Log();
    EXPECT_EQ(sv::LinesWith(log, "Sorvane: Terminating...").size(), 1u);
    // Searches for "ERROR processing" and not just "ERROR", since the failed probe has already
    // logged its own error lines. The stop comes before the mail file is reported as failed.
    EXPECT_TRUE(sv::LinesWith(log, "ERROR processing").empty());
    EXPECT_TRUE(sv::LinesWith(log, "mail/jdoe").empty());
    EXPECT_TRUE(sv::Documents(server.Dump("sorvane.nsf")).empty());
    EXPECT_EQ(server.Shutdown(), "");
  }
}

TEST(ProcessElement, AFailedReplicaIdProbeWritesNothingAndFailsTheMailFile) {
  // The clean-up that follows keeps the document it cannot match to jdoe by
  // replica ID: jdoe could not be read this run.
  Json faults = Json::array({sv::Fault("NSFDbReplicaInfoGet", "mail/jdoe.nsf", 1, 260)});
  Json stats = Json::array({ExistingMain(JDOE_REPID, "mail/jdoe")});
  test::TempServer server(sv::Server(TwoPeople(), TwoMailFiles(), stats, faults).dump());
  std::string before = server.Dump("sorvane.nsf");
  test::RunTask();
  std::string dump = server.Dump("sorvane.nsf");
  std::vector<std::string> log = server.Log();

  EXPECT_EQ(sv::ProcessingLines(log, "mail/jdoe"),
            (std::vector<std::string>{"Sorvane: Opened database mail/jdoe",
                                      "Sorvane: ERROR ProcessElement::NSFDbReplicaInfoGet - mail/jdoe",
                                      "Sorvane: ERROR mail/jdoe - Database is damaged and cannot be read",
                                      "Sorvane: Total old docs in database 0", "Sorvane: Total objects in database 0",
                                      "Sorvane: Closed database mail/jdoe"}));
  EXPECT_TRUE(sv::HasLine(log, "Sorvane: ERROR processing mail/jdoe"));
  // jdoe's document is untouched and no document without a replica ID appears;
  // the next mail file is processed as usual.
  std::vector<sv::Doc> before_docs = sv::DocsOfForm(before, "Main");
  sv::Doc untouched = sv::MainDocOf(dump, JDOE_REPID);
  // The earlier dump holds jdoe's document alone, so index 0 is the right one. Comparing raw takes
  // in the whole JSON of the document, not only the items.
  EXPECT_EQ(untouched.raw, before_docs.at(0).raw);
  // Two are jdoe's old document and asmith's new one. A third would be one written without a
  // usable replica ID.
  EXPECT_EQ(sv::DocsOfForm(dump, "Main").size(), 2u);
  EXPECT_EQ(sv::MainDocOf(dump, ASMITH_REPID).Text("mfPath"), "mail/asmith");
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(ProcessElement, AStopBeforeTheResultsPhaseWritesNothing) {
  // The run polls once before the first mail file; the second poll is the one
  // between the close and the results phase. The stop, once asked for, stays.
  for (const char* op : {"ShouldTerminate", "IdleCheck"}) {
    SCOPED_TRACE(op);
    // The four pairs form one JSON object, because each begins with a string. The server takes a
    // list of faults, hence the Json::array around it below.
    Json fault{{"op", op}, {"nth", 2}, {"times", "all"}, {"result", 1}};
    test::TempServer server(sv::Server(TwoPeople(), TwoMailFiles(), Json::array(), Json::array({fault})).dump());
    std::string before = server.Dump("sorvane.nsf");
    test::RunTask();
    EXPECT_EQ(server.Dump("sorvane.nsf"), before);
    std::vector<std::string> log = server.Log();
    // The directory lists asmith first.
    EXPECT_TRUE(sv::HasLine(log, "Sorvane: Closed database mail/asmith"));
    EXPECT_EQ(sv::LinesWith(log, "Sorvane: Terminating...").size(), 1u);
    EXPECT_TRUE(sv::LinesWith(log, "mail/jdoe").empty()) << testing::PrintToString(log);
    EXPECT_TRUE(sv::LinesWith(log, "ERROR").empty());
    EXPECT_EQ(server.Shutdown(), "");
  }
}

// The paths "first" and "second" mark which document was touched. MainDocOf cannot be used, as it
// fails on two documents under one ID, so they are compared by their position in the dumps before
// and after. The unchanged second one also shows that the clean-up does not remove it as a
// duplicate.
TEST(ProcessElement, OnlyTheFirstOfTwoMainDocumentsUnderOneReplicaIdIsUpdated) {
  Json stats = Json::array({ExistingMain(JDOE_REPID, "first"), ExistingMain(JDOE_REPID, "second")});
  Json directory = Json::array({sv::Person("CN=Jane Doe/O=Acme", "mail/jdoe")});
  Json mail = Json::array({sv::MailDb("mail/jdoe.nsf", JDOE_REPID)});
  test::TempServer server(sv::Server(directory, mail, stats).dump());
  std::vector<sv::Doc> before = sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main");
  test::RunTask();
  std::vector<sv::Doc> after = sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main");
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Text("mfPath"), "mail/jdoe");
  EXPECT_EQ(after[1].raw, before[1].raw);
  EXPECT_EQ(server.Shutdown(), "");
}

}  // namespace

namespace {

TEST(ProcessElement, AFailedCloseOfTheMailFileWritesNothingForIt) {
  // A mail-in database that the filter skips, and a person's mail file after
  // its analysis: either close failing fails the mail file.
  Json directory = Json::array({sv::MailInDoc("Helpdesk", "mail/helpdesk"), sv::Person("CN=Jane Doe/O=Acme", "mail/jdoe")});
  Json helpdesk = sv::MailDb("mail/helpdesk.nsf", "0000000000000001");
  // "Discussion" is not a mail template, so this database is opened and closed without analysis.
  // That leaves the close as the one step that can fail for it.
  helpdesk["templateBuild"] = {{"name", "Discussion"}, {"version", "8.5"}};
  for (const char* path : {"mail/helpdesk", "mail/jdoe"}) {
    SCOPED_TRACE(path);
    Json faults = Json::array({sv::Fault("NSFDbClose", std::string(path) + ".nsf", 1, 6)});
    test::TempServer server(
        sv::Server(directory, Json::array({helpdesk, sv::MailDb("mail/jdoe.nsf", JDOE_REPID)}), Json::array(), faults)
            .dump());
    test::RunTask();
    std::vector<std::string> log = server.Log();
    EXPECT_TRUE(sv::HasLine(log, std::string("Sorvane: ERROR ProcessElement::NSFDbClose - ") + path));
    EXPECT_TRUE(sv::HasLine(log, std::string("Sorvane: ERROR ") + path + " - Invalid handle"));
    EXPECT_TRUE(sv::HasLine(log, std::string("Sorvane: ERROR processing ") + path));
    // The other mail file may rightly have its document, as jdoe does when only the helpdesk close
    // fails. So the test looks at each path instead of expecting no documents. mfPath carries no
    // ".nsf", which is why it compares directly with path.
    for (const sv::Doc& doc : sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main"))
      EXPECT_NE(doc.Text("mfPath"), path);
    // A failed close still releases the database.
    EXPECT_EQ(server.Shutdown(), "");
  }
}

// The final false turns debug output off. The opened, closed and total lines disappear, and so
// does the line naming the failed call, but the warning, the reason and the "ERROR processing"
// line remain. asmith's warning stands first because it is handled first.
TEST(ProcessElement, WithoutDebugOnlyTheErrorLinesAndWarningsAreWritten) {
  Json faults = Json::array({sv::Fault("NSFDbQuotaGet", "mail/jdoe.nsf", 1, 260)});
  test::TempServer server(sv::Server(TwoPeople(), TwoMailFiles(), Json::array(), faults, false).dump());
  test::RunTask();
  std::vector<std::string> log = server.Log();
  EXPECT_EQ(sv::LinesWith(log, "mail/"),
            (std::vector<std::string>{
                "Sorvane: Warning, owner of the mail file does not match person/mail-in database documemt - mail/asmith",
                "Sorvane: ERROR mail/jdoe - Database is damaged and cannot be read",
                "Sorvane: ERROR processing mail/jdoe"}));
  // The one document is asmith's: an owner mismatch is only a warning and does not prevent the
  // write, while jdoe's failed quota probe does.
  EXPECT_EQ(sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main").size(), 1u);
  EXPECT_EQ(server.Shutdown(), "");
}

}  // namespace
