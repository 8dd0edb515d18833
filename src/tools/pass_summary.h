// The closing line of a pass on the console.
#pragma once

#include <string>
#include <vector>

#include "emulator/emulator.h"

// "[Sorvane 12:34] 5,997 of 5,999 mail files done, 2 failed", begun with
// "stopped: " when a stop ended the pass. A mail file failed when an error
// line of the task, written while it was in hand, names it; one the task left
// at a stop ("Sorvane: Terminating...") is neither done nor failed.
std::string PassSummary(const emu::ConsoleRun& run, const std::vector<std::string>& logTexts);

// Writes the closing line on standard output when it is the terminal the
// status line was drawn on; nothing otherwise, so a log kept in a file or read
// through a pipe is the log alone.
void WritePassSummary();
