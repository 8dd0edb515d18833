// Views of the emulated server: built-in designs, the view index kept in step
// with writes, snapshot collections, keyed finds and entry buffers, read the
// way the add-in reads them.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/api/api.h"
#include "platform/platform.h"
#include "support/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Entries read with this mask hold the note ID, then the indent, then the position record, which
// is the order DecodeFull takes them in. ReadOnce picks its decoder by comparing with this exact
// value.
constexpr DWORD kMask0x4081 = READ_MASK_NOTEID | READ_MASK_INDENTLEVELS | READ_MASK_INDEXPOSITION;
// As a count this asks for more entries than any view here holds, so a read ends at the buffer
// limit or at the end of the view.
constexpr DWORD kAll = 0xFFFFFFFF;

// One entry of a 0x4081 buffer, decoded from its bytes.
struct Entry {
  NOTEID id;
  WORD indent;
  // One value per level, so a size of 1 marks a top-level entry; the directory walk uses this to
  // notice the next category.
  std::vector<DWORD> tumbler;  // Level + 1 values
  bool operator==(const Entry&) const = default;
};

// Used by gtest in failure messages and by FirstLayoutTest::State to build the text it compares.
// The ID is printed in hex, and the stream is set back to decimal before the indent and the
// tumblers.
std::ostream& operator<<(std::ostream& out, const Entry& e) {
  out << "{" << std::hex << e.id << std::dec << " indent " << e.indent << " [";
  for (DWORD t : e.tumbler) out << " " << t;
  return out << " ]}";
}

// Walks a packed buffer in which entries differ in size by level: 14 bytes at level 0, 18 at level
// 1, 22 at level 2. The fields are copied with memcpy because an 18-byte step leaves the next
// entry off a 4-byte boundary.
std::vector<Entry> DecodeFull(DHANDLE buffer, DWORD count) {
  std::vector<Entry> entries;
  const char* p = static_cast<const char*>(LockHandle(buffer));
  const char* end = p + emu::MemSize(buffer);
  for (DWORD i = 0; i < count; ++i) {
    Entry e{};
    WORD level;
    std::memcpy(&e.id, p, 4);
    std::memcpy(&e.indent, p + 4, 2);
    std::memcpy(&level, p + 6, 2);
    // The level is one less than the number of tumblers, hence the inclusive bound. The tumblers
    // start at offset 10, after the ID (4), the indent (2), the level (2) and the two bytes for
    // the minimum and maximum level.
    for (WORD l = 0; l <= level; ++l) {
      DWORD t;
      std::memcpy(&t, p + 10 + 4 * l, 4);
      e.tumbler.push_back(t);
    }
    p += 6 + PositionRecordSize(level);
    entries.push_back(e);
  }
  // Catches a wrong entry count as well as a wrong record size, since either leaves p somewhere
  // other than the end of the block.
  EXPECT_EQ(p, end) << "entries must fill the buffer exactly";
  UnlockHandle(buffer);
  return entries;
}

// With READ_MASK_NOTEID alone the buffer is a bare array of 4-byte IDs, so its size must be four
// times the count and one copy decodes it.
std::vector<NOTEID> DecodeIds(DHANDLE buffer, DWORD count) {
  EXPECT_EQ(emu::MemSize(buffer), 4u * count);
  std::vector<NOTEID> ids(count);
  std::memcpy(ids.data(), LockHandle(buffer), 4u * count);
  UnlockHandle(buffer);
  return ids;
}

// One read as the add-in does it; buffers are freed here.
struct Read {
  STATUS status = NOERROR;
  // Keeps its value after ReadOnce has freed the block, so that callers can tell whether the read
  // gave a buffer. It must not be locked or freed again; the contents are in entries or ids.
  DHANDLE buffer = 0;
  DWORD returned = 0;
  WORD flags = 0;
  std::vector<Entry> entries;
  std::vector<NOTEID> ids;
  // Set when the buffer filled up before the read was done. A read that reached its count, or the
  // end of the view, leaves it clear.
  bool More() const { return (flags & SIGNAL_MORE_TO_DO) != 0; }
};

// Wraps NIFReadEntries and decodes the result before freeing it. NAVIGATE_CURRENT with a skip of 0
// starts at the entry pos stands on; NAVIGATE_NEXT with a skip of 1 starts after it. The call
// leaves pos on the last entry returned, so repeated calls with NAVIGATE_NEXT and 1 neither repeat
// nor lose an entry.
Read ReadOnce(HCOLLECTION coll, COLLECTIONPOSITION* pos, WORD skipNav, DWORD skip, DWORD count,
              DWORD mask) {
  Read r;
  r.status = NIFReadEntries(coll, pos, skipNav, skip, NAVIGATE_NEXT, count, mask, &r.buffer,
                            nullptr, nullptr, &r.returned, &r.flags);
  if (r.buffer) {
    // Any mask other than the full one is decoded as note IDs, so callers pass either kMask0x4081
    // or READ_MASK_NOTEID.
    if (mask == kMask0x4081) r.entries = DecodeFull(r.buffer, r.returned);
    else r.ids = DecodeIds(r.buffer, r.returned);
    EXPECT_EQ(FreeHandle(r.buffer), NOERROR);
  }
  return r;
}

// Gives each test its own data directory and a freshly started platform. The usual order is
// Create, then Write for the documents, then Open, after which the test works through the handle
// alone. A test that needs the store again after Open has to open it itself.
class ViewsTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("views");
    ASSERT_FALSE(dir_.empty());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before PlatformInit is given the directory.
    std::ofstream(dir_ / "server.json") << R"({"server": "CN=Test/O=Acme"})";
    emu::SetLogEcho(false);
    std::string error;
    ASSERT_EQ(emu::PlatformInit(dir_.string(), &error), NOERROR) << error;
  }

  // Databases and the store go first, because the shutdown reports whatever is still held and the
  // test fails on it. The directory is removed last, when nothing uses its files.
  void TearDown() override {
    for (DBHANDLE db : open_) NSFDbClose(db);
    store_.reset();
    emu::LeakReport report = emu::PlatformShutdown();
    EXPECT_TRUE(report.Clean()) << report.Text();
    fs::remove_all(dir_);
  }

  // A new database file with the views of a built-in design, kept in store_
  // until Open() for writing documents directly.
  void Create(const std::string& file, const std::string& design) {
    emu::DbFacts facts;
    facts.design = design;
    // Needed for names with a folder in them, such as "mail/jdoe.nsf".
    fs::create_directories((dir_ / file).parent_path());
    ASSERT_EQ(emu::Store::Create((dir_ / file).string(), facts, &store_), NOERROR);
    // The views go in before any document, so the documents written later are indexed as they
    // arrive. The design "none" has no built-in views and leaves the loop empty.
    for (const Json& view : emu::BuiltinViews(design)) ASSERT_EQ(emu::PutView(*store_, view), NOERROR);
  }

  // Needs an open store_. WriteNote fills in the ID of the new note, which is why it takes a
  // pointer and why the ID is read afterwards. A parent other than 0 makes the note a response to
  // that note.
  NOTEID Write(std::vector<emu::StoredItem> items, NOTEID parent = 0) {
    emu::StoredNote note;
    note.items = std::move(items);
    note.parent = parent;
    EXPECT_EQ(store_->WriteNote(&note), NOERROR);
    return note.id;
  }

  DBHANDLE Open(const std::string& path) {
    // The fixture gives up its own connection first, so that the test sees the file only through
    // the handle. After this, Write cannot be used until store_ is set again.
    store_.reset();
    DBHANDLE db = 0;
    EXPECT_EQ(OpenDatabase(path.c_str(), &db), NOERROR);
    open_.push_back(db);
    return db;
  }

  void Close(DBHANDLE db) {
    EXPECT_EQ(NSFDbClose(db), NOERROR);
    // Takes the handle off the list, or TearDown would close it a second time. A test that shuts
    // the platform down midway must close its databases this way first.
    std::erase(open_, db);
  }

  // Finds the view's note by name and opens a collection on it, with the same database for the
  // view and for the data. The caller must close the collection, as the fixture keeps no list of
  // them. EXPECT is used because ASSERT works only in functions that return void.
  HCOLLECTION OpenView(DBHANDLE db, const char* name) {
    NOTEID view = 0;
    EXPECT_EQ(NIFFindView(db, name, NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &view, 0), NOERROR) << name;
    HCOLLECTION coll = 0;
    EXPECT_EQ(NIFOpenCollection(db, db, view, 0, 0, &coll, nullptr, nullptr, nullptr, nullptr),
              NOERROR);
    EXPECT_NE(coll, 0);
    return coll;
  }

  // Every entry of the collection from the start, in display order.
  static std::vector<Entry> ReadAll(HCOLLECTION coll) {
    // A zeroed position stands before the first entry, so moving on by one lands on entry 1. The
    // position is local, so a caller may run ReadAll halfway through a read of its own without
    // disturbing it.
    COLLECTIONPOSITION pos{};
    std::vector<Entry> all;
    Read r;
    // The body runs at least once, and an empty view ends the loop after that one read, which has
    // no entries and no more-to-do flag.
    do {
      r = ReadOnce(coll, &pos, NAVIGATE_NEXT, 1, kAll, kMask0x4081);
      EXPECT_EQ(r.status, NOERROR);
      all.insert(all.end(), r.entries.begin(), r.entries.end());
    } while (r.More());
    return all;
  }

  static emu::StoredItem Text(const char* name, const std::string& value) {
    return {name, TYPE_TEXT, ITEM_SUMMARY, emu::TextValue(value)};
  }
  static emu::StoredItem List(const char* name, const std::vector<std::string>& values) {
    return {name, TYPE_TEXT_LIST, ITEM_SUMMARY, emu::TextListValue(values)};
  }
  // The time of day is the same in every item made here, so documents sort by the date alone.
  static emu::StoredItem Time(const char* name, int year, int month, int day) {
    return {name, TYPE_TIME, ITEM_SUMMARY, emu::TimeValue(emu::MakeTimeDate(year, month, day, 12, 0, 0, 0))};
  }

  // A directory person as the "Mail Users" view reads it: MailServer decides the category and
  // FullName the place within it.
  NOTEID Person(const char* server, const char* fullName) {
    return Write({Text("Form", "Person"), Text("MailServer", server), List("FullName", {fullName}),
                  Text("MailFile", std::string("mail/") + fullName)});
  }

  fs::path dir_;
  // Set while a test writes to the file directly, and null once Open() has run.
  std::shared_ptr<emu::Store> store_;
  // Handles that TearDown closes, so a test need not close them even when it stops early on a
  // failed ASSERT.
  std::vector<DBHANDLE> open_;
};

// Categories have no note of their own. Their entries carry the category bit plus a number that
// counts the categories in display order, so the second category is Cat(2) and stands at tumbler
// 2.
constexpr NOTEID Cat(DWORD n) { return NOTEID_CATEGORY | n; }

// ---------------------------------------------------------------------------
// Categorised directory views
// ---------------------------------------------------------------------------

TEST_F(ViewsTest, MailUsersListsCategoriesDocumentsAndResponsesInDisplayOrder) {
  Create("names.nsf", "directory");
  // Written in an order unlike the expected one, so the listing can only come out right through
  // the sorting.
  NOTEID carol = Person("CN=Test/O=Acme", "Carol");
  NOTEID alice = Person("CN=Test/O=Acme", "alice");
  NOTEID other = Person("CN=Other/O=Acme", "Oscar");
  NOTEID bob = Person("CN=Test/O=Acme", "Bob");
  // A Memo is not a form this view selects by itself. It shows up because its parent is listed,
  // and the same holds one step further for the reply to it.
  NOTEID reply = Write({Text("Form", "Memo")}, bob);
  NOTEID replyToReply = Write({Text("Form", "Memo")}, reply);
  NOTEID zed = Person("CN=Zeta/O=Acme", "Zed");
  // Has the same server but another form, and must not appear among the persons.
  Write({Text("Form", "Database"), Text("MailServer", "CN=Test/O=Acme")});
  DBHANDLE db = Open("names.nsf");

  HCOLLECTION coll = OpenView(db, "Mail Users");
  // Categories by the directory key form, letter case ignored; documents by
  // their first full name.
  std::vector<Entry> expected = {
      {Cat(1), 0, {1}},          {other, 0, {1, 1}},       {Cat(2), 0, {2}},
      {alice, 0, {2, 1}},        {bob, 0, {2, 2}},         {reply, 1, {2, 2, 1}},
      {replyToReply, 2, {2, 2, 1, 1}}, {carol, 0, {2, 3}}, {Cat(3), 0, {3}},
      {zed, 0, {3, 1}},
  };
  // Bob is the second document of the second category, so he stands at 2.2, his response at 2.2.1
  // and the response to that at 2.2.1.1. The indent counts response depth only, which is why
  // categories and their documents both have 0.
  EXPECT_EQ(ReadAll(coll), expected);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

// Categories do not regard letter case: a directory that writes a server's
// name in another case still lists its persons under the one category the
// walk reads, in FullName order; a key that names one category twice gives
// one entry, and its deletion counts it out once.
TEST_F(ViewsTest, CategoriesDoNotRegardLetterCase) {
  Create("names.nsf", "directory");
  NOTEID oscar = Person("CN=Other/O=Acme", "Oscar");
  NOTEID cid = Person("CN=TEST/O=ACME", "Cid");
  NOTEID ann = Person("CN=Test/O=Acme", "Ann");
  // Both values fold to the same category, so Bea must get one entry there, not two.
  NOTEID twice = Write({Text("Form", "Person"), List("MailServer", {"CN=test/O=acme", "CN=Test/O=Acme"}),
                        List("FullName", {"Bea"})});
  NOTEID zed = Person("CN=Zeta/O=Acme", "Zed");
  DBHANDLE db = Open("names.nsf");

  HCOLLECTION coll = OpenView(db, "Mail Users");
  std::vector<Entry> expected = {{Cat(1), 0, {1}}, {oscar, 0, {1, 1}}, {Cat(2), 0, {2}},
                                 {ann, 0, {2, 1}}, {twice, 0, {2, 2}}, {cid, 0, {2, 3}},
                                 {Cat(3), 0, {3}}, {zed, 0, {3, 1}}};
  EXPECT_EQ(ReadAll(coll), expected);
  // Even without the case flag the find matches, since the category itself is stored without
  // regard to case. The abbreviated name also finds the full "CN=.../O=..." form.
  for (WORD flags : {WORD{0}, FIND_CASE_INSENSITIVE}) {
    COLLECTIONPOSITION pos{};
    DWORD matches = 0;
    ASSERT_EQ(NIFFindByName(coll, "test/ACME", flags, &pos, &matches), NOERROR) << flags;
    EXPECT_EQ(matches, 3u) << flags;
    EXPECT_EQ(pos.Level, 1) << flags;
    // The find points at the first document of the category, 2.1, and not at the category entry,
    // 2. The three matches are Ann, Bea and Cid.
    EXPECT_EQ(pos.Tumbler[0], 2u) << flags;
    EXPECT_EQ(pos.Tumbler[1], 1u) << flags;
  }
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);

  // Had the note been counted once per key value, the count would drop from 3 to 1 here instead of
  // 2.
  ASSERT_EQ(NSFNoteDelete(db, twice, 0), NOERROR);
  coll = OpenView(db, "Mail Users");
  COLLECTIONPOSITION pos{};
  DWORD matches = 0;
  ASSERT_EQ(NIFFindByName(coll, "Test/Acme", FIND_CASE_INSENSITIVE, &pos, &matches), NOERROR);
  EXPECT_EQ(matches, 2u);
  // Only the entry of the deleted note goes; the category stays because Ann and Cid are still in
  // it.
  EXPECT_EQ(ReadAll(coll).size(), expected.size() - 1);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

TEST_F(ViewsTest, DirectoryWalkUnderOneServerOverSeveralBuffers) {
  Create("names.nsf", "directory");
  Person("CN=Other/O=Acme", "Oscar");
  NOTEID a = Person("CN=Test/O=Acme", "Ann");
  NOTEID b = Person("CN=Test/O=Acme", "Ben");
  Write({Text("Form", "Memo")}, b);
  NOTEID c = Person("CN=Test/O=Acme", "Cid");
  Person("CN=Zeta/O=Acme", "Zed");
  DBHANDLE db = Open("names.nsf");
  // Two level-1 entries (18 bytes each) fit, so the walk needs several reads.
  emu::SetReadBufferLimit(40);

  HCOLLECTION coll = OpenView(db, "Mail Users");
  COLLECTIONPOSITION pos{};
  // The count of matches may be left out with a null pointer. This walk does without it and finds
  // its end by the next category.
  ASSERT_EQ(NIFFindByName(coll, "TEST/acme", FIND_CASE_INSENSITIVE, &pos, nullptr), NOERROR);
  EXPECT_EQ(pos.Level, 1);
  EXPECT_EQ(pos.Tumbler[0], 2u);
  EXPECT_EQ(pos.Tumbler[1], 1u);

  // The walk: documents at indent 0 until the first top-level entry.
  std::vector<NOTEID> found;
  std::vector<Entry> seen;
  bool first = true, ended = false;
  int reads = 0;
  // The first read must include the document the find stopped on, so it uses NAVIGATE_CURRENT and
  // skips nothing. Later reads start from the last entry already seen and skip that one.
  for (;;) {
    Read r = ReadOnce(coll, &pos, first ? NAVIGATE_CURRENT : NAVIGATE_NEXT, first ? 0 : 1, kAll,
                      kMask0x4081);
    ASSERT_EQ(r.status, NOERROR);
    ASSERT_NE(r.buffer, 0u);
    ++reads;
    first = false;
    for (const Entry& e : r.entries) {
      seen.push_back(e);
      // A single tumbler means a top-level entry, here the category of the next server. What
      // follows it in the same buffer belongs to that server and must be left alone.
      if (e.tumbler.size() == 1) {
        ended = true;
        break;
      }
      // Responses have an indent of at least 1, so this keeps Ben and drops the Memo under him.
      if ((e.id & NOTEID_CATEGORY) == 0 && e.indent == 0) found.push_back(e.id);
    }
    // The second condition ends the walk for the last category of a view, after which no further
    // top-level entry comes.
    if (ended || !r.More()) break;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(found, (std::vector<NOTEID>{a, b, c}));
  // Ann and Ben take 36 bytes, and the 22 of Ben's response would go past 40, so the first read
  // ends there. From Ann up to and including the next category there are 18 + 18 + 22 + 18 + 14 =
  // 90 bytes, more than two buffers of 40 can hold.
  EXPECT_EQ(reads, 3);
  // The category boundary is the next category entry, at level 0.
  EXPECT_EQ(seen.back(), (Entry{Cat(3), 0, {3}}));
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

TEST_F(ViewsTest, MailInDatabasesAreUnderOneConstantCategory) {
  Create("names.nsf", "directory");
  // The two databases name different servers, yet both must come under the one category. The
  // person between them must not be listed at all.
  NOTEID d1 = Write({Text("Form", "Database"), Text("MailServer", "CN=Test/O=Acme")});
  Person("CN=Test/O=Acme", "Ann");
  NOTEID d2 = Write({Text("Form", "Database"), Text("MailServer", "CN=Other/O=Acme")});
  DBHANDLE db = Open("names.nsf");
  HCOLLECTION coll = OpenView(db, "Mail-In Databases");
  COLLECTIONPOSITION pos{};
  DWORD matches = 0;
  ASSERT_EQ(NIFFindByName(coll, "Databases", FIND_CASE_INSENSITIVE, &pos, &matches), NOERROR);
  EXPECT_EQ(matches, 2u);
  // Reading starts at 1.1, the place the find gave, so the category entry at 1 is not among the
  // results.
  Read r = ReadOnce(coll, &pos, NAVIGATE_CURRENT, 0, kAll, kMask0x4081);
  EXPECT_EQ(r.entries, (std::vector<Entry>{{d1, 0, {1, 1}}, {d2, 0, {1, 2}}}));
  EXPECT_FALSE(r.More());
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

// Compares raw bytes instead of going through DecodeFull, so that a mistake shared by the
// emulator's layout and the decoder above would still show.
TEST_F(ViewsTest, EntryBytesOfMask0x4081) {
  Create("names.nsf", "directory");
  NOTEID ann = Person("CN=Test/O=Acme", "Ann");
  NOTEID reply = Write({Text("Form", "Memo")}, ann);
  DBHANDLE db = Open("names.nsf");
  HCOLLECTION coll = OpenView(db, "Mail Users");
  COLLECTIONPOSITION pos{};
  DHANDLE buffer = 0;
  WORD length = 0;
  DWORD skipped = 0, returned = 0;
  WORD flags = 0;
  ASSERT_EQ(NIFReadEntries(coll, &pos, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, kAll, kMask0x4081, &buffer,
                           &length, &skipped, &returned, &flags),
            NOERROR);
  ASSERT_EQ(returned, 3u);
  EXPECT_EQ(skipped, 1u);
  EXPECT_EQ(flags, 0);
  // Both helpers copy a value's bytes as they lie in memory, the same way DecodeFull reads them
  // back.
  auto le32 = [](DWORD v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [](WORD v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  // The strings added below hold zero bytes, so the two-byte literals are given with their length;
  // without it the string would end at the first zero.
  std::string expected;
  // Category: note ID, indent 0, Level 0, MinLevel 0, MaxLevel 0, Tumbler[0] 1.
  expected += le32(NOTEID_CATEGORY | 1) + le16(0) + le16(0) + std::string("\0\0", 2) + le32(1);
  // Ann at level 1: Level 1, MaxLevel 1, tumblers 1 1.
  expected += le32(ann) + le16(0) + le16(1) + std::string("\0\1", 2) + le32(1) + le32(1);
  // Her response at level 2, indent 1.
  expected += le32(reply) + le16(1) + le16(2) + std::string("\0\2", 2) + le32(1) + le32(1) + le32(1);
  // The sum is 14 for the category, 18 for Ann and 22 for her response: 54 bytes. The length
  // returned by the call and the size of the block must both agree with it.
  ASSERT_EQ(length, expected.size());
  ASSERT_EQ(emu::MemSize(buffer), expected.size());
  EXPECT_EQ(std::string(static_cast<const char*>(LockHandle(buffer)), length), expected);
  UnlockHandle(buffer);
  EXPECT_EQ(FreeHandle(buffer), NOERROR);
  // The position ends on the last entry returned.
  EXPECT_EQ(pos.Level, 2);
  EXPECT_EQ(pos.Tumbler[2], 1u);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

// ---------------------------------------------------------------------------
// Flat keyed views of the statistics database
// ---------------------------------------------------------------------------

class StatisticsViewsTest : public ViewsTest {
 protected:
  // Five year documents under "C1257A2B0056C3F1" between the keys of others.
  void SetUp() override {
    // The base sets up the directory and the platform that Create needs, so it has to run first.
    ViewsTest::SetUp();
    Create("sorvane.nsf", "statistics");
    // Written first although its key sorts last, so the order of writing and the order of the view
    // differ.
    last_ = YearDoc("calStats", "FFFF000000000000");
    // For i = 0, 2 and 4 the form is mailStats, for 1 and 3 it is calStats. A view of both forms
    // therefore finds five documents under kKey, and the mailStats view three.
    for (int i = 0; i < 5; ++i) keyed_.push_back(YearDoc(i % 2 ? "calStats" : "mailStats", kKey));
    YearDoc("mailStats", "0000000000000001");
    // Shares the key but has another form. It must stay out of the five matches, and it is the one
    // entry of "$AllMainByServer".
    Write({Text("Form", "Main"), Text("RepID", kKey), Text("mfServer", "CN=Test/O=Acme")});
    db_ = Open("sorvane.nsf");
  }

  NOTEID YearDoc(const char* form, const char* repId) {
    return Write({Text("Form", form), Text("RepID", repId), Text("mfServer", "CN=Test/O=Acme")});
  }

  // The keyed lookup: all note IDs the reads hand back, at most `matches`.
  std::vector<NOTEID> Lookup(HCOLLECTION coll, const char* key, int* reads,
                             const std::function<void(NOTEID)>& each = nullptr) {
    // The position and the match count from the find drive the whole loop. The callback runs for
    // each ID as soon as it is taken, so it can change the database between two reads.
    COLLECTIONPOSITION pos{};
    DWORD matches = 0;
    EXPECT_EQ(NIFFindByName(coll, key, FIND_CASE_INSENSITIVE, &pos, &matches), NOERROR);
    std::vector<NOTEID> ids;
    bool first = true;
    *reads = 0;
    for (;;) {
      // Each read asks for the full number of matches again, not for what is left of it, so the
      // last buffer can run into the next key. The size check in the loop below cuts that off.
      Read r = ReadOnce(coll, &pos, first ? NAVIGATE_CURRENT : NAVIGATE_NEXT, first ? 0 : 1,
                        matches, READ_MASK_NOTEID);
      EXPECT_EQ(r.status, NOERROR);
      // Leaves the loop before counting, so *reads counts only the reads that gave a buffer.
      if (!r.buffer) break;
      ++*reads;
      first = false;
      for (NOTEID id : r.ids) {
        if (ids.size() == matches) break;
        ids.push_back(id);
        if (each) each(id);
      }
      if (!r.More()) break;
    }
    return ids;
  }

  static constexpr const char* kKey = "C1257A2B0056C3F1";
  // In the order of writing, which is also the order the view lists them in under their common
  // key.
  std::vector<NOTEID> keyed_;
  NOTEID last_ = 0;
  DBHANDLE db_ = 0;
};

TEST_F(StatisticsViewsTest, KeyedLookupSpanningBuffersStopsAtTheMatches) {
  HCOLLECTION coll = OpenView(db_, "$AllSubDocs");
  emu::SetReadBufferLimit(8);  // two note IDs per buffer
  int reads = 0;
  EXPECT_EQ(Lookup(coll, kKey, &reads), keyed_);
  // With two IDs per buffer the reads give keyed_ 0 and 1, then 2 and 3, then 4 together with
  // last_. The lookup keeps five of these six.
  EXPECT_EQ(reads, 3);

  // The third read asks for the full count again: it goes past the matches
  // into the next key, which is the lookup's to stop.
  COLLECTIONPOSITION pos{};
  DWORD matches = 0;
  ASSERT_EQ(NIFFindByName(coll, kKey, 0, &pos, &matches), NOERROR);
  ASSERT_EQ(matches, 5u);
  // The view starts with the "0000..." key, so the find stands on entry 2. Skipping 4 goes to
  // entry 6, the fifth match, and entry 7 is last_.
  Read r = ReadOnce(coll, &pos, NAVIGATE_NEXT, 4, matches, READ_MASK_NOTEID);
  ASSERT_EQ(r.ids.size(), 2u);
  EXPECT_EQ(r.ids[0], keyed_[4]);
  EXPECT_EQ(r.ids[1], last_);
  EXPECT_FALSE(r.More());  // nothing after the last key
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

TEST_F(StatisticsViewsTest, MatchesInOneBufferEndTheReadWithoutMoreToDo) {
  HCOLLECTION coll = OpenView(db_, "$AllSubDocs");
  int reads = 0;
  EXPECT_EQ(Lookup(coll, kKey, &reads), keyed_);
  // The count of 5 was reached while last_ still follows in the view, and the more-to-do flag
  // stays clear. If it were set, Lookup would read once more, get a buffer with last_ and count 2.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

TEST_F(StatisticsViewsTest, KeysAreFoundWithOrWithoutLetterCase) {
  // In this flat view a find without the case flag compares the letters exactly, whereas the
  // categories of "Mail Users" match either way.
  HCOLLECTION coll = OpenView(db_, "$AllMailStats");
  struct Case {
    const char* key;
    WORD flags;
    STATUS status;
    DWORD matches;
  } cases[] = {
      {kKey, 0, NOERROR, 3},
      {"c1257a2b0056c3f1", FIND_CASE_INSENSITIVE, NOERROR, 3},
      {"c1257a2b0056c3f1", 0, ERR_NOT_FOUND, 0},
      {"C1257A2B0056C3F", FIND_CASE_INSENSITIVE, ERR_NOT_FOUND, 0},  // a prefix is no match
      {"FFFF000000000000", 0, ERR_NOT_FOUND, 0},                    // a calStats key only
      {"", FIND_CASE_INSENSITIVE, ERR_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    COLLECTIONPOSITION pos{};
    // Starts at a value no case expects, so a successful find has to write the count itself.
    DWORD matches = 99;
    EXPECT_EQ(NIFFindByName(coll, c.key, c.flags, &pos, &matches), c.status) << c.key;
    if (c.status == NOERROR) {
      EXPECT_EQ(matches, c.matches) << c.key;
      // Flat and sorted by key: "0000..." stands first.
      EXPECT_EQ(pos.Level, 0);
      EXPECT_EQ(pos.Tumbler[0], 2u) << c.key;
    }
  }
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

TEST_F(StatisticsViewsTest, SnapshotReadWhileDeletingTheListedDocuments) {
  HCOLLECTION coll = OpenView(db_, "$AllSubDocs");
  // Two IDs per buffer force three reads, which leaves room for deletions between them.
  emu::SetReadBufferLimit(8);
  int reads = 0;
  // If the reads followed the live index, they would lose documents. After the first read the
  // position is 3, and with keyed_ 0 and 1 deleted the entry after 3 would be keyed_[4], so that
  // keyed_ 2 and 3 would be passed over.
  std::vector<NOTEID> ids = Lookup(coll, kKey, &reads, [&](NOTEID id) {
    EXPECT_EQ(NSFNoteDelete(db_, id, 0), NOERROR);
  });
  EXPECT_EQ(ids, keyed_);
  // Only deletions between two reads show that the snapshot holds.
  EXPECT_GT(reads, 1);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);

  // A collection opened now no longer lists them.
  coll = OpenView(db_, "$AllSubDocs");
  COLLECTIONPOSITION pos{};
  EXPECT_EQ(NIFFindByName(coll, kKey, FIND_CASE_INSENSITIVE, &pos, nullptr), ERR_NOT_FOUND);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

TEST_F(StatisticsViewsTest, FaultOnTheNthRead) {
  emu::FaultRule rule;
  rule.op = "NIFReadEntries";
  rule.db = "sorvane";
  // Only the second NIFReadEntries on this database fails. The find in between is another
  // operation and does not count, and the third read goes through again.
  rule.nth = 2;
  rule.status = ERR_DB_DAMAGED;
  emu::AddFault(rule);
  emu::SetReadBufferLimit(8);
  HCOLLECTION coll = OpenView(db_, "$AllSubDocs");
  COLLECTIONPOSITION pos{};
  ASSERT_EQ(NIFFindByName(coll, kKey, 0, &pos, nullptr), NOERROR);
  EXPECT_EQ(ReadOnce(coll, &pos, NAVIGATE_CURRENT, 0, 5, READ_MASK_NOTEID).status, NOERROR);
  Read failed = ReadOnce(coll, &pos, NAVIGATE_NEXT, 1, 5, READ_MASK_NOTEID);
  EXPECT_EQ(failed.status, ERR_DB_DAMAGED);
  EXPECT_EQ(failed.buffer, 0u);
  // The failed call did not move the position.
  Read third = ReadOnce(coll, &pos, NAVIGATE_NEXT, 1, 5, READ_MASK_NOTEID);
  EXPECT_EQ(third.status, NOERROR);
  // The first read ended on keyed_[1]. Because the failed one left the position there, reading on
  // gives 2 and 3; had it moved, those two would be lost.
  EXPECT_EQ(third.ids, (std::vector<NOTEID>{keyed_[2], keyed_[3]}));
  // Taken away within the test, so that the rule does not reach the calls that follow.
  emu::ClearFaults();
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

TEST_F(StatisticsViewsTest, NoBufferPastTheEnd) {
  HCOLLECTION coll = OpenView(db_, "$AllMainByServer");
  COLLECTIONPOSITION pos{};
  Read r = ReadOnce(coll, &pos, NAVIGATE_NEXT, 1, kAll, READ_MASK_NOTEID);
  ASSERT_EQ(r.returned, 1u);
  // Done twice to show that reading past the end is repeatable: it is no error, gives no buffer to
  // free and leaves the position where it was.
  for (int i = 0; i < 2; ++i) {
    Read past = ReadOnce(coll, &pos, NAVIGATE_NEXT, 1, kAll, READ_MASK_NOTEID);
    EXPECT_EQ(past.status, NOERROR);
    EXPECT_EQ(past.buffer, 0u);
    EXPECT_EQ(past.returned, 0u);
    EXPECT_EQ(past.flags, 0);
  }
  EXPECT_EQ(pos.Tumbler[0], 1u);  // still on the last entry
  DHANDLE buffer = 0;
  // A mask the emulator does not serve is answered with an error status.
  EXPECT_EQ(NIFReadEntries(coll, &pos, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, kAll, 0x0002, &buffer,
                           nullptr, nullptr, nullptr, nullptr),
            ERR_UNSUPPORTED);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

// ---------------------------------------------------------------------------
// The index follows writes; definitions
// ---------------------------------------------------------------------------

// A collection on a file that nothing has written through this process reads
// through the store's own connection, in the store's read transaction.
// Whatever ends that transaction while the collection is open (another
// handle's open, a write, a deletion) leaves the collection's snapshot as it
// was: the entries, the responses under them, the finds, and a read that
// goes on from where it stopped.
TEST_F(ViewsTest, SnapshotHoldsWhenTheStoresReadTransactionEnds) {
  Create("names.nsf", "directory");
  NOTEID ann = Person("CN=Test/O=Acme", "Ann");
  NOTEID bob = Person("CN=Test/O=Acme", "Bob");
  Person("CN=Other/O=Acme", "Oscar");
  Write({Text("Form", "Memo")}, bob);
  DBHANDLE db = Open("names.nsf");
  // Packs everything a find returns into one vector, so that the results before and after a change
  // can be compared in a single step.
  auto find = [](HCOLLECTION coll) {
    COLLECTIONPOSITION pos{};
    DWORD matches = 0;
    STATUS status = NIFFindByName(coll, "test/acme", FIND_CASE_INSENSITIVE, &pos, &matches);
    return std::vector<DWORD>{status, pos.Level, pos.Tumbler[0], pos.Tumbler[1], matches};
  };
  // Another connection to the file writes too (as another process would).
  ASSERT_EQ(emu::Store::Open((dir_ / "names.nsf").string(), &store_), NOERROR);
  // Each step ends the transaction in its own way: two writes through the other connection, one
  // new handle on the same file, and one deletion through the handle that the collection was
  // opened on.
  std::vector<std::function<void()>> changes = {
      [&] { Person("CN=Test/O=Acme", "Abe"); },
      [&] { open_.push_back(Open("names.nsf")); },
      [&] { Write({Text("Form", "Memo")}, bob); },
      [&] { ASSERT_EQ(NSFNoteDelete(db, ann, 0), NOERROR); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // The step that goes through Open() drops store_, and the step after it writes with store_
    // again.
    if (!store_) {
      ASSERT_EQ(emu::Store::Open((dir_ / "names.nsf").string(), &store_), NOERROR);
    }
    // Opened anew in each round, so every change is tested against a snapshot that already holds
    // the earlier ones.
    HCOLLECTION coll = OpenView(db, "Mail Users");
    const std::vector<Entry> before = ReadAll(coll);
    const std::vector<DWORD> found = find(coll);
    COLLECTIONPOSITION pos{};
    // Stops after two entries on purpose. The position is kept across the change, and the rest is
    // read from it afterwards.
    Read first = ReadOnce(coll, &pos, NAVIGATE_NEXT, 1, 2, kMask0x4081);
    ASSERT_EQ(first.entries, std::vector<Entry>(before.begin(), before.begin() + 2)) << i;
    changes[i]();
    EXPECT_EQ(ReadAll(coll), before) << i;
    EXPECT_EQ(find(coll), found) << i;
    // Must go on with the third entry of the old listing, although by now the live view may have
    // other entries at these places.
    Read rest = ReadOnce(coll, &pos, NAVIGATE_NEXT, 1, kAll, kMask0x4081);
    EXPECT_EQ(rest.entries, std::vector<Entry>(before.begin() + 2, before.end())) << i;
    EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
  }
  store_.reset();

  HCOLLECTION coll = OpenView(db, "Mail Users");
  // The seven are the Other category with Oscar, the Test category with Abe and Bob, and the two
  // responses under Bob.
  EXPECT_EQ(ReadAll(coll).size(), 7u);  // Abe in, Ann out, a second response
  // Abe is now first, at 2.1. The count of 4 takes in Bob's two responses along with Abe and Bob.
  EXPECT_EQ(find(coll), (std::vector<DWORD>{NOERROR, 1, 2, 1, 4}));
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

TEST_F(ViewsTest, MultiValuedKeyGivesOneEntryPerValue) {
  Create("sorvane.nsf", "statistics");
  // The repeated "K2" must not give a second entry. The note is listed once under K1 and once
  // under K2, which makes entries 1 and 3, with the other K1 document between them.
  NOTEID both = Write({Text("Form", "Main"), List("RepID", {"K2", "K1", "K2"})});
  NOTEID one = Write({Text("Form", "Main"), Text("RepID", "K1")});
  DBHANDLE db = Open("sorvane.nsf");
  HCOLLECTION coll = OpenView(db, "$AllMain");
  EXPECT_EQ(ReadAll(coll), (std::vector<Entry>{{both, 0, {1}}, {one, 0, {2}}, {both, 0, {3}}}));
  COLLECTIONPOSITION pos{};
  DWORD matches = 0;
  ASSERT_EQ(NIFFindByName(coll, "k2", FIND_CASE_INSENSITIVE, &pos, &matches), NOERROR);
  EXPECT_EQ(matches, 1u);
  EXPECT_EQ(pos.Tumbler[0], 3u);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

TEST_F(ViewsTest, IndexFollowsUpdatesAndDeletionsAndSurvivesARestart) {
  Create("sorvane.nsf", "statistics");
  NOTEID main = Write({Text("Form", "Main"), Text("RepID", "K1")});
  DBHANDLE db = Open("sorvane.nsf");
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteOpen(db, main, 0, &note), NOERROR);
  // Written with other letter case than the item was created with. It must replace RepID and not
  // add a second item, or the note would still be found under K1.
  ASSERT_EQ(NSFItemSetText(note, "REPID", "K9", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  ASSERT_EQ(NSFNoteClose(note), NOERROR);
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "Form", "Main", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "RepID", "K5", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
  ASSERT_EQ(NSFNoteClose(note), NOERROR);

  HCOLLECTION coll = OpenView(db, "$AllMain");
  COLLECTIONPOSITION pos{};
  EXPECT_EQ(NIFFindByName(coll, "K1", 0, &pos, nullptr), ERR_NOT_FOUND);
  EXPECT_EQ(NIFFindByName(coll, "K9", 0, &pos, nullptr), NOERROR);
  // The new document with K5 sorts ahead of K9, so the changed note is at 2.
  EXPECT_EQ(pos.Tumbler[0], 2u);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
  Close(db);
  // Nothing of the views keeps the file open once the database is closed, so
  // its close took the WAL back into the file.
  EXPECT_FALSE(fs::exists(dir_ / "sorvane.nsf-wal"));

  // A restart in the middle of the test, on the same directory. What is found afterwards must come
  // from the file, and TearDown later shuts down this second start.
  emu::LeakReport report = emu::PlatformShutdown();
  EXPECT_TRUE(report.Clean()) << report.Text();
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir_.string(), &error), NOERROR) << error;
  db = Open("sorvane.nsf");
  // Deletes through an index that was loaded from the file and not built in this run; K9 has to go
  // while K5 stays.
  ASSERT_EQ(NSFNoteDelete(db, main, 0), NOERROR);
  coll = OpenView(db, "$AllMain");
  EXPECT_EQ(NIFFindByName(coll, "k9", FIND_CASE_INSENSITIVE, &pos, nullptr), ERR_NOT_FOUND);
  EXPECT_EQ(NIFFindByName(coll, "k5", FIND_CASE_INSENSITIVE, &pos, nullptr), NOERROR);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

// The position of a found key counts the rows before it. With hundreds of
// keys (several blocks of the counts kept for the lookup) it must stay exact
// through inserts, key changes and deletions between the lookups, and a
// collection opened before a change still counts as its snapshot shows.
TEST_F(ViewsTest, FoundPositionsCountTheRowsBeforeTheKeyThroughChanges) {
  Create("sorvane.nsf", "statistics");
  DBHANDLE db = Open("sorvane.nsf");
  std::map<NOTEID, std::string> keyOf;  // the model: every Main document's key
  auto key = [](int i) {
    char text[16];
    // Padding with zeros makes text order the same as number order, which the comparison of
    // strings in the model relies on.
    std::snprintf(text, sizeof text, "K%05d", i);
    return std::string(text);
  };
  // Creates a document when id is 0 and otherwise changes the key of the one given, then records
  // the same in the model.
  auto put = [&](NOTEID id, const std::string& k) {
    NOTEHANDLE note = 0;
    if (id == 0) {
      EXPECT_EQ(NSFNoteCreate(db, &note), NOERROR);
      EXPECT_EQ(NSFItemSetText(note, "Form", "Main", 0xFFFF), NOERROR);
    } else {
      EXPECT_EQ(NSFNoteOpen(db, id, 0, &note), NOERROR);
    }
    EXPECT_EQ(NSFItemSetText(note, "RepID", k.c_str(), 0xFFFF), NOERROR);
    EXPECT_EQ(NSFNoteUpdate(note, 0), NOERROR);
    // A new note has its ID only after the update, and the handle leads to the note only until it
    // is closed, so the ID is taken between the two.
    keyOf[emu::FindNote(note)->note.id] = k;
    EXPECT_EQ(NSFNoteClose(note), NOERROR);
  };
  // Every third key has two documents.
  for (int i = 0; i < 1200; i += 2) {
    // The even numbers below 1200 give 600 keys, and 200 of them get a second document, 800 in
    // all. The odd numbers are left free for the keys added later.
    put(0, key(i));
    if (i % 3 == 0) put(0, key(i));
  }
  auto expectPositions = [&](HCOLLECTION coll, const std::map<NOTEID, std::string>& model) {
    // Covers both ends, the middle where keys are moved to, and 1201, which is absent at first and
    // must then give ERR_NOT_FOUND.
    for (int probe : {0, 2, 398, 600, 602, 1000, 1198, 1201}) {
      std::string k = key(probe);
      DWORD before = 0, matches = 0, found = 0;
      for (const auto& [id, other] : model) {
        // Counts by brute force what the lookup should know. At the start, for key 602, there are
        // 301 smaller keys, 101 of them doubled, so 402 rows come before it and the find must give
        // position 403 with one match.
        before += other < k;
        matches += other == k;
      }
      COLLECTIONPOSITION pos{};
      STATUS status = NIFFindByName(coll, k.c_str(), FIND_CASE_INSENSITIVE, &pos, &found);
      if (matches == 0) {
        EXPECT_EQ(status, ERR_NOT_FOUND) << k;
        continue;
      }
      ASSERT_EQ(status, NOERROR) << k;
      EXPECT_EQ(pos.Tumbler[0], before + 1) << k;
      EXPECT_EQ(found, matches) << k;
    }
  };
  HCOLLECTION coll = OpenView(db, "$AllMain");
  expectPositions(coll, keyOf);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);

  // Stays open through all the changes below and is checked at the end against the copy of the
  // model taken here.
  HCOLLECTION old = OpenView(db, "$AllMain");
  const std::map<NOTEID, std::string> before = keyOf;
  for (int round = 0; round < 6; ++round) {
    // Adds one more document with the same key in every round, so its match count grows from 1 to
    // 6.
    put(0, key(1201));                          // a new key at the end
    put(0, key(1 + 2 * round));                 // a new key at the start
    // Takes the document with the lowest ID and gives it a key from 601 to 606. Rows before and
    // after the middle shift by one against each other, which stale counts would show.
    put(keyOf.begin()->first, key(601 + round));  // a key moved to the middle
    // Picked by its place in the ID order, so the deletions fall among the older documents.
    NOTEID gone = std::next(keyOf.begin(), 300 + round)->first;
    ASSERT_EQ(NSFNoteDelete(db, gone, 0), NOERROR);
    keyOf.erase(gone);
    coll = OpenView(db, "$AllMain");
    expectPositions(coll, keyOf);
    EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
  }
  expectPositions(old, before);
  EXPECT_EQ(NIFCloseCollection(old), NOERROR);
}

TEST_F(ViewsTest, MailViewsByDateWithResponsesUnderTheirParents) {
  Create("mail/jdoe.nsf", "mail");
  NOTEID late = Write({Text("Form", "Memo"), Time("PostedDate", 2024, 5, 1)});
  // Has both dates, and the view goes by DeliveredDate: 2019 puts it between the notice of 2018
  // and the meeting of 2020, where its PostedDate of 2025 would put it after the memo of 2024.
  NOTEID early = Write({Text("Form", "Memo"), Time("DeliveredDate", 2019, 1, 1),
                        Time("PostedDate", 2025, 1, 1)});
  // Its date of 2001 is older than all others, yet it stands under its parent, since responses are
  // not placed by their own date among the main documents.
  NOTEID reply = Write({Text("Form", "Reply"), Time("PostedDate", 2001, 1, 1)}, early);
  NOTEID meeting = Write({Text("Form", "Appointment"), Time("PostedDate", 2020, 3, 3)});
  NOTEID notice = Write({Text("Form", "Notice"), Time("DeliveredDate", 2018, 3, 3)});
  emu::StoredNote profile;
  // Profile notes are kept out of views, so this one must not appear in "$ALL".
  profile.profileName = "calendarprofile";
  profile.items = {Text("Form", "CalendarProfile")};
  ASSERT_EQ(store_->WriteNote(&profile), NOERROR);
  emu::StoredNote task;  // dated by its creation time
  task.items = {Text("Form", "Task")};
  // The task has no date item, and the creation time held in the originator ID takes that place;
  // 2026 makes it the last entry.
  task.originator.Note = emu::MakeTimeDate(2026, 1, 1, 0, 0, 0, 0);
  ASSERT_EQ(store_->WriteNote(&task), NOERROR);
  NOTEID undated = task.id;
  // A backslash and no extension must lead to the same file that was created as "mail/jdoe.nsf".
  DBHANDLE db = Open("mail\\jdoe");

  HCOLLECTION all = OpenView(db, "$ALL");
  EXPECT_EQ(ReadAll(all), (std::vector<Entry>{{notice, 0, {1}},
                                              {early, 0, {2}},
                                              {reply, 1, {2, 1}},
                                              {meeting, 0, {3}},
                                              {late, 0, {4}},
                                              {undated, 0, {5}}}));
  HCOLLECTION meetings = OpenView(db, "$MeetingsAllByDate2");
  // The document scan's read: note IDs only, from the start, skipping one.
  COLLECTIONPOSITION pos{};
  Read r = ReadOnce(meetings, &pos, NAVIGATE_NEXT, 1, kAll, READ_MASK_NOTEID);
  EXPECT_EQ(r.ids, (std::vector<NOTEID>{notice, meeting}));
  EXPECT_FALSE(r.More());
  EXPECT_EQ(ReadOnce(meetings, &pos, NAVIGATE_NEXT, 1, kAll, READ_MASK_NOTEID).buffer, 0u);
  // Another database's collections are not counted against this one.
  EXPECT_EQ(emu::OpenCollectionsOn(db), 2);
  EXPECT_EQ(emu::DbPathOfCollection(all), "mail/jdoe.nsf");
  EXPECT_EQ(NIFCloseCollection(all), NOERROR);
  EXPECT_EQ(NIFCloseCollection(meetings), NOERROR);
  EXPECT_EQ(emu::OpenCollectionsOn(db), 0);
}

TEST_F(ViewsTest, FindViewOpenAndCloseErrors) {
  Create("sorvane.nsf", "statistics");
  DBHANDLE db = Open("sorvane.nsf");
  NOTEID view = 0;
  EXPECT_EQ(NIFFindView(db, "$allmain", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &view, 0), NOERROR);
  // View names ignore letter case but must match in full. The calls below go on using the ID in
  // view, so a failed find must leave it as the first one set it.
  EXPECT_EQ(NIFFindView(db, "$AllMainX", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &view, 0), ERR_NOT_FOUND);
  HCOLLECTION coll = 0;
  EXPECT_EQ(NIFOpenCollection(db, db, view + 4000, 0, 0, &coll, nullptr, nullptr, nullptr, nullptr),
            ERR_NOTE_NOT_FOUND);
  // Handles are nonzero and not given out again.
  std::vector<HCOLLECTION> handles;
  // Each handle is closed before the next is opened, which is when a freed number could be given
  // out again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(NIFOpenCollection(db, db, view, 0, 0, &coll, nullptr, nullptr, nullptr, nullptr),
              NOERROR);
    EXPECT_NE(coll, 0);
    EXPECT_EQ(std::count(handles.begin(), handles.end(), coll), 0);
    handles.push_back(coll);
    EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
  }
  EXPECT_EQ(NIFCloseCollection(coll), ERR_INVALID_HANDLE);
  COLLECTIONPOSITION pos{};
  EXPECT_EQ(NIFFindByName(coll, "x", 0, &pos, nullptr), ERR_INVALID_HANDLE);

  // A fault names the database of the collection.
  emu::FaultRule rule;
  rule.op = "NIFCloseCollection";
  rule.db = "sorvane.nsf";
  rule.status = ERR_DB_WRITE;
  emu::AddFault(rule);
  ASSERT_EQ(NIFOpenCollection(db, db, view, 0, 0, &coll, nullptr, nullptr, nullptr, nullptr), NOERROR);
  EXPECT_EQ(NIFCloseCollection(coll), ERR_DB_WRITE);
  // The failed close released the collection all the same.
  EXPECT_EQ(NIFCloseCollection(coll), ERR_INVALID_HANDLE);
  emu::ClearFaults();
}

TEST_F(ViewsTest, DefinitionReplacedByNameRelistsTheDocuments) {
  Create("custom.nsf", "none");
  ASSERT_EQ(emu::PutView(*store_, Json::parse(R"({"name": "By Key", "select": "all",
      "key": {"item": "K"}, "categorized": true, "descending": true})")),
            NOERROR);
  NOTEID a = Write({Text("K", "a")});
  // The two keys differ only in letter case; this is what separates the grouped listing from the
  // flat one further down.
  NOTEID b1 = Write({Text("K", "b")});
  NOTEID b2 = Write({Text("K", "B")});
  DBHANDLE db = Open("custom.nsf");
  NOTEID before = 0;
  ASSERT_EQ(NIFFindView(db, "by key", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &before, 0), NOERROR);
  HCOLLECTION coll = OpenView(db, "By Key");
  // "b" and "B" are one category; all turned round.
  EXPECT_EQ(ReadAll(coll), (std::vector<Entry>{{Cat(1), 0, {1}}, {b1, 0, {1, 1}},
                                               {b2, 0, {1, 2}}, {Cat(2), 0, {2}},
                                               {a, 0, {2, 1}}}));
  COLLECTIONPOSITION pos{};
  DWORD matches = 0;
  ASSERT_EQ(NIFFindByName(coll, "a", 0, &pos, &matches), NOERROR);
  EXPECT_EQ(pos.Tumbler[0], 2u);
  EXPECT_EQ(matches, 1u);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
  // The handle is closed before the definition is replaced through the store, so the next Open
  // reads the new one.
  Close(db);

  ASSERT_EQ(emu::Store::Open((dir_ / "custom.nsf").string(), &store_), NOERROR);
  ASSERT_EQ(emu::PutView(*store_, Json::parse(
                R"({"name": "BY KEY", "select": "all", "key": {"item": "K"}})")),
            NOERROR);
  // A definition that fails the check is refused with a status, and the views put in earlier still
  // work afterwards.
  EXPECT_EQ(emu::PutView(*store_, Json::parse(R"({"name": "X"})")), ERR_BAD_PARAM);
  db = Open("custom.nsf");
  NOTEID after = 0;
  ASSERT_EQ(NIFFindView(db, "By Key", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &after, 0), NOERROR);
  // The replaced view keeps its note ID although its name is now written in capitals.
  EXPECT_EQ(after, before);
  coll = OpenView(db, "By Key");
  // The new definition is flat and ascending, so there are no category entries. Between keys that
  // are equal but for case, "B" goes before "b", which puts b2 ahead of b1. The documents were not
  // written again, so this order comes from listing them anew.
  EXPECT_EQ(ReadAll(coll), (std::vector<Entry>{{a, 0, {1}}, {b2, 0, {2}}, {b1, 0, {3}}}));
  ASSERT_EQ(NIFFindByName(coll, "b", FIND_CASE_INSENSITIVE, &pos, &matches), NOERROR);
  EXPECT_EQ(pos.Tumbler[0], 2u);
  EXPECT_EQ(matches, 2u);
  EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
}

// Writes list their note in the views the file has when they are made, on
// the connection that added a view and on another that wrote before it.
TEST_F(ViewsTest, AViewAddedBetweenWritesListsTheWritesAfterItOnEveryConnection) {
  Create("custom.nsf", "none");
  const Json byKey = Json::parse(R"({"name": "By Key", "select": "all", "key": {"item": "K"}})");
  ASSERT_EQ(emu::PutView(*store_, byKey), NOERROR);
  std::shared_ptr<emu::Store> other;
  ASSERT_EQ(emu::Store::Open((dir_ / "custom.nsf").string(), &other), NOERROR);
  NOTEID a = Write({Text("K", "a")});
  emu::StoredNote note;
  note.items = {Text("K", "b")};
  ASSERT_EQ(other->WriteNote(&note), NOERROR);
  const NOTEID b = note.id;
  other->EndRead();

  ASSERT_EQ(emu::PutView(*store_, Json::parse(R"({"name": "Second", "select": "all",
      "key": {"item": "K"}})")), NOERROR);
  NOTEID c = Write({Text("K", "c")});
  note = emu::StoredNote{};
  note.items = {Text("K", "d")};
  ASSERT_EQ(other->WriteNote(&note), NOERROR);
  const NOTEID d = note.id;
  other.reset();

  DBHANDLE db = Open("custom.nsf");
  for (const char* view : {"By Key", "Second"}) {
    HCOLLECTION coll = OpenView(db, view);
    EXPECT_EQ(ReadAll(coll), (std::vector<Entry>{{a, 0, {1}}, {b, 0, {2}}, {c, 0, {3}}, {d, 0, {4}}}))
        << view;
    EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
  }
}

// Files written before the present layout keep a cat column in the entries,
// the category counts and an index of the entries by note. They are read as
// they are, written with their counts kept, and upgraded in place; in each
// state they show what a file of the present layout shows, also to a
// collection opened before the writes (which counts its positions in SQL).
class FirstLayoutTest : public ViewsTest {
 protected:
  static void Sql(sqlite3* db, const char* sql) {
    // sqlite3_exec allocates the message, so it is freed here; sqlite3_free accepts the null
    // pointer that success leaves.
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
  }
  // Turns a result into text with "|" after each column and a newline after each row, so that
  // whole results compare as strings.
  static std::string Rows(sqlite3* db, const char* sql) {
    std::string out;
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // Read as a blob with its byte count, because the cat and ord columns may hold zero bytes.
        // SQLite turns integers into their digits here, and an empty blob comes back as a null
        // pointer. The size is asked for after the value, once any conversion is done.
        const char* text = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, c));
        out += std::string(text ? text : "", static_cast<size_t>(sqlite3_column_bytes(stmt, c))) + "|";
      }
      out += "\n";
    }
    sqlite3_finalize(stmt);
    return out;
  }
  // The view tables as main's layout made them, listed again on first open.
  void MakeFirstLayout(const fs::path& file) {
    // Works on a file nobody has open. The new tables are left empty, and clearing the built mark
    // is what makes the next open fill them.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    Sql(db,
        "BEGIN; DROP TABLE emu_view_entries;"
        "CREATE TABLE emu_view_entries(view INTEGER NOT NULL, cat BLOB NOT NULL, ord BLOB NOT NULL,"
        " note INTEGER NOT NULL, PRIMARY KEY(view, ord)) WITHOUT ROWID;"
        "CREATE INDEX emu_view_entries_note ON emu_view_entries(note);"
        "CREATE TABLE emu_view_cats(view INTEGER NOT NULL, cat BLOB NOT NULL, n INTEGER NOT NULL,"
        " PRIMARY KEY(view, cat)) WITHOUT ROWID;"
        "UPDATE emu_views SET built = 0; COMMIT;");
    sqlite3_close(db);
  }
  // Everything a reader can learn of the view: its entries and every find.
  static std::string State(HCOLLECTION coll) {
    std::ostringstream out;
    for (const Entry& e : ReadAll(coll)) out << e;
    for (const char* key : {"a", "A", "b", "B", "c", "d", "zz", ""}) {
      for (WORD flags : {WORD{0}, FIND_CASE_INSENSITIVE}) {
        // Zeroed for every find, so a level that a flat view does not use prints as 0 and not as a
        // leftover of the find before.
        COLLECTIONPOSITION pos{};
        DWORD matches = 0;
        STATUS status = NIFFindByName(coll, key, flags, &pos, &matches);
        out << "\n" << key << flags << ": " << status;
        if (status == NOERROR)
          out << " at " << pos.Level << "/" << pos.Tumbler[0] << "." << pos.Tumbler[1] << " x" << matches;
      }
    }
    return out.str();
  }
  // Opens a new collection, so this is the view as it is now. Calling State on a collection
  // already open gives that collection's snapshot instead.
  std::string StateOf(DBHANDLE db, const char* view) {
    HCOLLECTION coll = OpenView(db, view);
    std::string state = State(coll);
    EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
    return state;
  }
  // The same change on both files.
  void Change(DBHANDLE db, NOTEID update, const char* key, NOTEID gone, const char* added) {
    NOTEHANDLE note = 0;
    ASSERT_EQ(NSFNoteOpen(db, update, 0, &note), NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "K", key, 0xFFFF), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
    ASSERT_EQ(NSFNoteClose(note), NOERROR);
    ASSERT_EQ(NSFNoteDelete(db, gone, 0), NOERROR);
    ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
    ASSERT_EQ(NSFItemSetText(note, "K", added, 0xFFFF), NOERROR);
    ASSERT_EQ(NSFNoteUpdate(note, 0), NOERROR);
    ASSERT_EQ(NSFNoteClose(note), NOERROR);
  }
  static constexpr const char* kViews[] = {"Grouped", "Flat"};
};

TEST_F(FirstLayoutTest, ReadWrittenAndUpgradedAsTheyAre) {
  Create("new.nsf", "none");
  ASSERT_EQ(emu::PutView(*store_, Json::parse(R"({"name": "Grouped", "select": "all",
      "key": {"item": "K"}, "categorized": true, "sort": {"item": "S"}, "responses": true})")),
            NOERROR);
  ASSERT_EQ(emu::PutView(*store_, Json::parse(R"({"name": "Flat", "select": "all",
      "key": {"item": "K"}, "descending": true})")),
            NOERROR);
  std::vector<NOTEID> ids;
  // The sort value runs down from 'z' as the keys go in, so within a category the documents must
  // appear in the reverse of the order they were written in.
  for (const char* key : {"b", "a", "B", "c", "b", "A", "d", "c"})
    ids.push_back(Write({Text("K", key), Text("S", std::string(1, static_cast<char>('z' - ids.size())))}));
  Write({Text("K", "x")}, ids[0]);
  // Two of the values differ only in case, which tries the rule for one entry per category and the
  // flat view's handling of several values on the same note.
  Write({List("K", {"c", "C", "a"})});
  // Closes the file before the copy, so that its content is in the main file and not partly in a
  // WAL.
  store_.reset();
  fs::copy_file(dir_ / "new.nsf", dir_ / "first.nsf");
  MakeFirstLayout(dir_ / "first.nsf");

  DBHANDLE now = Open("new.nsf");
  DBHANDLE first = Open("first.nsf");
  std::map<std::string, std::string> before;
  std::vector<HCOLLECTION> old;
  for (const char* view : kViews) {
    before[view] = StateOf(now, view);
    EXPECT_EQ(StateOf(first, view), before[view]) << view;
    // For each view the collection on the new file goes in first and the one on the old file
    // second, so view v has them at 2v and 2v + 1.
    old.push_back(OpenView(now, view));
    old.push_back(OpenView(first, view));
  }
  Change(now, ids[1], "b", ids[2], "a");
  Change(first, ids[1], "b", ids[2], "a");
  for (size_t v = 0; v < 2; ++v) {
    EXPECT_EQ(StateOf(first, kViews[v]), StateOf(now, kViews[v])) << kViews[v];
    // Without this the comparisons around it would also pass if the change had not reached the
    // views at all.
    EXPECT_NE(StateOf(now, kViews[v]), before[kViews[v]]) << kViews[v];
    EXPECT_EQ(State(old[2 * v]), before[kViews[v]]) << kViews[v];
    EXPECT_EQ(State(old[2 * v + 1]), before[kViews[v]]) << kViews[v];
  }
  for (HCOLLECTION coll : old) EXPECT_EQ(NIFCloseCollection(coll), NOERROR);
  // Lets go of the handle before the file is opened as a store and its tables are rebuilt.
  Close(first);

  // The writes kept the counts of the file as its readers of old expect them.
  ASSERT_EQ(emu::Store::Open((dir_ / "first.nsf").string(), &store_), NOERROR);
  sqlite3* db = store_->Sql();
  // Compares the kept counts with a fresh count of the entries. A category whose last entry went
  // must have lost its row too, since the grouped query gives none for it.
  EXPECT_EQ(Rows(db, "SELECT view, cat, n FROM emu_view_cats ORDER BY view, cat"),
            Rows(db, "SELECT view, cat, COUNT(*) FROM emu_view_entries GROUP BY view, cat ORDER BY view, cat"));
  EXPECT_EQ(Rows(db, "SELECT COUNT(*) FROM emu_view_entries"), "22|\n");

  // The upgrade runs inside a transaction that the caller begins and commits. IMMEDIATE takes the
  // write lock at once, before the upgrade has read anything.
  Sql(db, "BEGIN IMMEDIATE");
  ASSERT_EQ(emu::UpgradeViewTables(*store_), NOERROR);
  Sql(db, "COMMIT");
  // The schema lists indexes as well as tables, so this also shows that the index by note is gone
  // along with the category counts.
  EXPECT_EQ(Rows(db, "SELECT name FROM sqlite_schema WHERE name LIKE 'emu_view%' ORDER BY name"),
            "emu_view_entries|\nemu_views|\n");
  EXPECT_EQ(Rows(db, "SELECT name FROM pragma_table_info('emu_view_entries')"), "view|\nord|\nnote|\n");
  // Nothing more to do for a file of the present layout.
  Sql(db, "BEGIN IMMEDIATE");
  ASSERT_EQ(emu::UpgradeViewTables(*store_), NOERROR);
  Sql(db, "COMMIT");
  store_.reset();

  first = Open("first.nsf");
  // Changes the upgraded file once more, now including a key that was not there before, to show
  // that writes work on the new tables as they do on a file created with them.
  Change(now, ids[3], "A", ids[4], "e");
  Change(first, ids[3], "A", ids[4], "e");
  for (const char* view : kViews) EXPECT_EQ(StateOf(first, view), StateOf(now, view)) << view;
}

// Needs neither the fixture nor the platform, as the check looks at the JSON alone.
TEST(ViewDefinitions, CheckNamesTheFaultyField) {
  struct Case {
    const char* json;
    const char* field;  // "" for a good definition
  } cases[] = {
      {R"({"name": "V", "select": "all", "key": {"constant": "X"}})", ""},
      {R"({"name": "V", "select": {"forms": ["A"]}, "key": {"item": "S", "transform": "directoryKey"},
           "categorized": true, "sort": {"item": "FullName"}, "descending": false,
           "responses": true})", ""},
      {R"({"select": "all", "key": {"constant": "X"}})", "name"},
      {R"({"name": "V", "select": "some", "key": {"constant": "X"}})", "select"},
      {R"({"name": "V", "select": {"forms": []}, "key": {"constant": "X"}})", "select.forms"},
      {R"({"name": "V", "select": "all"})", "key"},
      {R"({"name": "V", "select": "all", "key": {"item": "S", "transform": "upper"}})", "key.transform"},
      {R"({"name": "V", "select": "all", "key": {"date": "PostedDate"}})", "key.date"},
      {R"({"name": "V", "select": "all", "key": {"constant": "X"}, "sort": {"item": ""}})", "sort.item"},
      {R"({"name": "V", "select": "all", "key": {"constant": "X"}, "categorized": 1})", "categorized"},
      {R"({"name": "V", "select": "all", "key": {"constant": "X"}, "colour": "red"})", "colour"},
  };
  for (const Case& c : cases) {
    std::string message = emu::ViewDefCheck(Json::parse(c.json));
    if (*c.field == 0) {
      EXPECT_EQ(message, "") << c.json;
    } else {
      // An rfind from position 0 that gives 0 means the message starts with the field. The colon
      // keeps "select" from being satisfied by a message about "select.forms".
      EXPECT_EQ(message.rfind(std::string(c.field) + ":", 0), 0u) << message;
    }
  }
  // The built-in designs have to pass the same check as definitions that come from outside.
  for (const char* design : {"directory", "mail", "statistics"})
    for (const Json& view : emu::BuiltinViews(design)) EXPECT_EQ(emu::ViewDefCheck(view), "");
  // Tests that bring their own views create their files with this design and rely on its being
  // empty.
  EXPECT_TRUE(emu::BuiltinViews("none").empty());
}

}  // namespace
