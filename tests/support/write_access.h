// Running a piece of a test as a user who may read a server's data directory
// but not write it, whether the tests run as root or not.
#pragma once

#include <functional>
#include <string>

namespace test {

// Runs body in a child process that may read everything under dir but write
// none of its files, nor its folders unless foldersWritable. As root the
// child becomes nobody (permission bits do not stop root); otherwise the
// files and folders lose their write bits while the child runs. Returns what
// body returns, "(child failed)" when the child did not end normally.
std::string WithoutWriteAccess(const std::string& dir, bool foldersWritable,
                               const std::function<std::string()>& body);

}  // namespace test
