// Reading the run's work queue, a dynamic array of WorkItem.
#include <cstring>

#include "queue/work_queue.h"
#include "task/task.h"

WORD WorkQueueCount() {
  const BYTE* block = static_cast<const BYTE*>(gRun.workQueuePtr);
  if (block == nullptr) return 0;
  WORD count = 0;
  memcpy(&count, block + OSDARRAY_COUNT_OFFSET, sizeof count);
  return count;
}

WorkItem* WorkQueueItem(WORD index) {
  BYTE* block = static_cast<BYTE*>(gRun.workQueuePtr);
  return reinterpret_cast<WorkItem*>(block + OSDARRAY_ELEMENTS_OFFSET) + index;
}
