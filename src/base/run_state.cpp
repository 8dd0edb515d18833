// The run-wide state and the stop check every stage of the run shares.
#include "base/base.h"

RunState gRun;

namespace {
constexpr char TERMINATING_LINE[] = "Sorvane: Terminating...";
}  // namespace

bool StopRequested() {
  BOOL idle = IdleCheck();
  BOOL terminate = ShouldTerminate();
  return idle != 0 || terminate != 0;
}

void ObeyStop() {
  gRun.stopSeen = 1;
  SetStatusText(STATUS_TERMINATING);
  LogMessage(TERMINATING_LINE, NOERROR);
}
