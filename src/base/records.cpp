// Readers of the shared records in the run's arrays, and the release of a
// held text list.
#include "base/base.h"

// Reads the run's shared arrays through gRun and gives up the text lists a profile holds.
// SelectBucketArray turns a kind into the address of the pointer kept in gRun, so the three bucket
// readers built on it still find an array that has moved since the last call. Indexes are not
// range-checked here: the caller keeps below the matching count.
WORD WorkQueueCount() { return ArrayElementCount(gRun.workQueuePtr); }

WorkItem* WorkQueueItem(WORD index) {
  return static_cast<WorkItem*>(ArrayElements(gRun.workQueuePtr)) + index;
}

void SelectBucketArray(int32_t kind, DHANDLE* handle, void*** pointer) {
  // A kind other than BUCKET_KIND_MAIL gets the calendar array.
  if (kind == BUCKET_KIND_MAIL) {
    *handle = gRun.mailBuckets;
    *pointer = &gRun.mailBucketsPtr;
  } else {
    *handle = gRun.calBuckets;
    *pointer = &gRun.calBucketsPtr;
  }
}

WORD YearBucketCount(int32_t kind) {
  DHANDLE handle = 0;
  void** pointer = nullptr;
  SelectBucketArray(kind, &handle, &pointer);
  return ArrayElementCount(*pointer);
}

YearBucket* YearBucketAt(int32_t kind, WORD index) {
  DHANDLE handle = 0;
  void** pointer = nullptr;
  SelectBucketArray(kind, &handle, &pointer);
  return static_cast<YearBucket*>(ArrayElements(*pointer)) + index;
}

YearBucket* FindYearBucket(int32_t kind, int32_t year) {
  WORD count = YearBucketCount(kind);
  for (WORD i = 0; i < count; ++i) {
    YearBucket* bucket = YearBucketAt(kind, i);
    if (bucket->year == year) return bucket;
  }
  return nullptr;
}

void ReleaseTextList(TextListHold* list) {
  if (list->handle != 0) {
    // Unlocking comes before freeing; the cleared fields make a second release do nothing.
    if (list->pointer != nullptr) UnlockHandle(list->handle);
    FreeHandle(list->handle);
  }
  list->handle = 0;
  list->pointer = nullptr;
  list->size = 0;
}

void ReleaseProfile(MailFileProfile* profile) {
  ReleaseTextList(&profile->altToList);
  ReleaseTextList(&profile->ignoreList);
  ReleaseTextList(&profile->ignoreSubjectList);
}
