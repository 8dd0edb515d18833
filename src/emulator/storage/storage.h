// The storage of the emulated server: database files (notes, items, file
// objects, the database facts), the view index kept in step with them inside
// every write, and the documents open on them. Built on the runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/runtime/runtime.h"
#include "platform/platform.h"

struct sqlite3;

namespace emu {

// ===========================================================================
// Database files (store.cpp, items.cpp)
// ===========================================================================

// One item as stored: value holds the bytes after the WORD type.
struct StoredItem {
  std::string name;
  WORD type = TYPE_TEXT;
  WORD flags = ITEM_SUMMARY;
  std::string value;
  // An item of an open document read without its value (Store::ReadNoteHeaders
  // on a file of the earlier layout): value stays empty until it is fetched,
  // valueSize is its length and storedPos its place among the stored note's
  // items.
  bool deferred = false;
  uint32_t valueSize = 0;
  uint32_t storedPos = 0;
};

// One note as stored. Profile documents carry their profile name (and are
// listed by no view); design notes carry their class and "$TITLE".
struct StoredNote {
  NOTEID id = 0;  // 0 for a note not stored yet
  WORD noteClass = NOTE_CLASS_DOCUMENT;
  ORIGINATORID originator{};
  TIMEDATE modified{};
  NOTEID parent = 0;        // a response document's parent, else 0
  std::string profileName;  // lower-case; empty for any other note
  std::vector<StoredItem> items;
};

// Database-level facts.
struct DbFacts {
  std::string design = "none";  // "directory", "mail", "statistics", "none"
  DWORD replicaId[2] = {0, 0};  // as DBREPLICAINFO.ID.Innards
  WORD replicaFlags = 0;
  DBQUOTAINFO quota{};
  std::string title;
  std::string inheritsFrom;  // the design class field of the information buffer
  DWORD options = 0;
  bool ftIndexed = false;
  DWORD ftSize = 0;
  bool allowDelete = true;   // false: NSFNoteDelete gives ERR_NOACCESS
};

// A file object: its contents are not kept, only its size.
struct StoredObject {
  DWORD id = 0;
  DWORD size = 0;
  std::string name;
};

// Item values up to this length come with the item headers of a file of the
// earlier layout: they lie in the same index cell, so reading them costs
// nothing more than skipping them.
constexpr uint32_t kInlineValueBytes = 64;

// The items of a note as its notes row keeps them, in one value: the number
// of items, then per item in order the length of its name, the name, its type
// and flags (two bytes each, little-endian), the length of its value and the
// value. Counts and lengths are unsigned LEB128 varints.
std::string EncodeItems(const std::vector<StoredItem>& items);

// One item of an encoded value, pointing into that value.
struct EncodedItem {
  std::string_view name;
  WORD type = 0;
  WORD flags = 0;
  std::string_view value;
};

// Walks an encoded items value item by item without copying it; the value
// must outlive the reader.
class EncodedItemReader {
 public:
  EncodedItemReader(const void* data, size_t size);
  // The number of items the value announces.
  size_t Count() const { return count_; }
  // The next item; false after the last one, or where the value is not well
  // formed (Failed() then tells so): a length that runs past its end, or
  // bytes after the last item.
  bool Next(EncodedItem* item);
  bool Failed() const { return failed_; }

 private:
  bool Varint(uint64_t* value);
  const unsigned char* at_;
  const unsigned char* end_;
  size_t count_ = 0;
  size_t read_ = 0;
  bool failed_ = false;
};

// One database file. All writes are transactions; a process killed at any
// moment leaves the file readable and every note whole.
class Store {
 public:
  virtual ~Store() = default;

  // Creates a new, empty database file (replacing none: ERR_DB_WRITE when the
  // file exists) with the given facts. A file created unsynced is for a place
  // that nobody sees until it is complete (a load's temporary directory): its
  // connection never syncs, and the caller syncs the file once it is closed.
  static STATUS Create(const std::string& file, const DbFacts& facts, std::shared_ptr<Store>* out,
                       bool synced = true);
  // Opens an existing database file. ERR_FILE_NOT_FOUND, ERR_DB_DAMAGED,
  // ERR_DB_NEWER for a layout above the present one;
  // ERR_NOACCESS for a file that may not be read, and in kReadWrite mode for
  // one on a read-only file system or one that may not be written in a
  // folder that may not be written either; ERR_DISK_FULL when its companion
  // files find no room. A file this process may not write is read without
  // making companion files: through the ones a writer keeps, else as a plain
  // file (SQLite's immutable mode), so no later process finds companions it
  // cannot use.
  static STATUS Open(const std::string& file, std::shared_ptr<Store>* out,
                     OpenMode mode = OpenMode::kReadWrite);

  virtual const std::string& File() const = 0;
  // The layout of the file: 2, the present one, or 1, the layout before the
  // items moved into the notes rows. A file of layout 1 is read as it is and
  // brought to layout 2, in one transaction of its own, just before the first
  // write through this store (a write that fails leaves it at layout 1 when
  // the upgrade failed, at 2 when only the write did).
  virtual int Layout() const = 0;
  // Whether every write to the file is refused (ERR_NOACCESS).
  virtual bool ReadOnly() = 0;
  // Opens another connection that reads the file the way this store does
  // (the view snapshots). SQLite's result code; *conn is set either way and
  // is the caller's to close.
  virtual int OpenReader(sqlite3** conn) const = 0;
  // A store that reads its file as it lies, which no other connection may
  // read beside, opens it the usual way first (the view snapshots call this
  // before they open or reuse a reader); the other stores do nothing. A
  // status from opening the file.
  virtual STATUS AllowReaders() = 0;
  // Ends the shared read transaction, so that the next read sees what other
  // connections have committed (a new database handle).
  virtual void ReadAfresh() = 0;
  // For the view index, inside the same file; ends the shared read
  // transaction, as the caller may write (a store that reads its file as it
  // lies opens it the usual way first). SqlToRead is the same connection for
  // reads only.
  virtual sqlite3* Sql() = 0;
  virtual sqlite3* SqlToRead() = 0;
  virtual const DbFacts& Facts() const = 0;
  virtual STATUS SetFacts(const DbFacts& facts) = 0;

  // ERR_NOTE_NOT_FOUND when the note does not exist.
  virtual STATUS ReadNote(NOTEID id, StoredNote* note) = 0;
  // The same without the items (note->items left empty): class, originator,
  // modified time, parent and profile name only.
  virtual STATUS ReadNoteInfo(NOTEID id, StoredNote* note) = 0;
  // The note for an open document: in layout 2 with every value, read from
  // its one row; in layout 1 with its item headers (name, type, flags, value
  // length) in one read of the items' index, values longer than
  // kInlineValueBytes left deferred, to be fetched by ReadItemValue when an
  // operation needs them.
  virtual STATUS ReadNoteHeaders(NOTEID id, StoredNote* note) = 0;
  // The value of the item at storedPos of note id as stored now.
  // ERR_ITEM_NOT_FOUND when there is no such item any more.
  virtual STATUS ReadItemValue(NOTEID id, uint32_t storedPos, std::string* value) = 0;
  // Reads between writes share one read transaction, which spares each read
  // the set-up of its own. EndRead ends it, so that the next read sees what
  // other connections to the file have committed since; every write ends it
  // too. Opening and closing a database handle call it.
  virtual void EndRead() = 0;
  // From now on EndRead leaves the read transaction open: every read through
  // the store, however many handles and collections it is read by, sees the
  // file as it was at the store's first read, whatever writers commit
  // meanwhile (a process that only reads: one picture of each database).
  virtual void HoldReads() = 0;
  // Stores the note in one transaction, with the view index kept in step
  // (OnNoteWritten). A note with id 0 gets the next note ID (ascending, a
  // multiple of 4, never one given before, even to a note deleted since); a
  // new note may also bring an unused ID of its own (loads of a dump).
  // modified is set to the server's current time unless keepModified.
  virtual STATUS WriteNote(StoredNote* note, bool keepModified = false) = 0;
  // Deletes the note (and its view entries) in one transaction.
  virtual STATUS DeleteNote(NOTEID id) = 0;
  // Every note in ascending note ID order.
  virtual STATUS ForEachNote(const std::function<bool(const StoredNote&)>& visit) = 0;
  // Finds a design note by class and "$TITLE" (any letter case), a profile by
  // name. ERR_NOT_FOUND when there is none.
  virtual STATUS FindDesignNote(WORD noteClass, const std::string& title, NOTEID* id) = 0;
  virtual STATUS FindProfile(const std::string& name, NOTEID* id) = 0;

  // File objects.
  virtual STATUS AddObject(DWORD size, const std::string& name, DWORD* id) = 0;
  virtual STATUS GetObject(DWORD id, StoredObject* object) = 0;

  // Checks the file's structure whole (SQLite's integrity check) in the
  // shared read transaction, so that the reads after it read the picture
  // checked. ERR_DB_DAMAGED when anything is wrong.
  virtual STATUS CheckIntegrity() = 0;
};

// The value of a "$FILE" item for an object (a stored FILEOBJECT record and
// the file name, without the type WORD).
std::string FileItemValue(const StoredObject& object);

// Item values in their stored form (without the type WORD).
std::string TextValue(const std::string& text);
std::string TextListValue(const std::vector<std::string>& entries);  // caller keeps it within 65,535 bytes
std::string NumberValue(double value);
std::string TimeValue(const TIMEDATE& time);
bool DecodeTextList(const std::string& value, std::vector<std::string>* entries);

// Little-endian reads and writes of the stored records.
inline WORD GetWord(const unsigned char* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
inline DWORD GetDword(const unsigned char* p) {
  return static_cast<DWORD>(GetWord(p)) | (static_cast<DWORD>(GetWord(p + 2)) << 16);
}
inline void PutWord(std::string* out, WORD value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>(value >> 8));
}

// Whether an item name equals name[0..length) without regard to letter case.
// Inline: every item operation walks the items of a document with it.
inline bool SameItemName(std::string_view itemName, const char* name, size_t length) {
  if (itemName.size() != length) return false;
  const char* stored = itemName.data();
  for (size_t i = 0; i < length; ++i) {
    if (stored[i] == name[i]) continue;
    // Two bytes that differ match only as the two cases of one ASCII letter,
    // which differ in the case bit alone.
    const char lower = static_cast<char>(stored[i] | 0x20);
    if ((stored[i] ^ name[i]) != 0x20 || lower < 'a' || lower > 'z') return false;
  }
  return true;
}

// ===========================================================================
// The view index (views.cpp; views.h has what the collections read it by)
// ===========================================================================

// A view definition, kept as the JSON text of the view's design note (class
// NOTE_CLASS_VIEW, "$TITLE" = name). The JSON form is the one a description's
// "views" entries use; docs/server-description.md describes it.
// ViewDefCheck returns "" or a message naming the faulty field. The JSON text
// is kept in the text item kViewDefinitionItem; docs/views.md describes it.
constexpr const char* kViewDefinitionItem = "$ViewDefinition";
std::string ViewDefCheck(const nlohmann::ordered_json& definition);
// The views of a built-in design ("directory", "mail", "statistics"; none for
// "none"), as definitions.
std::vector<nlohmann::ordered_json> BuiltinViews(const std::string& design);
// Adds or replaces (by name) a view of the database and builds its index.
// The view note's modified time is *modified when given (a load stamps its
// notes with the described server's clock, so that a load is reproducible),
// else the current time.
STATUS PutView(Store& store, const nlohmann::ordered_json& definition,
               const TIMEDATE* modified = nullptr);

// Keep every view index of the database in step with a note, inside the
// transaction of the write (called by Store::WriteNote and DeleteNote).
// before is the note as stored until this write, with every value (null for
// a new note); the entries it gave are the ones the index holds for it.
STATUS OnNoteWritten(Store& store, const StoredNote& note, const StoredNote* before);
STATUS OnNoteDeleted(Store& store, const StoredNote& before);
// Creates the view index tables of a new database file (called by
// Store::Create inside its transaction).
STATUS CreateViewTables(Store& store);
// Brings the view index tables of a file written by an earlier layout to the
// present one (called by the store inside the transaction that upgrades the
// file, before its first write).
STATUS UpgradeViewTables(Store& store);

// ===========================================================================
// Open documents (open_notes.cpp)
// ===========================================================================

// An open document: a private copy of the note, and the memory pool that
// NSFItemInfo hands out blocks of.
struct OpenNote {
  NOTEHANDLE handle = 0;
  DBHANDLE db = 0;
  std::string dbPath;
  std::shared_ptr<Store> store;  // kept even when the database handle closes
  StoredNote note;
  DHANDLE pool = 0;
  bool poolStale = true;
  // Offsets in the pool, one per item in note order. The pool keeps room for
  // every value; a value still deferred is copied into it when fetched.
  std::vector<DWORD> itemBlocks;
  std::vector<DWORD> valueBlocks;
};

// Database and document handles come from one counter, so one kind passed
// for the other is an unknown handle, and no handle is given out twice.
uint32_t NextStorageHandle();

OpenNote* FindNote(NOTEHANDLE handle);
// Registers an open document and gives its new handle; 0 when out of handles.
NOTEHANDLE AddOpenNote(OpenNote note);
// Closes one open document; false for an unknown handle.
bool CloseNote(NOTEHANDLE handle);
// Closes every open document (shut-down).
void CloseAllNotes();
// The leak report's description of a document's item pool.
std::string DescribePool(uint32_t pool);
// Normalised database path of an open document, or "".
std::string DbPathOfNote(NOTEHANDLE note);

// Brings the document's pool up to date with its items. False when memory
// cannot be had.
bool RefreshItemPool(OpenNote* note);

// Fetches the value of the document's item index from its database when it
// is still deferred (and copies it into the pool when the pool is current).
STATUS FetchValue(OpenNote* note, size_t index);
// Fetches every deferred value of the document.
STATUS FetchAllValues(OpenNote* note);
// The length of an item's value, fetched or not.
size_t ValueSize(const StoredItem& item);
// Before the stored note id of store changes, every document open on it
// fetches the values it has not fetched yet, so that it keeps the note as it
// was when opened; id 0: every document open on store (before its file's
// layout changes).
STATUS FetchDeferredValues(const Store& store, NOTEID id);

}  // namespace emu
