// The design check of the statistics database.
#include <cstring>

#include "stats/layout.h"
#include "task/task.h"

namespace {

constexpr char REPLACE_DESIGN_MESSAGE[] =
    "Sorvane: Design of sorvane.nsf is incompatable with the Sorvane add-in. Replace design "
    "with a valid template";
constexpr char UPGRADE_MESSAGE[] =
    "Sorvane: Design of sorvane.nsf is incompatable with this version of Sorvane. Upgrade to "
    "version 1.2.3";

}  // namespace

// Returns 1 only when both template name and version match; each failure logs one message and
// returns 0.
int CheckStatsDesign() {
  TemplateInfo info;
  int ok = GetTemplateInfo(gRun.statsDb, &info);
  if (ok == 1) {
    // Lowering the name in place makes its match ignore ASCII case, so STATS_TEMPLATE_NAME must
    // itself hold no capitals. The version is compared byte for byte.
    LowerAscii(info.templateName);
    if (strcmp(info.templateName, STATS_TEMPLATE_NAME) == 0) {
      if (strcmp(info.version, STATS_DESIGN_VERSION) == 0) return 1;
      LogMessage(UPGRADE_MESSAGE, NOERROR);
      return 0;
    }
  }
  LogMessage(REPLACE_DESIGN_MESSAGE, NOERROR);
  return 0;
}
