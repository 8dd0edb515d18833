// Year buckets: the mail and calendar bucket arrays of the work item in hand,
// one element per year in the order the scan first met the year.
#include <cstring>

#include "analysis/analysis.h"
#include "base/base.h"

namespace {

constexpr char CTX_COLLATE_YEAR[] = "CollateYear";
constexpr char CTX_REMOVE_ELEMENT[] = "EmptyArray::OSDArrayRemoveElement";

}  // namespace

void CollateYear(const TIME* fields, int32_t kind, DWORD size) {
  YearBucket* bucket = FindYearBucket(kind, fields->year);
  if (bucket != nullptr) {
    ++bucket->docCount;
    bucket->totalSize += static_cast<double>(size);
    return;
  }
  DHANDLE handle = 0;
  void** pointer = nullptr;
  SelectBucketArray(kind, &handle, &pointer);
  YearBucket fresh;
  memset(&fresh, 0, sizeof fresh);
  fresh.year = fields->year;
  fresh.docCount = 1;
  fresh.totalSize = static_cast<double>(size);
  // The add may move the array; it leaves the new address in the run's
  // pointer only when it succeeds.
  void* moved = *pointer;
  STATUS status = OSDArrayAddElement(handle, &moved, &fresh, static_cast<WORD>(ArrayElementCount(*pointer) + 1));
  if (status != NOERROR) {
    LogApiError(status, CTX_COLLATE_YEAR);
    return;
  }
  *pointer = moved;
}

void EmptyArray(DHANDLE array, void** pointer) {
  WORD count = ArrayElementCount(*pointer);
  for (WORD i = 0; i < count; ++i) {
    STATUS status = OSDArrayRemoveElement(array, pointer, 1);
    if (status != NOERROR) LogApiError(status, CTX_REMOVE_ELEMENT);
  }
}
