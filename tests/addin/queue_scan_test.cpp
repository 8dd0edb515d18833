// The directory scan: which directory documents become work items, in which
// order, and how every way out of the scan leaves the directory closed.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "queue/work_queue.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"
#include "task/task.h"

namespace {

using nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// The description names OUR_SERVER as its own server, so the scan keeps entries that carry exactly
// this name. OTHER_SERVER marks entries it must pass over.
constexpr char OUR_SERVER[] = "CN=Mail01/O=Acme";
constexpr char OTHER_SERVER[] = "CN=Mail02/O=Acme";

// FullName gets two values, the hierarchical name first and the plain name second. The tests
// expect the first one as the owner of the work item.
ordered_json Person(const std::string& name, const std::string& server,
                    const std::string& mailFile) {
  return {{"items",
           {{"Form", "Person"},
            {"FullName", {"CN=" + name + "/O=Acme", name}},
            {"MailServer", server},
            {"MailFile", mailFile}}}};
}

// FullName holds one plain name, so the expected owner is that name as it stands, such as
// "Helpdesk". The server text is written unchanged, which lets a test pass a spelling that differs
// only in case.
ordered_json MailIn(const std::string& name, const std::string& server,
                    const std::string& mailFile) {
  return {{"items",
           {{"Form", "Database"},
            {"FullName", {name}},
            {"MailServer", server},
            {"MailFile", mailFile}}}};
}

// The default for faults is a JSON null, not an empty array. A caller that injects faults passes
// an array of rules, even for a single rule.
ordered_json Server(const ordered_json& directoryDocs, const ordered_json& faults = {}) {
  ordered_json server = {
      {"server", OUR_SERVER},
      {"clock", "2026-06-30T08:00:00Z"},
      {"databases",
       {{{"path", "names.nsf"}, {"design", "directory"}, {"documents", directoryDocs}},
        {{"path", "sorvane.nsf"}, {"design", "statistics"}}}}};
  if (!faults.is_null()) server["faults"] = faults;
  return server;
}

// Expected log lines take their error text from the same lookup for each code, so they follow the
// code under test and need no change when the wording of a text does. Code 0 is looked up as well.
std::string Text(STATUS code) {
  char text[ERROR_TEXT_SIZE];
  LoadErrorText(nullptr, code, text, sizeof text);
  return text;
}

// What a scan left behind.
struct Scan {
  STATUS status = 0;
  // Copies of the queue's elements, because the queue itself is freed before the scan result is
  // returned.
  std::vector<WorkItem> items;
  Lines log;
};

// Sets up the run-wide state the scan reads, as the task does, runs
// BuildWorkQueue and takes the queue apart again.
Scan ScanDirectory(int32_t debugLevel = 1) {
  // gRun is global and a test may scan several times, so whatever the previous case left there has
  // to go before the fields below are set.
  memset(&gRun, 0, sizeof gRun);
  gRun.debugLevel = debugLevel;
  GetServerName(gRun.serverName);
  // serverKey is derived from serverName, so the name must be fetched first.
  FormatServerName(0, nullptr, gRun.serverName, gRun.serverKey, sizeof gRun.serverKey, nullptr);
  Scan scan;
  // The queue must exist before BuildWorkQueue adds to it. This function owns it and frees it
  // below whether or not the scan succeeded.
  EXPECT_EQ(OSDArrayAlloc(sizeof(WorkItem), 0, WORK_QUEUE_CAPACITY, 0, &gRun.workQueue,
                          &gRun.workQueuePtr),
            NOERROR);
  // The handle is opened here but not closed here: BuildWorkQueue has to close it on success and
  // on failure. The tests check this through Shutdown(), which must return an empty text.
  EXPECT_EQ(OpenDatabase(DIRECTORY_PATH, &gRun.directoryDb), NOERROR);
  // Remembers where the log stood, so that only lines written by the scan itself are compared.
  size_t logBefore = emu::LogTexts().size();
  scan.status = BuildWorkQueue();
  // The items are copied while the array is still locked; after the unlock and free below, its
  // elements must not be read. A failed scan also passes here, which shows what was queued before
  // the failure.
  for (WORD i = 0; i < WorkQueueCount(); ++i) scan.items.push_back(*WorkQueueItem(i));
  UnlockHandle(gRun.workQueue);
  FreeHandle(gRun.workQueue);
  // Leaves no handle or pointer to freed memory in the global state.
  gRun.workQueue = 0;
  gRun.workQueuePtr = nullptr;
  Lines log = emu::LogTexts();
  scan.log.assign(log.begin() + static_cast<long>(logBefore), log.end());
  return scan;
}

// Order and duplicates are kept, since the tests check both.
std::vector<std::string> MailFiles(const Scan& scan) {
  std::vector<std::string> files;
  for (const WorkItem& item : scan.items) files.push_back(item.mailFile);
  return files;
}

// The complete log of a successful scan at debug level 1. With empty set, the extra line stands
// before the count, so Summary(0, true) gives four lines and Summary(5) three.
Lines Summary(int count, bool empty = false) {
  Lines lines = {"Sorvane: Opened Domino Directory"};
  if (empty) lines.push_back("Sorvane: Work queue empty, no mail files homed on server");
  lines.push_back("Sorvane: Number of databases to process is " + std::to_string(count));
  lines.push_back("Sorvane: Closed Domino Directory");
  return lines;
}

class QueueScanTest : public testing::Test {
 protected:
  void SetUp() override { emu::SetLogEcho(false); }
};

// A directory with every kind of entry the scan must skip between those it
// keeps.
ordered_json MixedDirectory() {
  ordered_json docs = ordered_json::array();
  docs.push_back(Person("Anna Adler", OUR_SERVER, "mail/aadler"));
  docs.push_back(Person("Bert Brandt", OTHER_SERVER, "mail/bbrandt"));
  // Person writes each item, so a missing item is made by erasing it afterwards. The missing
  // MailFile here and the empty one of the next document are separate cases.
  ordered_json noMailFile = Person("Carl Cole", OUR_SERVER, "x");
  noMailFile["items"].erase("MailFile");
  docs.push_back(noMailFile);
  docs.push_back(Person("Dora Dahl", OUR_SERVER, ""));
  ordered_json noFullName = Person("Emil Eck", OUR_SERVER, "mail/eeck");
  noFullName["items"].erase("FullName");
  docs.push_back(noFullName);
  // Server, name and mail file are all in order, so being a response is the only reason to skip
  // this document.
  ordered_json response = Person("Fritz Frey", OUR_SERVER, "mail/ffrey");
  response["parent"] = 0;
  docs.push_back(response);
  docs.push_back(Person("Gina Gold", OUR_SERVER, "mail/ggold"));
  docs.push_back(Person("Hans Hart", OUR_SERVER, "mail/aadler"));  // same file twice
  docs.push_back(MailIn("Helpdesk", OUR_SERVER, "mail/helpdesk.nsf"));
  docs.push_back(MailIn("Info", OTHER_SERVER, "mail/info.nsf"));
  // The same server name in lower case. The expected list leaves this file out, so such an entry
  // is not kept.
  docs.push_back(MailIn("Jobs", "cn=mail01/o=acme", "mail/jobs.nsf"));
  ordered_json noServer = MailIn("Kiosk", OUR_SERVER, "mail/kiosk.nsf");
  noServer["items"].erase("MailServer");
  docs.push_back(noServer);
  // A valid entry after several skipped ones: it is found only if the scan goes on past them.
  docs.push_back(MailIn("Legal", OUR_SERVER, "mail/legal.nsf"));
  ordered_json emptyMailIn = MailIn("Media", OUR_SERVER, "");
  docs.push_back(emptyMailIn);
  return docs;
}

TEST_F(QueueScanTest, KeepsThisServersMailFilesInViewOrderWhateverTheBufferSize) {
  // 65,536 bytes hold everything; 64 a few entries; 24 a single entry, so
  // every further read starts one entry past the last.
  for (uint32_t limit : {65536u, 64u, 24u}) {
    SCOPED_TRACE(limit);
    // A new server for each limit, so each round starts from the same directory and an empty set
    // of open handles.
    test::TempServer temp(Server(MixedDirectory()).dump());
    emu::SetReadBufferLimit(limit);
    Scan scan = ScanDirectory();
    EXPECT_EQ(scan.status, NOERROR);
    // Five of the fourteen documents remain, persons before mail-in databases. "mail/aadler"
    // appears twice because two persons name it: the scan does not merge items with the same file.
    EXPECT_EQ(MailFiles(scan),
              (std::vector<std::string>{"mail/aadler", "mail/ggold", "mail/aadler",
                                        "mail/helpdesk.nsf", "mail/legal.nsf"}));
    // Must stop the test on a wrong count, as the lines below index up to element 3.
    ASSERT_EQ(scan.items.size(), 5u);
    EXPECT_STREQ(scan.items[0].owner, "CN=Anna Adler/O=Acme");  // first of two entries
    EXPECT_STREQ(scan.items[2].owner, "CN=Hans Hart/O=Acme");
    EXPECT_STREQ(scan.items[3].owner, "Helpdesk");
    // Type 0 stands for the items from Person documents, 1 for those from mail-in documents.
    const int32_t types[] = {0, 0, 0, 1, 1};
    for (size_t i = 0; i < scan.items.size(); ++i) {
      EXPECT_EQ(scan.items[i].mailFileType, types[i]);
      EXPECT_EQ(scan.items[i].ownerCheck[1], '\0');
      // The note ID leads back to the directory document of the item.
      DBHANDLE db = 0;
      NOTEHANDLE note = 0;
      // The scan has closed its own handle, so the check opens the directory again. Both handles
      // are closed in each round, or Shutdown() below would report them.
      ASSERT_EQ(OpenDatabase(DIRECTORY_PATH, &db), NOERROR);
      ASSERT_EQ(NSFNoteOpen(db, scan.items[i].noteId, 0, &note), NOERROR);
      // One byte more than the 255 passed to GetTextItem, for the terminator.
      char mailFile[256];
      GetTextItem(note, "MailFile", mailFile, 255);
      EXPECT_STREQ(mailFile, scan.items[i].mailFile);
      NSFNoteClose(note);
      NSFDbClose(db);
    }
    EXPECT_EQ(scan.log, Summary(5));
    EXPECT_EQ(temp.Shutdown(), "");
  }
}

TEST_F(QueueScanTest, LongTextsAreCutToTheirFields) {
  // The mail file path keeps 255 characters, the owner 256.
  const std::string longPath = "mail/" + std::string(300, 'p');
  const std::string longName = std::string(300, 'n');
  ordered_json person = Person("Anna Adler", OUR_SERVER, longPath);
  // The long name must be the first value, because the owner is taken from there.
  person["items"]["FullName"] = {longName, "Anna Adler"};
  test::TempServer temp(Server(ordered_json::array({person})).dump());
  Scan scan = ScanDirectory();
  EXPECT_EQ(scan.status, NOERROR);
  ASSERT_EQ(scan.items.size(), 1u);
  // The path has 305 characters, so "mail/" and 250 of the 300 letters remain. Building a string
  // from the field reads up to its terminator, so the length is checked along with the text.
  EXPECT_EQ(std::string(scan.items[0].mailFile), longPath.substr(0, 255));
  EXPECT_EQ(std::string(scan.items[0].owner), longName.substr(0, 256));
  EXPECT_EQ(temp.Shutdown(), "");
}

TEST_F(QueueScanTest, EachViewWithoutEntriesEndsOnlyItsOwnPass) {
  struct PassCase {
    const char* name;
    ordered_json docs;
    std::vector<std::string> mailFiles;
  };
  // Documents of the other server stand in for missing ones: they exist in the directory, yet give
  // this server's pass nothing to read.
  const std::vector<PassCase> cases = {
      {"mail-in databases only",
       {Person("Bert Brandt", OTHER_SERVER, "mail/bbrandt"),
        MailIn("Helpdesk", OUR_SERVER, "mail/helpdesk.nsf")},
       {"mail/helpdesk.nsf"}},
      {"persons only",
       {Person("Anna Adler", OUR_SERVER, "mail/aadler"),
        MailIn("Info", OTHER_SERVER, "mail/info.nsf")},
       {"mail/aadler"}},
      {"neither", {Person("Bert Brandt", OTHER_SERVER, "mail/bbrandt")}, {}},
      {"empty directory", ordered_json::array(), {}},
  };
  for (const PassCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempServer temp(Server(c.docs).dump());
    Scan scan = ScanDirectory();
    EXPECT_EQ(scan.status, NOERROR);
    EXPECT_EQ(MailFiles(scan), c.mailFiles);
    // A pass without entries leaves no line of its own. The "Work queue empty" line is expected
    // only when both passes found nothing, as in the last two cases.
    EXPECT_EQ(scan.log, Summary(static_cast<int>(c.mailFiles.size()), c.mailFiles.empty()));
    EXPECT_EQ(temp.Shutdown(), "");
  }
}

TEST_F(QueueScanTest, EveryFailureClosesTheDirectoryAndNamesTheFailedStep) {
  // A failed close still releases its handle, so every case ends with
  // nothing open.
  struct ExitCase {
    ordered_json rule;
    STATUS status;                       // returned by the scan
    const char* step;                    // debug line, null for none
    std::vector<std::string> mailFiles;  // queued before the failure
    const char* context = "names.nsf";   // of the error line
  };
  // Ties a rule to calls on names.nsf. The rules for OSDArrayAddElement and LockHandle are written
  // out below because they name no database.
  auto rule = [](const char* op, int nth, STATUS status) {
    return ordered_json{{"op", op}, {"db", "names.nsf"}, {"nth", nth}, {"status", status}};
  };
  // The counts follow the three documents: notes 1 and 2 are the persons, note 3 the mail-in
  // database. A failed second NSFNoteOpen leaves one item, but a failed second NSFNoteClose leaves
  // two, because an item is queued before its note is closed. A failed second NIFFindView comes
  // after the whole first pass, so both persons are queued.
  const std::vector<ExitCase> cases = {
      {rule("NIFFindView", 1, ERR_DB_DAMAGED), ERR_DB_DAMAGED, "NIFFindView", {}},
      {rule("NIFFindView", 2, ERR_DB_DAMAGED), ERR_DB_DAMAGED, "NIFFindView",
       {"mail/aadler", "mail/ggold"}},
      {rule("NIFOpenCollection", 1, ERR_NO_MEMORY), ERR_NO_MEMORY, "NIFOpenCollection", {}},
      {rule("NIFFindByName", 1, ERR_DB_DAMAGED), ERR_DB_DAMAGED, "NIFFindByName", {}},
      {rule("NIFReadEntries", 2, ERR_DB_DAMAGED), ERR_DB_DAMAGED, "NIFReadEntries",
       {"mail/aadler", "mail/ggold"}},
      {rule("NSFNoteOpen", 2, ERR_NOTE_NOT_FOUND), ERR_NOTE_NOT_FOUND, "NSFNoteOpen",
       {"mail/aadler"}},
      {{{"op", "OSDArrayAddElement"}, {"nth", 2}, {"status", ERR_NO_MEMORY}}, ERR_NO_MEMORY,
       "OSDArrayAddElement", {"mail/aadler"}},
      // The first LockHandle of the run is that of the first entry buffer.
      {{{"op", "LockHandle"}, {"nth", 1}, {"result", 0}}, ERR_INVALID_HANDLE, "LockHandle", {}},
      {rule("NSFNoteClose", 2, ERR_INVALID_HANDLE), ERR_INVALID_HANDLE, "NSFNoteClose",
       {"mail/aadler", "mail/ggold"}},
      {rule("NSFNoteClose", 3, ERR_INVALID_HANDLE), ERR_INVALID_HANDLE, "NSFNoteClose",
       {"mail/aadler", "mail/ggold", "mail/helpdesk.nsf"}},
      {rule("NIFCloseCollection", 1, ERR_INVALID_HANDLE), ERR_INVALID_HANDLE, nullptr,
       {"mail/aadler", "mail/ggold"}, "BuildWorkQueue::NIFCloseCollection"},
      {rule("NIFCloseCollection", 2, ERR_INVALID_HANDLE), ERR_INVALID_HANDLE, nullptr,
       {"mail/aadler", "mail/ggold", "mail/helpdesk.nsf"}, "BuildWorkQueue::NIFCloseCollection"},
      {rule("NSFDbClose", 1, ERR_INVALID_HANDLE), ERR_INVALID_HANDLE, nullptr,
       {"mail/aadler", "mail/ggold", "mail/helpdesk.nsf"}, "BuildWorkQueue::NSFDbClose"},
  };
  const ordered_json docs = {Person("Anna Adler", OUR_SERVER, "mail/aadler"),
                             Person("Gina Gold", OUR_SERVER, "mail/ggold"),
                             MailIn("Helpdesk", OUR_SERVER, "mail/helpdesk.nsf")};
  // The debug level may change the log only: status and queued items must be the same in both
  // rounds.
  for (int32_t debug : {1, 0}) {
    for (const ExitCase& c : cases) {
      SCOPED_TRACE(c.rule.dump() + " debug " + std::to_string(debug));
      test::TempServer temp(Server(docs, ordered_json::array({c.rule})).dump());
      Scan scan = ScanDirectory(debug);
      EXPECT_EQ(scan.status, c.status);
      EXPECT_EQ(MailFiles(scan), c.mailFiles);
      // A failed scan ends with its error line; the count and the "Closed" line of Summary are not
      // written.
      Lines expected;
      if (debug == 1) expected.push_back("Sorvane: Opened Domino Directory");
      if (debug == 1 && c.step != nullptr) {
        // This line names the step and the database but not the cause. The cause is in the error
        // line after it, which is written at either debug level.
        expected.push_back(std::string("Sorvane: ERROR BuildWorkQueue::") + c.step +
                           " - names.nsf");
      }
      expected.push_back(std::string("Sorvane: ERROR ") + c.context + " - " + Text(c.status));
      EXPECT_EQ(scan.log, expected);
      EXPECT_EQ(temp.Shutdown(), "");
    }
  }
}

TEST_F(QueueScanTest, NoEntryOrNoBufferEndsThePassButNotTheScan) {
  const ordered_json docs = {Person("Anna Adler", OUR_SERVER, "mail/aadler"),
                             MailIn("Helpdesk", OUR_SERVER, "mail/helpdesk.nsf")};
  {
    SCOPED_TRACE("no entry under the key of Mail Users");
    test::TempServer temp(
        Server(docs, {{{"op", "NIFFindByName"}, {"nth", 1}, {"status", ERR_NOT_FOUND}}}).dump());
    Scan scan = ScanDirectory();
    EXPECT_EQ(scan.status, NOERROR);
    EXPECT_EQ(MailFiles(scan), (std::vector<std::string>{"mail/helpdesk.nsf"}));
    EXPECT_EQ(scan.log, Summary(1));
    EXPECT_EQ(temp.Shutdown(), "");
  }
  {
    SCOPED_TRACE("no buffer from the first read of Mail Users");
    // A rule with status 0 lets the read succeed without doing anything, as a
    // read that returns no buffer.
    test::TempServer temp(
        Server(docs, {{{"op", "NIFReadEntries"}, {"nth", 1}, {"status", 0}}}).dump());
    Scan scan = ScanDirectory();
    EXPECT_EQ(scan.status, NOERROR);
    EXPECT_EQ(MailFiles(scan), (std::vector<std::string>{"mail/helpdesk.nsf"}));
    EXPECT_EQ(scan.log, (Lines{"Sorvane: Opened Domino Directory",
                               "Sorvane: BuildWorkQueue::NIFReadEntries - Returned empty buffer",
                               "Sorvane: ERROR names.nsf - Nothing was read by NIFReadEntries",
                               "Sorvane: Number of databases to process is 1",
                               "Sorvane: Closed Domino Directory"}));
    EXPECT_EQ(temp.Shutdown(), "");
  }
}

TEST_F(QueueScanTest, TheTenThousandFirstMailFileFailsTheScanAndTheRun) {
  ordered_json docs = ordered_json::array();
  // The loop includes the capacity itself, which makes 10,001 persons, one more than the queue
  // holds.
  for (int i = 0; i <= static_cast<int>(WORK_QUEUE_CAPACITY); ++i) {
    char name[32];
    // Zero padding makes the order of the names as text equal to their numeric order: "User 00002"
    // comes before "User 00010".
    snprintf(name, sizeof name, "User %05d", i);
    docs.push_back(Person(name, OUR_SERVER, std::string("mail/u") + std::to_string(i)));
  }
  test::TempServer temp(Server(docs).dump());
  Scan scan = ScanDirectory();
  EXPECT_EQ(scan.status, ERR_ARRAY_FULL);
  // The items that did fit stay in the queue; only the one past the capacity is refused.
  EXPECT_EQ(scan.items.size(), WORK_QUEUE_CAPACITY);
  EXPECT_EQ(scan.log,
            (Lines{"Sorvane: Opened Domino Directory",
                   "Sorvane: ERROR Work queue full, unable to add more 10,000 items.",
                   "Sorvane: ERROR BuildWorkQueue::OSDArrayAddElement - names.nsf",
                   "Sorvane: ERROR names.nsf - " + Text(ERR_ARRAY_FULL)}));

  // The run ends there: none of the 10,000 queued mail files is processed.
  size_t before = emu::LogTexts().size();
  // Runs the whole task against the same directory. The queue of the scan above is already freed,
  // so the task has to build its own and meets the same limit.
  test::RunTask();
  Lines log = emu::LogTexts();
  // The description sets no debug option, so the debug lines of the scan above are absent here.
  // The "Work queue full" line appears in both logs and so does not depend on the debug level.
  EXPECT_EQ(Lines(log.begin() + static_cast<long>(before), log.end()),
            (Lines{"Sorvane: Version 1.2.4, Scanning...",
                   "Sorvane: ERROR Work queue full, unable to add more 10,000 items.",
                   "Sorvane: ERROR names.nsf - " + Text(ERR_ARRAY_FULL),
                   "Sorvane: ERROR unable to generate work queue from Domino Directory",
                   "Sorvane: Shutdown"}));
  EXPECT_EQ(temp.Shutdown(), "");
}

}  // namespace
