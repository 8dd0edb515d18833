// Running a piece of a test as a user who may read a server's data directory
// but not write it, whether the tests run as root or not.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/process_runner.h"

namespace test {

// Runs body in a child process that may read everything under dir but write
// none of its files, nor its folders unless foldersWritable. As root the
// child becomes nobody (permission bits do not stop root); otherwise the
// files and folders lose their write bits while the child runs. Returns what
// body returns, "(child failed)" when the child did not end normally.
std::string WithoutWriteAccess(const std::string& dir, bool foldersWritable,
                               const std::function<std::string()>& body);

// Copies of programs in a folder of their own that any user may enter, for
// a child of WithoutWriteAccess to run: the build tree may lie below a
// folder only its owner may enter (a checkout in /root, or in a mode-0700
// temporary folder), where nobody could start them.
class ReachablePrograms {
 public:
  // Copies each program into folder, which is made when missing; folder and
  // copies get modes any user may enter and run. A failed copy fails the test.
  ReachablePrograms(const std::string& folder, const std::vector<std::string>& programs);

  // Runs the copy of program (named by the original's path) as RunProgram
  // does, with the copies' folder as its working directory.
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args) const;

 private:
  std::string folder_;
};

}  // namespace test
