#include "support/write_access.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace test {

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

void SetModes(const std::string& dir, mode_t folders, mode_t files) {
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
    chmod(entry.path().c_str(), entry.is_directory() ? folders : files);
  // The iterator does not visit dir itself.
  chmod(dir.c_str(), folders);
}

}  // namespace

std::string WithoutWriteAccess(const std::string& dir, bool foldersWritable,
                               const std::function<std::string()>& body) {
  bool root = geteuid() == 0;
  if (root)
    SetModes(dir, foldersWritable ? 0777 : 0755, 0644);  // the files stay root's own
  else
    SetModes(dir, foldersWritable ? 0755 : 0555, 0444);
  int channel[2];
  if (pipe(channel) != 0) return "(no pipe)";
  pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    // The user id goes last, since dropping it first would take away the right to change the
    // groups.
    if (root && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
      _exit(1);
    std::string result = body();
    (void)!write(channel[1], result.data(), result.size());
    _exit(0);
  }
  // While the parent held this end open, its read loop would never see end of file.
  close(channel[1]);
  std::string result;
  char buffer[512];
  ssize_t got;
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0) result.append(buffer, got);
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  SetModes(dir, 0755, 0644);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
  return result;
}

ReachablePrograms::ReachablePrograms(const std::string& folder, const std::vector<std::string>& programs)
    : folder_(folder) {
  std::error_code error;
  fs::create_directories(folder_, error);
  if (error || chmod(folder_.c_str(), 0755) != 0) {
    ADD_FAILURE() << "cannot make " << folder_ << " for the programs: " << error.message();
    return;
  }
  for (const std::string& program : programs) {
    const fs::path copy = fs::path(folder_) / fs::path(program).filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing, error);
    if (error || chmod(copy.c_str(), 0755) != 0)
      ADD_FAILURE() << "cannot copy " << program << " to " << copy << ": " << error.message();
  }
}

ProcessResult ReachablePrograms::Run(const std::string& program, const std::vector<std::string>& args) const {
  const std::string copy = (fs::path(folder_) / fs::path(program).filename()).string();
  return RunProgram(copy, args, {.workingDir = folder_, .env = {}});
}

}  // namespace test
