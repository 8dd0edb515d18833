// Mail file analysis: the profile of one mail file, the year buckets and the
// functions that fill them.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "queue/work_queue.h"

// An in-memory text list held by the profile until CreateMainDoc writes it.
struct TextListHold {
  void* pointer;   // locked list, or null when no list is held
  DHANDLE handle;  // 0 when no list is held
  WORD size;       // bytes
};

struct MailFileProfile {
  double quota;
  double dbSize;
  int32_t docCount;
  double attachmentTotal;
  double oldDocSize;
  char templateName[300];
  int32_t ftIndexed;
  DWORD ftSize;
  int32_t replicationOn;
  DWORD oooState;
  char oooSubject[128];
  char oooBody[256];
  TIMEDATE oooLeave;
  TIMEDATE oooReturn;
  char altBody[256];
  char altSubject[128];
  char altAddText[256];
  int32_t inetIgnore;
  TextListHold altToList;
  TextListHold ignoreList;
  TextListHold ignoreSubjectList;
  // 1 once the document scan has run for this mail file; without a scan the
  // totals above are not the mail file's and an existing Main document keeps
  // its own.
  int32_t scanRan;
};

// Sets the initial values of a new profile.
void InitProfile(MailFileProfile* profile);
// Releases every text list the profile still holds.
void ReleaseProfile(MailFileProfile* profile);
// Releases one held list (UnlockHandle, FreeHandle) and marks it empty.
void ReleaseTextList(TextListHold* list);

constexpr int32_t BUCKET_KIND_MAIL = 1;
constexpr int32_t BUCKET_KIND_CALENDAR = 2;
constexpr DWORD YEAR_BUCKET_CAPACITY = 100;
constexpr int SIZE_CLASS_COUNT = 11;

struct YearBucket {
  int32_t year;
  DWORD docCount;
  double attachmentTotal;
  double totalSize;
  DWORD attCount[SIZE_CLASS_COUNT];  // index k - 1 for size class k
  double attSize[SIZE_CLASS_COUNT];
};

constexpr int SCAN_VIEW_MAX_FORMS = 3;
struct ScanViewSpec {
  char viewName[256];
  char forms[SCAN_VIEW_MAX_FORMS][256];
  int32_t formCount;
  int32_t kind;
};
extern ScanViewSpec gScanViews[];
extern int32_t gScanViewCount;
extern DWORD gSizeClassLimits[SIZE_CLASS_COUNT - 1];

// Sets up the table of scanned views and the table of size classes.
void SetUpScanTables();

// Analyses one mail file and writes its results; 0 or the failed status.
STATUS ProcessElement(WorkItem* item);

// The document scan of an open mail file: every document of the scanned
// views whose form the view counts is sized, dated, tested for age and added
// to the profile, its year bucket and the size classes. Returns true when the
// scan ran to its end (profile->scanRan is then 1). Returns false when it
// ended the processing itself, after a view failure or a stop request: the
// mail file is then closed, the profile released, and *result is what
// ProcessElement returns.
bool ScanDocuments(DBHANDLE db, WorkItem* item, MailFileProfile* profile, DWORD* oldDocCount,
                   DWORD* objectDocCount, STATUS* result);
// The date of a document: its "DeliveredDate", else its "PostedDate", else
// its creation time; the zero date when none can be had.
void GetNoteDate(DBHANDLE db, NOTEID noteId, NOTEHANDLE note, TIMEDATE* date);
// Sums the value lengths of all items of the document, less each value's
// type word. 0, or the status of the failed first item lookup (*size 0).
STATUS NoteSize(NOTEHANDLE note, DWORD* size);

// Adds a counted document of the year in fields->year and of the size to the
// kind's bucket, appending the bucket when the year is new. A failed append
// is logged and leaves the document in no bucket.
void CollateYear(const TIME* fields, int32_t kind, DWORD size);
// The number of buckets in the kind's array (0 without an array) and the
// bucket at a 0-based index below it.
WORD YearBucketCount(int32_t kind);
YearBucket* YearBucketAt(int32_t kind, WORD index);
// The kind's bucket of the year, or null when the kind's array has none.
YearBucket* FindYearBucket(int32_t kind, int32_t year);
// Removes every element of a bucket array; *pointer follows the array.
void EmptyArray(DHANDLE array, void** pointer);
// Adds the "$FILE" attachments of a counted document to its year bucket by
// size class and to the profile's totals (oldDocSize too when old is set).
void CollateAttachments(const TIME* fields, int32_t kind, NOTEHANDLE note, MailFileProfile* profile,
                        DBHANDLE db, bool old);

// Reads the out-of-office settings of the mail file into the profile; 0, or
// the status of the failed allocation, profile open or close.
STATUS FetchOOOInfo(DBHANDLE mailDb, MailFileProfile* profile);
// Sets item->ownerCheck from the calendar profile's "Owner"; 0, or the status
// of the failed profile open (ownerCheck then unchanged).
STATUS CheckOwner(DBHANDLE mailDb, WorkItem* item);

// Writes one server log line from a format (status 0).
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
