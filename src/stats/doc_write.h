// One write of a statistics document: items set one by one, the first failing
// call remembered so the writer can name it in its error line.
#pragma once

#include "platform/platform.h"

struct DocWrite {
  NOTEHANDLE note;
  const char* failedCall;  // platform call that failed, null while all went well
};

// Opens the existing document noteId or, when there is none, creates one. On
// failure the failed call is logged as "<function>::<call>" and nothing is open.
STATUS StartWrite(DocWrite* write, const char* function, bool exists, NOTEID noteId);
// Ends a write whose item writes returned status. When they all succeeded the
// document is saved and closed; otherwise, or when the save fails, the failed
// call is logged and the document is closed unsaved, so that nothing of this
// write reaches the database. 0, or the first failed status.
STATUS FinishWrite(DocWrite* write, const char* function, STATUS status);

// Each returns the call's status and, on failure, records the call's name.
STATUS WriteText(DocWrite* write, const char* name, const char* text);
STATUS WriteNumber(DocWrite* write, const char* name, double value);
STATUS WriteTime(DocWrite* write, const char* name, const TIMEDATE* value);
// Records `call` as failed when status is nonzero; returns status.
STATUS WriteStep(DocWrite* write, const char* call, STATUS status);
