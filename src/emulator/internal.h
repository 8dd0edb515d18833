// Inside the emulated server: what its parts (runtime, storage, views,
// descriptions) offer each other. Nothing outside src/platform includes this.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "platform/platform.h"

struct sqlite3;

namespace emu {

// ===========================================================================
// Runtime (runtime.cpp and friends): server state, memory, accounting, faults
// ===========================================================================

// The open server's settings, read by PlatformInit from the data directory:
// server.json {"server": "CN=Mail01/O=Acme", "clock": "2026-06-30T08:00:00Z"
// (optional), "faults": [rules] (optional), "readBufferLimit": 65536
// (optional)} and notes.ini (KEY=VALUE lines, the configuration keys).
struct ServerState {
  bool open = false;
  std::string dataDir;      // absolute, without trailing '/'
  std::string serverName;   // canonical
  bool clockFrozen = false;
  TIMEDATE frozenClock{};
  uint32_t readBufferLimit = 65536;
  OpenMode mode = OpenMode::kReadWrite;
};
ServerState& Server();

// Memory handles. MemAlloc returns 0 when memory cannot be had. MemResize
// keeps the contents (up to the smaller size) and may move the block. what
// names the allocation in a leak report.
DHANDLE MemAlloc(size_t size, const char* what);
void* MemPointer(DHANDLE handle);  // null for an unknown handle; no lock taken
size_t MemSize(DHANDLE handle);
bool MemResize(DHANDLE handle, size_t newSize);
void MemRelease(DHANDLE handle);   // frees whatever its lock count
// Where an address lies among the elements of the dynamic arrays: true, with
// its element's 0-based index and the array's element count, when it lies
// inside an element of one.
bool ArrayElementAt(const void* address, size_t* index, size_t* count);

// Accounting of everything handed out. Kinds (constant texts): "database", "document",
// "collection", "memory", "queue". Opened() records a handle with a short
// description ("mail/jdoe.nsf", "note 0x20FA in mail/jdoe.nsf"); Closed()
// forgets it. PlatformShutdown reports what is left.
void Opened(const char* kind, uint32_t handle, const std::string& what);
void Closed(const char* kind, uint32_t handle);
// The same for handles given out by the thousand (documents, their item
// pools): the description is made only for a leak report, by describe(handle)
// while the handle is still open.
using Describer = std::string (*)(uint32_t handle);
void OpenedDescribedBy(const char* kind, uint32_t handle, Describer describe);
// A memory handle whose leak report line describe(handle) makes.
DHANDLE MemAlloc(size_t size, Describer describe);
// The same for memory handed out far more often than it is read (the item
// pool of every document opened): the block of size bytes is allocated,
// zeroed and given to fill(context, data, size) when it is first used (locked,
// resized, its pointer taken), so context must outlive the handle or the
// first use. MemSize and MemKnown do not fill it.
using MemFiller = void (*)(void* context, void* data, size_t size);
DHANDLE MemAllocFilledOnUse(size_t size, Describer describe, MemFiller fill, void* context);
bool MemKnown(DHANDLE handle);
// The block's pointer when its contents are made, else null (nothing filled).
void* MemPointerIfFilled(DHANDLE handle);

// Fault rules. FaultsArmed() is a plain load, so an unarmed check costs
// nothing more. FaultHit counts the call against every rule for op (or for
// alias, the name of a second form, when not null) whose database matches
// dbPath (a normalised path, or "" when the call touches no database), and
// returns the first rule that makes this call fail, else null. FaultWatched
// says whether FaultHit has anything to do for op: a rule names it (or its
// alias), or calls are being recorded.
extern bool g_faultsArmed;
inline bool FaultsArmed() { return g_faultsArmed; }
bool FaultWatched(const char* op, const char* alias);
const FaultRule* FaultHit(const char* op, const char* alias, const std::string& dbPath);

// The check at the top of an operation that returns a STATUS. dbPathExpr is
// evaluated only when a rule names the operation or calls are recorded.
#define EMU_FAULT_STATUS(op, alias, dbPathExpr)                              \
  do {                                                                       \
    if (::emu::FaultsArmed() && ::emu::FaultWatched((op), (alias))) {        \
      if (const ::emu::FaultRule* emuRule_ =                                 \
              ::emu::FaultHit((op), (alias), (dbPathExpr)))                  \
        return emuRule_->status;                                             \
    }                                                                        \
  } while (0)

// The same for an operation that returns a value: a failing call returns the
// rule's result (or `fallback` when the rule gives only a status).
#define EMU_FAULT_RESULT(op, alias, dbPathExpr, Type, fallback)              \
  do {                                                                       \
    if (::emu::FaultsArmed() && ::emu::FaultWatched((op), (alias))) {        \
      if (const ::emu::FaultRule* emuRule_ =                                 \
              ::emu::FaultHit((op), (alias), (dbPathExpr)))                  \
        return emuRule_->result ? static_cast<Type>(*emuRule_->result)       \
                                : static_cast<Type>(fallback);               \
    }                                                                        \
  } while (0)

// Fault rules in their JSON form (as in server.json and descriptions):
// {"op": "NSFNoteOpen", "db": "mail/jdoe.nsf", "nth": 2, "times": 1 | "all",
//  "status": 549, "result": 1}. FaultRuleFromJson returns "" or a message
// naming the faulty field.
std::string FaultRuleFromJson(const nlohmann::json& rule, FaultRule* out);
nlohmann::ordered_json FaultRuleToJson(const FaultRule& rule);

// ASCII letters to lower case, every other byte as it is: the one folding
// behind every comparison of names, keys and paths that disregards letter
// case, so that stored lookup keys never depend on the C locale.
std::string LowerAscii(const std::string& text);

// Stores at most maxChars characters of text and then a NUL into out (which
// holds maxChars + 1 bytes); returns the number of characters stored. Every
// operation that reads a text into a caller's buffer goes through it.
size_t CopyText(std::string_view text, char* out, size_t maxChars);

// The directory key form of a name (what FormatServerName gives), for the
// view index; no fault check, no accounting.
std::string AbbreviateName(const std::string& name);

// Called by PlatformShutdown after the leak report is taken, so that nothing
// stays open: storage closes its documents and databases, views their
// collections.
void CloseAllNotesAndDatabases();
void CloseAllCollections();

// The check for an operation that releases a handle (a close or a free): the
// release happens even when a rule makes the call fail, and the call then
// returns the rule's status. A failed close is thus reported to the caller
// without leaving the handle open, as the caller cannot release it again.
#define EMU_FAULT_DEFERRED(statusVar, op, alias, dbPathExpr)                 \
  STATUS statusVar = NOERROR;                                                \
  do {                                                                       \
    if (::emu::FaultsArmed() && ::emu::FaultWatched((op), (alias))) {        \
      if (const ::emu::FaultRule* emuRule_ =                                 \
              ::emu::FaultHit((op), (alias), (dbPathExpr)))                  \
        statusVar = emuRule_->status;                                        \
    }                                                                        \
  } while (0)

// Bounded input (bounded_input.cpp). The largest description a load reads,
// the largest server.json or notes.ini the start-up reads, and the deepest
// nesting of arrays and objects any JSON input may have.
constexpr size_t kMaxDescriptionBytes = 256u * 1024 * 1024;
constexpr size_t kMaxServerFileBytes = 16u * 1024 * 1024;
constexpr size_t kMaxJsonDepth = 64;
// Reads the whole file into *text: "" or the reason it cannot be had (a
// directory, unreadable, longer than maxBytes). Pipes and devices are read up
// to the limit, never past it.
std::string ReadBoundedFile(const std::string& file, size_t maxBytes, std::string* text);
// "" when no array or object of the JSON text lies deeper than
// kMaxJsonDepth, else a one-line message that starts with the JSON path of
// the first container too deep. The text need not be valid JSON.
std::string CheckJsonNesting(const std::string& text);

// Time helpers shared with the description code.
TIMEDATE MakeTimeDate(int year, int month, int day, int hour, int minute, int second,
                      int hundredth);
bool IsRealDate(const TIMEDATE& time);

// ===========================================================================
// Storage (store.cpp, ops_database.cpp, ops_note.cpp, ops_item.cpp)
// ===========================================================================

// Normalises a database path as the interface describes (separators, ".nsf",
// no way out of the data directory). False when the path is not acceptable.
bool NormaliseDbPath(const std::string& path, std::string* normalised);
// Whether a normalised path names a file or folder of the server itself
// (server.json, notes.ini, log.txt, the queue locks in .queues, a database's
// SQLite companion files), which no database may be and no open may reach.
bool IsServerOwnPath(const std::string& normalised);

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
  // Opens an existing database file. ERR_FILE_NOT_FOUND, ERR_DB_DAMAGED;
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
  // For the view index, inside the same file; ends the shared read
  // transaction, as the caller may write.
  virtual sqlite3* Sql() = 0;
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

// The open database behind a handle, or null.
struct OpenDb {
  std::string path;  // normalised, relative to the data directory
  std::shared_ptr<Store> store;
};
OpenDb* FindDatabase(DBHANDLE db);
// Normalised database path of an open database handle, or "" (what a fault
// rule's db is matched against).
std::string DbPathOfDatabase(DBHANDLE db);
// Normalised database path of an open document, or "".
std::string DbPathOfNote(NOTEHANDLE note);

// ===========================================================================
// Views (views.cpp, ops_view.cpp)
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

// Normalised database path of an open collection, or "".
std::string DbPathOfCollection(HCOLLECTION collection);
// Collections still open on a database (NSFDbClose refuses to close it).
int OpenCollectionsOn(DBHANDLE db);
// Closes the idle read connections the views keep to a database file, so
// that closing the database's last handle closes the file (its connection is
// then the file's last, and its close checkpoints and removes the WAL).
void CloseIdleReaders(const std::string& file);

}  // namespace emu
