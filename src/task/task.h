// The task frame: the entry point of a run and the design check of the
// statistics database.
#pragma once

#include "base/base.h"
#include "platform/platform.h"

// The whole run; returns 0 on every path (failures are in the server log).
STATUS TaskMain(HMODULE module, int argc, char* argv[]);

// 1 when the statistics database has the design this task writes for; 0 after
// logging why not.
int CheckStatsDesign();
