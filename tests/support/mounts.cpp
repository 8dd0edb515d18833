/*
 * Makes tmpfs and bind mounts that last as long as their Mount object, and fills a file system up
 * to a wanted level. Both factories create the directory and then mount; a failed step leaves its
 * reason in error_, so callers check Ok() before using the directory. mounted_ is kept apart from
 * error_ because it alone decides whether the destructor unmounts.
 */
#include "support/mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

namespace test {

namespace {

std::string Reason(const char* what) {
  return std::string("cannot ") + what + " (" + std::strerror(errno) +
         "); this test needs root and a kernel that allows mounts";
}

std::string FillerOf(const std::string& dir) { return dir + "/filler"; }

}  // namespace

Mount Mount::SmallDisk(const std::string& dir, unsigned sizeKB) {
  Mount m;
  m.dir_ = dir;
  std::filesystem::create_directories(dir);
  const std::string options = "size=" + std::to_string(sizeKB) + "k,mode=0777";
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    m.error_ = Reason("mount a small tmpfs");
    return m;
  }
  m.mounted_ = true;
  return m;
}

Mount Mount::ReadOnlyView(const std::string& source, const std::string& dir) {
  Mount m;
  m.dir_ = dir;
  std::filesystem::create_directories(dir);
  if (::mount(source.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    m.error_ = Reason("bind-mount a directory");
    return m;
  }
  m.mounted_ = true;
  // A bind mount ignores MS_RDONLY when it is first made, hence this second call. mounted_ is
  // already set, so a failure here still gets unmounted.
  if (::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
    m.error_ = Reason("remount a bind mount read-only");
  return m;
}

Mount::Mount(Mount&& other) noexcept
    : dir_(std::move(other.dir_)), error_(std::move(other.error_)), mounted_(other.mounted_) {
  // Without this both objects would unmount the same directory.
  other.mounted_ = false;
}

Mount::~Mount() {
  if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool LeaveFree(const std::string& dir, unsigned freeKB) {
  // An old filler goes first, so that its space counts as available.
  RemoveFiller(dir);
  struct statvfs fs;
  if (::statvfs(dir.c_str(), &fs) != 0) return false;
  const unsigned long long available = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  const unsigned long long keep = static_cast<unsigned long long>(freeKB) * 1024;
  // Nothing to fill: a shortfall below 64 KB still passes. With freeKB 100, keep is 102400, so
  // 40000 available bytes pass and 36864 do not.
  if (available <= keep) return available + 64 * 1024 > keep;
  int fd = ::open(FillerOf(dir).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<char> block(64 * 1024, 'x');
  unsigned long long left = available - keep;
  bool ok = true;
  while (left > 0 && ok) {
    size_t chunk = left < block.size() ? static_cast<size_t>(left) : block.size();
    ok = ::write(fd, block.data(), chunk) == static_cast<ssize_t>(chunk);
    left -= chunk;
  }
  ::close(fd);
  return ok;
}

void RemoveFiller(const std::string& dir) { ::unlink(FillerOf(dir).c_str()); }

}  // namespace test
