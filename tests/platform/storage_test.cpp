// Storage of the emulated server: database files, documents, items, paths,
// durability.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "emulator/api/api.h"
#include "platform/platform.h"
#include "support/server_fixture.h"

namespace fs = std::filesystem;

namespace {

// The value is kept in its stored form without the leading type WORD, so one item built here can
// be handed to WriteNote or compared with what a store reads back.
emu::StoredItem Text(const std::string& name, const std::string& text) {
  return {name, TYPE_TEXT, ITEM_SUMMARY, emu::TextValue(text)};
}

// A server directory with a few databases, the platform open on it.
class StorageTest : public testing::Test {
 protected:
  // The ASSERTs matter here: a fatal failure in SetUp makes gtest skip the test body, so no test
  // runs on a half-built server. The files must all exist before PlatformInit is given the
  // directory.
  void SetUp() override {
    dir_ = test::MakeTempDir("storage");
    ASSERT_FALSE(dir_.empty());
    std::ofstream(dir_ + "/server.json") << R"({"server": "CN=Test/O=Acme"})";
    fs::create_directories(dir_ + "/mail");
    emu::DbFacts facts;
    facts.title = "Stats";
    facts.replicaId[0] = 0x11223344;
    facts.replicaId[1] = 0x55667788;
    facts.replicaFlags = REPLFLG_DISABLE;
    // DatabaseFactsAndHandles reads two of these back: the second number, 2000, as SizeLimit and
    // the third, 300, as CurrentDbSize. All four differ, so a mix-up of fields shows.
    facts.quota = {1000, 2000, 300, 4000};
    facts.inheritsFrom = "StdR85Mail";
    Create("stats.nsf", facts);
    emu::DbFacts readOnly;
    // Only deletion is refused in this database. New documents and profile updates still go
    // through, and several tests depend on that.
    readOnly.allowDelete = false;
    readOnly.ftIndexed = true;
    readOnly.ftSize = 12345;
    Create("mail/jdoe.nsf", readOnly);
    emu::SetLogEcho(false);
    std::string error;
    ASSERT_EQ(emu::PlatformInit(dir_, &error), NOERROR) << error;
  }

  // Shutdown comes before the directory is removed, since the platform works on files inside it.
  // The report lists handles still open, so a test that forgets to close a database or document
  // fails here even if its own checks passed.
  void TearDown() override {
    emu::LeakReport report = emu::PlatformShutdown();
    EXPECT_TRUE(report.Clean()) << report.Text();
    fs::remove_all(dir_);
  }

  // Failures are recorded with EXPECT because ASSERT macros cannot be used in a function that
  // returns a value. Callers that only need the file to exist drop the returned store.
  std::shared_ptr<emu::Store> Create(const std::string& path, const emu::DbFacts& facts = {}) {
    std::shared_ptr<emu::Store> store;
    EXPECT_EQ(emu::Store::Create(dir_ + "/" + path, facts, &store), NOERROR) << path;
    return store;
  }

  // The stored form of a note, read straight from its file.
  emu::StoredNote Stored(const std::string& path, NOTEID id, STATUS* status = nullptr) {
    // A store of its own is opened instead of borrowing the one behind the test's handle, so the
    // result shows what was saved and not what an open document holds in memory.
    std::shared_ptr<emu::Store> store;
    EXPECT_EQ(emu::Store::Open(dir_ + "/" + path, &store), NOERROR);
    emu::StoredNote note;
    // If the file could not be opened there is no store to ask; an error status stands in, so a
    // caller passing a status pointer never takes the empty note for a stored one.
    STATUS s = store ? store->ReadNote(id, &note) : ERR_DB_DAMAGED;
    if (status) *status = s;
    return note;
  }

  // On failure the test is marked failed and the handle returned is whatever OpenDatabase left,
  // starting from 0. The caller owns the handle and must close it before TearDown.
  DBHANDLE Open(const char* path) {
    DBHANDLE db = 0;
    EXPECT_EQ(OpenDatabase(path, &db), NOERROR) << path;
    return db;
  }

  // Creates and stores a document with the given text items; returns its ID.
  NOTEID NewDocument(DBHANDLE db, const std::vector<std::pair<const char*, const char*>>& items) {
    // The order is fixed: a new document gets its ID from its first successful update, and IdOf
    // can look it up only while the handle is open. So the ID is read after NSFNoteUpdate and
    // before NSFNoteClose.
    NOTEHANDLE note = 0;
    EXPECT_EQ(NSFNoteCreate(db, &note), NOERROR);
    // A length of 0xFFFF takes the text up to its terminator. A smaller length cuts it, as
    // TextReadsStopAtTheBufferLength shows with 3.
    for (const auto& [name, text] : items) EXPECT_EQ(NSFItemSetText(note, name, text, 0xFFFF), NOERROR);
    EXPECT_EQ(NSFNoteUpdate(note, 0), NOERROR);
    NOTEID id = IdOf(note);
    EXPECT_EQ(NSFNoteClose(note), NOERROR);
    return id;
  }

  // Goes past the platform calls to the emulator's own record of the open document. A handle it
  // does not know gives 0, which the tests treat as no ID.
  static NOTEID IdOf(NOTEHANDLE note) {
    const emu::OpenNote* open = emu::FindNote(note);
    return open ? open->note.id : 0;
  }

  std::string dir_;
};

// Order, letter case and duplicates are kept, so comparing two results checks the sequence of
// items as well as which ones exist. Values are not covered and need a check of their own.
std::vector<std::string> ItemNames(const emu::StoredNote& note) {
  std::vector<std::string> names;
  for (const auto& item : note.items) names.push_back(item.name);
  return names;
}

TEST_F(StorageTest, FileItemValueReadsBackThroughReadOnDiskRecord) {
  DBHANDLE db = Open("stats");
  // Objects and the items that point to them are written directly through the store; the platform
  // calls are then used to read them back.
  std::shared_ptr<emu::Store> store = emu::FindDatabase(db)->store;
  DWORD small = 0, large = 0;
  ASSERT_EQ(store->AddObject(512, "a.txt", &small), NOERROR);
  // AddObject is given a size and a name but no content, so an attachment of 20u << 20, that is
  // 20,971,520 bytes, costs the test nothing.
  ASSERT_EQ(store->AddObject(20u << 20, "big.zip", &large), NOERROR);
  ASSERT_NE(small, large);
  emu::StoredNote stored;
  // The two attachments sit apart, with another item between them, and the second is spelled in
  // lower case. The walk below must therefore skip foreign names and match without regard to case
  // to find both.
  stored.items = {Text("Form", "Memo"),
                  {"$FILE", TYPE_OBJECT, 0, emu::FileItemValue({small, 512, "a.txt"})},
                  Text("Subject", "hi"),
                  {"$file", TYPE_OBJECT, 0, emu::FileItemValue({large, 20u << 20, "big.zip"})}};
  // WriteNote takes the note by pointer because it fills in the new ID, which the open below
  // needs.
  ASSERT_EQ(store->WriteNote(&stored), NOERROR);

  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteOpenExt(db, stored.id, 0x03000000, &note), NOERROR);
  BLOCKID first{};
  ASSERT_TRUE(NoteHasObjects(note, &first));

  std::vector<std::pair<DWORD, DWORD>> seen;  // object ID, size
  BLOCKID item{}, value{};
  WORD type = 0;
  DWORD length = 0;
  STATUS status = NSFItemInfo(note, "$FILE", 5, &item, &type, &value, &length);
  // The first object in the note and the first item found by name must be the same one: the item
  // at index 1, after "Form".
  EXPECT_EQ(item.block, first.block);
  while (status == NOERROR) {
    EXPECT_EQ(type, TYPE_OBJECT);
    // A value is found by locking its pool and adding the block offset to the base. The pointer is
    // good only until the matching UnlockHandle, so all reads from it happen in between.
    auto* base = static_cast<const char*>(LockHandle(value.pool));
    ASSERT_NE(base, nullptr);
    const char* stored_ = base + value.block;
    WORD storedType;
    // Copied rather than read through a WORD pointer, since the value's address inside the pool
    // need not be aligned.
    std::memcpy(&storedType, stored_, 2);
    EXPECT_EQ(storedType, TYPE_OBJECT);
    const void* cursor = stored_ + 2;
    FILEOBJECT record{};
    // The reader starts after the two type bytes and moves the cursor past the fixed part of the
    // record. The file name follows there, so for "a.txt" the whole value is 2 +
    // FILEOBJECT_STORED_SIZE + 5 bytes.
    ASSERT_EQ(ReadOnDiskRecord(&cursor, RECORD_FILEOBJECT, &record, 1), NOERROR);
    EXPECT_EQ(static_cast<const char*>(cursor), stored_ + 2 + FILEOBJECT_STORED_SIZE);
    EXPECT_EQ(record.ObjectType, OBJECT_FILE);
    EXPECT_EQ(length, 2 + FILEOBJECT_STORED_SIZE + record.FileNameLength);
    DWORD size = 0;
    // The size is asked of the database by object ID instead of being taken from the record, which
    // proves that the ID in the item leads to the object AddObject made.
    EXPECT_EQ(NSFDbGetObjectSize(db, record.ObjectID, OBJECT_FILE, &size, nullptr, nullptr),
              NOERROR);
    seen.emplace_back(record.ObjectID, size);
    EXPECT_EQ(UnlockHandle(value.pool), NOERROR);
    // The current item goes in as the place to continue from, and the same variable receives the
    // next one. The status drives the loop.
    status = NSFItemInfoNext(note, item, "$FILE", 5, &item, &type, &value, &length);
  }
  // Any error would end the loop; this check makes sure that it ended because the items ran out.
  EXPECT_EQ(status, ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(seen, (std::vector<std::pair<DWORD, DWORD>>{{small, 512}, {large, 20u << 20}}));

  DWORD size = 0;
  EXPECT_EQ(NSFDbGetObjectSize(db, large + 100, OBJECT_FILE, &size, nullptr, nullptr),
            ERR_NOTE_NOT_FOUND);
  const char junk[4] = {};
  const void* cursor = junk;
  FILEOBJECT record{};
  EXPECT_EQ(ReadOnDiskRecord(&cursor, 59, &record, 1), ERR_UNSUPPORTED);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);

  // A "$FILE" item that is no file object, last in its document: a record
  // read from it stays inside the document's memory (under the sanitizer, an
  // overrun would end the test).
  emu::StoredNote odd;
  // The second value is a text of one byte, far shorter than a file record, and it comes last in
  // the note, so nothing behind it pads the read.
  odd.items = {{"$FILE", TYPE_OBJECT, 0, emu::FileItemValue({small, 512, "a.txt"})},
               Text("$FILE", "x")};
  ASSERT_EQ(store->WriteNote(&odd), NOERROR);
  ASSERT_EQ(NSFNoteOpen(db, odd.id, 0, &note), NOERROR);
  ASSERT_EQ(NSFItemInfo(note, "$FILE", 5, &item, &type, &value, &length), NOERROR);
  ASSERT_EQ(NSFItemInfoNext(note, item, "$FILE", 5, &item, &type, &value, &length), NOERROR);
  EXPECT_EQ(type, TYPE_TEXT);
  cursor = static_cast<const char*>(LockHandle(value.pool)) + value.block + 2;
  // The call has no parameter for the length of the source and reports success even here. A caller
  // must look at the item's type before it believes the record.
  EXPECT_EQ(ReadOnDiskRecord(&cursor, RECORD_FILEOBJECT, &record, 1), NOERROR);
  EXPECT_EQ(UnlockHandle(value.pool), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

TEST_F(StorageTest, ItemValuesKeepThePlatformLayoutsAndSizes) {
  DBHANDLE db = Open("stats");
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);

  DHANDLE list = 0;
  void* pointer = nullptr;
  WORD listSize = 0;
  // The new list comes back locked, which is why it is unlocked at once. The size is kept in
  // listSize, which each AddTextListEntry updates and which later serves as the length of the
  // item.
  ASSERT_EQ(AllocTextList(0, 0, 0, &list, &pointer, &listSize), NOERROR);
  ASSERT_EQ(UnlockHandle(list), NOERROR);
  ASSERT_EQ(AddTextListEntry(list, 0, &listSize, 0, "ab", 2), NOERROR);
  ASSERT_EQ(AddTextListEntry(list, 0, &listSize, 1, "cde", 3), NOERROR);
  // The address is taken afresh after the entries were added, so nothing rests on the list having
  // stayed where it was allocated.
  pointer = LockHandle(list);
  ASSERT_EQ(NSFItemAppend(note, ITEM_SUMMARY, "IgnoreList", 10, TYPE_TEXT_LIST, pointer, listSize),
            NOERROR);
  EXPECT_EQ(UnlockHandle(list), NOERROR);
  EXPECT_EQ(FreeHandle(list), NOERROR);
  double number = 2.5;
  TIMEDATE when{{1234, 2460000}};
  ASSERT_EQ(NSFItemSetText(note, "Form", "Memo", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFItemSetNumber(note, "Count", &number), NOERROR);
  ASSERT_EQ(NSFItemSetTime(note, "When", &when), NOERROR);

  // The list item's stored value: type, count, lengths, texts.
  BLOCKID value{};
  WORD type = 0;
  DWORD length = 0;
  ASSERT_EQ(NSFItemInfo(note, "ignorelist", 10, nullptr, &type, &value, &length), NOERROR);
  EXPECT_EQ(type, TYPE_TEXT_LIST);
  // The numbers are 16-bit, low byte first: the type, then a count of 2, then the lengths 2 and 3,
  // then the texts without terminators. That makes 2 + 2 + 4 + 5 = 13 bytes.
  const unsigned char expected[] = {0x01, 0x05, 2, 0, 2, 0, 3, 0, 'a', 'b', 'c', 'd', 'e'};
  ASSERT_EQ(length, sizeof expected);
  auto* base = static_cast<const unsigned char*>(LockHandle(value.pool));
  EXPECT_EQ(std::memcmp(base + value.block, expected, sizeof expected), 0);
  EXPECT_EQ(UnlockHandle(value.pool), NOERROR);

  EXPECT_EQ(TextListCount(note, "IGNORELIST"), 2);
  char buffer[16];
  EXPECT_EQ(GetTextListEntry(note, "IgnoreList", 1, buffer, 15), 3);
  EXPECT_STREQ(buffer, "cde");
  // The entries are numbered from 0, so index 2 is one past the end of this list. It gives length
  // 0 and an empty string rather than leaving the old text in the buffer.
  EXPECT_EQ(GetTextListEntry(note, "IgnoreList", 2, buffer, 15), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(GetTextItem(note, "IgnoreList", buffer, 15), 2);  // first entry
  // A plain text item behaves as a list with one entry, so callers can use the list functions
  // without checking which of the two types was stored.
  EXPECT_EQ(TextListCount(note, "Form"), 1);
  EXPECT_EQ(GetTextListEntry(note, "Form", 0, buffer, 15), 4);
  double read = 0;
  EXPECT_TRUE(GetNumberItem(note, "COUNT", &read));
  EXPECT_EQ(read, 2.5);
  // Reads do not convert between types: a text is not a number here, and further down the number
  // 2.5 read as text gives length 0.
  EXPECT_FALSE(GetNumberItem(note, "Form", &read));
  TIMEDATE readTime{};
  EXPECT_TRUE(NSFItemGetTime(note, "when", &readTime));
  EXPECT_EQ(CompareTimeDates(&readTime, &when), 0);
  EXPECT_FALSE(NSFItemGetTime(note, "Missing", &readTime));
  EXPECT_EQ(GetTextItem(note, "Count", buffer, 15), 0);

  // Summing value lengths less the type WORD gives the stored bytes.
  DWORD total = 0;
  BLOCKID item{};
  // A null name with length 0 walks all items of the note instead of those with one name.
  STATUS status = NSFItemInfo(note, nullptr, 0, &item, nullptr, nullptr, &length);
  while (status == NOERROR) {
    total += length - 2;
    status = NSFItemInfoNext(note, item, nullptr, 0, &item, nullptr, nullptr, &length);
  }
  EXPECT_EQ(status, ERR_ITEM_NOT_FOUND);
  // The lengths reported include the type WORD, which the loop took off. What remains is 11 for
  // the list, 4 for "Memo" and 8 each for the number and the time, 31 in all.
  EXPECT_EQ(total, (sizeof expected - 2) + 4 + 8 + 8);

  // Values that do not match their type, and lists over the 16-bit size.
  const char bad[] = {3, 0, 1, 0};  // three entries announced, one length given
  // Three entries need 6 bytes of lengths after the count, but only 2 are there. The same 4 bytes
  // are also refused as a number, which takes 8.
  EXPECT_EQ(NSFItemAppend(note, 0, "Bad", 3, TYPE_TEXT_LIST, bad, sizeof bad), ERR_BAD_PARAM);
  EXPECT_EQ(NSFItemAppend(note, 0, "Bad", 3, TYPE_NUMBER, bad, sizeof bad), ERR_BAD_PARAM);
  // One entry of 65534 characters plus 2 bytes of count and 2 of length makes 65538, just over the
  // 65535 that a 16-bit size can hold.
  std::string huge = emu::TextListValue({std::string(65534, 'x')});
  EXPECT_EQ(NSFItemAppend(note, 0, "Big", 3, TYPE_TEXT_LIST, huge.data(),
                          static_cast<DWORD>(huge.size())),
            ERR_LIST_TOO_LARGE);
  // A refused append leaves no item behind, not even an empty one.
  EXPECT_EQ(TextListCount(note, "Bad"), 0);

  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

TEST_F(StorageTest, TextReadsStopAtTheBufferLength) {
  DBHANDLE db = Open("stats");
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "Subject", "abcdefghij", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "Cut", "abcdefghij", 3), NOERROR);
  // The length passed counts characters without the terminator, so a call may write one byte more
  // than that. This is why a 16-byte buffer is passed with 15 elsewhere. The values lie on both
  // sides of the text's length of 10.
  for (WORD n : {0, 1, 4, 9, 10, 11}) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    WORD got = GetTextItem(note, "SUBJECT", buffer, n);
    // The shorter of the two wins: a length of 4 reads "abcd", 10 reads the full text, and 11
    // still reads 10.
    WORD expected = n < 10 ? n : 10;
    EXPECT_EQ(got, expected) << n;
    EXPECT_EQ(std::string(buffer), std::string("abcdefghij", expected)) << n;
    // The terminator is at index expected, and the byte after it must be untouched. With a length
    // of 4 the buffer holds "abcd", a zero and then '#'.
    EXPECT_EQ(buffer[expected + 1], '#') << n;
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetTextListEntry(note, "subject", 0, buffer, n), expected) << n;
    EXPECT_EQ(buffer[expected], '\0');
  }
  char buffer[16];
  EXPECT_EQ(GetTextItem(note, "Cut", buffer, 15), 3);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

TEST_F(StorageTest, SetAppendAndDeleteTreatNamesWithoutCase) {
  DBHANDLE db = Open("stats");
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "A", "1", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "B", "2", 0xFFFF), NOERROR);
  // Append adds an item even when the name is taken, so a note can hold several of one name. After
  // the three appends the order is A=1, B=2, a=3, C=4, A=5.
  ASSERT_EQ(NSFItemAppend(note, ITEM_SUMMARY, "a", 1, TYPE_TEXT, "3", 1), NOERROR);
  ASSERT_EQ(NSFItemAppend(note, ITEM_SUMMARY, "C", 1, TYPE_TEXT, "4", 1), NOERROR);
  ASSERT_EQ(NSFItemAppend(note, ITEM_SUMMARY, "A", 1, TYPE_TEXT, "5", 1), NOERROR);
  // Set replaces all three "A"s by one at the place of the first.
  ASSERT_EQ(NSFItemSetText(note, "a", "new", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "D", "6", 0xFFFF), NOERROR);
  // Before this append the note holds a=new, B=2, C=4, D=6. The new "b" goes to the end, so the
  // delete that follows must remove one item from the middle and one from the end.
  ASSERT_EQ(NSFItemAppend(note, ITEM_SUMMARY, "b", 1, TYPE_TEXT, "7", 1), NOERROR);
  EXPECT_EQ(NSFItemDelete(note, "B", 1), NOERROR);  // both "B"s
  EXPECT_EQ(NSFItemDelete(note, "b", 1), ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(NSFItemInfo(note, "b", 1, nullptr, nullptr, nullptr, nullptr), ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(NSFItemInfo(note, "c", 1, nullptr, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  NOTEID id = IdOf(note);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);

  emu::StoredNote stored = Stored("stats.nsf", id);
  // The name is spelled as the last Set gave it, "a", although the item stands where the first "A"
  // was.
  EXPECT_EQ(ItemNames(stored), (std::vector<std::string>{"a", "C", "D"}));
  EXPECT_EQ(stored.items[0].value, "new");
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

TEST_F(StorageTest, FailedUpdateAndCloseWithoutUpdateChangeNothing) {
  DBHANDLE db = Open("stats");
  NOTEID id = NewDocument(db, {{"Form", "Main"}, {"RepID", "X"}});
  ASSERT_NE(id, 0u);
  emu::StoredNote before = Stored("stats.nsf", id);

  // Closed without an update.
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "RepID", "changed", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFItemDelete(note, "Form", 4), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(ItemNames(Stored("stats.nsf", id)), ItemNames(before));

  // An injected failure of the update.
  emu::FaultRule rule;
  // The rule names the database without its extension and still applies to the handle opened as
  // "stats".
  rule.op = "NSFNoteUpdate";
  rule.db = "stats";
  rule.status = ERR_DB_WRITE;
  emu::AddFault(rule);
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "RepID", "changed", 0xFFFF), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(note, 0), ERR_DB_WRITE);
  // The handle stays open with its unsaved changes, and the next part uses it for another failing
  // update.
  emu::ClearFaults();

  // A failure inside the transaction, after the note's row is written.
  sqlite3* sql = emu::FindDatabase(db)->store->Sql();
  // Temporary triggers belong to this one connection and are not written to the file, so the store
  // opened by Stored is unaffected. One covers rewriting an existing note, the other adding a new
  // one.
  ASSERT_EQ(sqlite3_exec(sql,
                         "CREATE TEMP TRIGGER boom BEFORE UPDATE ON main.notes "
                         "WHEN instr(NEW.items, 'Boom') BEGIN SELECT RAISE(ABORT, 'boom'); END;"
                         "CREATE TEMP TRIGGER boomNew BEFORE INSERT ON main.notes "
                         "WHEN instr(NEW.items, 'Boom') BEGIN SELECT RAISE(ABORT, 'boom'); END",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(NSFItemSetText(note, "Boom", "x", 0xFFFF), NOERROR);
  EXPECT_NE(NSFNoteUpdate(note, 0), NOERROR);
  emu::StoredNote after = Stored("stats.nsf", id);
  EXPECT_EQ(ItemNames(after), ItemNames(before));
  // ItemNames compares names alone, so the old value of "RepID" is checked separately. The
  // modified time must stay as well: a failed save may not make the note look newer.
  EXPECT_EQ(after.items[1].value, "X");
  EXPECT_EQ(std::memcmp(&after.modified, &before.modified, sizeof before.modified), 0);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);

  // A new document whose first update fails is not stored and has no ID.
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "Boom", "x", 0xFFFF), NOERROR);
  EXPECT_NE(NSFNoteUpdate(note, 0), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  int notes = 0;
  // The callback's return value says whether to go on. The count after each increment is not zero,
  // so it is true and the walk covers all notes. The expected 1 is the document made at the start.
  emu::FindDatabase(db)->store->ForEachNote([&](const emu::StoredNote&) { return ++notes; });
  EXPECT_EQ(notes, 1);
  ASSERT_EQ(sqlite3_exec(sql, "DROP TRIGGER boom; DROP TRIGGER boomNew", nullptr, nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

TEST_F(StorageTest, NoteIdsAscendStayStableAndAreNotReused) {
  DBHANDLE db = Open("stats");
  NOTEID a = NewDocument(db, {{"Form", "a"}});
  NOTEID b = NewDocument(db, {{"Form", "b"}});
  NOTEID c = NewDocument(db, {{"Form", "c"}});
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a % 4, 0u);
  EXPECT_EQ(b % 4, 0u);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The deleted note is the one with the highest ID. If new IDs were worked out from the notes
  // still present, the next document would get this ID again, and the check that d is above c
  // would fail.
  ASSERT_EQ(NSFNoteDelete(db, c, 0), NOERROR);
  EXPECT_EQ(NSFNoteDeleteExtended(db, c, 0), ERR_NOTE_NOT_FOUND);
  NOTEID d = NewDocument(db, {{"Form", "d"}});
  EXPECT_GT(d, c);

  // An update keeps the ID; the creation time stays, the modified time moves.
  ORIGINATORID firstOid{};
  ASSERT_EQ(NSFDbGetNoteInfo(db, b, &firstOid, nullptr, nullptr), NOERROR);
  EXPECT_TRUE(firstOid.Note.Innards[1] != 0);
  TIMEDATE later;
  CurrentTimeDate(&later);
  ASSERT_EQ(AdjustTimeDate(&later, 0, 0, 0, 3, 0, 0), NOERROR);
  // With the clock set to a known time ahead of now, the modified time can be compared for
  // equality instead of merely being later. It has to be reset afterwards, as the setting is not
  // tied to this test's handles.
  emu::SetClock(&later);
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteOpen(db, b, 0, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "Form", "b2", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  emu::SetClock(nullptr);
  ORIGINATORID oid{};
  TIMEDATE modified{};
  WORD noteClass = 0;
  ASSERT_EQ(NSFDbGetNoteInfo(db, b, &oid, &modified, &noteClass), NOERROR);
  EXPECT_EQ(CompareTimeDates(&oid.Note, &firstOid.Note), 0);
  EXPECT_EQ(CompareTimeDates(&modified, &later), 0);
  EXPECT_EQ(noteClass, NOTE_CLASS_DOCUMENT);
  EXPECT_EQ(NSFDbClose(db), NOERROR);

  // The same IDs after the file is opened again.
  EXPECT_EQ(Stored("stats.nsf", b).items[0].value, "b2");
  STATUS status = NOERROR;
  // The note returned is of no use here; the call is made for its status.
  Stored("stats.nsf", c, &status);
  EXPECT_EQ(status, ERR_NOTE_NOT_FOUND);

  // A note may bring its own unused ID (a loaded dump); later IDs go above it.
  std::shared_ptr<emu::Store> store;
  ASSERT_EQ(emu::Store::Open(dir_ + "/stats.nsf", &store), NOERROR);
  emu::StoredNote own;
  own.id = 0x400;
  // The second argument lets a note with an ID of its own be added. The numbering then goes on
  // from there: 0x400 is taken, so the next note gets 0x400 + 4 = 0x404.
  ASSERT_EQ(store->WriteNote(&own, true), NOERROR);
  EXPECT_EQ(own.id, 0x400u);
  emu::StoredNote next;
  ASSERT_EQ(store->WriteNote(&next), NOERROR);
  EXPECT_EQ(next.id, 0x404u);
  emu::StoredNote odd;
  // IDs are multiples of 4, and 0x402 is 1026, which leaves a remainder of 2.
  odd.id = 0x402;
  EXPECT_EQ(store->WriteNote(&odd), ERR_BAD_PARAM);
}

TEST_F(StorageTest, PathsStayInsideTheDataDirectory) {
  std::string outside = test::MakeTempDir("outside");
  emu::DbFacts facts;
  std::shared_ptr<emu::Store> store;
  ASSERT_EQ(emu::Store::Create(outside + "/secret.nsf", facts, &store), NOERROR);
  store.reset();
  fs::create_directories(dir_ + "/Mail");
  // This needs a file system that tells "Mail" from "mail"; on one that does not, both names would
  // be the same directory.
  Create("Mail/Upper.nsf");  // letter case is kept: a second directory
  Create("mail/notes.box");
  // Two links lead out of the data directory, one to a file and one to a directory. The third
  // stays inside and must go on working.
  fs::create_symlink(outside + "/secret.nsf", dir_ + "/link.nsf");
  fs::create_symlink(outside, dir_ + "/linkdir");
  fs::create_symlink(dir_ + "/stats.nsf", dir_ + "/mail/alias.nsf");

  struct Case {
    const char* path;
    // Normalisation looks at the text of the path, while opening also takes the disk into account.
    // "link" shows the difference: its text is fine and becomes "link.nsf", but the open is
    // refused because the target lies outside.
    const char* normalised;  // null: refused by the normalisation
    STATUS open;
  };
  // Backslashes become slashes and a name without an extension gets ".nsf", so "mail" means the
  // file "mail.nsf" and not the directory. A ".." is refused even where the result would stay
  // inside, as in "mail/../stats". Refused and missing paths give the same status, so a caller
  // cannot tell them apart.
  const Case cases[] = {
      {"stats", "stats.nsf", NOERROR},
      {"stats.nsf", "stats.nsf", NOERROR},
      {"mail\\jdoe", "mail/jdoe.nsf", NOERROR},
      {"mail/jdoe.nsf", "mail/jdoe.nsf", NOERROR},
      {"Mail\\Upper", "Mail/Upper.nsf", NOERROR},
      {"mail/notes.box", "mail/notes.box", NOERROR},
      {"mail/alias", "mail/alias.nsf", NOERROR},  // a link that stays inside
      {"mail/missing", "mail/missing.nsf", ERR_FILE_NOT_FOUND},
      {"mail", "mail.nsf", ERR_FILE_NOT_FOUND},
      {"link", "link.nsf", ERR_FILE_NOT_FOUND},
      {"linkdir/secret", "linkdir/secret.nsf", ERR_FILE_NOT_FOUND},
      {"", nullptr, ERR_FILE_NOT_FOUND},
      {"/etc/passwd", nullptr, ERR_FILE_NOT_FOUND},
      {"\\mail\\jdoe", nullptr, ERR_FILE_NOT_FOUND},
      {"../outside", nullptr, ERR_FILE_NOT_FOUND},
      {"mail/../stats", nullptr, ERR_FILE_NOT_FOUND},
      {"mail\\..\\stats", nullptr, ERR_FILE_NOT_FOUND},
      {"mail//jdoe", nullptr, ERR_FILE_NOT_FOUND},
      {"mail/", nullptr, ERR_FILE_NOT_FOUND},
      {"./stats", nullptr, ERR_FILE_NOT_FOUND},
      {"C:\\notes\\data\\stats", nullptr, ERR_FILE_NOT_FOUND},
      {"stats'; DROP TABLE notes; --", "stats'; DROP TABLE notes; --.nsf", ERR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    std::string normalised;
    bool ok = emu::NormaliseDbPath(c.path, &normalised);
    EXPECT_EQ(ok, c.normalised != nullptr) << c.path;
    if (ok && c.normalised) {
      EXPECT_EQ(normalised, c.normalised) << c.path;
    }
    DBHANDLE db = 0;
    EXPECT_EQ(OpenDatabase(c.path, &db), c.open) << c.path;
    if (c.open == NOERROR) {
      // The open database remembers the normalised path, so two spellings of one file, such as
      // "stats" and "stats.nsf", are recorded alike.
      EXPECT_EQ(emu::FindDatabase(db)->path, c.normalised);
      EXPECT_EQ(NSFDbClose(db), NOERROR);
    } else {
      EXPECT_EQ(db, 0u) << c.path;
    }
    // This call takes a path instead of a handle, so it must apply the same rules by itself.
    DWORD size = 1;
    EXPECT_EQ(NSFDbFTSizeGet(c.path, &size), c.open) << c.path;
  }
  // This directory is not under dir_, so TearDown would leave it behind.
  fs::remove_all(outside);
}

TEST_F(StorageTest, DatabaseFactsAndHandles) {
  DBHANDLE stats = Open("stats");
  DBREPLICAINFO replica{};
  ASSERT_EQ(NSFDbReplicaInfoGet(stats, &replica), NOERROR);
  EXPECT_EQ(replica.ID.Innards[0], 0x11223344u);
  EXPECT_EQ(replica.ID.Innards[1], 0x55667788u);
  EXPECT_EQ(replica.Flags, REPLFLG_DISABLE);
  DBQUOTAINFO quota{};
  ASSERT_EQ(NSFDbQuotaGet("stats", &quota), NOERROR);
  EXPECT_EQ(quota.SizeLimit, 2000u);
  EXPECT_EQ(quota.CurrentDbSize, 300u);
  char info[NSF_INFO_SIZE];
  ASSERT_EQ(NSFDbInfoGet(stats, info), NOERROR);
  char field[128];
  // The length leaves out the terminator, so 127 fits a field of 128. The call below with 3 cuts
  // "Stats" to "Sta".
  ParseDbInfo(info, INFOPARSE_DESIGN_CLASS, field, 127);
  EXPECT_STREQ(field, "StdR85Mail");
  ParseDbInfo(info, INFOPARSE_TITLE, field, 3);
  EXPECT_STREQ(field, "Sta");
  ParseDbInfo(info, INFOPARSE_CATEGORIES, field, 127);
  EXPECT_STREQ(field, "");
  // Starting from 7 makes the zero expected for ftSize meaningful: a call that never wrote its
  // result would fail the check.
  DWORD options = 7, ftSize = 7;
  ASSERT_EQ(NSFDbGetOptions(stats, &options), NOERROR);
  EXPECT_EQ(options & DBOPTION_FT_INDEX, 0u);
  ASSERT_EQ(NSFDbFTSizeGet("stats", &ftSize), NOERROR);
  EXPECT_EQ(ftSize, 0u);

  DBHANDLE mail = 0;
  ASSERT_EQ(OpenDatabaseEx("MAIL\\JDOE", 0, 0, nullptr, &mail, nullptr, nullptr),
            ERR_FILE_NOT_FOUND);  // letter case is kept
  ASSERT_EQ(OpenDatabaseEx("mail\\jdoe", 0, 0, nullptr, &mail, nullptr, nullptr), NOERROR);
  ASSERT_EQ(NSFDbGetOptions(mail, &options), NOERROR);
  EXPECT_EQ(options & DBOPTION_FT_INDEX, DBOPTION_FT_INDEX);
  ASSERT_EQ(NSFDbFTSizeGet("mail/jdoe", &ftSize), NOERROR);
  EXPECT_EQ(ftSize, 12345u);
  NOTEID doc = NewDocument(mail, {{"Form", "Memo"}});
  // Creating the document just worked, so the refusal comes from the database's allowDelete fact
  // and concerns deletion alone. Both forms of the call must obey it.
  EXPECT_EQ(NSFNoteDelete(mail, doc, 0), ERR_NOACCESS);
  EXPECT_EQ(NSFNoteDeleteExtended(mail, doc, 0), ERR_NOACCESS);

  // A long title is cut to the buffer.
  emu::DbFacts facts = emu::FindDatabase(stats)->store->Facts();
  facts.title = std::string(300, 't');
  ASSERT_EQ(emu::FindDatabase(stats)->store->SetFacts(facts), NOERROR);
  // Filling the buffer first ensures that the terminator found by strlen was written by the call.
  // The 300 characters of the title are more than fit, so the string ends in the very last byte.
  std::memset(info, '#', sizeof info);
  ASSERT_EQ(NSFDbInfoGet(stats, info), NOERROR);
  EXPECT_EQ(std::strlen(info), NSF_INFO_SIZE - 1);

  // A database closed with a document still open: the document goes on
  // working, and the closed handle is stale.
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteOpen(mail, doc, 0, &note), NOERROR);
  EXPECT_EQ(NSFDbClose(mail), NOERROR);
  EXPECT_EQ(NSFDbClose(mail), ERR_INVALID_HANDLE);
  EXPECT_EQ(NSFDbGetOptions(mail, &options), ERR_INVALID_HANDLE);
  NOTEHANDLE none = 0;
  EXPECT_EQ(NSFNoteOpen(mail, doc, 0, &none), ERR_INVALID_HANDLE);
  char form[8];
  EXPECT_EQ(GetTextItem(note, "Form", form, 7), 4);
  // Saving still works after the database handle is gone, so an open document must not reach its
  // store through that handle.
  EXPECT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), ERR_INVALID_HANDLE);
  EXPECT_EQ(NSFItemSetText(note, "Form", "x", 0xFFFF), ERR_INVALID_HANDLE);

  // Handles are not given out twice; a document handle is no database handle.
  DBHANDLE again = Open("mail/jdoe");
  // The same file gets a new handle value, so a stale copy of the old one cannot end up meaning a
  // database opened later.
  EXPECT_NE(again, mail);
  EXPECT_EQ(NSFDbGetOptions(static_cast<DBHANDLE>(note), &options), ERR_INVALID_HANDLE);

  // What is left open is reported at shutdown.
  ASSERT_EQ(NSFNoteOpen(again, doc, 0, &note), NOERROR);
  // Shutdown is called here on purpose with handles open. The platform must be started again
  // afterwards, because TearDown shuts it down too and expects a clean report then.
  emu::LeakReport report = emu::PlatformShutdown();
  ASSERT_EQ(report.open.size(), 3u) << report.Text();  // stats, again, the document
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir_, &error), NOERROR) << error;
  EXPECT_EQ(NSFNoteClose(note), ERR_INVALID_HANDLE);
}

TEST_F(StorageTest, ProfilesAndDesignNotesAreFoundInAnyCase) {
  DBHANDLE db = Open("mail/jdoe");
  NOTEHANDLE note = 0;
  EXPECT_EQ(OpenProfile(db, "CalendarProfile", 15, nullptr, 0, 0, &note), ERR_NOTE_NOT_FOUND);
  // The argument before the result decides what happens when the profile is missing: 0 reports it
  // as not found, 1 hands back a new empty document that exists only in memory until it is
  // updated.
  ASSERT_EQ(OpenProfile(db, "CalendarProfile", 15, nullptr, 0, 1, &note), NOERROR);
  EXPECT_EQ(NSFItemInfo(note, nullptr, 0, nullptr, nullptr, nullptr, nullptr), ERR_ITEM_NOT_FOUND);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  // Not stored without an update.
  EXPECT_EQ(OpenProfile(db, "calendarprofile", 15, nullptr, 0, 0, &note), ERR_NOTE_NOT_FOUND);
  ASSERT_EQ(OpenProfile(db, "CalendarProfile", 15, nullptr, 0, 1, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "Owner", "CN=Jane Doe/O=Acme", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  // The name is limited by the length passed, 15 characters, so the "xyz" behind it is ignored,
  // and letter case does not matter.
  ASSERT_EQ(OpenProfile(db, "CALENDARPROFILExyz", 15, nullptr, 0, 0, &note), NOERROR);
  char owner[64];
  EXPECT_EQ(GetTextItem(note, "owner", owner, 63), 18);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);

  std::shared_ptr<emu::Store> store = emu::FindDatabase(db)->store;
  emu::StoredNote design;
  design.noteClass = NOTE_CLASS_FIELD;
  design.items = {Text("$TITLE", "$TemplateBuild"), Text("$TemplateBuildName", "sorvane")};
  ASSERT_EQ(store->WriteNote(&design), NOERROR);
  NOTEID id = 0;
  ASSERT_EQ(FindDesignNote(db, "$templatebuild", NOTE_CLASS_FIELD, &id), NOERROR);
  EXPECT_EQ(id, design.id);
  // Both class and title must match. The right title under another class is not found, nor is a
  // title that lacks its last letter.
  EXPECT_EQ(FindDesignNote(db, "$TemplateBuild", NOTE_CLASS_FORM, &id), ERR_NOT_FOUND);
  EXPECT_EQ(FindDesignNote(db, "$TemplateBuil", NOTE_CLASS_FIELD, &id), ERR_NOT_FOUND);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

TEST_F(StorageTest, FaultRulesCoverBothFormsAndMatchTheDatabase) {
  DBHANDLE stats = Open("stats");
  DBHANDLE mail = Open("mail\\jdoe");
  NOTEID id = NewDocument(stats, {{"Form", "Main"}});
  emu::FaultRule rule;
  // A rule written for the plain name also applies to the longer form of the call, NSFNoteOpenExt.
  rule.op = "NSFNoteOpen";
  rule.db = "mail\\jdoe";
  rule.times = 0;
  rule.status = ERR_NOTE_NOT_FOUND;
  emu::AddFault(rule);
  NOTEHANDLE note = 0;
  EXPECT_EQ(NSFNoteOpenExt(mail, id, 0x03000000, &note), ERR_NOTE_NOT_FOUND);
  ASSERT_EQ(NSFNoteOpenExt(stats, id, 0x03000000, &note), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  emu::ClearFaults();
  // Starting from a fresh rule keeps the database and the repeat setting of the first one from
  // carrying over.
  rule = emu::FaultRule{};
  rule.op = "NSFNoteDelete";
  rule.nth = 2;
  rule.status = ERR_NOACCESS;
  emu::AddFault(rule);
  // The same variable is changed and added again. The deletion rule added before still fires
  // below, so AddFault must keep its own copy.
  rule.op = "GetTextItem";
  rule.nth = 1;
  rule.status = 0;
  // GetTextItem returns a length and not a status, so the rule has to say what to return instead.
  rule.result = 0;
  emu::AddFault(rule);
  // The rule is set for the second call. This one counts although it fails for its own reason, and
  // the longer form in the next line shares the same count, so that one is refused.
  EXPECT_EQ(NSFNoteDelete(stats, 0x7FFC, 0), ERR_NOTE_NOT_FOUND);  // first call counted
  EXPECT_EQ(NSFNoteDeleteExtended(stats, id, 0), ERR_NOACCESS);
  ASSERT_EQ(NSFNoteOpen(stats, id, 0, &note), NOERROR);
  char form[8] = "junk";
  EXPECT_EQ(GetTextItem(note, "Form", form, 7), 0);
  // An injected failure clears the buffer like a real empty result, so the old "junk" cannot be
  // taken for text. The rule fires once, and the next read gives the 4 characters of "Memo".
  EXPECT_STREQ(form, "");
  EXPECT_EQ(GetTextItem(note, "Form", form, 7), 4);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  emu::ClearFaults();
  EXPECT_EQ(NSFNoteDeleteExtended(stats, id, 0), NOERROR);
  EXPECT_EQ(NSFDbClose(stats), NOERROR);
  EXPECT_EQ(NSFDbClose(mail), NOERROR);
}

// A writer killed at a random moment leaves a file that opens and whose notes
// are all whole: each note's items carry the same serial number.
TEST(StorageDurabilityTest, KilledWriterLeavesWholeNotes) {
  std::string dir = test::MakeTempDir("killed");
  std::string file = dir + "/db.nsf";
  {
    // The scope closes the store before the fork. An SQLite connection must not be carried into a
    // child process, so parent and child each open the file for themselves.
    std::shared_ptr<emu::Store> store;
    ASSERT_EQ(emu::Store::Create(file, emu::DbFacts{}, &store), NOERROR);
  }
  constexpr int kItems = 20;
  for (int round = 0; round < 3; ++round) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::shared_ptr<emu::Store> store;
      // The child leaves with _exit so that it does not run the exit handlers or flush the output
      // buffers it inherited from the test process. The distinct codes 2, 3 and 4 show in the
      // parent's message which step failed.
      if (emu::Store::Open(file, &store) != NOERROR) ::_exit(2);
      for (long serial = 0;; ++serial) {
        emu::StoredNote note;
        // All items of a note get the same text, so a note mixed from two saves would show
        // different values. Lengths run from 200 to 699 before the serial number is added; serial
        // 27 gives 227 times 'b' and then "27".
        std::string text(200 + serial % 500, static_cast<char>('a' + serial % 26));
        text += std::to_string(serial);
        for (int i = 0; i < kItems; ++i) note.items.push_back(Text("I" + std::to_string(i), text));
        if (store->WriteNote(&note) != NOERROR) ::_exit(3);
        // Rewrite an earlier note too, so updates are killed as well as inserts.
        if (serial > 10 && serial % 3 == 0) {
          // IDs go up in steps of 4, so this points five notes back. The first rewrite comes at
          // serial 12, when enough notes exist for that.
          note.id -= 4 * 5;
          if (store->WriteNote(&note) != NOERROR) ::_exit(4);
        }
      }
    }
    // Let the writer get going (a loaded machine may be slow to start it),
    // then kill it somewhere in the middle of its writes.
    {
      std::shared_ptr<emu::Store> watch;
      ASSERT_EQ(emu::Store::Open(file, &watch), NOERROR);
      // The time limit keeps the test from hanging if the writer never gets going.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      int seen = 0;
      // The file is kept from round to round with the notes already in it, so the number waited
      // for rises: 20, 40, then 60.
      while (seen < 20 * (round + 1) && std::chrono::steady_clock::now() < deadline) {
        seen = 0;
        // Each look in a read transaction of its own, to see what was committed since.
        watch->EndRead();
        watch->ForEachNote([&](const emu::StoredNote&) { return ++seen < 1000; });
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // The extra wait is 0, 7 and 14 milliseconds, which moves the kill to a different point of the
    // writer's work in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(7 * round));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    // A child that left through one of its error exits was not killed in the middle of a write, so
    // the round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "writer ended by itself: " << WEXITSTATUS(wstatus);

    std::shared_ptr<emu::Store> store;
    // Opening the file again is part of the test: SQLite has to recover it from whatever the
    // killed process left behind.
    ASSERT_EQ(emu::Store::Open(file, &store), NOERROR);
    int notes = 0;
    NOTEID last = 0;
    ASSERT_EQ(store->ForEachNote([&](const emu::StoredNote& note) {
      ++notes;
      // The walk must give the notes in rising order of ID, with none twice.
      EXPECT_GT(note.id, last);
      last = note.id;
      EXPECT_EQ(note.items.size(), static_cast<size_t>(kItems)) << note.id;
      for (const auto& item : note.items) EXPECT_EQ(item.value, note.items[0].value) << note.id;
      return true;
    }),
              NOERROR);
    // The checks above sit inside the callback and would all pass on an empty file.
    EXPECT_GT(notes, 0) << "round " << round;
  }
  fs::remove_all(dir);
}

// A note whose stored items are not well formed (a damaged file) is refused
// as damaged by every read, never read past its end.
TEST_F(StorageTest, ANoteWithDamagedItemsReadsAsDamaged) {
  DBHANDLE db = Open("stats");
  NOTEID id = NewDocument(db, {{"Form", "Memo"}, {"Subject", "hello"}});
  sqlite3* sql = emu::FindDatabase(db)->store->Sql();
  const char* const kDamaged[] = {
      "x''",                          // not even a count
      "x'01'",                        // one item announced, none there
      "x'0104466f726d'",              // the name, then nothing
      "x'0104466f726d0100040005'",    // a value length past the end
      "x'01014101000400000000'",      // a whole item, then a byte too many
      "x'ffffffffffffffffff7f'",      // a count no value can hold
      "'text, not a blob'",
  };
  for (const char* items : kDamaged) {
    SCOPED_TRACE(items);
    // The values are put into the statement as SQL literals because their type matters: the x''
    // forms are blobs, while the last entry is stored as text.
    const std::string update = std::string("UPDATE notes SET items = ") + items +
                               " WHERE id = " + std::to_string(id);
    ASSERT_EQ(sqlite3_exec(sql, update.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    NOTEHANDLE note = 0;
    EXPECT_EQ(NSFNoteOpen(db, id, 0, &note), ERR_DB_DAMAGED);
    EXPECT_EQ(note, 0u);
    emu::StoredNote stored;
    EXPECT_EQ(emu::FindDatabase(db)->store->ReadNote(id, &stored), ERR_DB_DAMAGED);
    // Ends the read that ReadNote may have left open, so the next round's UPDATE does not run
    // inside it.
    emu::FindDatabase(db)->store->EndRead();
  }
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

TEST(StorageFileTest, CreateRefusesAnExistingFileAndOpenRefusesForeignOnes) {
  std::string dir = test::MakeTempDir("files");
  std::shared_ptr<emu::Store> store;
  ASSERT_EQ(emu::Store::Create(dir + "/a.nsf", emu::DbFacts{}, &store), NOERROR);
  // Refused although the file is a valid database: Create never takes over an existing one.
  EXPECT_EQ(emu::Store::Create(dir + "/a.nsf", emu::DbFacts{}, &store), ERR_DB_WRITE);
  EXPECT_EQ(emu::Store::Open(dir + "/missing.nsf", &store), ERR_FILE_NOT_FOUND);
  std::ofstream(dir + "/junk.nsf") << "this is not a database file at all, not even close";
  EXPECT_EQ(emu::Store::Open(dir + "/junk.nsf", &store), ERR_DB_DAMAGED);
  // A sound SQLite file that lacks the tables of a store, which is a different case from the junk
  // above. It is closed before its bytes are read, so nothing of it is still pending.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/other.nsf").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t (x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto bytes = [](const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string before = bytes(dir + "/other.nsf");
  EXPECT_EQ(emu::Store::Open(dir + "/other.nsf", &store), ERR_DB_DAMAGED);
  // Refused without a change: still the same bytes, not switched to WAL.
  EXPECT_EQ(bytes(dir + "/other.nsf"), before);
  // Switching a database to write-ahead logging would change its header and can leave a side file,
  // so both the bytes and the directory are checked.
  EXPECT_FALSE(fs::exists(dir + "/other.nsf-wal"));
  fs::remove_all(dir);
}

}  // namespace

// An open document reads long values when asked; a change to the stored
// note through another handle, or its deletion, must not reach what the open
// document shows, and its sizes and pool are those of the note as opened.
TEST_F(StorageTest, OpenDocumentKeepsItsLongValuesWhenTheStoredNoteChanges) {
  const std::string longBody(5000, 'b');
  const std::string longSubject(300, 's');
  DBHANDLE db = Open("stats");
  for (bool deleteIt : {false, true}) {
    SCOPED_TRACE(deleteIt ? "deleted" : "rewritten");
    NOTEID id = NewDocument(db, {{"Form", "Memo"}, {"Subject", longSubject.c_str()},
                                 {"Body", longBody.c_str()}});
    NOTEHANDLE reader = 0;
    // The order is the point of the test: the reader is opened first, the stored note changes
    // next, and the long values are asked for only after that. Reading them earlier could load
    // them and hide a fault.
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &reader), NOERROR);
    if (deleteIt) {
      ASSERT_EQ(NSFNoteDelete(db, id, 0), NOERROR);
    } else {
      NOTEHANDLE writer = 0;
      ASSERT_EQ(NSFNoteOpen(db, id, 0, &writer), NOERROR);
      ASSERT_EQ(NSFItemSetText(writer, "Body", "short", 0xFFFF), NOERROR);
      ASSERT_EQ(NSFItemSetText(writer, "Subject", "x", 0xFFFF), NOERROR);
      ASSERT_EQ(NSFNoteUpdate(writer, 0), NOERROR);
      ASSERT_EQ(NSFNoteClose(writer), NOERROR);
    }
    char subject[400] = "";
    EXPECT_EQ(GetTextItem(reader, "Subject", subject, sizeof subject - 1), longSubject.size());
    EXPECT_EQ(subject, longSubject);
    BLOCKID item{}, value{};
    WORD type = 0;
    DWORD length = 0;
    ASSERT_EQ(NSFItemInfo(reader, "Body", 4, &item, &type, &value, &length), NOERROR);
    // The length counts the type WORD as well: 2 + 5000 = 5002. It must not be that of the new
    // "short" value.
    ASSERT_EQ(length, sizeof(WORD) + longBody.size());
    const char* base = static_cast<const char*>(LockHandle(value.pool));
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(std::string(base + value.block + sizeof(WORD), longBody.size()), longBody);
    UnlockHandle(value.pool);
    EXPECT_EQ(NSFNoteClose(reader), NOERROR);
  }
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

namespace {

// Opens and closes a handle of its own on each call, so it shows what a new reader would get. An
// empty result can mean a failed open or an empty item; the status pointer tells them apart.
std::string RepIdOf(DBHANDLE db, NOTEID id, STATUS* status = nullptr) {
  NOTEHANDLE note = 0;
  STATUS s = NSFNoteOpen(db, id, 0, &note);
  if (status) *status = s;
  if (s != NOERROR) return "";
  char text[32] = "";
  GetTextItem(note, "RepID", text, sizeof text - 1);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  return text;
}

// A note opened again reads what is stored by then: its own save and its
// deletion count at once, another connection's save from the next handle on.
TEST_F(StorageTest, ADocumentOpenedAgainReadsTheNoteAsStoredNow) {
  DBHANDLE db = Open("stats");
  NOTEID id = NewDocument(db, {{"Form", "Main"}, {"RepID", "1"}});
  // This read comes before the changes so that anything kept in memory from it would be out of
  // date at the later checks.
  EXPECT_EQ(RepIdOf(db, id), "1");
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "RepID", "2", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(RepIdOf(db, id), "2");

  {
    // A second connection to the same file, writing without the platform's handles knowing of it.
    // It is closed again at the end of the scope.
    std::shared_ptr<emu::Store> other;
    ASSERT_EQ(emu::Store::Open(dir_ + "/stats.nsf", &other), NOERROR);
    emu::StoredNote stored;
    ASSERT_EQ(other->ReadNote(id, &stored), NOERROR);
    for (emu::StoredItem& item : stored.items)
      if (item.name == "RepID") item.value = emu::TextValue("3");
    ASSERT_EQ(other->WriteNote(&stored, false), NOERROR);
  }
  // The other connection's save is looked for through a database handle opened after it; the older
  // handle is not expected to show it yet.
  DBHANDLE again = Open("stats");
  EXPECT_EQ(RepIdOf(again, id), "3");
  EXPECT_EQ(NSFDbClose(again), NOERROR);

  ASSERT_EQ(NSFNoteDelete(db, id, 0), NOERROR);
  STATUS status = NOERROR;
  RepIdOf(db, id, &status);
  EXPECT_EQ(status, ERR_NOTE_NOT_FOUND);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

// Each save stores the document's items exactly, in order, whatever changed:
// a value in the middle, an item removed before others, items added and
// removed at the end, nothing at all.
TEST_F(StorageTest, EverySaveStoresTheItemsAsTheDocumentHoldsThem) {
  DBHANDLE db = Open("stats");
  NOTEID id = NewDocument(db, {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}});
  struct Step {
    const char* what;
    std::function<void(NOTEHANDLE)> edit;
    std::vector<std::pair<std::string, std::string>> stored;
  };
  // The steps build on each other: each expected list is the previous one with a single edit
  // applied, so they cannot be reordered or run alone.
  const std::vector<Step> steps = {
      {"a value in the middle", [](NOTEHANDLE n) { NSFItemSetText(n, "B", "two", 0xFFFF); },
       {{"A", "1"}, {"B", "two"}, {"C", "3"}, {"D", "4"}}},
      {"the first item removed", [](NOTEHANDLE n) { NSFItemDelete(n, "A", 1); },
       {{"B", "two"}, {"C", "3"}, {"D", "4"}}},
      {"one added", [](NOTEHANDLE n) { NSFItemSetText(n, "E", "5", 0xFFFF); },
       {{"B", "two"}, {"C", "3"}, {"D", "4"}, {"E", "5"}}},
      {"the last two removed",
       [](NOTEHANDLE n) {
         NSFItemDelete(n, "D", 1);
         NSFItemDelete(n, "E", 1);
       },
       {{"B", "two"}, {"C", "3"}}},
      {"nothing changed", [](NOTEHANDLE) {}, {{"B", "two"}, {"C", "3"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    NOTEHANDLE note = 0;
    ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    step.edit(note);
    ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
    EXPECT_EQ(NSFNoteClose(note), NOERROR);
    // Names and values are collected as pairs in stored order, so one comparison covers content,
    // order and leftovers from the previous save.
    std::vector<std::pair<std::string, std::string>> stored;
    for (const emu::StoredItem& item : Stored("stats.nsf", id).items)
      stored.emplace_back(item.name, item.value);
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& [name, text] : step.stored) wanted.emplace_back(name, emu::TextValue(text));
    EXPECT_EQ(stored, wanted);
  }

  // More new items than one statement adds.
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
  // "B" and "C" are what the steps above left in the document. The 150 new names follow in the
  // order they were set, which gives 152 items.
  std::vector<std::string> names = {"B", "C"};
  for (int i = 0; i < 150; ++i) {
    names.push_back("N" + std::to_string(i));
    ASSERT_EQ(NSFItemSetText(note, names.back().c_str(), "x", 0xFFFF), NOERROR);
  }
  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(ItemNames(Stored("stats.nsf", id)), names);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

}  // namespace

// A save right after a read goes on in the read's transaction when it can;
// when another connection committed since that read began, the save still
// stores the note as given, on top of what the other one wrote.
TEST_F(StorageTest, ASaveAfterAReadThatAnotherConnectionOvertookStillStores) {
  const std::string file = dir_ + "/overtaken.nsf";
  std::shared_ptr<emu::Store> first, second;
  ASSERT_EQ(emu::Store::Create(file, emu::DbFacts{}, &first), NOERROR);
  // Two connections to one file, so that one can commit while the other still has a read open.
  ASSERT_EQ(emu::Store::Open(file, &second), NOERROR);
  auto textNote = [](const char* form, const char* value) {
    emu::StoredNote note;
    note.noteClass = NOTE_CLASS_DOCUMENT;
    note.items.push_back(emu::StoredItem{"Form", TYPE_TEXT, ITEM_SUMMARY, emu::TextValue(form)});
    note.items.push_back(emu::StoredItem{"Value", TYPE_TEXT, ITEM_SUMMARY, emu::TextValue(value)});
    return note;
  };
  emu::StoredNote mine = textNote("Main", "1");
  ASSERT_EQ(first->WriteNote(&mine), NOERROR);
  for (bool overtaken : {false, true}) {
    SCOPED_TRACE(overtaken ? "another connection wrote after the read" : "nothing written since the read");
    emu::StoredNote read;
    ASSERT_EQ(first->ReadNoteHeaders(mine.id, &read), NOERROR);  // the read transaction begins
    emu::StoredNote theirs = textNote("Other", overtaken ? "b" : "a");
    if (overtaken) {
      // It writes a note of its own, not the one being read. The commit alone is enough to make
      // the first connection's read out of date.
      ASSERT_EQ(second->WriteNote(&theirs), NOERROR);
    }
    read.items[1].value = emu::TextValue(overtaken ? "3" : "2");
    // SQLite does not let a read transaction turn into a write once another connection has
    // committed since it began. In the second round the save therefore has to start over in a new
    // transaction instead of returning an error.
    ASSERT_EQ(first->WriteNote(&read), NOERROR);

    for (const std::shared_ptr<emu::Store>& store : {first, second}) {
      // Ends any older read first; otherwise a connection could still be looking at the file as it
      // was before the save.
      store->EndRead();
      emu::StoredNote stored;
      ASSERT_EQ(store->ReadNote(mine.id, &stored), NOERROR);
      EXPECT_EQ(stored.items[1].value, emu::TextValue(overtaken ? "3" : "2"));
      if (overtaken) {
        // The other connection's note must still be there, which shows that the save was added to
        // the newer state and did not replace it.
        ASSERT_EQ(store->ReadNote(theirs.id, &stored), NOERROR);
        EXPECT_EQ(stored.items[1].value, emu::TextValue("b"));
      }
    }
  }
}
