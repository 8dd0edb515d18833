// What every subsystem of the add-in shares: the run-wide state, the error
// line, the stop check, the template information reader and small helpers.
#pragma once

#include <cstdint>

#include "base/records.h"
#include "platform/platform.h"

// Run-wide state, set up by TaskMain before the first mail file is touched.
// Later only the handles it names change as they are acquired and released,
// the work queue and bucket arrays fill, and the stop-seen flag is set.
struct RunState {
  TIMEDATE runTimestamp;   // written as "ItemStatsDate"
  TIMEDATE oldDocCutoff;   // a document dated before it is old
  int32_t oldDocAge;       // months, written as "oldMonth"
  int32_t debugLevel;      // 1: debug lines are written
  int32_t itemScanDisabled;  // 1: the "-s" switch, no document scan
  int32_t stopSeen;        // set by ProcessElement when it obeys a stop request
  DBHANDLE statsDb;        // sorvane.nsf, open for the whole run
  DBHANDLE directoryDb;    // names.nsf, opened by TaskMain, closed by BuildWorkQueue
  char serverName[MAXUSERNAME + 1];
  char serverKey[256];     // directory key form of serverName ("Mail Users" key)
  DHANDLE workQueue;       // dynamic array of WorkItem
  void* workQueuePtr;
  DHANDLE mailBuckets;     // dynamic arrays of YearBucket, one pair per work item
  void* mailBucketsPtr;
  DHANDLE calBuckets;
  void* calBucketsPtr;
  // Why the work queue is no picture of every mail file homed here (the
  // directory key could not be formed, a directory view was not read to its
  // end): the line the run writes instead of cleaning up. Null while the
  // clean-up may run.
  const char* cleanUpSkipped;
};
extern RunState gRun;

constexpr char STATS_DB_PATH[] = "sorvane.nsf";
constexpr char DIRECTORY_PATH[] = "names.nsf";
constexpr size_t ERROR_TEXT_SIZE = 256;
constexpr char STATUS_TERMINATING[] = "Terminating...";

// Writes "Sorvane: ERROR <context> - <message text of the status>".
void LogApiError(STATUS status, const char* context);

// Writes LogApiError's line for a failed call made by a function of the task,
// with the context "<function>::<call>"; for a call that gave nothing
// (status 0) the line says so instead of the status's text.
void LogCallFailure(const char* function, const char* call, STATUS status);

// The line of a call that gives a value and gave nothing, where the text of
// its status (0) would say "No error": "Sorvane: ERROR <context> - Nothing
// was read", and " by <call>" when the context names an object rather than
// the call (call null: it does not).
void LogNothingRead(const char* context, const char* call);
// The error line under a context that names the failed call: LogApiError's,
// or LogNothingRead's for a call that gave nothing (status 0).
void LogCallError(STATUS status, const char* context);

// Writes one server log line from a format (status 0).
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when the task has been asked to stop; both stop queries are always
// made, the idle check first.
bool StopRequested();
// Obeys a stop met with a mail file in hand: the run is marked as stopped,
// and "Terminating..." is shown and logged.
void ObeyStop();

// True when debug lines are written.
inline bool DebugOn() { return gRun.debugLevel == 1; }

// Template information of a database, from its "$TemplateBuild" design note.
constexpr size_t TEMPLATE_TEXT_SIZE = 128;
struct TemplateInfo {
  char version[TEMPLATE_TEXT_SIZE];       // "$TemplateBuild"
  char templateName[TEMPLATE_TEXT_SIZE];  // "$TemplateBuildName"
  TIMEDATE buildDate;                     // "$TemplateBuildDate"
};
// A read that could not be completed: the first platform call of it that
// failed (null while none has) and that call's status (0 for a call that
// gives a value and gave none).
struct ReadFailure {
  const char* call;
  STATUS status;
};
// Records a failed call; the first one is kept. A null failure records nothing.
void NoteReadFailure(ReadFailure* failure, const char* call, STATUS status);
// What a function returns for a read that failed: the failed call's status,
// or ERR_NOTHING_READ for a call that gave nothing (whose error line carries
// the call's own status, 0). The failure is also recorded in *failure.
constexpr STATUS ERR_NOTHING_READ = ERR_INVALID_HANDLE;
STATUS PassOnReadFailure(const ReadFailure& read, ReadFailure* failure);
// The error line of a failed read under a context that names an object: the
// failed call's status text, or, for a call that gave nothing, the line that
// names the call and says nothing was read.
void LogReadFailure(const char* context, const ReadFailure& failure);

// 1 when the design note was read (fields of missing items empty), else 0.
// When failure is given, it records a step that failed while the design note
// was found, opened or closed or its template name looked up or read; a
// design note that is not there is no failure.
int GetTemplateInfo(DBHANDLE db, TemplateInfo* info, ReadFailure* failure = nullptr);

// Lower-cases the ASCII letters A to Z of text in place.
void LowerAscii(char* text);

// Element count of the locked block of a dynamic array; 0 for none (null).
WORD ArrayElementCount(const void* array);
// The first element in the locked block of a dynamic array.
void* ArrayElements(void* array);

// True when two database paths name the same database as the server resolves
// paths: "/" and "\" are one separator, a last component without an
// extension has ".nsf" added, and letter case counts.
bool SameDbPath(const char* a, const char* b);
// Orders database paths by that same form, so that the paths SameDbPath
// finds the same compare 0; paths too long to name a database order after
// all others.
int CompareDbPaths(const char* a, const char* b);

// Length of an item or profile name, as the platform's name arguments take it.
WORD NameLength(const char* name);
// True when the open document has an item of that name.
bool NoteHasItem(NOTEHANDLE note, const char* name);

// Whether the open document has an item, as far as it can be told.
enum ItemPresence { ITEM_PRESENT, ITEM_ABSENT, ITEM_UNKNOWN };
// Looks the item up (its type and value length when asked for); a lookup
// that failed is recorded in *failure.
ItemPresence LookUpItem(NOTEHANDLE note, const char* name, WORD* type, DWORD* valueLen, ReadFailure* failure);

// What a reader of one item found.
enum TextItemRead {
  TEXT_ITEM_READ,    // the value was read (a text may be empty)
  TEXT_ITEM_ABSENT,  // the document has no such value: no item of that name (for a time, none of that type)
  TEXT_ITEM_UNREAD,  // the item's lookup failed, or it holds a value and the read gave none
};
// Reads a text item of the open document into buffer, at most bufferLen
// characters and a NUL; the buffer is empty unless the text was read. An
// unread item is recorded in *failure.
TextItemRead ReadTextItem(NOTEHANDLE note, const char* name, char* buffer, WORD bufferLen, ReadFailure* failure);
// Reads entry `entry` of a text-list item the document has into buffer, at
// most bufferLen characters and a NUL, its length in *length; an entry that
// holds characters and read as none is recorded in *failure.
TextItemRead ReadTextListEntry(NOTEHANDLE note, const char* name, WORD entry, char* buffer, WORD bufferLen,
                               WORD* length, ReadFailure* failure);
// The number of entries of a text-list item the document has; false, with
// *failure recorded, when a list that has entries counted none.
bool ReadTextListCount(NOTEHANDLE note, const char* name, WORD* count, ReadFailure* failure);
// Reads a time item into *value (untouched unless read). An item of another
// type holds no time and counts as absent; a time that read as none is
// recorded in *failure.
TextItemRead ReadTimeItem(NOTEHANDLE note, const char* name, TIMEDATE* value, ReadFailure* failure);
