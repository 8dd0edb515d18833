// Real small and read-only file systems for tests of what a full disk or a
// read-only mount does. Mounting needs root (or the capability); a test that
// cannot have one skips with the reason Mount gives.
#pragma once

#include <string>

namespace test {

class Mount {
 public:
  // A tmpfs of sizeKB kilobytes at dir (created when missing).
  static Mount SmallDisk(const std::string& dir, unsigned sizeKB);
  // A read-only view of source at dir (a bind mount remounted read-only).
  static Mount ReadOnlyView(const std::string& source, const std::string& dir);

  Mount(Mount&& other) noexcept;
  Mount& operator=(Mount&&) = delete;
  Mount(const Mount&) = delete;
  ~Mount();  // unmounts

  bool Ok() const { return error_.empty(); }
  // Why the mount could not be made, for GTEST_SKIP.
  const std::string& Error() const { return error_; }
  const std::string& Dir() const { return dir_; }

 private:
  Mount() = default;
  std::string dir_;
  std::string error_;
  bool mounted_ = false;
};

// Fills the file system holding dir so that about freeKB kilobytes stay free
// (the filler is dir/filler); false when the space cannot be had.
bool LeaveFree(const std::string& dir, unsigned freeKB);
void RemoveFiller(const std::string& dir);

}  // namespace test
