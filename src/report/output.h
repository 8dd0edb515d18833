// Where the report goes: standard output, or the file named by --output,
// written the way the Unix tools write: "-" is standard output; a pipe, a
// device or a terminal is written through as it is; a symbolic link is
// followed and its target replaced; a regular file is replaced whole through
// a temporary file beside it, keeping its mode. A file inside a data
// directory that the report reads is never written, nor made.
#pragma once

#include <functional>
#include <iosfwd>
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

// Writes the report to the stream it is given, once the output is open.
using Producer = std::function<void(std::ostream& out)>;

// Checks `path` again (the file system may have changed while the report
// was read), opens it and lets `produce` write the report to it, passed on
// in pieces as it is written, so that the whole text is never held.
// kRefused: *message says why, as CheckOutput does, and nothing was
// written; kFailed: *message is "cannot write PATH: reason", a regular file
// that was there is left as it was and no new one is made (a pipe or a
// device has had what was written before the failure).
OutputResult WriteOutput(const std::string& path, const Producer& produce,
                         const std::vector<std::string>& dataDirs, std::string* message);
// The same for a text that is already whole.
OutputResult WriteOutput(const std::string& path, const std::string& text,
                         const std::vector<std::string>& dataDirs, std::string* message);

}  // namespace report
