#include "analysis/analysis.h"

ScanViewSpec gScanViews[2];
int32_t gScanViewCount = 0;
DWORD gSizeClassLimits[SIZE_CLASS_COUNT - 1];

void SetUpScanTables() {}
