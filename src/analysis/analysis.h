// Mail file analysis: the profile of one mail file, the year buckets and the
// functions that fill them.
#pragma once

#include <cstdint>

#include "base/base.h"
#include "platform/platform.h"

// Sets the initial values of a new profile.
void InitProfile(MailFileProfile* profile);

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
// scan ran to its end: profile->scanRan is then 1, or 0 with the totals and
// counts set back to 0 when a view read failed part way. Returns false when it
// ended the processing itself, after a view failure or a stop request: the
// mail file is then closed, the profile released, and *result is what
// ProcessElement returns.
bool ScanDocuments(DBHANDLE db, WorkItem* item, MailFileProfile* profile, DWORD* oldDocCount,
                   DWORD* objectDocCount, STATUS* result);
// The date of a document: its "DeliveredDate", else its "PostedDate", else
// its creation time; the zero date when none can be had. A date item that is
// not a time gives way to the next source. One that is a time but cannot be
// read, or that cannot be looked up, leaves the document without a date: it
// is recorded in *failure, and the document belongs to no year this run.
void GetNoteDate(DBHANDLE db, NOTEID noteId, NOTEHANDLE note, TIMEDATE* date, ReadFailure* failure);
// Sums the value lengths of all items of the document, less each value's
// type word. 0, or the status of the failed first item lookup (*size 0).
STATUS NoteSize(NOTEHANDLE note, DWORD* size);

// Adds a counted document of the year in fields->year and of the size to the
// kind's bucket, appending the bucket when the year is new. A failed append
// is logged and leaves the document in no bucket.
void CollateYear(const TIME* fields, int32_t kind, DWORD size);
// Removes every element of a bucket array; *pointer follows the array.
void EmptyArray(DHANDLE array, void** pointer);
// Adds the "$FILE" attachments of a counted document to its year bucket by
// size class and to the profile's totals (oldDocSize too when old is set).
void CollateAttachments(const TIME* fields, int32_t kind, NOTEHANDLE note, MailFileProfile* profile,
                        DBHANDLE db, bool old);

// Reads the out-of-office settings of the mail file into the profile; 0, or
// the status of the failed allocation, profile open, item read or close.
// Sets profile->oooRead once every setting was read: a failure before that
// leaves the settings unknown. A failed item read has its error line written
// ("FetchOOOInfo::<call>") and is recorded in *failure (when given).
STATUS FetchOOOInfo(DBHANDLE mailDb, MailFileProfile* profile, ReadFailure* failure = nullptr);
// Sets item->ownerCheck from the calendar profile's "Owner"; 0, or the status
// of the failed profile open or "Owner" read (ownerCheck then unchanged). A
// failed read has its error line written ("CheckOwner::<call>") and is
// recorded in *failure (when given).
STATUS CheckOwner(DBHANDLE mailDb, WorkItem* item, ReadFailure* failure = nullptr);
