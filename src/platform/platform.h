// The platform interface: every operation of the mail server that the Sorvane
// add-in calls, with the types and byte layouts it relies on.
//
// The add-in reaches the server only through this header. Behind it runs the
// emulated server (src/platform/emu), which keeps each database in a file of
// its own under the server's data directory.
//
// General contract, unless an operation says otherwise:
// - A STATUS is 16 bits; its code is StatusCode(status) == status & 0x3FFF and
//   0 (NOERROR) means success. Any operation may also return a status that a
//   fault rule of the server injects (see emulator.h), so a caller checks every
//   status it gets.
// - Texts are NUL-terminated. A read "with buffer length N" stores at most N
//   characters and then a NUL, so the caller's buffer holds N + 1 bytes.
// - Whoever receives a handle releases it: databases with NSFDbClose, documents
//   with NSFNoteClose, collections with NIFCloseCollection, memory with
//   FreeHandle, queues with CloseQueue. Handles still open at platform shutdown
//   are reported as leaks.
// - A STATUS-returning operation given a handle that is not open (never
//   given out, or released already) returns ERR_INVALID_HANDLE, and one given
//   a null argument or out-argument it needs returns ERR_BAD_PARAM. An
//   operation on a database file returns ERR_DB_DAMAGED when the file cannot
//   be read (damage is found before what was read is handed out: the
//   directory and the statistics database are checked whole when first
//   opened, and any read that meets damage fails), ERR_DB_NEWER when a later
//   version of the server wrote it in a layout this one does not know, and
//   ERR_DB_WRITE when a write fails (nothing of that write is
//   kept), but ERR_NOACCESS when the process may not read or write the file
//   (or create its companion files in the file's folder), or the file lies on
//   a file system mounted read-only, and ERR_DISK_FULL when the disk that
//   holds the file has no room left for a read or write to go on (nothing of
//   that write is kept either).
// - Item names are compared without regard to letter case ("FORM" is "Form").
// - Out-arguments documented as optional may be null.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using BOOL = int;
using STATUS = uint16_t;

using DHANDLE = uint32_t;       // memory handle; 0 is no handle
using DBHANDLE = uint32_t;      // open database
using NOTEHANDLE = uint32_t;    // open document (note)
using HCOLLECTION = uint16_t;   // open view collection
using MQHANDLE = uint32_t;      // open message queue
using STATUSHANDLE = uint32_t;  // a line of the server's task status display
using HMODULE = void*;          // pointer-sized module value of a task
using NOTEID = uint32_t;        // nonzero, stable for the life of a document

constexpr STATUS NOERROR = 0;
constexpr WORD STATUS_CODE_MASK = 0x3FFF;
constexpr WORD StatusCode(STATUS status) { return status & STATUS_CODE_MASK; }
// Set in a status that has already been shown to the user.
constexpr STATUS STS_DISPLAYED = 0x8000;

// ---------------------------------------------------------------------------
// Status codes. LoadErrorText gives the message text of each.
// ---------------------------------------------------------------------------
constexpr STATUS ERR_BAD_PARAM = 5;          // "Invalid argument passed to the server"
constexpr STATUS ERR_INVALID_HANDLE = 6;     // "Invalid handle"
constexpr STATUS ERR_NO_MEMORY = 7;          // "Insufficient memory"
constexpr STATUS ERR_UNSUPPORTED = 9;        // "Operation not supported by this server"
constexpr STATUS ERR_FILE_NOT_FOUND = 259;   // "File does not exist"
constexpr STATUS ERR_DB_DAMAGED = 260;       // "Database is damaged and cannot be read"
constexpr STATUS ERR_DB_WRITE = 261;         // "Unable to write to database"
constexpr STATUS ERR_NOT_SERVER_DIR = 262;   // "Directory is not a server data directory"
constexpr STATUS ERR_DISK_FULL = 263;        // "Insufficient disk space"
constexpr STATUS ERR_DB_NEWER = 264;         // "Database was written by a newer version of the server and cannot be read"
constexpr STATUS ERR_ARRAY_FULL = 315;       // "Dynamic array is full"
constexpr STATUS ERR_ARRAY_POSITION = 316;   // "Dynamic array position is out of range"
constexpr STATUS ERR_ITEM_NOT_FOUND = 546;   // "Note item not found"
constexpr STATUS ERR_NOTE_NOT_FOUND = 549;   // "Invalid or nonexistent document"
constexpr STATUS ERR_LIST_TOO_LARGE = 560;   // "Text list is too large"
constexpr STATUS ERR_ITEM_TYPE = 561;        // "Item is not of the expected type"
constexpr STATUS ERR_NOACCESS = 582;         // "You are not authorized to perform that operation"
constexpr STATUS ERR_NOT_FOUND = 1028;       // "Entry not found in index"
constexpr STATUS ERR_TIME_CONVERSION = 1540; // "Unable to interpret time or date"
constexpr STATUS ERR_MQ_EXISTS = 2305;       // "Message queue already exists"
constexpr STATUS ERR_MQ_NOT_FOUND = 2306;    // "Message queue does not exist"

// ---------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------

// The platform's 8-byte date and time, always UTC. Innards[0] holds the
// hundredths of a second since midnight, Innards[1] the Julian day number.
// Callers treat it as opaque and use the time operations below.
struct TIMEDATE {
  DWORD Innards[2];
};

// Calendar fields of a TIMEDATE. TimeDateToFields fills every field from GM.
struct TIME {
  int year;       // e.g. 2009
  int month;      // 1 to 12
  int day;        // 1 to 31
  int weekday;    // 1 (Sunday) to 7
  int hour;
  int minute;
  int second;
  int hundredth;
  int dst;        // always 0: the server keeps UTC
  int zone;       // always 0
  TIMEDATE GM;
};

// The constants. Neither the zero date nor the wildcard is a calendar date:
// the conversions and AdjustTimeDate refuse them. CompareTimeDates orders the
// zero date before every date and the wildcard after every date.
constexpr WORD TIMEDATE_MINIMUM = 0;   // {0, 0}: the zero date
constexpr WORD TIMEDATE_MAXIMUM = 1;   // 9999-12-31 23:59:59.99
constexpr WORD TIMEDATE_WILDCARD = 2;  // matches any date; cannot be converted to text

// Stores the server's current time: the real clock, or the clock frozen for the
// server (emulator.h).
void CurrentTimeDate(TIMEDATE* now);

// Moves *time by the given amounts (negative moves back). Months and years move
// the calendar date and keep the time of day; a day that does not exist in the
// target month becomes the last day of that month (31 March - 1 month = 28 or
// 29 February). The calendar units are applied first, then the others.
// Returns ERR_TIME_CONVERSION for a date that is not a real date (the zero
// date, the wildcard) or a result outside years 1 to 9999; *time is then
// unchanged.
STATUS AdjustTimeDate(TIMEDATE* time, int seconds, int minutes, int hours, int days, int months,
                      int years);

// Returns < 0 when *a is earlier than *b, 0 when equal, > 0 when later.
int CompareTimeDates(const TIMEDATE* a, const TIMEDATE* b);

// Fills every field of *fields from fields->GM. Returns ERR_TIME_CONVERSION
// (fields untouched) when GM is not a real date.
STATUS TimeDateToFields(TIME* fields);

// Sets *time to one of the TIMEDATE_ constants (an unknown one gives the zero
// date).
void SetTimeDateConstant(WORD constant, TIMEDATE* time);

// Writes *time as "YYYY-MM-DD HH:MM:SS" (UTC) into buffer, at most bufferLen
// characters and a NUL; *textLen (optional) gets the length written.
// intlFormat and textFormat are reserved and must be null (else
// ERR_BAD_PARAM). Returns ERR_TIME_CONVERSION for a time that is not a real
// date.
STATUS ConvertTIMEDATEToText(const void* intlFormat, const void* textFormat, const TIMEDATE* time,
                             char* buffer, WORD bufferLen, WORD* textLen);

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------

// Gives the address of the memory behind a handle, or null for an unknown
// handle, and counts one lock. Every lock is matched by an UnlockHandle. The address stays valid
// until the handle is unlocked, resized by an operation that says it may move
// the block, or freed.
void* LockHandle(DHANDLE handle);
// Undoes one LockHandle. Returns ERR_INVALID_HANDLE for an unknown handle.
STATUS UnlockHandle(DHANDLE handle);
// Releases the memory (locked or not). Returns ERR_INVALID_HANDLE for an
// unknown handle, so a handle is freed exactly once.
STATUS FreeHandle(DHANDLE handle);

// Dynamic arrays of fixed-size elements. The array's block, as LockHandle and
// the pointer out-arguments give it: a 16-bit element count at byte offset 2
// (OSDARRAY_COUNT_OFFSET), elements stored contiguously from byte offset 24
// (OSDARRAY_ELEMENTS_OFFSET); the element at 1-based position p is element
// index p - 1.
constexpr size_t OSDARRAY_COUNT_OFFSET = 2;
constexpr size_t OSDARRAY_ELEMENTS_OFFSET = 24;

// Allocates an empty array for at most maxElements elements of elementSize
// bytes; initialCount and flags must be 0. On success *array is the handle and
// *pointer the address of its block, locked and usable at once (one lock, which
// the owner undoes with UnlockHandle before FreeHandle). ERR_NO_MEMORY when the
// memory cannot be had, ERR_BAD_PARAM for a zero size, a zero capacity or one
// above 65,535 (the count is 16 bits). The capacity never changes.
STATUS OSDArrayAlloc(DWORD elementSize, DWORD initialCount, DWORD maxElements, DWORD flags,
                     DHANDLE* array, void** pointer);
// Inserts a copy of *element at 1-based position (count + 1 appends). The
// block may move: *pointer is updated and the old address must not be used
// again. ERR_ARRAY_FULL when the array already holds maxElements elements,
// ERR_ARRAY_POSITION for a position of 0 or above count + 1, ERR_NO_MEMORY
// when the block cannot grow (array unchanged), ERR_INVALID_HANDLE for a
// handle that is no array (also for OSDArrayRemoveElement).
STATUS OSDArrayAddElement(DHANDLE array, void** pointer, const void* element, WORD position);
// Removes the element at 1-based position; later elements move down by one.
// ERR_ARRAY_POSITION when no element stands there.
STATUS OSDArrayRemoveElement(DHANDLE array, void** pointer, WORD position);

// Text lists in memory. Layout (without the type prefix): WORD entry count,
// then one WORD length per entry, then the entries' texts one after another,
// without NULs. With prefixType nonzero a WORD item type (TYPE_TEXT_LIST)
// comes first. The size of a list is 16 bits, so a list holds at most 65,535
// bytes.

// Allocates a list of `entries` empty entries and `textSize` bytes of text
// room (0 and 0 for an empty list; the room is counted in *size until the
// first AddTextListEntry, which sizes the list to its entries). *list is the
// handle, *pointer (optional) the locked list (one lock) and *size (optional)
// its size in bytes. ERR_LIST_TOO_LARGE above 65,535 bytes.
STATUS AllocTextList(WORD entries, WORD textSize, BOOL prefixType, DHANDLE* list, void** pointer,
                     WORD* size);
// Inserts text (textLen bytes, no NUL needed) as entry number entryNumber
// (0-based; the count appends) and updates *size. REQUIRES: the list is not
// locked (its memory may move); lock it again afterwards for a new address.
// ERR_LIST_TOO_LARGE when the list would exceed 65,535 bytes (list unchanged),
// ERR_BAD_PARAM for an entry number above the count, ERR_NO_MEMORY when the
// list cannot grow (list unchanged).
STATUS AddTextListEntry(DHANDLE list, BOOL prefixType, WORD* size, WORD entryNumber,
                        const char* text, WORD textLen);
// Number of entries of a locked list.
WORD ListEntryCount(const void* list, BOOL prefixType);
// Gives entry `entry` of a locked list: *text points into the list (no NUL)
// and *textLen is its length. ERR_BAD_PARAM for an entry past the end.
STATUS ListGetText(const void* list, BOOL prefixType, WORD entry, const char** text,
                   WORD* textLen);

// Stored (on-disk) records and their memory form.
constexpr WORD RECORD_FILEOBJECT = 58;
constexpr WORD OBJECT_FILE = 0;  // object type of a file attachment

// A file object, as ReadOnDiskRecord gives it. The stored form is packed
// little-endian: WORD ObjectType, DWORD ObjectID, WORD FileNameLength,
// WORD HostType, WORD CompressionType, WORD FileAttributes, WORD Flags,
// DWORD FileSize, TIMEDATE FileCreated, TIMEDATE FileModified, WORD reserved
// (0) (38 bytes), followed by the file name (FileNameLength bytes, no NUL).
struct FILEOBJECT {
  WORD ObjectType;  // OBJECT_FILE for an attachment
  DWORD ObjectID;   // for NSFDbGetObjectSize
  WORD FileNameLength;
  WORD HostType;
  WORD CompressionType;
  WORD FileAttributes;
  WORD Flags;
  DWORD FileSize;
  TIMEDATE FileCreated;
  TIMEDATE FileModified;
};
constexpr size_t FILEOBJECT_STORED_SIZE = 38;

// Converts `count` stored records of type recordType starting at *stored into
// their memory form at out, and advances *stored past them. Only
// RECORD_FILEOBJECT is known; another type returns ERR_UNSUPPORTED.
STATUS ReadOnDiskRecord(const void** stored, WORD recordType, void* out, WORD count);

// ---------------------------------------------------------------------------
// Task services
// ---------------------------------------------------------------------------

// Writes one line to the server log: the text, and when status is nonzero
// ": " and the status's message text. Control characters in the text are
// shown as blanks, so one call is always exactly one line.
void LogMessage(const char* text, STATUS status);
// Writes the error line "<text>: <message text of status> (<argument>)";
// without an argument (null or empty) the parenthesis is left out.
void LogError(const char* text, STATUS status, const char* argument);

// Status line of the task. QueryStatusDefaults fills the task's module value
// and its current default line; DeleteStatusLine removes a line;
// CreateStatusLine makes a line for the task name and returns its handle (0
// when none can be made); SetStatusDefaults makes a line the task's line;
// SetStatusText shows a text on the task's line.
void QueryStatusDefaults(HMODULE* module, STATUSHANDLE* defaultLine);
void DeleteStatusLine(STATUSHANDLE line);
STATUSHANDLE CreateStatusLine(const char* taskName);
void SetStatusDefaults(HMODULE module, STATUSHANDLE line);
void SetStatusText(const char* text);

// Stop queries. Each returns nonzero when the task has been asked to stop (a
// stop request of the server, or SIGINT / SIGTERM / SIGHUP to the process).
BOOL IdleCheck();
BOOL ShouldTerminate();

// The integer value of a server configuration key (the server's notes.ini;
// keys compared without regard to letter case); 0 when the key is not set or
// its value is not wholly a number (blanks around it, an optional sign,
// digits) or does not fit in 32 bits.
int32_t ReadConfigInt(const char* key);

// Writes the message text of `code` (a status code; callers pass
// StatusCode(status)) into buffer, at most bufferLen - 1 characters and a NUL,
// and returns the length. An unknown code gives "Unknown error code %u"; code
// 0 gives "No error". module is reserved (0).
WORD LoadErrorText(HMODULE module, STATUS code, char* buffer, WORD bufferLen);

// Longest server or user name, without its NUL.
constexpr size_t MAXUSERNAME = 255;
// Copies the server's name (canonical, e.g. "CN=Mail01/O=Acme") into buffer,
// which holds MAXUSERNAME + 1 bytes.
STATUS GetServerName(char* buffer);
// The directory key form of a name: the abbreviated form, component labels
// dropped ("CN=Mail01/O=Acme" gives "Mail01/Acme"; a name without labels is
// unchanged). flags and templateName are reserved (0). Writes at most
// outSize - 1 characters and a NUL; *outLen (optional) gets the length.
STATUS FormatServerName(DWORD flags, const char* templateName, const char* name, char* out,
                        WORD outSize, WORD* outLen);

// Message queues. CreateQueue creates the named queue for this process; it
// fails with ERR_MQ_EXISTS while any process on the same data directory (this
// one included) holds a queue of that name (the hold ends with CloseQueue of the creator's handle
// or the end of the process, however it ends). quota and options are
// advisory. MQOpen opens an existing queue of this process (ERR_MQ_NOT_FOUND
// otherwise); CloseQueue closes the handle and, for the creating process,
// removes the queue. options are 0.
STATUS CreateQueue(const char* name, WORD quota, DWORD options);
STATUS MQOpen(const char* name, DWORD options, MQHANDLE* queue);
STATUS CloseQueue(MQHANDLE queue, DWORD options);

// ---------------------------------------------------------------------------
// Databases
// ---------------------------------------------------------------------------

// Paths are relative to the server's data directory, with "/" or "\" as
// separator; ".nsf" is added to a name without extension ("mail\jdoe" is
// "mail/jdoe.nsf"); letter case is kept. A path that would leave the data
// directory (absolute, a drive letter, "..", a link pointing out), has an
// empty or "." component, or names no database gives ERR_FILE_NOT_FOUND.

// *db is the new handle (0 on failure). ERR_FILE_NOT_FOUND as above,
// ERR_DB_DAMAGED for a file that is not a database of this server.
STATUS OpenDatabase(const char* path, DBHANDLE* db);
// The extended open; options, names, modifiedTime, dataModified and
// nonDataModified are reserved (0 / null).
STATUS OpenDatabaseEx(const char* path, WORD options, DHANDLE names, const TIMEDATE* modifiedTime,
                      DBHANDLE* db, TIMEDATE* dataModified, TIMEDATE* nonDataModified);
// Closes the database. REQUIRES: every document and collection of it is
// closed. ERR_INVALID_HANDLE for an unknown handle. A document still open
// stays usable until its NSFNoteClose (and is a leak until then); while a
// collection of it is open the database is not closed (ERR_BAD_PARAM).
STATUS NSFDbClose(DBHANDLE db);

constexpr WORD REPLFLG_DISABLE = 0x0004;  // replication is disabled
struct DBREPLICAINFO {
  TIMEDATE ID;          // the replica ID as two 32-bit words
  WORD Flags;           // REPLFLG_ bits
  WORD CutoffInterval;  // days
  TIMEDATE Cutoff;
};
STATUS NSFDbReplicaInfoGet(DBHANDLE db, DBREPLICAINFO* info);

// Quota record of a database, four values in KB.
struct DBQUOTAINFO {
  DWORD WarningThreshold;
  DWORD SizeLimit;
  DWORD CurrentDbSize;
  DWORD MaxDbSize;
};
STATUS NSFDbQuotaGet(const char* path, DBQUOTAINFO* quota);

// The database information buffer: fields separated by '\n' in the order
// title, categories, class, design class (the name of the design template the
// database inherits from). NSFDbInfoGet fills a buffer of NSF_INFO_SIZE bytes,
// NUL-terminated; ParseDbInfo copies field `what` into out, at most outLen
// characters and a NUL (empty when the field is missing).
constexpr size_t NSF_INFO_SIZE = 128;
constexpr WORD INFOPARSE_TITLE = 0;
constexpr WORD INFOPARSE_CATEGORIES = 1;
constexpr WORD INFOPARSE_CLASS = 2;
constexpr WORD INFOPARSE_DESIGN_CLASS = 3;
STATUS NSFDbInfoGet(DBHANDLE db, char* buffer);
void ParseDbInfo(const char* buffer, WORD what, char* out, WORD outLen);

constexpr DWORD DBOPTION_FT_INDEX = 0x00000001;  // the database is full-text indexed
STATUS NSFDbGetOptions(DBHANDLE db, DWORD* options);
// Size in bytes of the database's full-text index; 0 (and NOERROR) for a
// database without one.
STATUS NSFDbFTSizeGet(const char* path, DWORD* size);

// Originator ID of a document. Note is the document's creation time.
struct ORIGINATORID {
  TIMEDATE File;
  TIMEDATE Note;
  DWORD Sequence;
  TIMEDATE SequenceTime;
};

constexpr WORD NOTE_CLASS_DOCUMENT = 0x0001;
constexpr WORD NOTE_CLASS_FORM = 0x0004;
constexpr WORD NOTE_CLASS_VIEW = 0x0008;
constexpr WORD NOTE_CLASS_FIELD = 0x0400;  // design elements such as "$TemplateBuild"

// Facts of a stored document by note ID; each out-argument is optional.
// ERR_NOTE_NOT_FOUND when the database has no such note.
STATUS NSFDbGetNoteInfo(DBHANDLE db, NOTEID noteId, ORIGINATORID* originator, TIMEDATE* modified,
                        WORD* noteClass);
// Size in bytes of the object (a file attachment) with the given ID;
// objectType is OBJECT_FILE (0). objectClass and privileges are optional.
// ERR_NOTE_NOT_FOUND when the database has no such object.
STATUS NSFDbGetObjectSize(DBHANDLE db, DWORD objectId, WORD objectType, DWORD* size,
                          WORD* objectClass, WORD* privileges);

// ---------------------------------------------------------------------------
// Documents
// ---------------------------------------------------------------------------

// Opens a stored note of any class by ID. An open document is a private copy:
// item changes reach the database only with NSFNoteUpdate. ERR_NOTE_NOT_FOUND
// when no such note exists. openFlags are accepted and ignored.
STATUS NSFNoteOpen(DBHANDLE db, NOTEID noteId, WORD openFlags, NOTEHANDLE* note);
// The same with 32-bit open flags (e.g. 0x03000000); a fault rule for
// "NSFNoteOpen" covers this form too.
STATUS NSFNoteOpenExt(DBHANDLE db, NOTEID noteId, DWORD openFlags, NOTEHANDLE* note);
// A new, empty document of class NOTE_CLASS_DOCUMENT in the database; it is
// stored (and gets its note ID) on its first NSFNoteUpdate.
STATUS NSFNoteCreate(DBHANDLE db, NOTEHANDLE* note);
// Saves the document atomically: all its items or, on failure, nothing; a
// failed save leaves the open document as it was (a new one still without a
// note ID), so it can be saved again. updateFlags are 0.
STATUS NSFNoteUpdate(NOTEHANDLE note, WORD updateFlags);
// Closes the document; unsaved changes are dropped.
STATUS NSFNoteClose(NOTEHANDLE note);
// Deletes a stored note. ERR_NOTE_NOT_FOUND when it does not exist,
// ERR_NOACCESS when the caller's access does not allow deletions.
STATUS NSFNoteDelete(DBHANDLE db, NOTEID noteId, WORD updateFlags);
// The same with 32-bit update flags; a fault rule for "NSFNoteDelete" covers
// this form too.
STATUS NSFNoteDeleteExtended(DBHANDLE db, NOTEID noteId, DWORD updateFlags);
// Nonzero when the document carries attachment objects; *firstObjectItem
// (optional) gets the item block of the first "$FILE" item.
struct BLOCKID;
BOOL NoteHasObjects(NOTEHANDLE note, BLOCKID* firstObjectItem);

// ---------------------------------------------------------------------------
// Items
// ---------------------------------------------------------------------------

// Item value types: the first WORD of every stored value.
constexpr WORD TYPE_OBJECT = 0x0003;     // a file object record follows ("$FILE")
constexpr WORD TYPE_NUMBER = 0x0300;     // an 8-byte IEEE double follows
constexpr WORD TYPE_TIME = 0x0400;       // a TIMEDATE follows
constexpr WORD TYPE_TEXT = 0x0500;       // the text's bytes follow, no NUL
constexpr WORD TYPE_TEXT_LIST = 0x0501;  // a text list (layout above) follows

constexpr WORD ITEM_SUMMARY = 0x0004;

// An item or a value inside an open document: lock `pool` with LockHandle
// and add `block` bytes to reach it. The pool belongs to the document and
// lives until NSFNoteClose; the caller unlocks what it locks and frees
// nothing.
struct BLOCKID {
  DHANDLE pool;
  DWORD block;
};

// Finds the first item named `name` (nameLen characters) of the document, or
// with a null name the document's first item. item, valueType, value and
// valueLen are optional; the value block addresses the stored value, which
// starts with its WORD type, and valueLen counts that WORD.
// ERR_ITEM_NOT_FOUND when there is no such item.
STATUS NSFItemInfo(NOTEHANDLE note, const char* name, WORD nameLen, BLOCKID* item,
                   WORD* valueType, BLOCKID* value, DWORD* valueLen);
// The next item after prevItem, in the document's order: with a null name any
// item, else the next one of that name. ERR_ITEM_NOT_FOUND (546) when there
// is none.
STATUS NSFItemInfoNext(NOTEHANDLE note, BLOCKID prevItem, const char* name, WORD nameLen,
                       BLOCKID* item, WORD* valueType, BLOCKID* value, DWORD* valueLen);

// Reads a text item (a text list gives its first entry) into buffer: at most
// bufferLen characters and a NUL. Returns the length; 0 and an empty buffer
// when the item is missing or not text.
WORD GetTextItem(NOTEHANDLE note, const char* name, char* buffer, WORD bufferLen);
// Reads entry `entry` (0-based) of a text list item (a text item is a list of
// one entry), at most bufferLen characters and a NUL. Returns the length; 0
// and an empty buffer when there is no such entry.
WORD GetTextListEntry(NOTEHANDLE note, const char* name, WORD entry, char* buffer,
                      WORD bufferLen);
// Number of entries of a text list item (1 for a text item, 0 when missing).
WORD TextListCount(NOTEHANDLE note, const char* name);
// Nonzero when the item exists and is a number; *value gets it.
BOOL GetNumberItem(NOTEHANDLE note, const char* name, double* value);
// Nonzero when the item exists and is a time; *value gets it.
BOOL NSFItemGetTime(NOTEHANDLE note, const char* name, TIMEDATE* value);

// Each Set replaces every item of the same name with one new item at the
// place of the first one it replaces (or at the end). textLen 0xFFFF means up
// to the NUL. An empty name gives ERR_BAD_PARAM.
STATUS NSFItemSetText(NOTEHANDLE note, const char* name, const char* text, WORD textLen);
STATUS NSFItemSetNumber(NOTEHANDLE note, const char* name, const double* value);
STATUS NSFItemSetTime(NOTEHANDLE note, const char* name, const TIMEDATE* value);
// Always adds one further item at the end. value holds valueLen bytes of the
// value without its type WORD (for TYPE_TEXT_LIST a list in the layout above,
// without prefix). ERR_BAD_PARAM for a value that does not match its type.
STATUS NSFItemAppend(NOTEHANDLE note, WORD itemFlags, const char* name, WORD nameLen,
                     WORD valueType, const void* value, DWORD valueLen);
// Removes every item of that name. ERR_ITEM_NOT_FOUND when there is none.
STATUS NSFItemDelete(NOTEHANDLE note, const char* name, WORD nameLen);

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

constexpr size_t MAXTUMBLERLEVELS = 32;

// A place in a view: Level is the depth (0 at the top level) and Tumbler[0..Level]
// the 1-based index of the entry among its siblings at each depth. Level 0 and
// Tumbler[0] 0 stand before the first entry.
struct COLLECTIONPOSITION {
  WORD Level;
  BYTE MinLevel;
  BYTE MaxLevel;
  DWORD Tumbler[MAXTUMBLERLEVELS];
};
// Bytes of a position record in an entry buffer: 4 * (Level + 2).
constexpr size_t PositionRecordSize(WORD level) { return 4u * (level + 2u); }

constexpr WORD NAVIGATE_CURRENT = 0;  // stay where the position is
constexpr WORD NAVIGATE_NEXT = 1;     // the next entry in view order, at any level

constexpr DWORD READ_MASK_NOTEID = 0x00000001;
constexpr DWORD READ_MASK_INDENTLEVELS = 0x00000080;
constexpr DWORD READ_MASK_INDEXPOSITION = 0x00004000;

constexpr WORD SIGNAL_MORE_TO_DO = 0x0020;  // entries remain after this buffer
constexpr WORD FIND_CASE_INSENSITIVE = 0x0002;
constexpr NOTEID NOTEID_CATEGORY = 0x80000000;  // set in the note ID of a category entry

// The design flags pattern that selects views and folders.
constexpr char DFLAGPAT_VIEWS_AND_FOLDERS[] = "-G40n^";

// Finds a view (noteClass NOTE_CLASS_VIEW, flagsPattern
// DFLAGPAT_VIEWS_AND_FOLDERS, options 0) by its name, without regard to letter
// case. ERR_NOT_FOUND when there is none.
STATUS NIFFindView(DBHANDLE db, const char* name, WORD noteClass, const char* flagsPattern,
                   NOTEID* viewId, DWORD options);
// Opens a collection of the view: a snapshot of its entries at this moment, so
// documents may be changed or deleted while it is read (the collection still
// lists them as they were). viewDb and dataDb are the same database; openFlags
// and unreadList are 0; the last four out-arguments are reserved (null).
// *collection is nonzero; a handle is not given out again until some 65,000
// other collections have been opened. ERR_NOTE_NOT_FOUND when viewId is no
// view of the database, ERR_UNSUPPORTED when viewDb and dataDb are not the
// same database.
STATUS NIFOpenCollection(DBHANDLE viewDb, DBHANDLE dataDb, NOTEID viewId, WORD openFlags,
                         DHANDLE unreadList, HCOLLECTION* collection, NOTEHANDLE* viewNote,
                         void* viewUnid, DHANDLE* collapsedList, DHANDLE* selectedList);
// Positions on the first entry whose key equals `key` as a whole (with
// FIND_CASE_INSENSITIVE in flags without regard to letter case). In a
// categorised view that is the first entry under the key's category;
// categories do not regard letter case, whatever the flags. *matches
// (optional) gets the number of entries with the key (in a categorised view,
// the entries under the category, responses included). ERR_NOT_FOUND (1028)
// when no entry has it.
STATUS NIFFindByName(HCOLLECTION collection, const char* key, WORD flags,
                     COLLECTIONPOSITION* position, DWORD* matches);
// Moves from *position by skipCount steps of skipNav, then returns up to
// returnCount entries, moving by returnNav after each (the first is the entry
// reached by the skip; from the place before the first entry, the first
// entry). NAVIGATE_NEXT goes to the next entry in view order at any level;
// NAVIGATE_CURRENT stays (as returnNav: one entry at most). *position ends on
// the last entry returned. *buffer gets a memory handle of the entries (0
// when none is returned, as past the end or from a position at which no
// entry stands: then *returned is 0, *signalFlags 0 and *position
// unchanged), which the caller frees; *returned their number.
// Entries are packed in this order, as returnMask asks: READ_MASK_NOTEID a
// DWORD note ID (with NOTEID_CATEGORY set for a category entry),
// READ_MASK_INDENTLEVELS a WORD response depth (0 for a main document and a
// category), READ_MASK_INDEXPOSITION the entry's position record of
// PositionRecordSize(Level) bytes (Level, MinLevel 0, MaxLevel = Level,
// Tumbler[0..Level]). The masks are READ_MASK_NOTEID alone or all three;
// ERR_UNSUPPORTED for another mask or navigator. A buffer holds at least one
// entry and at most the server's buffer limit (64 KiB unless the server sets
// less, and never more than 65,535 bytes); when the limit ended the buffer
// before returnCount entries and entries remain after it, *signalFlags has
// SIGNAL_MORE_TO_DO (a read that reaches returnCount does not set it).
// bufferLength, skipped, returned and signalFlags are optional.
STATUS NIFReadEntries(HCOLLECTION collection, COLLECTIONPOSITION* position, WORD skipNav,
                      DWORD skipCount, WORD returnNav, DWORD returnCount, DWORD returnMask,
                      DHANDLE* buffer, WORD* bufferLength, DWORD* skipped, DWORD* returned,
                      WORD* signalFlags);
// ERR_INVALID_HANDLE for an unknown collection.
STATUS NIFCloseCollection(HCOLLECTION collection);

// ---------------------------------------------------------------------------
// Profiles and design
// ---------------------------------------------------------------------------

// Opens the profile document `name` (nameLen characters, any letter case) of
// the database; userName (userNameLen) is null/0 for the database-wide
// profile. When the database has no such profile and copyProfile is nonzero,
// an empty profile document is opened (stored only by an NSFNoteUpdate);
// with copyProfile 0 the result is ERR_NOTE_NOT_FOUND.
STATUS OpenProfile(DBHANDLE db, const char* name, WORD nameLen, const char* userName,
                   WORD userNameLen, BOOL copyProfile, NOTEHANDLE* note);
// Finds the design note of class noteClass whose name ("$TITLE") is `name`.
// ERR_NOT_FOUND when there is none.
STATUS FindDesignNote(DBHANDLE db, const char* name, WORD noteClass, NOTEID* noteId);
