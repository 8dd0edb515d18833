// Writing the report to standard output or to the file --output names.
#include "report/output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <streambuf>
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
  // The folders that do not exist yet are those the file would be made in
  // (and are refused with it); the nearest one that exists is where the
  // search starts.
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(fs::absolute(file, ec).parent_path(), ec);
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

std::string WriteAll(int fd, const char* data, size_t size) {
  size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(errno);
    if (n == 0) return Errno(EIO);
    written += static_cast<size_t>(n);
  }
  return "";
}

// How much of the report is gathered before it is passed to the file.
constexpr size_t WRITE_CHUNK_BYTES = 1 << 16;

// A stream buffer that passes what is written to a file descriptor in
// chunks. After the first failed write it takes nothing more: the stream
// goes bad and the failure is kept.
class FdBuffer : public std::streambuf {
 public:
  explicit FdBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  // Passes on what is gathered; "" or why it could not be written.
  std::string Finish() {
    Flush();
    return error_;
  }

 protected:
  int_type overflow(int_type c) override {
    if (!Flush()) return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
  }
  int sync() override { return Flush() ? 0 : -1; }

 private:
  bool Flush() {
    if (error_.empty() && pptr() > pbase())
      error_ = WriteAll(fd_, pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(buffer_, buffer_ + sizeof buffer_);
    return error_.empty();
  }

  int fd_;
  char buffer_[WRITE_CHUNK_BYTES];
  std::string error_;
};

// Lets `produce` write the report to `fd`; "" or why it could not be
// written whole.
std::string WriteProduced(int fd, const Producer& produce) {
  FdBuffer buffer(fd);
  std::ostream out(&buffer);
  produce(out);
  out.flush();
  return buffer.Finish();
}

std::string CannotWrite(const std::string& path, const std::string& reason) {
  return "cannot write " + path + ": " + reason;
}

// A pipe, a device or a terminal takes the report as it is, like a shell
// redirection; nothing is created or replaced.
OutputResult WriteThrough(const std::string& path, const Producer& produce, std::string* message) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *message = CannotWrite(path, Errno(errno));
    return OutputResult::kFailed;
  }
  std::string error = WriteProduced(fd, produce);
  if (::close(fd) != 0 && error.empty()) error = Errno(errno);
  if (error.empty()) return OutputResult::kWritten;
  *message = CannotWrite(path, error);
  return OutputResult::kFailed;
}

// The temporary files of a report beside `name`: "." + name + "." + six
// letters or digits, the names mkstemp makes.
constexpr char TEMPORARY_SUFFIX[] = "XXXXXX";
constexpr size_t TEMPORARY_SUFFIX_LENGTH = sizeof TEMPORARY_SUFFIX - 1;
constexpr char TEMPORARY_LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr int TEMPORARY_NAME_TRIES = 100;

std::string TemporaryPrefix(const fs::path& file) { return "." + file.filename().string() + "."; }

bool IsTemporaryName(const std::string& entry, const std::string& prefix) {
  return entry.size() == prefix.size() + TEMPORARY_SUFFIX_LENGTH && entry.rfind(prefix, 0) == 0 &&
         entry.find_first_not_of(TEMPORARY_LETTERS, prefix.size()) == std::string::npos;
}

// A writing report holds a lock on its temporary file until it is in place;
// one nobody holds was left by a report that was killed, and goes.
void RemoveLeftovers(const fs::path& dir, const fs::path& file) {
  const std::string prefix = TemporaryPrefix(file);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!IsTemporaryName(entry, prefix)) continue;
    const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(it->path().c_str());
    ::close(fd);
  }
}

// An unnamed temporary file in `dir`, or -1 where the file system makes none
// (or no /proc is mounted, through which it gets its name at the end).
int OpenUnnamed(const fs::path& dir, mode_t mode) {
#ifdef O_TMPFILE
  if (::access("/proc/self/fd", X_OK) != 0) return -1;
  return ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
#else
  (void)dir;
  (void)mode;
  return -1;
#endif
}

// Gives the unnamed file `fd` a temporary name in `dir`, stored in *name.
bool LinkUnnamed(int fd, const fs::path& dir, const fs::path& file, std::string* name) {
  char procPath[64];
  std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
  std::random_device random;
  for (int attempt = 0; attempt < TEMPORARY_NAME_TRIES; ++attempt) {
    std::string suffix;
    for (size_t k = 0; k < TEMPORARY_SUFFIX_LENGTH; ++k)
      suffix += TEMPORARY_LETTERS[random() % (sizeof TEMPORARY_LETTERS - 1)];
    *name = (dir / (TemporaryPrefix(file) + suffix)).string();
    if (::linkat(AT_FDCWD, procPath, AT_FDCWD, name->c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Replaces (or creates) the regular file `target` through a temporary file
// beside it: a reader sees the old file or the whole new one, never half.
// The temporary file has no name while it is written, where the file system
// allows it, so that a report killed meanwhile leaves nothing; elsewhere it
// has one, and the next report beside it removes it. A replaced file keeps
// its mode (and, where allowed, its owner); a new one gets the mode the umask
// leaves.
OutputResult ReplaceFile(const std::string& shown, const std::string& target, const Producer& produce,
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
  RemoveLeftovers(dir, file);
  std::string temporary;
  int fd = OpenUnnamed(dir, mode);
  const bool unnamed = fd >= 0;
  if (!unnamed) {
    temporary = (dir / (TemporaryPrefix(file) + TEMPORARY_SUFFIX)).string();
    fd = ::mkstemp(temporary.data());
  }
  if (fd < 0) {
    *message = CannotWrite(shown, Errno(errno));
    return OutputResult::kFailed;
  }
  // Held until the file is in place or removed: the mark of a report at work.
  (void)::flock(fd, LOCK_EX);
  std::string error = WriteProduced(fd, produce);
  if (error.empty() && ::fchmod(fd, mode) != 0) error = Errno(errno);
  // Keeping the owner needs the right to give the file away; without it the
  // report belongs to whoever wrote it, as with any new file.
  if (error.empty() && replacing && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
    (void)!::fchown(fd, old.st_uid, old.st_gid);
  if (error.empty() && ::fsync(fd) != 0) error = Errno(errno);
  if (error.empty() && unnamed && !LinkUnnamed(fd, dir, file, &temporary)) {
    error = Errno(errno);
    temporary.clear();
  }
  if (error.empty() && std::rename(temporary.c_str(), target.c_str()) != 0) error = Errno(errno);
  if (!error.empty() && !temporary.empty()) std::remove(temporary.c_str());
  // Once renamed the file is in place, its data synced: closing it can lose
  // nothing more.
  ::close(fd);
  if (error.empty()) return OutputResult::kWritten;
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

OutputResult WriteOutput(const std::string& path, const Producer& produce,
                         const std::vector<std::string>& dataDirs, std::string* message) {
  *message = CheckOutput(path, dataDirs);
  if (!message->empty()) return OutputResult::kRefused;
  if (path == STANDARD_OUTPUT) {
    std::string error = WriteProduced(STDOUT_FILENO, produce);
    if (error.empty()) return OutputResult::kWritten;
    *message = CannotWrite("standard output", error);
    return OutputResult::kFailed;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return WriteThrough(path, produce, message);
  std::string target, error;
  if (!FollowLinks(path, &target, &error)) {
    *message = CannotWrite(path, error);
    return OutputResult::kFailed;
  }
  return ReplaceFile(path, target, produce, message);
}

OutputResult WriteOutput(const std::string& path, const std::string& text,
                         const std::vector<std::string>& dataDirs, std::string* message) {
  return WriteOutput(path, [&](std::ostream& out) { out << text; }, dataDirs, message);
}

}  // namespace report
