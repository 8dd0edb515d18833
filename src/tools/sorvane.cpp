// The add-in's start-up: opens the server of a data directory, runs the task
// once and ends the process as the server's start-up does.
//
//   sorvane [--data DIR] [TASK ARGS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "task/task.h"
#include "tools/pass_summary.h"

namespace {

constexpr int EXIT_TASK_FAILED = 255;
constexpr char DATA_ENV[] = "SORVANE_DATA";

// The text is a printf format whose single %s takes DATA_ENV, so a literal percent sign added here
// must be doubled.
void PrintHelp() {
  printf(
      "usage: sorvane [--data DIR] [TASK ARGS]\n"
      "\n"
      "Runs one pass of the Sorvane add-in on the server in DIR (default:\n"
      "$%s, else the current directory): every mail file homed on the\n"
      "server is analysed and its statistics are written to the statistics\n"
      "database DIR/sorvane.nsf. The server log is DIR/log.txt; its lines are\n"
      "also written on standard output. Handles the pass left open are listed\n"
      "on standard error at shutdown, one a line.\n"
      "\n"
      "options:\n"
      "  --data DIR   the server's data directory (also --data=DIR)\n"
      "  --help       show this text\n"
      "\n"
      "task arguments:\n"
      "  -s           analyse mail files without scanning their documents\n"
      "\n"
      "server configuration (DIR/notes.ini):\n"
      "  SORVANE_OLD_DOCS=N  documents older than N months count as old (1 to 99,\n"
      "                      default 18)\n"
      "  SORVANE_DEBUG=1     write the debug lines to the log as well\n"
      "\n"
      "On a terminal the task's status line stays under the log lines: what the task\n"
      "is doing (the mail file in hand and its place in the pass, 1,234/5,999) and\n"
      "the elapsed time of the run, and the pass ends with one line there: the mail\n"
      "files done and failed and the time taken (\"stopped:\" first when a stop\n"
      "ended it). Where the output is a file or a pipe, only the log lines are\n"
      "written.\n"
      "\n"
      "Ctrl-C, SIGTERM or SIGHUP (a closed terminal) stops the run the way a stop\n"
      "request does: nothing is written for the mail file in hand, the clean-up of\n"
      "stale entries is skipped, and the task shuts down in order. Pressing Ctrl-C\n"
      "again changes nothing: the run is already stopping, and no write is cut off\n"
      "half-way.\n"
      "\n"
      "exit status: 0 when the task ran (its failures are in the log); 255 when DIR\n"
      "holds no server or the task ended with an error status.\n"
      "\n"
      "examples:\n"
      "  sorvane-sim load examples/small-server.json /tmp/srv   a server to try it on\n"
      "  sorvane --data /tmp/srv              one pass on the server in /tmp/srv\n"
      "  sorvane --data /tmp/srv -s           a quicker pass without the document scan\n"
      "  SORVANE_DATA=/tmp/srv sorvane        the data directory from the environment\n"
      "  sorvane --data /tmp/srv > pass.txt   the log lines alone, no status line\n"
      "\n"
      "See also sorvane-sim(1) and docs/man/sorvane.1.\n",
      DATA_ENV);
}

}  // namespace

int main(int argc, char* argv[]) {
  const char* envDir = getenv(DATA_ENV);
  // An empty variable counts as unset. A --data argument read below replaces whichever default is
  // chosen here.
  std::string dataDir = envDir != nullptr && envDir[0] != '\0' ? envDir : ".";

  // The task sees the program name and the task arguments only.
  std::vector<char*> taskArgs;
  taskArgs.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // Help is answered during the argument loop, before any server is opened. After a bare --data
    // the next argument is taken as the directory without a look, so "--data --help" names a
    // directory called "--help".
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      PrintHelp();
      return 0;
    }
    if (strcmp(arg, "--data") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "sorvane: --data needs a directory\n");
        return EXIT_TASK_FAILED;
      }
      // Stepping i past the directory keeps it out of the task's arguments. When --data is
      // repeated, the last one wins.
      dataDir = argv[++i];
    } else if (strncmp(arg, "--data=", 7) == 0) {
      dataDir = arg + 7;
    } else {
      // Anything not recognised goes to the task unchanged. TaskMain accepts its -s switch only
      // when the count is exactly 2, so --data must be taken out: "--data /tmp/srv -s" leaves the
      // program name and "-s".
      taskArgs.push_back(argv[i]);
    }
  }
  // The count is taken before the closing null is added, so the task gets the usual argv layout,
  // where argv[argc] is null.
  int taskArgc = static_cast<int>(taskArgs.size());
  taskArgs.push_back(nullptr);

  std::string error;
  STATUS status = emu::PlatformInit(dataDir, &error);
  if (status != NOERROR) {
    fprintf(stderr, "sorvane: %s is not a server data directory: %s\n",
            emu::OneLine(dataDir).c_str(),
            error.empty() ? "cannot be opened" : emu::OneLine(error).c_str());
    return EXIT_TASK_FAILED;
  }

  // TaskMain returns NOERROR on every path, so an error status here comes from PlatformTaskEnd.
  // The closing line is written while the platform is still up, since it is built from the run and
  // the log texts kept there.
  status = emu::PlatformTaskEnd(TaskMain(nullptr, taskArgc, taskArgs.data()));
  WritePassSummary();
  // A status carrying STS_DISPLAYED prints nothing more here, yet still ends in exit code 255.
  if (status != NOERROR && (status & STS_DISPLAYED) == 0) {
    char text[ERROR_TEXT_SIZE];
    LoadErrorText(nullptr, StatusCode(status), text, sizeof text);
    printf("\n%s\n\n", text);
    // Flushed before the shutdown, so this text comes out ahead of the list of open handles that
    // the shutdown writes on standard error.
    fflush(stdout);
  }
  emu::PlatformShutdown();
  // Every error status becomes the same 255, because a STATUS does not fit an exit code.
  return status == NOERROR ? 0 : EXIT_TASK_FAILED;
}
