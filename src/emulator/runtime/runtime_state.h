// State the runtime's files (runtime.cpp, memory.cpp, faults.cpp, time.cpp,
// task_services.cpp) share with each other. Nothing else includes this.
#pragma once

#include <chrono>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "emulator/runtime/runtime.h"

namespace emu::runtime {

// Set by the SIGINT / SIGTERM / SIGHUP handler, read by the stop queries.
extern volatile std::sig_atomic_t g_stopSignal;

// Configuration keys of notes.ini, keyed by the key in lower case.
std::map<std::string, std::string>& Config();

// Log and status line of the open server.
struct TaskServices {
  int logFd = -1;              // DIR/log.txt, opened for appending
  bool logWriteFailed = false;  // a line could not be written there
  std::vector<std::string> logTexts;
  std::vector<std::string> statusHistory;
  STATUSHANDLE nextStatusLine = 1;
  STATUSHANDLE defaultLine = 0;
  bool stopRequested = false;
  // The live status line on the console: drawn only when standard output is
  // a terminal; `liveStatusSeconds` is the elapsed time it shows.
  bool liveStatus = false;
  bool liveStatusShown = false;  // a status text is on the terminal now
  std::chrono::steady_clock::time_point runStart{};
  long long liveStatusSeconds = -1;
  bool terminal = false;  // standard output was a terminal at the start
  // The status text in hand when it is an element of a dynamic array (the
  // task's list of work): its 1-based place and the list's length, else 0.
  size_t listPlace = 0;
  size_t listSize = 0;
  std::vector<ListEntryShown> listEntries;
  // What each stop query answered last: the task asks both, one after the
  // other, and stops when either says stop.
  bool idleStopAnswered = false;
  bool terminateStopAnswered = false;
  unsigned stopQueryDelayMs = 0;  // SORVANE_TEST_STOP_QUERY_DELAY_MS
};
TaskServices& Services();

// Called by PlatformInit / PlatformShutdown.
void OpenLog();
void CloseTaskServices();    // closes the log, clears the terminal line
void EndLiveStatus();        // clears the terminal line and draws it no more
void CloseAllQueues();       // releases every queue lock of this process
void FreeAllMemory();
void ResetFaults();

}  // namespace emu::runtime
