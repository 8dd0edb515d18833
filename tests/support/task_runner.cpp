/*
 * Copies the arguments into strings that outlive the call, giving TaskMain a writable argv; for
 * {"-s"} argc is 2, the closing null uncounted.
 */
#include "support/task_runner.h"

#include "task/task.h"

namespace test {

STATUS RunTask(const std::vector<std::string>& taskArgs) {
  std::vector<std::string> args;
  args.push_back("sorvane");
  args.insert(args.end(), taskArgs.begin(), taskArgs.end());

  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  int argc = static_cast<int>(argv.size());
  argv.push_back(nullptr);
  return TaskMain(nullptr, argc, argv.data());
}

}  // namespace test
