// Where the report goes: standard output, or the file named by --output,
// written the way the Unix tools write: "-" is standard output; a pipe, a
// device or a terminal is written through as it is; a symbolic link is
// followed and its target replaced; a regular file is replaced whole through
// a temporary file beside it, keeping its mode. A file inside a data
// directory that the report reads is never written, nor made.
#pragma once

#include <string>
#include <vector>

namespace report {

// The --output value that means standard output.
constexpr char STANDARD_OUTPUT[] = "-";

// "" when `path` may take the report, else one line that names it and says
// why not: it lies inside one of `dataDirs` (the path as given, or the file
// its links lead to), whether it exists or not, or it is a directory.
std::string CheckOutput(const std::string& path, const std::vector<std::string>& dataDirs);

enum class OutputResult { kWritten, kRefused, kFailed };

// Checks `path` again (the file system may have changed while the report
// was read) and writes `text` to it. kRefused: *message says why, as
// CheckOutput does, and nothing was written; kFailed: *message is "cannot
// write PATH: reason", and a regular file that was there is left as it was.
OutputResult WriteOutput(const std::string& path, const std::string& text,
                         const std::vector<std::string>& dataDirs, std::string* message);

}  // namespace report
