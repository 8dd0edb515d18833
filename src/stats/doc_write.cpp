#include "stats/doc_write.h"

#include "stats/layout.h"

STATUS WriteStep(DocWrite* write, const char* call, STATUS status) {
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
