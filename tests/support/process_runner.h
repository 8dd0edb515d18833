// Runs one of the project's programs as a child process, without a shell, so
// that no argument (a temporary path, say) is ever read as shell syntax.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test {

struct ProcessResult {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string out;    // standard output
  std::string err;    // standard error
};

struct ProcessOptions {
  std::string workingDir;  // empty: the test's own
  // Environment changes: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  // A child still running after this long is killed, and the result says so
  // with its stacks, so that a hang fails its test instead of stalling it.
  int timeoutSeconds = 120;
};

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace test
