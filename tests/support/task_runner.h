// Runs the add-in's TaskMain in this process, as the start-up would.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

namespace test {

// Calls TaskMain once with the vector "sorvane" followed by taskArgs (so
// RunTask({"-s"}) is the command line `sorvane -s`) and returns its status.
// REQUIRES: a server is open for the process (emu::PlatformInit).
STATUS RunTask(const std::vector<std::string>& taskArgs = {});

}  // namespace test
