// The records the add-in's subsystems share: the work item, the profile of
// the mail file in hand and the year bucket, with their readers.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr size_t WORK_ITEM_OWNER_SIZE = 257;
constexpr size_t WORK_ITEM_MAIL_FILE_SIZE = 256;
constexpr size_t WORK_ITEM_REPLICA_ID_SIZE = 256;
constexpr size_t WORK_ITEM_OWNER_CHECK_SIZE = 2;
constexpr DWORD WORK_QUEUE_CAPACITY = 10000;

constexpr int32_t MAIL_FILE_PERSON = 0;   // from "Mail Users"
constexpr int32_t MAIL_FILE_MAIL_IN = 1;  // from "Mail-In Databases"

struct WorkItem {
  DWORD noteId;           // directory document the item came from
  int32_t mailFileType;   // MAIL_FILE_PERSON or MAIL_FILE_MAIL_IN
  char owner[WORK_ITEM_OWNER_SIZE];
  char mailFile[WORK_ITEM_MAIL_FILE_SIZE];
  char replicaId[WORK_ITEM_REPLICA_ID_SIZE];  // 16 hex digits once processed
  char ownerCheck[WORK_ITEM_OWNER_CHECK_SIZE];
  // 1 when the mail file could not be read this run: its processing ended
  // before the replica ID was read (the open or the replica ID probe failed,
  // or the template of a mail-in database could not be read). The clean-up
  // then keeps the statistics recorded under its path.
  int32_t readFailed;
};

// Element count and element access of the run's work queue (gRun.workQueuePtr,
// taken afresh on every call).
WORD WorkQueueCount();
WorkItem* WorkQueueItem(WORD index);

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
  // 1 once FetchOOOInfo has read every setting of the out-of-office profile
  // document: the out-of-office fields are then the mail file's, even when
  // the close of the document failed after they were read.
  int32_t oooRead;
};

// Releases one held list (UnlockHandle, FreeHandle) and marks it empty.
void ReleaseTextList(TextListHold* list);
// Releases every text list the profile still holds.
void ReleaseProfile(MailFileProfile* profile);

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

// The kind's bucket array of the work item in hand: its handle and the
// address of its pointer, which an addition may move.
void SelectBucketArray(int32_t kind, DHANDLE* handle, void*** pointer);
// The number of buckets in the kind's array (0 without an array) and the
// bucket at a 0-based index below it.
WORD YearBucketCount(int32_t kind);
YearBucket* YearBucketAt(int32_t kind, WORD index);
// The kind's bucket of the year, or null when the kind's array has none.
YearBucket* FindYearBucket(int32_t kind, int32_t year);
