// Writing the report to standard output or to the file --output names.
#include "report/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace report {
namespace {

namespace fs = std::filesystem;

// The kernel's own limit on links followed in one lookup.
constexpr int MAX_LINKS_FOLLOWED = 40;
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t PERMISSION_BITS = 07777;

std::string Errno(int error) { return std::strerror(error); }

// The file a path leads to once the symbolic links of its last component
// are followed, as open() would reach it; the path itself when it is no
// link. The result may not exist (a dangling link, or a new file).
bool FollowLinks(const std::string& path, std::string* target, std::string* error) {
  fs::path at(path);
  for (int hop = 0; hop < MAX_LINKS_FOLLOWED; ++hop) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = at.string();
      return true;
    }
    std::error_code ec;
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) {
      *error = ec.message();
      return false;
    }
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  *error = Errno(ELOOP);
  return false;
}

// Identity of a directory, so that a path through another name of it (a
// link, a bind mount, "..") is still recognised.
using DirId = std::pair<dev_t, ino_t>;

bool IdOf(const fs::path& dir, DirId* id) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  *id = {st.st_dev, st.st_ino};
  return true;
}

constexpr char WRITES_NOTHING_THERE[] = ": the report writes nothing there";

// The data directory that holds `file` (at any depth), which exists or
// would be made in an existing directory; "" when none does.
std::string HoldingDataDir(const fs::path& file, const std::vector<std::string>& dataDirs) {
  std::vector<std::pair<DirId, std::string>> roots;
  for (const std::string& dir : dataDirs) {
    DirId id;
    if (IdOf(dir, &id)) roots.emplace_back(id, dir);
  }
  std::error_code ec;
  fs::path dir = fs::canonical(fs::absolute(file, ec).parent_path(), ec);
  if (ec) return "";
  while (true) {
    DirId id;
    if (IdOf(dir, &id))
      for (const auto& [rootId, name] : roots)
        if (rootId == id) return name;
    if (dir == dir.root_path() || !dir.has_relative_path()) return "";
    dir = dir.parent_path();
  }
}

std::string WriteAll(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(errno);
    if (n == 0) return Errno(EIO);
    written += static_cast<size_t>(n);
  }
  return "";
}

std::string CannotWrite(const std::string& path, const std::string& reason) {
  return "cannot write " + path + ": " + reason;
}

// A pipe, a device or a terminal takes the report as it is, like a shell
// redirection; nothing is created or replaced.
OutputResult WriteThrough(const std::string& path, const std::string& text, std::string* message) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *message = CannotWrite(path, Errno(errno));
    return OutputResult::kFailed;
  }
  std::string error = WriteAll(fd, text);
  if (::close(fd) != 0 && error.empty()) error = Errno(errno);
  if (error.empty()) return OutputResult::kWritten;
  *message = CannotWrite(path, error);
  return OutputResult::kFailed;
}

// Replaces (or creates) the regular file `target` through a temporary file
// beside it: a reader sees the old file or the whole new one, never half.
// A replaced file keeps its mode (and, where allowed, its owner); a new one
// gets the mode the umask leaves.
OutputResult ReplaceFile(const std::string& shown, const std::string& target, const std::string& text,
                         std::string* message) {
  struct stat old {};
  const bool replacing = ::stat(target.c_str(), &old) == 0;
  mode_t mode = 0;
  if (replacing) {
    mode = old.st_mode & PERMISSION_BITS;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = NEW_FILE_MODE & ~mask;
  }
  const fs::path file(target);
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string temporary = (dir / ("." + file.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) {
    *message = CannotWrite(shown, Errno(errno));
    return OutputResult::kFailed;
  }
  std::string error = WriteAll(fd, text);
  if (error.empty() && ::fchmod(fd, mode) != 0) error = Errno(errno);
  // Keeping the owner needs the right to give the file away; without it the
  // report belongs to whoever wrote it, as with any new file.
  if (error.empty() && replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)!::fchown(fd, old.st_uid, old.st_gid);
  if (error.empty() && ::fsync(fd) != 0) error = Errno(errno);
  if (::close(fd) != 0 && error.empty()) error = Errno(errno);
  if (error.empty() && std::rename(temporary.c_str(), target.c_str()) != 0) error = Errno(errno);
  if (error.empty()) return OutputResult::kWritten;
  std::remove(temporary.c_str());
  *message = CannotWrite(shown, error);
  return OutputResult::kFailed;
}

}  // namespace

std::string CheckOutput(const std::string& path, const std::vector<std::string>& dataDirs) {
  if (path == STANDARD_OUTPUT) return "";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    return "--output " + path + " is a directory";
  // The name as given (a link in a data directory is one of its files) ...
  std::string dir = HoldingDataDir(path, dataDirs);
  if (!dir.empty())
    return "--output " + path + " is inside the data directory " + dir + WRITES_NOTHING_THERE;
  // ... and the file its links lead to.
  std::string target, error;
  if (FollowLinks(path, &target, &error) && target != path &&
      !(dir = HoldingDataDir(target, dataDirs)).empty())
    return "--output " + path + " leads to " + target + ", inside the data directory " + dir +
           WRITES_NOTHING_THERE;
  return "";
}

OutputResult WriteOutput(const std::string& path, const std::string& text,
                         const std::vector<std::string>& dataDirs, std::string* message) {
  *message = CheckOutput(path, dataDirs);
  if (!message->empty()) return OutputResult::kRefused;
  if (path == STANDARD_OUTPUT) {
    std::string error = WriteAll(STDOUT_FILENO, text);
    if (error.empty()) return OutputResult::kWritten;
    *message = CannotWrite("standard output", error);
    return OutputResult::kFailed;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return WriteThrough(path, text, message);
  std::string target, error;
  if (!FollowLinks(path, &target, &error)) {
    *message = CannotWrite(path, error);
    return OutputResult::kFailed;
  }
  return ReplaceFile(path, target, text, message);
}

}  // namespace report
