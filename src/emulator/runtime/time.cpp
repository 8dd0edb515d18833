// Time: TIMEDATE arithmetic, conversions and the server clock.
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "emulator/runtime/runtime.h"

namespace emu {

namespace {

constexpr DWORD kHundredthsPerDay = 8640000;
constexpr int kMinYear = 1;
constexpr int kMaxYear = 9999;

// Julian day number of a Gregorian calendar date (valid for every date from
// 4800 BC on, so the whole range of years 1 to 9999).
int64_t DayNumber(int64_t year, int64_t month, int64_t day) {
  int64_t a = (14 - month) / 12;
  int64_t y = year + 4800 - a;
  int64_t m = month + 12 * a - 3;
  return day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
}

void CalendarDate(int64_t jdn, int* year, int* month, int* day) {
  int64_t a = jdn + 32044;
  int64_t b = (4 * a + 3) / 146097;
  int64_t c = a - 146097 * b / 4;
  int64_t d = (4 * c + 3) / 1461;
  int64_t e = c - 1461 * d / 4;
  int64_t m = (5 * e + 2) / 153;
  *day = static_cast<int>(e - (153 * m + 2) / 5 + 1);
  *month = static_cast<int>(m + 3 - 12 * (m / 10));
  *year = static_cast<int>(100 * b + d - 4800 + m / 10);
}

// The wildcard is no calendar date, so every conversion refuses it.
constexpr DWORD kWildcardInnards = 0xFFFFFFFF;

const int64_t kFirstDay = DayNumber(kMinYear, 1, 1);
const int64_t kLastDay = DayNumber(kMaxYear, 12, 31);

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

struct Fields {
  int year, month, day, hour, minute, second, hundredth;
};

Fields Split(const TIMEDATE& time) {
  Fields f{};
  CalendarDate(time.Innards[1], &f.year, &f.month, &f.day);
  DWORD t = time.Innards[0];
  f.hundredth = static_cast<int>(t % 100);
  t /= 100;
  f.second = static_cast<int>(t % 60);
  t /= 60;
  f.minute = static_cast<int>(t % 60);
  f.hour = static_cast<int>(t / 60);
  return f;
}

// The length of a date and time as ConvertTIMEDATEToText writes it.
constexpr size_t kTimeTextLength = 19;

// Writes value (0 or more, below 10^count) as count decimal digits.
void PutDigits(char* out, int count, int value) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

TIMEDATE MakeTimeDate(int year, int month, int day, int hour, int minute, int second,
                      int hundredth) {
  TIMEDATE time;
  time.Innards[0] = static_cast<DWORD>(((hour * 60 + minute) * 60 + second) * 100 + hundredth);
  time.Innards[1] = static_cast<DWORD>(DayNumber(year, month, day));
  return time;
}

bool IsRealDate(const TIMEDATE& time) {
  return time.Innards[0] < kHundredthsPerDay && time.Innards[1] >= kFirstDay &&
         time.Innards[1] <= kLastDay;
}

bool TimeFromIso(const std::string& text, TIMEDATE* time) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, hundredth = 0;
  auto digits = [&text](size_t at, size_t count, int* value) {
    if (at + count > text.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return true;
  };
  if (!digits(0, 4, &year) || text.size() < 10 || text[4] != '-' || !digits(5, 2, &month) ||
      text[7] != '-' || !digits(8, 2, &day))
    return false;
  if (text.size() > 10) {
    if (text.size() < 20 || text[10] != 'T' || !digits(11, 2, &hour) || text[13] != ':' ||
        !digits(14, 2, &minute) || text[16] != ':' || !digits(17, 2, &second))
      return false;
    size_t at = 19;
    if (text[at] == '.') {
      size_t end = at + 1;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      size_t count = end - at - 1;
      if (count < 1 || count > 2 || !digits(at + 1, count, &hundredth)) return false;
      if (count == 1) hundredth *= 10;
      at = end;
    }
    if (at + 1 != text.size() || text[at] != 'Z') return false;
  }
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
    return false;
  if (time) *time = MakeTimeDate(year, month, day, hour, minute, second, hundredth);
  return true;
}

std::string IsoFromTime(const TIMEDATE& time) {
  if (!IsRealDate(time)) return "";
  Fields f = Split(time);
  char text[32];
  if (f.hundredth != 0)
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%02dZ", f.year, f.month, f.day,
                  f.hour, f.minute, f.second, f.hundredth);
  else
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", f.year, f.month, f.day,
                  f.hour, f.minute, f.second);
  return text;
}

void SetClock(const TIMEDATE* now) {
  Server().clockFrozen = now != nullptr;
  Server().frozenClock = now ? *now : TIMEDATE{};
}

}  // namespace emu

using namespace emu;

void CurrentTimeDate(TIMEDATE* now) {
  if (now == nullptr) return;
  if (Server().clockFrozen) {
    *now = Server().frozenClock;
    return;
  }
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  constexpr int64_t kUnixEpochDay = 2440588;  // Julian day number of 1970-01-01
  int64_t secondsOfDay = tv.tv_sec % 86400;
  now->Innards[1] = static_cast<DWORD>(kUnixEpochDay + tv.tv_sec / 86400);
  now->Innards[0] = static_cast<DWORD>(secondsOfDay * 100 + tv.tv_usec / 10000);
}

STATUS AdjustTimeDate(TIMEDATE* time, int seconds, int minutes, int hours, int days, int months,
                      int years) {
  EMU_FAULT_STATUS("AdjustTimeDate", nullptr, "");
  if (time == nullptr) return ERR_BAD_PARAM;
  if (!IsRealDate(*time)) return ERR_TIME_CONVERSION;
  Fields f = Split(*time);
  // Calendar units first, with the day clamped to the target month's end.
  int64_t monthIndex = int64_t{f.year} * 12 + (f.month - 1) + int64_t{years} * 12 + months;
  int64_t year = monthIndex >= 0 ? monthIndex / 12 : (monthIndex - 11) / 12;
  int month = static_cast<int>(monthIndex - year * 12) + 1;
  if (year < kMinYear || year > kMaxYear) return ERR_TIME_CONVERSION;
  int day = f.day;
  int last = DaysInMonth(static_cast<int>(year), month);
  if (day > last) day = last;
  int64_t jdn = DayNumber(year, month, day);
  // Then the exact units, as hundredths of a second.
  int64_t hundredths = int64_t{time->Innards[0]} + int64_t{seconds} * 100 +
                       int64_t{minutes} * 6000 + int64_t{hours} * 360000 +
                       int64_t{days} * kHundredthsPerDay;
  int64_t dayShift = hundredths >= 0 ? hundredths / kHundredthsPerDay
                                     : -((-hundredths + kHundredthsPerDay - 1) / kHundredthsPerDay);
  hundredths -= dayShift * kHundredthsPerDay;
  jdn += dayShift;
  if (jdn < kFirstDay || jdn > kLastDay) return ERR_TIME_CONVERSION;
  time->Innards[0] = static_cast<DWORD>(hundredths);
  time->Innards[1] = static_cast<DWORD>(jdn);
  return NOERROR;
}

int CompareTimeDates(const TIMEDATE* a, const TIMEDATE* b) {
  EMU_FAULT_RESULT("CompareTimeDates", nullptr, "", int, 0);
  if (a->Innards[1] != b->Innards[1]) return a->Innards[1] < b->Innards[1] ? -1 : 1;
  if (a->Innards[0] != b->Innards[0]) return a->Innards[0] < b->Innards[0] ? -1 : 1;
  return 0;
}

STATUS TimeDateToFields(TIME* fields) {
  EMU_FAULT_STATUS("TimeDateToFields", nullptr, "");
  if (fields == nullptr) return ERR_BAD_PARAM;
  if (!IsRealDate(fields->GM)) return ERR_TIME_CONVERSION;
  Fields f = Split(fields->GM);
  fields->year = f.year;
  fields->month = f.month;
  fields->day = f.day;
  fields->weekday = static_cast<int>((fields->GM.Innards[1] + 1) % 7) + 1;  // JDN 0 was a Monday
  fields->hour = f.hour;
  fields->minute = f.minute;
  fields->second = f.second;
  fields->hundredth = f.hundredth;
  fields->dst = 0;
  fields->zone = 0;
  return NOERROR;
}

void SetTimeDateConstant(WORD constant, TIMEDATE* time) {
  if (time == nullptr) return;
  switch (constant) {
    case TIMEDATE_MAXIMUM:
      time->Innards[0] = kHundredthsPerDay - 1;
      time->Innards[1] = static_cast<DWORD>(kLastDay);
      break;
    case TIMEDATE_WILDCARD:
      time->Innards[0] = kWildcardInnards;
      time->Innards[1] = kWildcardInnards;
      break;
    default:
      time->Innards[0] = 0;
      time->Innards[1] = 0;
      break;
  }
}

STATUS ConvertTIMEDATEToText(const void* intlFormat, const void* textFormat, const TIMEDATE* time,
                             char* buffer, WORD bufferLen, WORD* textLen) {
  EMU_FAULT_STATUS("ConvertTIMEDATEToText", nullptr, "");
  if (intlFormat != nullptr || textFormat != nullptr || time == nullptr || buffer == nullptr)
    return ERR_BAD_PARAM;
  if (!IsRealDate(*time)) return ERR_TIME_CONVERSION;
  // "YYYY-MM-DD hh:mm:ss", written digit by digit: the document scan converts
  // the date of every document it reads.
  Fields f = Split(*time);
  char text[kTimeTextLength];
  PutDigits(text, 4, f.year);
  text[4] = '-';
  PutDigits(text + 5, 2, f.month);
  text[7] = '-';
  PutDigits(text + 8, 2, f.day);
  text[10] = ' ';
  PutDigits(text + 11, 2, f.hour);
  text[13] = ':';
  PutDigits(text + 14, 2, f.minute);
  text[16] = ':';
  PutDigits(text + 17, 2, f.second);
  size_t copied = CopyText(std::string_view(text, kTimeTextLength), buffer, bufferLen);
  if (textLen) *textLen = static_cast<WORD>(copied);
  return NOERROR;
}
