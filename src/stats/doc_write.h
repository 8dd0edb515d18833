// One write of a statistics document: items set one by one, the first failing
// call remembered so the writer can name it in its error line.
#pragma once

#include "platform/platform.h"

struct DocWrite {
  NOTEHANDLE note;
  const char* failedCall;  // platform call that failed, null while all went well
};

// Each returns the call's status and, on failure, records the call's name.
STATUS WriteText(DocWrite* write, const char* name, const char* text);
STATUS WriteNumber(DocWrite* write, const char* name, double value);
STATUS WriteTime(DocWrite* write, const char* name, const TIMEDATE* value);
// Records `call` as failed when status is nonzero; returns status.
STATUS WriteStep(DocWrite* write, const char* call, STATUS status);
