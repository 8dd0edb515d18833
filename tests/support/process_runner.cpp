#include "support/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/server_fixture.h"

extern char** environ;

namespace test {

namespace {

// The environment of the child: this process's with the changes applied,
// made before the fork, so that the child calls nothing but what is safe
// between fork and exec in a process with threads.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : options.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&prefix](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    if (value) env.push_back(prefix + *value);
  }
  return env;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// False when child still runs after seconds (without a process descriptor
// to wait on, it is waited for without a limit).
bool ExitsWithin(pid_t child, int seconds) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (pidfd < 0) return true;
  struct pollfd exited {pidfd, POLLIN, 0};
  int polled;
  do polled = ::poll(&exited, 1, seconds * 1000);
  while (polled < 0 && errno == EINTR);
  ::close(pidfd);
  return polled != 0;
}

const char* const kDebugger = "/usr/bin/gdb";

// The stacks of a child that hangs, for the failure it is reported as.
std::string StacksOf(const std::string& program, pid_t child) {
  if (program == kDebugger) return "(the debugger's own are not taken)";
  if (::access(kDebugger, X_OK) != 0) return "(no debugger to show them)";
  ProcessOptions quick;
  quick.timeoutSeconds = 60;
  return RunProgram(kDebugger, {"-p", std::to_string(child), "-batch", "-ex", "thread apply all bt"}, quick)
      .out;
}

}  // namespace

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options) {
  std::string dir = MakeTempDir("sorvane-process");
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argPointers = Pointers(argv);
  std::vector<std::string> env = ChildEnvironment(options);
  std::vector<char*> envPointers = Pointers(env);
  const std::string outFile = dir + "/out", errFile = dir + "/err";

  ProcessResult result;
  pid_t child = fork();
  if (child == 0) {
    int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
      _exit(127);
    if (!options.workingDir.empty() && chdir(options.workingDir.c_str()) != 0) _exit(127);
    execve(program.c_str(), argPointers.data(), envPointers.data());
    _exit(127);
  }
  std::string hung;
  if (child > 0) {
    if (!ExitsWithin(child, options.timeoutSeconds)) {
      hung = "\n" + program + " still ran after " + std::to_string(options.timeoutSeconds) +
             " s and was killed; its stacks:\n" + StacksOf(program, child);
      ::kill(child, SIGKILL);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) == child && hung.empty())
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  result.out = ReadWhole(outFile);
  result.err = ReadWhole(errFile) + hung;
  std::filesystem::remove_all(dir);
  return result;
}

}  // namespace test
