/*
 * Fills the tables behind the document scan: one row per view, with its forms and bucket kind, and
 * the size limits. SetUpScanTables must run first, as AnalyseMailFile skips the scan while
 * gScanViewCount is 0.
 */
#include <cstdio>

#include "analysis/analysis.h"

ScanViewSpec gScanViews[2];
int32_t gScanViewCount = 0;
DWORD gSizeClassLimits[SIZE_CLASS_COUNT - 1];

namespace {
constexpr DWORD SIZE_CLASS_STEP = 0x100000;  // 1 MiB: limit k is k MiB

void SetRow(ScanViewSpec* row, const char* viewName, const char* const* forms, int32_t formCount,
            int32_t kind) {
  snprintf(row->viewName, sizeof(row->viewName), "%s", viewName);
  // Slots from formCount on become empty strings, and forms is not read past its end.
  for (int32_t i = 0; i < SCAN_VIEW_MAX_FORMS; ++i)
    snprintf(row->forms[i], sizeof(row->forms[i]), "%s", i < formCount ? forms[i] : "");
  row->formCount = formCount;
  row->kind = kind;
}
}  // namespace

void SetUpScanTables() {
  static const char* const kMailForms[] = {"Memo", "Reply", "Task"};
  static const char* const kCalendarForms[] = {"Notice", "Appointment"};
  SetRow(&gScanViews[0], "$All", kMailForms, 3, BUCKET_KIND_MAIL);
  SetRow(&gScanViews[1], "$MeetingsAllByDate2", kCalendarForms, 2, BUCKET_KIND_CALENDAR);
  gScanViewCount = 2;
  // k = 2 stores 0x200000 (2 MiB) at index 1.
  for (int k = 1; k < SIZE_CLASS_COUNT; ++k) gSizeClassLimits[k - 1] = static_cast<DWORD>(k) * SIZE_CLASS_STEP;
}
