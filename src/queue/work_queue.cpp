// Reading the run's work queue, a dynamic array of WorkItem.
#include "queue/work_queue.h"
#include "task/task.h"

WORD WorkQueueCount() { return ArrayElementCount(gRun.workQueuePtr); }

WorkItem* WorkQueueItem(WORD index) {
  return static_cast<WorkItem*>(ArrayElements(gRun.workQueuePtr)) + index;
}
