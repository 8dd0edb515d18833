// The shared error line for a failed platform call, the formatted log line,
// and small text helpers.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/base.h"

namespace {
constexpr char ERROR_LINE_PREFIX[] = "Sorvane: ERROR ";
constexpr char ERROR_LINE_SEPARATOR[] = " - ";
constexpr size_t LOG_LINE_SIZE = 1024;
constexpr char NOTHING_READ_TEXT[] = "Nothing was read";
constexpr char NOTHING_READ_BY[] = " by ";

// "Sorvane: ERROR <context> - <text><by><call>", sized for the whole context
// and the whole text, however long the context (a mail file path with a note
// ID) is.
void WriteErrorLine(const char* context, const char* text, const char* by = "",
                    const char* call = "") {
  size_t lineSize = sizeof ERROR_LINE_PREFIX + strlen(context) + sizeof ERROR_LINE_SEPARATOR +
                    strlen(text) + strlen(by) + strlen(call) + 1;
  std::vector<char> line(lineSize);
  snprintf(line.data(), line.size(), "%s%s%s%s%s%s", ERROR_LINE_PREFIX, context,
           ERROR_LINE_SEPARATOR, text, by, call);
  LogMessage(line.data(), NOERROR);
}

}  // namespace

void LogApiError(STATUS status, const char* context) {
  char text[ERROR_TEXT_SIZE];
  LoadErrorText(nullptr, StatusCode(status), text, sizeof text);
  text[sizeof text - 1] = '\0';
  WriteErrorLine(context, text);
}

void LogNothingRead(const char* context, const char* call) {
  if (call == nullptr)
    WriteErrorLine(context, NOTHING_READ_TEXT);
  else
    WriteErrorLine(context, NOTHING_READ_TEXT, NOTHING_READ_BY, call);
}

void LogReadFailure(const char* context, const ReadFailure& failure) {
  if (failure.status != NOERROR)
    LogApiError(failure.status, context);
  else
    LogNothingRead(context, failure.call);
}

// The context names the call already: a read that gave nothing adds no
// " by <call>".
void LogCallError(STATUS status, const char* context) { LogReadFailure(context, ReadFailure{nullptr, status}); }

void LogCallFailure(const char* function, const char* call, STATUS status) {
  char context[128];
  snprintf(context, sizeof context, "%s::%s", function, call);
  LogCallError(status, context);
}

void LowerAscii(char* text) {
  for (char* c = text; *c != '\0'; ++c) {
    if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
}

void LogLine(const char* format, ...) {
  char line[LOG_LINE_SIZE];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  LogMessage(line, NOERROR);
}
