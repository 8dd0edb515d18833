#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "analysis/analysis.h"

namespace {
constexpr size_t LOG_LINE_SIZE = 1024;
}

void InitProfile(MailFileProfile* profile) {
  memset(profile, 0, sizeof(*profile));
  profile->replicationOn = 1;
  SetTimeDateConstant(TIMEDATE_MINIMUM, &profile->oooLeave);
  SetTimeDateConstant(TIMEDATE_MINIMUM, &profile->oooReturn);
}

void ReleaseTextList(TextListHold* list) {
  if (list->handle != 0) {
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

void LogLine(const char* format, ...) {
  char line[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  LogMessage(line, NOERROR);
}
