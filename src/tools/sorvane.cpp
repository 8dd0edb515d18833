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

namespace {

constexpr int EXIT_TASK_FAILED = 255;
constexpr char DATA_ENV[] = "SORVANE_DATA";

void PrintHelp() {
  printf(
      "usage: sorvane [--data DIR] [TASK ARGS]\n"
      "\n"
      "Runs one pass of the Sorvane add-in on the server in DIR (default: $%s,\n"
      "else the current directory). The server log is DIR/log.txt. Handles the\n"
      "pass left open are listed on standard error at shutdown, one a line.\n"
      "\n"
      "options:\n"
      "  --data DIR   the server's data directory\n"
      "  --help       show this text\n"
      "\n"
      "task arguments:\n"
      "  -s           analyse mail files without scanning their documents\n",
      DATA_ENV);
}

}  // namespace

int main(int argc, char* argv[]) {
  const char* envDir = getenv(DATA_ENV);
  std::string dataDir = envDir != nullptr && envDir[0] != '\0' ? envDir : ".";

  // The task sees the program name and the task arguments only.
  std::vector<char*> taskArgs;
  taskArgs.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
      PrintHelp();
      return 0;
    }
    if (strcmp(arg, "--data") == 0) {
      if (i + 1 >= argc) {
        fprintf(stderr, "sorvane: --data needs a directory\n");
        return EXIT_TASK_FAILED;
      }
      dataDir = argv[++i];
    } else if (strncmp(arg, "--data=", 7) == 0) {
      dataDir = arg + 7;
    } else {
      taskArgs.push_back(argv[i]);
    }
  }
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

  status = emu::PlatformTaskEnd(TaskMain(nullptr, taskArgc, taskArgs.data()));
  if (status != NOERROR && (status & STS_DISPLAYED) == 0) {
    char text[ERROR_TEXT_SIZE];
    LoadErrorText(nullptr, StatusCode(status), text, sizeof text);
    printf("\n%s\n\n", text);
    fflush(stdout);
  }
  emu::PlatformShutdown();
  return status == NOERROR ? 0 : EXIT_TASK_FAILED;
}
