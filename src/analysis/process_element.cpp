// Placeholder until mail file processing lands: opens and closes the mail file.
#include "analysis/analysis.h"
#include "task/task.h"

STATUS ProcessElement(WorkItem* item) {
  DBHANDLE db = 0;
  STATUS status = OpenDatabaseEx(item->mailFile, 0, 0, nullptr, &db, nullptr, nullptr);
  if (status != NOERROR) {
    LogApiError(status, item->mailFile);
    return NOERROR;
  }
  return NSFDbClose(db);
}
