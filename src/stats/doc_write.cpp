/*
 * Takes one note from open or create through its item writes to save and close, with WriteStep
 * keeping the name of a failed call for the log line. FinishWrite may follow only a StartWrite
 * that returned 0, since it closes write->note on both of its paths.
 */
#include "stats/doc_write.h"

#include "base/base.h"
#include "stats/layout.h"

STATUS WriteStep(DocWrite* write, const char* call, STATUS status) {
  // A success leaves failedCall untouched, so it can't erase a name recorded earlier.
  if (status != NOERROR) write->failedCall = call;
  return status;
}

STATUS WriteText(DocWrite* write, const char* name, const char* text) {
  return WriteStep(write, "NSFItemSetText", NSFItemSetText(write->note, name, text, TEXT_UP_TO_NUL));
}

STATUS WriteNumber(DocWrite* write, const char* name, double value) {
  return WriteStep(write, "NSFItemSetNumber", NSFItemSetNumber(write->note, name, &value));
}

STATUS WriteTime(DocWrite* write, const char* name, const TIMEDATE* value) {
  return WriteStep(write, "NSFItemSetTime", NSFItemSetTime(write->note, name, value));
}

STATUS StartWrite(DocWrite* write, const char* function, bool exists, NOTEID noteId) {
  STATUS status = exists ? WriteStep(write, "NSFNoteOpen", NSFNoteOpen(gRun.statsDb, noteId, 0, &write->note))
                         : WriteStep(write, "NSFNoteCreate", NSFNoteCreate(gRun.statsDb, &write->note));
  if (status != NOERROR) LogCallFailure(function, write->failedCall, status);
  return status;
}

STATUS FinishWrite(DocWrite* write, const char* function, STATUS status) {
  if (status == NOERROR) status = WriteStep(write, "NSFNoteUpdate", NSFNoteUpdate(write->note, 0));
  if (status != NOERROR) {
    LogCallFailure(function, write->failedCall, status);
    // The status of this close is dropped so that the earlier failure is returned.
    NSFNoteClose(write->note);
    return status;
  }
  // The update has already succeeded here, so an error from this close is returned although the
  // document was saved.
  status = NSFNoteClose(write->note);
  if (status != NOERROR) LogCallFailure(function, "NSFNoteClose", status);
  return status;
}
