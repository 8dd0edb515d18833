// The Main document: a failed write leaves the statistics database as it was,
// the search's failures, and the keyed lookup every reader of the views uses.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addin/process_support.h"
#include "emulator/emulator.h"
#include "stats/lookup.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"
#include "task/task.h"

namespace {

using sv::Json;

// Drives the whole task against a server built from a JSON description, with faults planned on
// chosen database calls, and judges the result by the database dump, the log and what Shutdown
// returns. In the task tests the order is fixed: build the description, start the server, take a
// dump where a comparison is needed, run the task, read dump and log, and shut down last, where an
// empty text means nothing was left open. REPID ties the mail file to its Main document, so a
// seeded document is found and updated rather than joined by a second one. The fixture tests at
// the end skip the task and call KeyedLookup directly on a database opened into gRun.
constexpr char REPID[] = "C1257A2B0056C3F1";

// The profile is switched on and lists "a" and "b", while a seeded Main document holds "before" as
// its path and "x" in AltTo. Old and new values differ, so a partial update shows up in a dump.
Json OneMailFile(bool existingMain, const Json& faults) {
  Json directory = Json::array({sv::Person("CN=Jane Doe/O=Acme", "mail/jdoe")});
  Json mail = sv::MailDb("mail/jdoe.nsf", REPID);
  mail["profiles"] = {{"outofofficeprofile",
                       {{"CurrentStatus", "1"}, {"SpecialPeople", Json::array({"a", "b"})}}}};
  Json stats = Json::array();
  if (existingMain)
    stats.push_back({{"items",
                      {{"Form", "Main"}, {"mfPath", "before"}, {"RepID", REPID}, {"AltTo", Json::array({"x"})},
                       {"IgnoreList", Json::array()}, {"IgnoreSubjectList", Json::array()}, {"TotItem", 5}}}});
  return sv::Server(directory, Json::array({mail}), stats, faults);
}

// Makes the nth call of op on the statistics database fail, for n = first,
// first + 1, ... until the write no longer reaches an nth call: every failure
// must leave the database exactly as it was and release everything. Returns
// how many calls a sound write makes.
int FailEachCall(const std::string& op, bool existingMain, int first) {
  // The bound only stops a runaway loop: if all tries up to 63 still fail, the function returns
  // -1, which matches no expected count.
  for (int nth = first; nth < 64; ++nth) {
    SCOPED_TRACE(op + " #" + std::to_string(nth) + (existingMain ? " (update)" : " (new)"));
    Json faults = Json::array({sv::Fault(op, "sorvane.nsf", nth, 261)});
    test::TempServer server(OneMailFile(existingMain, faults).dump());
    // Taken before the task runs, so the comparison below covers whatever the run does to the
    // database, not just the Main document.
    std::string before = server.Dump("sorvane.nsf");
    test::RunTask();
    std::vector<std::string> log = server.Log();
    std::string failure = "Sorvane: ERROR CreateMainDoc::" + op + " - Unable to write to database";
    // A missing failure line means the write made fewer than nth calls and the fault never struck.
    // This run is therefore the sound one and must leave exactly one Main document, whether it was
    // created or updated.
    if (!sv::HasLine(log, failure)) {
      EXPECT_EQ(sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main").size(), 1u);
      EXPECT_EQ(server.Shutdown(), "");
      // The tries from first to nth - 1 each hit a call. For NSFItemSetText on a new document,
      // tries 1 to 17 fail and try 18 passes, giving 18 - 1 = 17.
      return nth - first;
    }
    EXPECT_EQ(server.Dump("sorvane.nsf"), before);
    EXPECT_TRUE(sv::HasLine(log, "Sorvane: ERROR ProcessElement::CreateMainDoc - mail/jdoe"));
    EXPECT_TRUE(sv::HasLine(log, "Sorvane: ERROR processing mail/jdoe"));
    EXPECT_EQ(server.Shutdown(), "");
  }
  ADD_FAILURE() << "the write never got past " << op;
  return -1;
}

TEST(CreateMainDoc, AFailedWriteLeavesTheDatabaseAsItWas) {
  struct Case {
    const char* op;
    int first;            // the first call of the write (the design check opens a document first)
    int onNew, onUpdate;  // calls of a sound write
  };
  // A count of 0 means the very first try already passes: a new document is not opened, and an
  // existing one is not created. An update deletes three items and appends three, as many as the
  // list items in the seeded document. A change to the items the write sets must be matched here.
  const std::vector<Case> cases = {
      {"NSFNoteCreate", 1, 1, 0},  {"NSFNoteOpen", 2, 0, 1},   {"NSFItemSetText", 1, 17, 16},
      {"NSFItemSetNumber", 1, 8, 8}, {"NSFItemSetTime", 1, 3, 3}, {"NSFItemDelete", 1, 0, 3},
      {"NSFItemAppend", 1, 3, 3},  {"NSFNoteUpdate", 1, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FailEachCall(c.op, false, c.first), c.onNew) << c.op;
    EXPECT_EQ(FailEachCall(c.op, true, c.first), c.onUpdate) << c.op;
  }
}

// Unlike the failures above, this one comes once the document is stored, so the new values stay
// although the mail file is reported as failed.
TEST(CreateMainDoc, AFailedCloseAfterTheSaveFailsTheMailFileButKeepsTheDocument) {
  for (bool existingMain : {false, true}) {
    SCOPED_TRACE(existingMain ? "update" : "new");
    // The design check closes the first document.
    Json faults = Json::array({sv::Fault("NSFNoteClose", "sorvane.nsf", 2, 6)});
    test::TempServer server(OneMailFile(existingMain, faults).dump());
    test::RunTask();
    std::vector<std::string> log = server.Log();
    // Compares the complete list of error lines, so their order from the inner call outwards
    // counts and an additional error fails the test.
    EXPECT_EQ(sv::LinesWith(log, "ERROR"),
              (std::vector<std::string>{"Sorvane: ERROR CreateMainDoc::NSFNoteClose - Invalid handle",
                                        "Sorvane: ERROR ProcessElement::CreateMainDoc - mail/jdoe",
                                        "Sorvane: ERROR processing mail/jdoe"}));
    sv::Doc doc = sv::MainDocOf(server.Dump("sorvane.nsf"), REPID);
    EXPECT_EQ(doc.Text("mfPath"), "mail/jdoe");
    EXPECT_EQ(doc.List("AltTo"), (std::vector<std::string>{"a", "b"}));
    // The seeded "x" must be replaced, not joined by a second AltTo item beside it.
    EXPECT_EQ(doc.Count("AltTo"), 1);
    EXPECT_EQ(server.Shutdown(), "");
  }
}

TEST(CreateMainDoc, AnExistingDocumentWithoutTheListItemsIsUpdatedAndGetsOneOfEach) {
  Json description = OneMailFile(false, Json::array());
  // Replaces the documents of the third database, which has to be the statistics database. The
  // assertion on one Main document below stops the test if the position no longer fits.
  description["databases"][2]["documents"] =
      Json::array({{{"items", {{"Form", "Main"}, {"mfPath", "before"}, {"RepID", REPID}}}}});
  test::TempServer server(description.dump());
  ASSERT_EQ(sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main").size(), 1u);
  test::RunTask();
  EXPECT_TRUE(sv::LinesWith(server.Log(), "ERROR").empty());
  sv::Doc main = sv::MainDocOf(server.Dump("sorvane.nsf"), REPID);
  EXPECT_EQ(main.Text("mfPath"), "mail/jdoe");
  EXPECT_EQ(main.List("AltTo"), (std::vector<std::string>{"a", "b"}));
  // The profile gives values for AltTo only, yet the two ignore lists must be present once as
  // well.
  for (const char* list : {"AltTo", "IgnoreList", "IgnoreSubjectList"}) EXPECT_EQ(main.Count(list), 1) << list;
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(SearchForMainDoc, AFailedLookupStepIsLoggedInItsContextAndWritesNothing) {
  for (const char* op : {"NIFFindView", "NIFOpenCollection", "NIFFindByName", "NIFReadEntries",
                         "NIFCloseCollection"}) {
    SCOPED_TRACE(op);
    Json faults = Json::array({sv::Fault(op, "sorvane.nsf", 1, 260)});
    test::TempServer server(OneMailFile(true, faults).dump());
    std::string before = server.Dump("sorvane.nsf");
    test::RunTask();
    std::vector<std::string> log = server.Log();
    EXPECT_TRUE(sv::HasLine(
        log, std::string("Sorvane: ERROR SearchForMainDoc::") + op + " - Database is damaged and cannot be read"));
    EXPECT_TRUE(sv::HasLine(log, "Sorvane: ERROR ProcessElement::SearchForMainDoc - mail/jdoe"));
    EXPECT_TRUE(sv::HasLine(log, "Sorvane: ERROR processing mail/jdoe"));
    // The seeded document still has "before" as its path, so an update made despite the failed
    // search would show here.
    EXPECT_EQ(server.Dump("sorvane.nsf"), before);
    // A failed close still releases the collection.
    EXPECT_EQ(server.Shutdown(), "");
  }
  // A close that fails after a failed search is not reported over it.
  Json faults = Json::array({sv::Fault("NIFFindByName", "sorvane.nsf", 1, 260),
                             sv::Fault("NIFCloseCollection", "sorvane.nsf", 1, 6)});
  test::TempServer server(OneMailFile(true, faults).dump());
  test::RunTask();
  EXPECT_EQ(sv::LinesWith(server.Log(), "ERROR"),
            (std::vector<std::string>{"Sorvane: ERROR SearchForMainDoc::NIFFindByName - Database is damaged and cannot be read",
                                      "Sorvane: ERROR ProcessElement::SearchForMainDoc - mail/jdoe",
                                      "Sorvane: ERROR processing mail/jdoe"}));
  EXPECT_EQ(server.Shutdown(), "");
}

// The lookup on its own, over a statistics database whose "$AllMain" lists
// five documents under one key between documents of other keys.
class KeyedLookupTest : public testing::Test {
 protected:
  // KeyedLookup is passed no database handle, so the global run state is cleared and the
  // statistics database opened into it. The expected note IDs come from the dump, in its order,
  // and the lookup has to hand them on in that same order.
  void SetUp() override {
    Json stats = Json::array();
    for (const char* key : {"AAAA", "BBBB", "BBBB", "BBBB", "BBBB", "BBBB", "CCCC", "CCCC"})
      stats.push_back({{"items", {{"Form", "Main"}, {"RepID", key}}}});
    server_ = std::make_unique<test::TempServer>(sv::Server(Json::array(), Json::array(), stats).dump());
    memset(&gRun, 0, sizeof gRun);
    ASSERT_EQ(OpenDatabase("sorvane.nsf", &gRun.statsDb), NOERROR);
    for (const sv::Doc& doc : sv::DocsOfForm(server_->Dump("sorvane.nsf"), "Main"))
      if (doc.Text("RepID") == "BBBB") keyB_.push_back(static_cast<NOTEID>(doc.noteId));
  }
  // The database is closed before the shutdown, so that what Shutdown reports is not the fixture's
  // own handle.
  void TearDown() override {
    EXPECT_EQ(NSFDbClose(gRun.statsDb), NOERROR);
    EXPECT_EQ(server_->Shutdown(), "");
  }

  struct Seen {
    std::vector<NOTEID> ids;
    size_t stopAfter = 0;  // 0: never
    STATUS failWith = 0;
  };
  // The ID is recorded before failing or stopping, so the entry that ends the lookup is counted
  // too. A failure takes precedence over a stop, and because the list already has one entry at the
  // check, a stopAfter of 0 can't match.
  static STATUS Collect(void* context, NOTEID id, BOOL* stop) {
    Seen* seen = static_cast<Seen*>(context);
    seen->ids.push_back(id);
    if (seen->failWith != 0) return seen->failWith;
    if (seen->ids.size() == seen->stopAfter) *stop = 1;
    return NOERROR;
  }

  std::unique_ptr<test::TempServer> server_;
  std::vector<NOTEID> keyB_;
};

TEST_F(KeyedLookupTest, HandsOnExactlyTheMatchingEntriesHoweverSmallTheBuffers) {
  ASSERT_EQ(keyB_.size(), 5u);
  // With two entries to a buffer the five matches arrive as 2, 2 and 1, so the lookup must carry
  // on across buffers without losing or repeating an entry.
  for (uint32_t limit : {65536u, 8u, 4u}) {  // one buffer, two entries each, one each
    SCOPED_TRACE(limit);
    emu::SetReadBufferLimit(limit);
    Seen seen;
    LookupOutcome outcome;
    EXPECT_EQ(KeyedLookup("$AllMain", "BBBB", Collect, &seen, &outcome), NOERROR);
    EXPECT_EQ(seen.ids, keyB_);
    EXPECT_EQ(outcome.failedStep, LOOKUP_OK);
    EXPECT_EQ(outcome.matches, 5u);
  }
}

TEST_F(KeyedLookupTest, EndsEarlyFailsInTheStepOrMatchesNothing) {
  emu::SetReadBufferLimit(8);
  // Shared by the calls below, so the lookup has to set it anew: "ZZZZ" must report 0 matches
  // although the lookups before it found some.
  LookupOutcome outcome;
  Seen early;
  // With two entries to a buffer, the third is the first of the second buffer. The stop thus falls
  // inside a buffer, and the fourth entry must not be handed on.
  early.stopAfter = 3;
  EXPECT_EQ(KeyedLookup("$AllMain", "BBBB", Collect, &early, &outcome), NOERROR);
  EXPECT_EQ(early.ids, std::vector<NOTEID>(keyB_.begin(), keyB_.begin() + 3));

  Seen failing;
  failing.failWith = 549;
  // The callback's own status comes back unchanged, and no further entry is handed on after the
  // first.
  EXPECT_EQ(KeyedLookup("$AllMain", "BBBB", Collect, &failing, &outcome), 549);
  EXPECT_EQ(outcome.failedStep, LOOKUP_ENTRY);
  EXPECT_EQ(failing.ids.size(), 1u);

  Seen none;
  EXPECT_EQ(KeyedLookup("$AllMain", "ZZZZ", Collect, &none, &outcome), NOERROR);
  EXPECT_EQ(outcome.matches, 0u);
  EXPECT_TRUE(none.ids.empty());

  EXPECT_EQ(KeyedLookup("$NoSuchView", "BBBB", Collect, &none, &outcome), ERR_NOT_FOUND);
  EXPECT_EQ(outcome.failedStep, LOOKUP_FIND_VIEW);
}

TEST_F(KeyedLookupTest, ABufferThatCannotBeLockedIsAFailedRead) {
  // Added once the fixture has opened its database, so the fault is met by the lookup. The rule
  // carries status 0, and the lookup still has to return an error.
  emu::AddFault({"LockHandle", "", 1, 1, 0, 0});
  Seen seen;
  LookupOutcome outcome;
  EXPECT_EQ(KeyedLookup("$AllMain", "BBBB", Collect, &seen, &outcome), ERR_INVALID_HANDLE);
  EXPECT_EQ(outcome.failedStep, LOOKUP_READ_ENTRIES);
  EXPECT_TRUE(seen.ids.empty());
}

TEST_F(KeyedLookupTest, AFailedCloseAfterASoundReadIsTheLookupsFailure) {
  emu::AddFault({"NIFCloseCollection", "", 1, 1, 260, std::nullopt});
  Seen seen;
  LookupOutcome outcome;
  // "AAAA" has a single document, and the callback receives it before the close fails. A caller
  // can therefore hold complete results and still get an error.
  EXPECT_EQ(KeyedLookup("$AllMain", "AAAA", Collect, &seen, &outcome), 260);
  EXPECT_EQ(outcome.failedStep, LOOKUP_CLOSE_COLLECTION);
  EXPECT_EQ(seen.ids.size(), 1u);
}

}  // namespace
