// The emulated server's runtime: start-up and shut-down, accounting, memory,
// dynamic arrays, text lists, time, task services and fault rules.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emulator.h"
#include "emulator/api/api.h"
#include "emulator/runtime/runtime.h"
#include "platform/platform.h"
#include "support/server_fixture.h"

namespace {

namespace fs = std::filesystem;

// The stream is closed on return, so the text is in the file before the platform is started on it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

using test::ReadWhole;

// The fixed clock lets the tests compare times and whole log lines exactly.
constexpr char kServerJson[] =
    R"({"server": "CN=Mail01/OU=East/O=Acme", "clock": "2026-06-30T08:00:00Z"})";

// A server directory with the platform open on it; at the end nothing may be
// left open.
class Runtime : public testing::Test {
 protected:
  // Both files must be there before PlatformInit, which takes the server name, the clock and the
  // settings from them. A derived fixture therefore changes serverJson_ or notesIni_ in its
  // constructor, which runs before SetUp.
  void SetUp() override {
    dir_ = test::MakeTempDir("runtime");
    ASSERT_FALSE(dir_.empty());
    WriteFile(dir_ + "/server.json", serverJson_);
    WriteFile(dir_ + "/notes.ini", notesIni_);
    emu::SetLogEcho(false);
    std::string error;
    ASSERT_EQ(emu::PlatformInit(dir_, &error), NOERROR) << error;
  }
  // The leak report is part of every test on this fixture: a handle left open fails the test even
  // when its own checks passed. The directory goes last, once the platform has let go of its
  // files.
  void TearDown() override {
    emu::LeakReport report = emu::PlatformShutdown();
    EXPECT_TRUE(report.Clean()) << report.Text();
    fs::remove_all(dir_);
  }

  std::string serverJson_ = kServerJson;
  std::string notesIni_;
  std::string dir_;
};

// ---------------------------------------------------------------------------
// Dynamic arrays

struct Element {
  // With the padding an element is 4 + 36 = 40 bytes, so a wrong step from one element to the next
  // would show up as wrong values.
  uint32_t value;
  char pad[36];
};

// The count is copied out with memcpy, so the block needs no particular alignment at that offset.
WORD Count(const void* block) {
  WORD count;
  std::memcpy(&count, static_cast<const char*>(block) + OSDARRAY_COUNT_OFFSET, sizeof count);
  return count;
}

// Element i starts i * 40 bytes after the elements offset. The block must be the current one: an
// address kept from before an add may be stale.
std::vector<uint32_t> Values(const void* block) {
  std::vector<uint32_t> values;
  const char* elements = static_cast<const char*>(block) + OSDARRAY_ELEMENTS_OFFSET;
  for (WORD i = 0; i < Count(block); ++i) {
    Element e;
    std::memcpy(&e, elements + i * sizeof(Element), sizeof e);
    values.push_back(e.value);
  }
  return values;
}

// Positions count from 1, and the new element takes the given place. The element is a local
// variable, so the array has to copy its bytes before the call returns. The pointer is updated
// when the block moves.
STATUS Add(DHANDLE array, void** pointer, uint32_t value, WORD position) {
  Element e{};
  e.value = value;
  return OSDArrayAddElement(array, pointer, &e, position);
}

// The array comes back from OSDArrayAlloc locked, and that one lock is held through the whole test
// until the UnlockHandle near its end. Callers must go on with the pointer that each add gives
// back, as the block may have moved.
TEST_F(Runtime, DynamicArrayIsFullAtCapacityAndMovesOnAdd) {
  constexpr DWORD kCapacity = 100;
  DHANDLE array = 0;
  void* pointer = nullptr;
  ASSERT_EQ(OSDArrayAlloc(sizeof(Element), 0, kCapacity, 0, &array, &pointer), NOERROR);
  ASSERT_NE(array, 0u);
  EXPECT_EQ(Count(pointer), 0);

  bool moved = false;
  // Position i is one past the i - 1 elements already there, so each add appends. The extra lock
  // taken to compare addresses is given back in the same round, which leaves only the lock from
  // the allocation.
  for (uint32_t i = 1; i <= kCapacity; ++i) {
    void* before = pointer;
    ASSERT_EQ(Add(array, &pointer, i, static_cast<WORD>(i)), NOERROR) << i;
    moved = moved || pointer != before;
    EXPECT_EQ(pointer, LockHandle(array));
    ASSERT_EQ(UnlockHandle(array), NOERROR);
  }
  EXPECT_TRUE(moved) << "the block never moved while the array grew";
  EXPECT_EQ(Count(pointer), kCapacity);
  // Position 101 is where the next element would be appended, so the refusal is for want of room
  // and not for a bad position. An insertion at the front is refused in the same way.
  EXPECT_EQ(Add(array, &pointer, 999, kCapacity + 1), ERR_ARRAY_FULL);
  EXPECT_EQ(Add(array, &pointer, 999, 1), ERR_ARRAY_FULL);
  std::vector<uint32_t> values = Values(pointer);
  ASSERT_EQ(values.size(), kCapacity);
  EXPECT_EQ(values.front(), 1u);
  EXPECT_EQ(values.back(), kCapacity);

  // A removal makes room for exactly one more.
  EXPECT_EQ(OSDArrayRemoveElement(array, &pointer, 1), NOERROR);
  EXPECT_EQ(Add(array, &pointer, 0, 1), NOERROR);
  EXPECT_EQ(Add(array, &pointer, 0, 1), ERR_ARRAY_FULL);

  EXPECT_EQ(UnlockHandle(array), NOERROR);
  EXPECT_EQ(FreeHandle(array), NOERROR);
  EXPECT_EQ(FreeHandle(array), ERR_INVALID_HANDLE);
}

// An add accepts positions 1 to count + 1, a removal 1 to count. Elements at or after the position
// move up on an add and down on a removal.
TEST_F(Runtime, DynamicArrayPositionsShiftTheOthers) {
  DHANDLE array = 0;
  void* pointer = nullptr;
  ASSERT_EQ(OSDArrayAlloc(sizeof(Element), 0, 10, 0, &array, &pointer), NOERROR);
  EXPECT_EQ(Add(array, &pointer, 20, 1), NOERROR);  // [20]
  EXPECT_EQ(Add(array, &pointer, 40, 2), NOERROR);  // [20 40]
  EXPECT_EQ(Add(array, &pointer, 10, 1), NOERROR);  // [10 20 40]
  EXPECT_EQ(Add(array, &pointer, 30, 3), NOERROR);  // [10 20 30 40]
  EXPECT_EQ(Values(pointer), (std::vector<uint32_t>{10, 20, 30, 40}));
  EXPECT_EQ(Add(array, &pointer, 0, 0), ERR_ARRAY_POSITION);
  // With four elements, 5 would append; 6 would leave a gap and is refused.
  EXPECT_EQ(Add(array, &pointer, 0, 6), ERR_ARRAY_POSITION);

  EXPECT_EQ(OSDArrayRemoveElement(array, &pointer, 2), NOERROR);
  EXPECT_EQ(Values(pointer), (std::vector<uint32_t>{10, 30, 40}));
  // This takes away 40 and leaves two elements, so the same position is past the end in the next
  // call.
  EXPECT_EQ(OSDArrayRemoveElement(array, &pointer, 3), NOERROR);
  EXPECT_EQ(OSDArrayRemoveElement(array, &pointer, 3), ERR_ARRAY_POSITION);
  EXPECT_EQ(OSDArrayRemoveElement(array, &pointer, 0), ERR_ARRAY_POSITION);
  EXPECT_EQ(Values(pointer), (std::vector<uint32_t>{10, 30}));

  DHANDLE bad = 0;
  void* badPointer = nullptr;
  // An element size of zero and a capacity of zero are both refused, and no handle is made that
  // would have to be freed.
  EXPECT_EQ(OSDArrayAlloc(0, 0, 10, 0, &bad, &badPointer), ERR_BAD_PARAM);
  EXPECT_EQ(OSDArrayAlloc(4, 0, 0, 0, &bad, &badPointer), ERR_BAD_PARAM);
  // A plain memory block is no array.
  DHANDLE plain = emu::MemAlloc(64, "plain");
  // The handle is live, so the refusal shows that the kind of block is checked and not only
  // whether the handle exists.
  EXPECT_EQ(Add(plain, nullptr, 1, 1), ERR_INVALID_HANDLE);
  emu::MemRelease(plain);

  EXPECT_EQ(UnlockHandle(array), NOERROR);
  EXPECT_EQ(FreeHandle(array), NOERROR);
}

// ---------------------------------------------------------------------------
// Memory handles

TEST_F(Runtime, MemoryHandlesAreLockedFreedOnceAndNeverReused) {
  DHANDLE a = emu::MemAlloc(16, "first");
  DHANDLE b = emu::MemAlloc(16, "second");
  ASSERT_NE(a, 0u);
  EXPECT_NE(a, b);
  void* p = LockHandle(a);
  ASSERT_NE(p, nullptr);
  // A second lock gives the same address. Each lock is paired with an unlock below.
  EXPECT_EQ(LockHandle(a), p);
  EXPECT_EQ(UnlockHandle(a), NOERROR);
  EXPECT_EQ(UnlockHandle(a), NOERROR);
  EXPECT_EQ(emu::MemSize(a), 16u);
  std::memcpy(p, "0123456789abcdef", 16);
  // A resize keeps the old bytes but may move the block, so the address is asked for again through
  // MemPointer and p is not used any more.
  ASSERT_TRUE(emu::MemResize(a, 32));
  EXPECT_EQ(std::memcmp(emu::MemPointer(a), "0123456789abcdef", 16), 0);
  EXPECT_EQ(FreeHandle(a), NOERROR);
  // Once freed, the handle is refused by each further operation: status calls return
  // ERR_INVALID_HANDLE, and a lock gives null.
  EXPECT_EQ(FreeHandle(a), ERR_INVALID_HANDLE);
  EXPECT_EQ(LockHandle(a), nullptr);
  EXPECT_EQ(UnlockHandle(a), ERR_INVALID_HANDLE);
  // A block of the same size as the freed one is the likeliest to get its number back. Were
  // numbers reused, a stale handle could reach another owner's memory.
  DHANDLE c = emu::MemAlloc(16, "third");
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(FreeHandle(b), NOERROR);
  EXPECT_EQ(FreeHandle(c), NOERROR);
}

// A document's item pool is handed out with its blocks and made when it is
// first used. What it holds then is what the items were when the blocks were
// handed out: a change of the items after that reaches only blocks handed out
// after the change, as it did when the pool was made at once.
TEST_F(Runtime, ItemPoolShowsTheItemsItsBlocksWereHandedOutFor) {
  {
    // The store is only needed to make the file; it is released before the database is opened by
    // name.
    std::shared_ptr<emu::Store> store;
    ASSERT_EQ(emu::Store::Create(dir_ + "/items.nsf", emu::DbFacts{}, &store), NOERROR);
  }
  DBHANDLE db = 0;
  ASSERT_EQ(OpenDatabase("items.nsf", &db), NOERROR);
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "Form", "Memo", 0xFFFF), NOERROR);
  ASSERT_EQ(NSFItemSetText(note, "Subject", "first", 0xFFFF), NOERROR);
  // Reads a text value out of its pool: the block is an offset from the pool's start, and the
  // value begins with a type word, which the length includes. For "first" the length is 2 + 5 = 7,
  // of which five bytes are text. It uses EXPECT with an early return because ASSERT cannot be
  // used in a function that returns a value.
  auto valueText = [](BLOCKID value, DWORD length) {
    const char* base = static_cast<const char*>(LockHandle(value.pool));
    EXPECT_NE(base, nullptr);
    if (base == nullptr) return std::string();
    std::string text(base + value.block + sizeof(WORD), length - sizeof(WORD));
    EXPECT_EQ(UnlockHandle(value.pool), NOERROR);
    return text;
  };

  // One way of changing the note's items, with the name shown when a check fails.
  struct Change {
    const char* name;
    std::function<STATUS()> change;
  };
  // The changes are made one after another to the same note, each starting from what the last one
  // left. They cover a value that outgrows its old place, an item added behind the others and an
  // item removed from in front of "Subject".
  const Change changes[] = {
      {"set longer",
       [&] { return NSFItemSetText(note, "Subject", "a much longer subject", 0xFFFF); }},
      {"appended", [&] { return NSFItemAppend(note, 0, "Extra", 5, TYPE_TEXT, "\0\0x", 3); }},
      {"deleted", [&] { return NSFItemDelete(note, "Form", 4); }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    BLOCKID item{}, value{};
    DWORD length = 0;
    // The blocks are taken before the change, but their pool is not locked until after it. This is
    // the order in which a pool made late could show the wrong items.
    ASSERT_EQ(NSFItemInfo(note, "Subject", 7, &item, nullptr, &value, &length), NOERROR);
    char before[64] = "";
    // The text length is the value's length without its type word. The buffer's last byte is kept
    // back for the closing NUL.
    ASSERT_EQ(GetTextItem(note, "Subject", before, sizeof before - 1), length - sizeof(WORD));
    ASSERT_EQ(c.change(), NOERROR);
    // This is the first lock of the pool and it comes after the change, yet the older text must be
    // there: in the first round still "first", not the longer subject.
    EXPECT_EQ(valueText(value, length), before);
    // Blocks asked for after the change must show the new state. In the first round the length is
    // now 2 + 21 = 23.
    ASSERT_EQ(NSFItemInfo(note, "Subject", 7, &item, nullptr, &value, &length), NOERROR);
    char after[64] = "";
    ASSERT_EQ(GetTextItem(note, "Subject", after, sizeof after - 1), length - sizeof(WORD));
    EXPECT_EQ(valueText(value, length), after);
  }
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

// A long value is read when it is first asked for; when the note stored by
// then is another (written through another connection to the file), the
// value cannot be had, and the pool keeps no part of what was read.
TEST_F(Runtime, ItemPoolKeepsNoValueThatCouldNotBeRead) {
  // Only a file of the earlier layout leaves long values to be read when an
  // operation needs them: one document, "Form" and a "Body" of 200 bytes,
  // note ID 4, made by the programs of that layout.
  const std::string path = dir_ + "/items.nsf";
  // The test writes to the file, so it works on a copy and leaves the stored sample as it was.
  fs::copy_file(SORVANE_SOURCE_DIR "/tests/platform/layout1/long-value.nsf", path);
  DBHANDLE db = 0;
  ASSERT_EQ(OpenDatabase("items.nsf", &db), NOERROR);
  const NOTEID id = 4;

  // The note is opened before the other connection writes, so the reader knows a "Body" of 200
  // bytes whose value it has not read yet.
  NOTEHANDLE reader = 0;
  ASSERT_EQ(NSFNoteOpen(db, id, 0, &reader), NOERROR);
  {
    std::shared_ptr<emu::Store> other;
    ASSERT_EQ(emu::Store::Open(path, &other), NOERROR);
    emu::StoredNote stored;
    ASSERT_EQ(other->ReadNote(id, &stored), NOERROR);
    // The new value differs in length from the one the reader knows, and it is made of one
    // character that can be searched for in the pool afterwards.
    for (emu::StoredItem& item : stored.items)
      if (item.name == "Body") item.value.assign(4000, '#');
    ASSERT_EQ(other->WriteNote(&stored), NOERROR);
  }
  DBHANDLE again = 0;  // a handle opened and closed lets the reader see the write
  ASSERT_EQ(OpenDatabase("items.nsf", &again), NOERROR);
  ASSERT_EQ(NSFDbClose(again), NOERROR);

  BLOCKID item{}, value{};
  DWORD length = 0;
  // Asking for the value block forces the read, which finds another note than the one opened and
  // fails.
  EXPECT_EQ(NSFItemInfo(reader, "Body", 4, &item, nullptr, &value, &length), ERR_DB_DAMAGED);
  // Changing another item makes the next request hand out blocks of a new pool, laid out after the
  // failed read.
  ASSERT_EQ(NSFItemSetText(reader, "Form", "Reply", 0xFFFF), NOERROR);
  // With no value block asked for, the call needs no read and succeeds. The length is still the
  // one known when the note was opened: the type word and 200 bytes, not 4000.
  ASSERT_EQ(NSFItemInfo(reader, "Body", 4, &item, nullptr, nullptr, &length), NOERROR);
  EXPECT_EQ(length, sizeof(WORD) + 200);
  // Locking brings the pool into being, so its whole size can be searched.
  const char* base = static_cast<const char*>(LockHandle(item.pool));
  ASSERT_NE(base, nullptr);
  // Nothing of the value read anywhere in the pool.
  EXPECT_EQ(std::string(base, emu::MemSize(item.pool)).find('#'), std::string::npos);
  EXPECT_EQ(UnlockHandle(item.pool), NOERROR);
  EXPECT_EQ(NSFNoteClose(reader), NOERROR);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
}

// Item names compare without regard to the case of ASCII letters, and of
// nothing else: bytes that differ only in the bit that tells a letter's case
// apart are different names unless they are letters.
TEST_F(Runtime, ItemNamesMatchInAnyCaseOfTheirLetters) {
  struct Case {
    const char* stored;
    const char* asked;
    bool same;
  };
  // The pairs marked false from "Sub@" to "Sub^" differ only by 0x20, the bit between "A" and "a":
  // "@" is 0x40 and "`" is 0x60. Folding that bit without first checking for a letter would make
  // them equal. The bytes 0xC1 and 0xE1 are not ASCII and stay different, and "Forms" fails
  // because the lengths differ.
  const Case cases[] = {
      {"DeliveredDate", "deliveredDATE", true}, {"$FILE", "$file", true},
      {"att1", "att2", false},                  {"Sub@", "Sub`", false},
      {"Sub[", "Sub{", false},                  {"Sub\xC1", "Sub\xE1", false},
      {"Sub^", "Sub~", false},                  {"Form", "Forms", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.asked);
    // The asked name is passed with its length, so the comparison does not depend on a closing
    // NUL.
    EXPECT_EQ(emu::SameItemName(c.stored, c.asked, std::strlen(c.asked)), c.same);
  }
}

// ---------------------------------------------------------------------------
// Text lists

std::vector<std::string> Entries(DHANDLE list, BOOL prefix) {
  std::vector<std::string> entries;
  void* p = LockHandle(list);
  // Entries count from 0, unlike the positions of dynamic arrays.
  for (WORD i = 0; i < ListEntryCount(p, prefix); ++i) {
    const char* text = nullptr;
    WORD length = 0;
    EXPECT_EQ(ListGetText(p, prefix, i, &text, &length), NOERROR);
    // The text has no closing NUL and lies inside the locked block, so it is copied by its length
    // before the unlock.
    entries.emplace_back(text, length);
  }
  UnlockHandle(list);
  return entries;
}

TEST_F(Runtime, TextListLayout) {
  // Runs the same steps for both layouts: with the prefix, a type word stands before the count and
  // everything else lies two bytes further on.
  for (BOOL prefix : {0, 1}) {
    SCOPED_TRACE(prefix);
    DHANDLE list = 0;
    void* p = nullptr;
    WORD size = 0;
    ASSERT_EQ(AllocTextList(0, 0, prefix, &list, &p, &size), NOERROR);
    // An empty list is its two-byte count, with two more bytes for the type word if there is one.
    EXPECT_EQ(size, prefix ? 4 : 2);
    EXPECT_EQ(ListEntryCount(p, prefix), 0);
    ASSERT_EQ(UnlockHandle(list), NOERROR);

    // An entry is put at an index from 0 to the count: "a" goes in front of "bb", and "ccc" at 2
    // goes to the end. With three entries, 4 is past the end and is refused. The block may move as
    // it grows, so p is not used after this point and the list is read through its handle.
    ASSERT_EQ(AddTextListEntry(list, prefix, &size, 0, "bb", 2), NOERROR);
    ASSERT_EQ(AddTextListEntry(list, prefix, &size, 0, "a", 1), NOERROR);
    ASSERT_EQ(AddTextListEntry(list, prefix, &size, 2, "ccc", 3), NOERROR);
    EXPECT_EQ(AddTextListEntry(list, prefix, &size, 4, "x", 1), ERR_BAD_PARAM);

    // [type] count, lengths, texts without NULs
    std::string expected;
    // Words are stored low byte first. The explicit lengths are needed because the strings contain
    // NULs, at which a plain literal would be cut off.
    if (prefix) expected += std::string("\x01\x05", 2);
    expected += std::string("\x03\x00\x01\x00\x02\x00\x03\x00", 8) + "abbccc";
    // For three entries that is 2 + 3 * 2 + 6 = 14 bytes, or 16 with the prefix. The size kept by
    // the caller and the size of the block itself must both agree with it.
    EXPECT_EQ(size, expected.size());
    ASSERT_EQ(emu::MemSize(list), expected.size());
    EXPECT_EQ(std::string(static_cast<const char*>(emu::MemPointer(list)), size), expected);
    EXPECT_EQ(Entries(list, prefix), (std::vector<std::string>{"a", "bb", "ccc"}));
    const char* text = nullptr;
    WORD length = 0;
    EXPECT_EQ(ListGetText(emu::MemPointer(list), prefix, 3, &text, &length), ERR_BAD_PARAM);
    EXPECT_EQ(FreeHandle(list), NOERROR);
  }
}

// The size is held in a WORD, so 65,535 is the largest list that can be described. One byte more
// would wrap to 0.
TEST_F(Runtime, TextListStopsAt65535Bytes) {
  DHANDLE list = 0;
  void* p = nullptr;
  WORD size = 0;
  ASSERT_EQ(AllocTextList(0, 0, 0, &list, &p, &size), NOERROR);
  ASSERT_EQ(UnlockHandle(list), NOERROR);
  std::string big(65535, 'x');
  // count + length + text: 65,536 bytes is one too many.
  EXPECT_EQ(AddTextListEntry(list, 0, &size, 0, big.data(), 65532), ERR_LIST_TOO_LARGE);
  EXPECT_EQ(size, 2);
  // 2 + 2 + 65531 = 65,535 bytes, which just fits.
  ASSERT_EQ(AddTextListEntry(list, 0, &size, 0, big.data(), 65531), NOERROR);
  EXPECT_EQ(size, 65535);
  std::string before(static_cast<const char*>(emu::MemPointer(list)), size);
  // Even an empty text needs two bytes for its length, so the full list cannot take it. After a
  // refusal, both the caller's size and the bytes in the list must be as before.
  EXPECT_EQ(AddTextListEntry(list, 0, &size, 1, "", 0), ERR_LIST_TOO_LARGE);
  EXPECT_EQ(size, 65535);
  EXPECT_EQ(std::string(static_cast<const char*>(emu::MemPointer(list)), emu::MemSize(list)),
            before);
  EXPECT_EQ(FreeHandle(list), NOERROR);
}

// ---------------------------------------------------------------------------
// Time

std::string Text(const TIMEDATE& t) {
  char buffer[32];
  WORD length = 0;
  // One byte is held back for the closing NUL. A time that cannot be converted gives "error",
  // which no valid time yields, so tests can compare it like any other text.
  if (ConvertTIMEDATEToText(nullptr, nullptr, &t, buffer, sizeof buffer - 1, &length) != NOERROR)
    return "error";
  return std::string(buffer, length);
}

// A text that does not parse is reported as a failure of the test, and the caller goes on with
// whatever is in t.
TIMEDATE Iso(const char* text) {
  TIMEDATE t{};
  EXPECT_TRUE(emu::TimeFromIso(text, &t)) << text;
  return t;
}

TEST_F(Runtime, FrozenClockMovedByMonths) {
  TIMEDATE now;
  CurrentTimeDate(&now);
  EXPECT_EQ(Text(now), "2026-06-30 08:00:00");

  struct Case {
    const char* from;
    int months;
    int years;
    const char* to;
  };
  // When the target month is shorter, the day is cut back to that month's last day and does not
  // run over into the next. Going 18 months back from 31 August 2026 reaches February 2025, which
  // ends on the 28th. 99 months are eight years and three months, so June 2026 becomes March 2018.
  // A year added to 29 February is cut back in the same way.
  const Case cases[] = {
      {"2026-03-31T08:00:00Z", -1, 0, "2026-02-28 08:00:00"},
      {"2024-03-31T08:00:00Z", -1, 0, "2024-02-29 08:00:00"},
      {"2026-06-30T08:00:00Z", -18, 0, "2024-12-30 08:00:00"},
      {"2026-08-31T23:59:59Z", -18, 0, "2025-02-28 23:59:59"},
      {"2026-01-31T00:00:00Z", 1, 0, "2026-02-28 00:00:00"},
      {"2026-06-30T08:00:00Z", -99, 0, "2018-03-30 08:00:00"},
      {"2024-02-29T12:00:00Z", 0, 1, "2025-02-28 12:00:00"},
      {"2026-06-30T08:00:00Z", 18, 0, "2027-12-30 08:00:00"},
  };
  for (const Case& c : cases) {
    TIMEDATE t = Iso(c.from);
    ASSERT_EQ(AdjustTimeDate(&t, 0, 0, 0, 0, c.months, c.years), NOERROR) << c.from;
    EXPECT_EQ(Text(t), c.to) << c.from << " " << c.months << " months";
  }

  TIMEDATE t = Iso("2026-12-31T23:30:00Z");
  // The amounts go from seconds, minutes, hours and days to months and years. 23:30:00 plus 29
  // minutes and 30 seconds is 23:59:30, and the next 30 seconds carry over into the new year.
  ASSERT_EQ(AdjustTimeDate(&t, 30, 29, 0, 0, 0, 0), NOERROR);
  EXPECT_EQ(Text(t), "2026-12-31 23:59:30");
  ASSERT_EQ(AdjustTimeDate(&t, 30, 0, 0, 0, 0, 0), NOERROR);
  EXPECT_EQ(Text(t), "2027-01-01 00:00:00");
  // Several amounts add up in one call: an hour back from New Year 2027 is 23:00 on 31 December
  // 2026, and 365 days before that is the same date in 2025.
  ASSERT_EQ(AdjustTimeDate(&t, 0, 0, -1, -365, 0, 0), NOERROR);
  EXPECT_EQ(Text(t), "2025-12-31 23:00:00");

  // Outside years 1 to 9999, or no real date: refused, unchanged.
  TIMEDATE edge = Iso("9999-12-01T00:00:00Z");
  TIMEDATE copy = edge;
  // A month after December 9999 would fall in year 10000. The copy shows that a refused call
  // leaves the caller's time alone.
  EXPECT_EQ(AdjustTimeDate(&edge, 0, 0, 0, 0, 1, 0), ERR_TIME_CONVERSION);
  EXPECT_EQ(CompareTimeDates(&edge, &copy), 0);
  TIMEDATE wild;
  SetTimeDateConstant(TIMEDATE_WILDCARD, &wild);
  // The wildcard stands for no date, so there is nothing to move and no text for it either.
  EXPECT_EQ(AdjustTimeDate(&wild, 0, 0, 0, 0, -1, 0), ERR_TIME_CONVERSION);
  EXPECT_EQ(Text(wild), "error");

  // The frozen clock can be moved and released.
  TIMEDATE later = Iso("2030-01-01T00:00:00Z");
  emu::SetClock(&later);
  CurrentTimeDate(&now);
  EXPECT_EQ(Text(now), "2030-01-01 00:00:00");
  // Null lets the clock run with the real time again.
  emu::SetClock(nullptr);
  CurrentTimeDate(&now);
  TIME fields{};
  fields.GM = now;
  ASSERT_EQ(TimeDateToFields(&fields), NOERROR);
  std::time_t real = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&real, &utc);
  // Only year and month are compared, because the two clocks are read at slightly different
  // moments. In struct tm, years count from 1900 and months from 0.
  EXPECT_EQ(fields.year, utc.tm_year + 1900);
  EXPECT_EQ(fields.month, utc.tm_mon + 1);
}

TEST_F(Runtime, TimeConversions) {
  TIME fields{};
  fields.GM = Iso("2026-06-30T08:09:10.42Z");  // a Tuesday
  ASSERT_EQ(TimeDateToFields(&fields), NOERROR);
  EXPECT_EQ(fields.year, 2026);
  EXPECT_EQ(fields.month, 6);
  EXPECT_EQ(fields.day, 30);
  // Weekdays count from 1 for Sunday, so a Tuesday is 3.
  EXPECT_EQ(fields.weekday, 3);
  EXPECT_EQ(fields.hour, 8);
  EXPECT_EQ(fields.minute, 9);
  EXPECT_EQ(fields.second, 10);
  EXPECT_EQ(fields.hundredth, 42);
  EXPECT_EQ(fields.dst, 0);
  EXPECT_EQ(fields.zone, 0);
  // A date without a time is accepted and means midnight.
  fields.GM = Iso("2000-01-02");  // a Sunday
  ASSERT_EQ(TimeDateToFields(&fields), NOERROR);
  EXPECT_EQ(fields.weekday, 1);
  EXPECT_EQ(fields.hour, 0);

  // The layout: hundredths since midnight, Julian day number.
  TIMEDATE t = emu::MakeTimeDate(2000, 1, 1, 12, 0, 0, 0);
  // Noon is 12 * 3600 * 100 = 4,320,000 hundredths. The day is kept apart in the second word.
  EXPECT_EQ(t.Innards[0], 4320000u);
  EXPECT_EQ(t.Innards[1], 2451545u);

  // These texts survive the way to a TIMEDATE and back unchanged, the first and last supported
  // moments among them. Hundredths are written only when they are not zero, and then with two
  // digits, which is why ".5" comes back as ".50" below.
  for (const char* text : {"2026-06-30T08:00:00Z", "2026-06-30T08:00:00.05Z", "0001-01-01T00:00:00Z",
                           "9999-12-31T23:59:59.99Z"})
    EXPECT_EQ(emu::IsoFromTime(Iso(text)), text);
  EXPECT_EQ(emu::IsoFromTime(Iso("2026-06-30T08:00:00.5Z")), "2026-06-30T08:00:00.50Z");
  // The parser takes no near misses: a 29 February in a common year, hour 24, a time without Z or
  // with another offset, a month of one digit, thousandths, year 0 and a space in place of the T
  // are each refused.
  for (const char* bad : {"", "2026-02-29", "2026-06-30T24:00:00Z", "2026-06-30T08:00:00",
                          "2026-06-30T08:00:00+01:00", "2026-6-30", "2026-06-30T08:00:00.123Z",
                          "0000-01-01", "2026-06-30 08:00:00Z"})
    EXPECT_FALSE(emu::TimeFromIso(bad, &t)) << bad;

  TIMEDATE max;
  SetTimeDateConstant(TIMEDATE_MAXIMUM, &max);
  EXPECT_EQ(emu::IsoFromTime(max), "9999-12-31T23:59:59.99Z");
  TIMEDATE min;
  SetTimeDateConstant(TIMEDATE_MINIMUM, &min);
  EXPECT_EQ(min.Innards[0], 0u);
  EXPECT_EQ(min.Innards[1], 0u);
  EXPECT_LT(CompareTimeDates(&min, &max), 0);
  EXPECT_GT(CompareTimeDates(&max, &min), 0);
  // This has the larger time of day but the earlier date, so the day must be compared before the
  // hundredths; going by the first word alone would reverse the order.
  TIMEDATE sameDayLater = Iso("2026-06-30T08:00:01Z");
  TIMEDATE nextDayEarlier = Iso("2026-07-01T00:00:00Z");
  EXPECT_LT(CompareTimeDates(&sameDayLater, &nextDayEarlier), 0);

  char buffer[81];
  WORD length = 0;
  t = Iso("2026-06-30T08:00:00Z");
  // A limit of 10 cuts the text after the date without an error. The length leaves out the closing
  // NUL, which the limit does not count either.
  ASSERT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, &t, buffer, 10, &length), NOERROR);
  EXPECT_STREQ(buffer, "2026-06-30");
  EXPECT_EQ(length, 10);
  // Inside this test the name hides the function Text above, so conversions are called directly
  // here.
  struct Text {
    const char* iso;
    const char* text;
  };
  // Hundredths are dropped, not rounded: 23:59:59.99 stays at second 59, where rounding would have
  // carried the last one past year 9999.
  for (const Text& c : {Text{"0001-01-01T00:00:00Z", "0001-01-01 00:00:00"},
                        Text{"2026-06-30T08:09:10.42Z", "2026-06-30 08:09:10"},
                        Text{"9999-12-31T23:59:59.99Z", "9999-12-31 23:59:59"}}) {
    t = Iso(c.iso);
    ASSERT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, &t, buffer, 80, &length), NOERROR);
    EXPECT_STREQ(buffer, c.text);
    EXPECT_EQ(length, std::strlen(c.text));
  }
  SetTimeDateConstant(TIMEDATE_WILDCARD, &t);
  EXPECT_EQ(ConvertTIMEDATEToText(nullptr, nullptr, &t, buffer, 80, &length), ERR_TIME_CONVERSION);
}

// ---------------------------------------------------------------------------
// Log, status line, stop queries

TEST_F(Runtime, LogLinesAreOneLineEachWithTheServerClock) {
  // A status of 0 adds nothing to the line; any other adds a colon and its error text. LogError
  // puts the text after the name and the place in brackets, and leaves the brackets out when the
  // place is empty.
  LogMessage("Sorvane: Version 1.2.4, Scanning...", 0);
  LogMessage("Sorvane: Unable to open Domino Directory", ERR_FILE_NOT_FOUND);
  LogError("MQ$SORVANE", ERR_MQ_NOT_FOUND, "MQOpen");
  LogError("plain", ERR_NOACCESS, "");
  // Each control character becomes one space, so a text from outside cannot start a line that
  // looks like a real entry. The newline gives one space, and the three characters after
  // "Shutdown" give three.
  LogMessage("forged\n2026-06-30 08:00:00  Sorvane: Shutdown\r\t\x7f!", 0);
  const std::vector<std::string> texts = {
      "Sorvane: Version 1.2.4, Scanning...",
      "Sorvane: Unable to open Domino Directory: File does not exist",
      "MQ$SORVANE: Message queue does not exist (MQOpen)",
      "plain: You are not authorized to perform that operation",
      "forged 2026-06-30 08:00:00  Sorvane: Shutdown   !",
  };
  EXPECT_EQ(emu::LogTexts(), texts);
  std::string expected;
  // The frozen clock makes every prefix the same, so the whole file can be compared with the lines
  // kept in memory.
  for (const std::string& text : texts) expected += "2026-06-30 08:00:00  " + text + "\n";
  EXPECT_EQ(ReadWhole(dir_ + "/log.txt"), expected);
}

TEST_F(Runtime, StatusLineAndStopQueries) {
  HMODULE module = nullptr;
  STATUSHANDLE defaultLine = 0;
  QueryStatusDefaults(&module, &defaultLine);
  EXPECT_NE(module, nullptr);
  // The default line is deleted before the task's own is made. SetStatusText takes no handle, so
  // the new line has to be set as the default before any text is written.
  DeleteStatusLine(defaultLine);
  STATUSHANDLE line = CreateStatusLine("Sorvane");
  EXPECT_NE(line, 0u);
  SetStatusDefaults(module, line);
  SetStatusText("Initializing");
  SetStatusText("mail/jdoe.nsf");
  EXPECT_EQ(emu::StatusHistory(), (std::vector<std::string>{"Initializing", "mail/jdoe.nsf"}));

  EXPECT_EQ(IdleCheck(), 0);
  EXPECT_EQ(ShouldTerminate(), 0);
  // One request is seen by both queries, and asking does not use it up: ShouldTerminate still
  // reports it after IdleCheck has.
  emu::RequestStop();
  EXPECT_NE(IdleCheck(), 0);
  EXPECT_NE(ShouldTerminate(), 0);
}

TEST_F(Runtime, SigtermAsksTheTaskToStop) {
  EXPECT_EQ(ShouldTerminate(), 0);
  // raise returns only after the handler has run, so the request can be checked at once. Without a
  // handler, SIGTERM would end the whole test process.
  ASSERT_EQ(raise(SIGTERM), 0);  // the handler of the open server catches it
  EXPECT_NE(IdleCheck(), 0);
  EXPECT_NE(ShouldTerminate(), 0);
}

// ---------------------------------------------------------------------------
// Configuration, names, error texts

class Config : public Runtime {
 protected:
  // The text is set in the constructor because SetUp of the base class writes it to notes.ini. It
  // mixes well-formed lines with ones that must be read as 0 or passed over without disturbing
  // their neighbours.
  Config() {
    notesIni_ =
        "SORVANE_OLD_DOCS=18\n"
        "Sorvane_Debug= -3 \r\n"
        "MIXED=12abc\n"
        "BIG=2147483648\n"
        "SMALL=-2147483648\n"
        "SIGN=+\n"
        "EMPTY=\n"
        "PLUS=+7\n"
        "junk line without equals\n";
  }
};

TEST_F(Config, ReadConfigIntTable) {
  struct Case {
    const char* key;
    int32_t value;
  };
  // Names match in any case, and blanks and a carriage return around the number are ignored. A
  // value counts only if all of it is a number that fits 32 bits: "12abc" and 2147483648, one
  // above the largest, give 0, while -2147483648 just fits. A missing name also gives 0, so a
  // caller cannot tell it from a bad value.
  const Case cases[] = {
      {"SORVANE_OLD_DOCS", 18}, {"sorvane_old_docs", 18}, {"SORVANE_DEBUG", -3},
      {"MIXED", 0},             {"BIG", 0},               {"SMALL", INT32_MIN},
      {"SIGN", 0},              {"EMPTY", 0},             {"PLUS", 7},
      {"MISSING", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadConfigInt(c.key), c.value) << c.key;
}

TEST_F(Runtime, ServerNameAndItsDirectoryKeyForm) {
  char name[MAXUSERNAME + 1];
  ASSERT_EQ(GetServerName(name), NOERROR);
  EXPECT_STREQ(name, "CN=Mail01/OU=East/O=Acme");

  struct Case {
    const char* name;
    const char* key;
  };
  // The labels such as "CN=" and "OU=" are dropped and the parts keep their order. A name without
  // labels, or an empty one, comes through unchanged.
  const Case cases[] = {
      {"CN=Mail01/OU=East/O=Acme", "Mail01/East/Acme"},
      {"CN=Mail01/O=Acme", "Mail01/Acme"},
      {"Mail01/Acme", "Mail01/Acme"},
      {"Mail01", "Mail01"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[256];
    // Starts at a value no case expects, so that the empty name proves the length is really set to
    // 0.
    WORD length = 99;
    ASSERT_EQ(FormatServerName(0, nullptr, c.name, out, sizeof out, &length), NOERROR);
    EXPECT_STREQ(out, c.key) << c.name;
    EXPECT_EQ(length, std::strlen(c.key));
    EXPECT_EQ(emu::AbbreviateName(c.name), c.key);
  }
  // Room for four characters and the NUL: a longer name is cut to fit, and the call still reports
  // success with the shortened length.
  char small[5];
  WORD length = 0;
  ASSERT_EQ(FormatServerName(0, nullptr, "CN=Mail01/O=Acme", small, sizeof small, &length),
            NOERROR);
  EXPECT_STREQ(small, "Mail");
  EXPECT_EQ(length, 4);
}

TEST_F(Runtime, ErrorTexts) {
  char text[256];
  const STATUS codes[] = {ERR_BAD_PARAM,      ERR_INVALID_HANDLE, ERR_NO_MEMORY,
                          ERR_UNSUPPORTED,    ERR_FILE_NOT_FOUND, ERR_DB_DAMAGED,
                          ERR_DB_WRITE,       ERR_NOT_SERVER_DIR, ERR_ARRAY_FULL,
                          ERR_ARRAY_POSITION, ERR_ITEM_NOT_FOUND, ERR_NOTE_NOT_FOUND,
                          ERR_LIST_TOO_LARGE, ERR_ITEM_TYPE,      ERR_NOACCESS,
                          ERR_NOT_FOUND,      ERR_TIME_CONVERSION, ERR_MQ_EXISTS,
                          ERR_MQ_NOT_FOUND};
  // Every listed status must have a text of its own and not fall back on the "Unknown error code"
  // form that 4000 gets below.
  for (STATUS code : codes) {
    EXPECT_GT(LoadErrorText(0, code, text, sizeof text), 0) << code;
    EXPECT_EQ(std::string(text).find("Unknown"), std::string::npos) << code << ": " << text;
  }
  EXPECT_EQ(LoadErrorText(0, ERR_ARRAY_FULL, text, sizeof text), 21);
  EXPECT_STREQ(text, "Dynamic array is full");
  LoadErrorText(0, 0, text, sizeof text);
  EXPECT_STREQ(text, "No error");
  LoadErrorText(0, 4000, text, sizeof text);
  EXPECT_STREQ(text, "Unknown error code 4000");
  // Of 8 bytes one is for the NUL, so 7 characters remain. The result counts what was written, not
  // the full length of 21.
  EXPECT_EQ(LoadErrorText(0, ERR_ARRAY_FULL, text, 8), 7);
  EXPECT_STREQ(text, "Dynamic");
}

// ---------------------------------------------------------------------------
// Message queues

TEST_F(Runtime, QueueHeldByAnotherProcessUntilItDies) {
  // The child reports through this pipe once it has tried to create the queue, so the parent does
  // not test the name too early.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The fork comes after the platform was opened, so the child has the same server directory and
  // competes for the same queue name.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char ok = CreateQueue("MQ$SORVANE", 65535, 0) == NOERROR ? 'y' : 'n';
    // The child leaves by _exit or waits until it is killed. It must not return from here, or it
    // would run the rest of the tests and the clean-up a second time.
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's write end closed, the read below ends if the child dies without reporting;
  // otherwise it would wait for ever.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  EXPECT_EQ(ok, 'y');

  // The name is taken although this process did not create the queue. Opening it fails all the
  // same, as the queue is not one of this process.
  EXPECT_EQ(CreateQueue("MQ$SORVANE", 65535, 0), ERR_MQ_EXISTS);
  MQHANDLE queue = 0;
  EXPECT_EQ(MQOpen("MQ$SORVANE", 0, &queue), ERR_MQ_NOT_FOUND);

  // SIGKILL cannot be caught, so the child does no clean-up. The name must come free through the
  // death of the process alone.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Only when waitpid returns is the child certain to be gone; creating the queue before that
  // could still find the name held.
  ASSERT_EQ(waitpid(child, &status, 0), child);

  ASSERT_EQ(CreateQueue("MQ$SORVANE", 65535, 0), NOERROR);
  // A second creation within the same process is refused just as one from another process is.
  EXPECT_EQ(CreateQueue("MQ$SORVANE", 65535, 0), ERR_MQ_EXISTS);
  ASSERT_EQ(MQOpen("MQ$SORVANE", 0, &queue), NOERROR);
  EXPECT_NE(queue, 0u);
  EXPECT_EQ(CloseQueue(queue, 0), NOERROR);
  EXPECT_EQ(CloseQueue(queue, 0), ERR_INVALID_HANDLE);
  // Closed: the name is free again.
  ASSERT_EQ(CreateQueue("MQ$SORVANE", 65535, 0), NOERROR);
  ASSERT_EQ(MQOpen("MQ$SORVANE", 0, &queue), NOERROR);
  EXPECT_EQ(CloseQueue(queue, 0), NOERROR);

  // The lock file's name never carries the raw queue name.
  ASSERT_EQ(CreateQueue("../../evil/name", 0, 0), NOERROR);
  // The first dot found must be the one five characters from the end, before an ending of four
  // characters. That rules out any dot from "../../evil/name" in the rest of the file name.
  for (const auto& entry : fs::directory_iterator(dir_ + "/.queues"))
    EXPECT_EQ(entry.path().filename().string().find('.'), entry.path().filename().string().size() - 5)
        << entry.path();
  EXPECT_FALSE(fs::exists(fs::path(dir_).parent_path().parent_path() / "evil"));
}

// ---------------------------------------------------------------------------
// Fault rules

TEST_F(Runtime, FaultsByNthCallTimesAndAll) {
  EXPECT_FALSE(emu::g_faultsArmed);
  emu::FaultRule rule;
  rule.op = "UnlockHandle";
  // The rule skips the first call and then fails two, so of the five calls below the second and
  // third return its status and the others work normally.
  rule.nth = 2;
  rule.times = 2;
  rule.status = ERR_NO_MEMORY;
  emu::AddFault(rule);
  EXPECT_TRUE(emu::g_faultsArmed);

  DHANDLE h = emu::MemAlloc(8, "fault target");
  std::vector<STATUS> got;
  // Unlocking a block that is not locked reports no error, so bare calls are enough to count with.
  for (int i = 0; i < 5; ++i) got.push_back(UnlockHandle(h));
  EXPECT_EQ(got, (std::vector<STATUS>{0, ERR_NO_MEMORY, ERR_NO_MEMORY, 0, 0}));

  // The rule object is used again below, but what was added before stays in force until it is
  // cleared.
  emu::ClearFaults();
  EXPECT_FALSE(emu::g_faultsArmed);
  rule.op = "FreeHandle";
  rule.nth = 3;
  rule.times = 0;  // every call from the third on
  rule.status = ERR_INVALID_HANDLE;
  emu::AddFault(rule);
  // These two frees use up the calls before the third and so still succeed.
  DHANDLE a = emu::MemAlloc(8, "a");
  DHANDLE b = emu::MemAlloc(8, "b");
  EXPECT_EQ(FreeHandle(a), NOERROR);
  EXPECT_EQ(FreeHandle(b), NOERROR);
  // A failed free still releases the memory: the caller cannot free it again.
  DHANDLE released = emu::MemAlloc(8, "released");
  EXPECT_EQ(FreeHandle(h), ERR_INVALID_HANDLE);
  EXPECT_EQ(FreeHandle(released), ERR_INVALID_HANDLE);
  emu::ClearFaults();
  // The rules are gone, so this error is the operation's own: the block was released by the call
  // that reported failure.
  EXPECT_EQ(FreeHandle(h), ERR_INVALID_HANDLE);
  EXPECT_EQ(LockHandle(released), nullptr);

  // Value-returning operations give the rule's result.
  emu::FaultRule stop;
  // Without nth and times a rule applies to the first call only, as the two calls of
  // ShouldTerminate show. IdleCheck has a name of its own and is not affected.
  stop.op = "ShouldTerminate";
  stop.result = 1;
  emu::AddFault(stop);
  emu::FaultRule lock;
  // No result is given, so the failing lock returns null; the call after it works again.
  lock.op = "LockHandle";
  emu::AddFault(lock);
  EXPECT_EQ(IdleCheck(), 0);
  EXPECT_EQ(ShouldTerminate(), 1);
  EXPECT_EQ(ShouldTerminate(), 0);
  DHANDLE c = emu::MemAlloc(8, "c");
  EXPECT_EQ(LockHandle(c), nullptr);
  EXPECT_NE(LockHandle(c), nullptr);
  EXPECT_EQ(UnlockHandle(c), NOERROR);
  EXPECT_EQ(FreeHandle(c), NOERROR);
  emu::ClearFaults();

  // A rule with status 0 succeeds without doing anything: the out-arguments
  // keep the caller's values.
  emu::FaultRule none;
  none.op = "OSDArrayAlloc";
  emu::AddFault(none);
  DHANDLE array = 0;
  void* pointer = nullptr;
  EXPECT_EQ(OSDArrayAlloc(4, 0, 2, 0, &array, &pointer), NOERROR);
  // Nothing was allocated, so there is nothing to free before the fixture's leak check.
  EXPECT_EQ(array, 0u);
  EXPECT_EQ(pointer, nullptr);
  emu::ClearFaults();
}

TEST_F(Runtime, FaultRulesMatchOperationAliasAndDatabase) {
  emu::FaultRule rule;
  rule.op = "NSFNoteOpen";
  rule.db = "Mail\\JDoe";  // normalised to the form the operations pass
  rule.times = 0;
  rule.status = ERR_NOTE_NOT_FOUND;
  emu::AddFault(rule);
  std::string normalised;
  // FaultHit compares databases in normalised form, so the test passes the path in that form too.
  ASSERT_TRUE(emu::NormaliseDbPath("Mail\\JDoe", &normalised));
  EXPECT_EQ(emu::FaultHit("NSFNoteOpen", nullptr, "names.nsf"), nullptr);
  EXPECT_EQ(emu::FaultHit("NSFNoteClose", nullptr, normalised), nullptr);
  // An operation may pass a second name. The rule names only "NSFNoteOpen" and is met through that
  // alias, although the call itself is NSFNoteOpenExt.
  const emu::FaultRule* hit = emu::FaultHit("NSFNoteOpenExt", "NSFNoteOpen", normalised);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->status, ERR_NOTE_NOT_FOUND);
  EXPECT_NE(emu::FaultHit("NSFNoteOpen", nullptr, normalised), nullptr);

  // A rule without a database counts every call; the first failing rule wins
  // while every matching rule counts the call.
  emu::ClearFaults();
  // Fails only the second call, while the next rule fails every call from the first on. Call 1
  // gets status 2, as this rule is not due yet; call 2 gets 1, as this rule was added first; call
  // 3 gets 2 again, as this rule is used up. Had it not counted call 1, it would have been late by
  // one.
  emu::FaultRule any;
  any.op = "NSFDbClose";
  any.nth = 2;
  any.status = 1;
  emu::FaultRule second = any;
  second.nth = 1;
  second.times = 0;
  second.status = 2;
  emu::AddFault(any);
  emu::AddFault(second);
  EXPECT_EQ(emu::FaultHit("NSFDbClose", nullptr, "a.nsf")->status, 2);
  EXPECT_EQ(emu::FaultHit("NSFDbClose", nullptr, "")->status, 1);
  EXPECT_EQ(emu::FaultHit("NSFDbClose", nullptr, "b.nsf")->status, 2);
  emu::ClearFaults();
}

// Reading a rule needs no open server, so this test has no fixture.
TEST(FaultRuleJson, ValidatesEachField) {
  struct Case {
    const char* json;
    const char* error;  // prefix of the message, "" for a valid rule
  };
  // The message begins with the name of the offending field. An unknown field such as "nht" is
  // refused too, so a misspelt one does not quietly leave its default in force. The first case is
  // used again below for the way back to JSON.
  const Case cases[] = {
      {R"({"op": "NSFNoteOpen", "db": "mail/jdoe.nsf", "nth": 2, "times": "all", "status": 549})",
       ""},
      {R"({"op": "ShouldTerminate", "result": 1})", ""},
      {R"({"db": "x.nsf"})", "op:"},
      {R"({"op": ""})", "op:"},
      {R"({"op": 5})", "op:"},
      {R"({"op": "A", "db": 1})", "db:"},
      {R"({"op": "A", "nth": 0})", "nth:"},
      {R"({"op": "A", "nth": 1.5})", "nth:"},
      {R"({"op": "A", "times": 0})", "times:"},
      {R"({"op": "A", "times": "some"})", "times:"},
      {R"({"op": "A", "status": 65536})", "status:"},
      {R"({"op": "A", "status": -1})", "status:"},
      {R"({"op": "A", "result": "1"})", "result:"},
      {R"({"op": "A", "nht": 2})", "nht:"},
      {R"(["op"])", "rule:"},
  };
  for (const Case& c : cases) {
    emu::FaultRule rule;
    std::string error = emu::FaultRuleFromJson(nlohmann::json::parse(c.json), &rule);
    if (c.error[0] == '\0')
      EXPECT_EQ(error, "") << c.json;
    else
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.json << " gave \"" << error << "\"";
  }

  emu::FaultRule rule;
  ASSERT_EQ(emu::FaultRuleFromJson(nlohmann::json::parse(cases[0].json), &rule), "");
  // "all" is held as 0, the same value that means no limit when set directly, and is written out
  // as "all" again.
  EXPECT_EQ(rule.times, 0u);
  EXPECT_EQ(rule.nth, 2u);
  // The fields keep a fixed order, and a result that was never set is left out.
  EXPECT_EQ(emu::FaultRuleToJson(rule).dump(),
            R"({"op":"NSFNoteOpen","db":"mail/jdoe.nsf","nth":2,"times":"all","status":549})");
  emu::FaultRule back;
  // The rule read back from its own text must match, including that it still has no result.
  ASSERT_EQ(emu::FaultRuleFromJson(nlohmann::json::parse(emu::FaultRuleToJson(rule).dump()), &back),
            "");
  EXPECT_EQ(back.op, rule.op);
  EXPECT_EQ(back.times, rule.times);
  EXPECT_FALSE(back.result.has_value());
}

// The operations a rule may name are those that check the rules: every name
// the emulator's sources pass to a fault check is in the list, and nothing
// else is, so that a rule the list accepts can fire.
TEST(FaultOperations, AreTheNamesTheEmulatorChecks) {
  const std::regex CHECK(
      R"re((?:EMU_FAULT_(?:STATUS|RESULT)\(|EMU_FAULT_DEFERRED\(\s*\w+\s*,|FaultHit\(|StopQuery\()\s*"(\w+)"(?:\s*,\s*"(\w+)")?)re");
  std::set<std::string> checked;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(SORVANE_SOURCE_DIR "/src/emulator")) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
    const std::string text = test::ReadWhole(entry.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), CHECK), end; it != end; ++it)
      for (size_t k = 1; k <= 2; ++k)
        if ((*it)[k].matched) checked.insert((*it)[k]);
  }
  const std::vector<std::string>& names = emu::FaultOperations();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), checked);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(emu::IsFaultOperation("NSFNoteOpenExt"));
  EXPECT_FALSE(emu::IsFaultOperation("NSFNoteOpne"));
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

class Lifecycle : public testing::Test {
 protected:
  // Unlike the fixture above, this one does not open the platform: each test writes its own
  // configuration and starts the server itself.
  void SetUp() override {
    emu::SetLogEcho(false);
    dir_ = test::MakeTempDir("runtime");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    // Some tests have already shut down or never got a server open, so this call has to be
    // harmless then. Its report is ignored, as a test that failed midway may leave handles behind.
    emu::PlatformShutdown();
    fs::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(Lifecycle, LeakReportNamesWhatIsStillOpen) {
  WriteFile(dir_ + "/server.json", kServerJson);
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir_, &error), NOERROR) << error;
  DHANDLE array = 0;
  void* pointer = nullptr;
  // Left open on purpose, like the queue below; the freed block between them must not appear in
  // the report.
  ASSERT_EQ(OSDArrayAlloc(40, 0, 10000, 0, &array, &pointer), NOERROR);
  DHANDLE freed = emu::MemAlloc(4, "freed block");
  emu::MemRelease(freed);
  ASSERT_EQ(CreateQueue("MQ$SORVANE", 0, 0), NOERROR);
  MQHANDLE queue = 0;
  ASSERT_EQ(MQOpen("MQ$SORVANE", 0, &queue), NOERROR);

  // The report is also printed to stderr, which is captured only around the shutdown.
  testing::internal::CaptureStderr();
  emu::LeakReport report = emu::PlatformShutdown();
  std::string stderrText = testing::internal::GetCapturedStderr();
  // An ASSERT, because the entries are indexed next. Memory is listed before queues.
  ASSERT_EQ(report.open.size(), 2u) << report.Text();
  EXPECT_EQ(report.open[0].rfind("memory ", 0), 0u) << report.open[0];
  EXPECT_NE(report.open[0].find("dynamic array of 10000 x 40 bytes"), std::string::npos);
  EXPECT_EQ(report.open[1].rfind("queue ", 0), 0u) << report.open[1];
  EXPECT_NE(report.open[1].find("MQ$SORVANE"), std::string::npos);
  EXPECT_NE(stderrText.find(report.open[0]), std::string::npos) << stderrText;

  // Everything was released: the next server starts empty and the queue is free.
  ASSERT_EQ(emu::PlatformInit(dir_, &error), NOERROR) << error;
  // A handle from the earlier server must not reach anything in the new one.
  EXPECT_EQ(LockHandle(array), nullptr);
  ASSERT_EQ(CreateQueue("MQ$SORVANE", 0, 0), NOERROR);
  ASSERT_EQ(MQOpen("MQ$SORVANE", 0, &queue), NOERROR);
  ASSERT_EQ(CloseQueue(queue, 0), NOERROR);
  EXPECT_TRUE(emu::PlatformShutdown().Clean());
}

TEST_F(Lifecycle, InitTwiceInOneProcessStartsAfresh) {
  // The first run changes everything a server keeps in the process: fault rules, the read limit,
  // the frozen clock, settings, a stop request, log lines and status texts. The second run then
  // checks that none of it remains.
  WriteFile(dir_ + "/server.json",
            R"({"server": "CN=Mail01/O=Acme", "clock": "2026-06-30T08:00:00Z",
                "faults": [{"op": "ShouldTerminate", "result": 1, "times": "all"}],
                "readBufferLimit": 1000})");
  WriteFile(dir_ + "/notes.ini", "SORVANE_DEBUG=1\n");
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir_, &error), NOERROR) << error;
  // A second start without a shutdown is refused and leaves the open server as it is, which the
  // next checks rely on.
  EXPECT_EQ(emu::PlatformInit(dir_, &error), ERR_BAD_PARAM);
  EXPECT_EQ(emu::Server().readBufferLimit, 1000u);
  EXPECT_EQ(ShouldTerminate(), 1);
  EXPECT_EQ(ReadConfigInt("SORVANE_DEBUG"), 1);
  // Not closed off in any way before the shutdown, so it would stop the next server's task at once
  // if it carried over.
  emu::RequestStop();
  LogMessage("first run", 0);
  SetStatusText("Idle");
  EXPECT_TRUE(emu::PlatformShutdown().Clean());

  // The clock, the faults and the read limit are absent now, so they must fall back to their
  // defaults and not to the values of the first run.
  WriteFile(dir_ + "/server.json", R"({"server": "CN=Mail02/O=Acme"})");
  std::remove((dir_ + "/notes.ini").c_str());
  ASSERT_EQ(emu::PlatformInit(dir_, &error), NOERROR) << error;
  EXPECT_FALSE(emu::g_faultsArmed);
  // A zero here means that both the fault rule and the stop request of the first run are gone.
  EXPECT_EQ(ShouldTerminate(), 0);
  EXPECT_EQ(IdleCheck(), 0);
  EXPECT_EQ(ReadConfigInt("SORVANE_DEBUG"), 0);
  // Only the lines kept in memory are dropped; log.txt is carried on.
  EXPECT_TRUE(emu::LogTexts().empty());
  EXPECT_TRUE(emu::StatusHistory().empty());
  EXPECT_EQ(emu::Server().readBufferLimit, 65536u);
  EXPECT_FALSE(emu::Server().clockFrozen);
  char name[MAXUSERNAME + 1];
  ASSERT_EQ(GetServerName(name), NOERROR);
  EXPECT_STREQ(name, "CN=Mail02/O=Acme");
  // The directory is held as an absolute path with symbolic links resolved, so it may differ in
  // text from the one passed in.
  EXPECT_EQ(emu::Server().dataDir, fs::canonical(dir_).string());
  EXPECT_TRUE(emu::PlatformShutdown().Clean());
  // The log of both runs is kept in the directory.
  EXPECT_NE(ReadWhole(dir_ + "/log.txt").find("  first run\n"), std::string::npos);
}

TEST_F(Lifecycle, RefusesWhatIsNoServerDirectory) {
  struct Case {
    const char* serverJson;  // null: no server.json
    const char* reason;      // part of the reason given
  };
  // The reason must lead to the faulty entry: for a list it includes the index, as in
  // "faults[0].nth", where the rule's own message begins only with "nth:".
  const Case cases[] = {
      {nullptr, "server.json"},
      {"not json", "JSON"},
      {R"({"clock": "2026-06-30T08:00:00Z"})", "server"},
      {R"({"server": "CN=A/O=B", "clock": "yesterday"})", "clock"},
      {R"({"server": "CN=A/O=B", "faults": [{"op": "X", "nth": 0}]})", "faults[0].nth"},
      {R"({"server": "CN=A/O=B", "readBufferLimit": 70000})", "readBufferLimit"},
  };
  for (const Case& c : cases) {
    // A null case needs the file gone, while the other cases overwrite what the previous round
    // left.
    if (c.serverJson)
      WriteFile(dir_ + "/server.json", c.serverJson);
    else
      fs::remove(dir_ + "/server.json");
    std::string error;
    EXPECT_EQ(emu::PlatformInit(dir_, &error), ERR_NOT_SERVER_DIR) << c.reason;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // The reason is kept to one line, even when it comes from a JSON error.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    // A failed start must leave no server open, or the next round would be refused for that
    // instead of for its own reason.
    EXPECT_FALSE(emu::Server().open);
  }
  fs::remove(dir_ + "/server.json");
  EXPECT_FALSE(emu::IsServerDirectory(dir_));
  // The reason may be left out by passing null; the status alone is then returned.
  EXPECT_EQ(emu::PlatformInit(dir_ + "/missing", nullptr), ERR_NOT_SERVER_DIR);
  WriteFile(dir_ + "/server.json", kServerJson);
  EXPECT_TRUE(emu::IsServerDirectory(dir_));
}

}  // namespace
