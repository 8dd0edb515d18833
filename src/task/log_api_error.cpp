// The shared error line for a failed platform call, and small text helpers.
#include <cstdio>
#include <cstring>
#include <vector>

#include "task/task.h"

namespace {
constexpr char ERROR_LINE_PREFIX[] = "Sorvane: ERROR ";
constexpr char ERROR_LINE_SEPARATOR[] = " - ";
}  // namespace

void LogApiError(STATUS status, const char* context) {
  char text[ERROR_TEXT_SIZE];
  LoadErrorText(nullptr, StatusCode(status), text, sizeof text);
  text[sizeof text - 1] = '\0';

  // Sized for the whole context and the whole message text, however long the
  // context (a mail file path with a note ID) is.
  size_t lineSize = sizeof ERROR_LINE_PREFIX + strlen(context) + sizeof ERROR_LINE_SEPARATOR +
                    strlen(text) + 1;
  std::vector<char> line(lineSize);
  snprintf(line.data(), line.size(), "%s%s%s%s", ERROR_LINE_PREFIX, context,
           ERROR_LINE_SEPARATOR, text);
  LogMessage(line.data(), NOERROR);
}

void LogCallFailure(const char* function, const char* call, STATUS status) {
  char context[128];
  snprintf(context, sizeof context, "%s::%s", function, call);
  LogApiError(status, context);
}

void LowerAscii(char* text) {
  for (char* c = text; *c != '\0'; ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
}
