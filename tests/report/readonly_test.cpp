// Reading a server (sorvane-report, sorvane-sim dump) changes nothing in its
// data directory, works where nothing may be written, and keeps working
// while a pass writes the statistics.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "report/report_support.h"
#include "support/mounts.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"
#include "support/write_access.h"

namespace fs = std::filesystem;

namespace {

const std::string SORVANE = SORVANE_BIN_DIR "/sorvane";
const std::string SORVANE_SIM = SORVANE_BIN_DIR "/sorvane-sim";
const char* const FORMATS[] = {"text", "csv", "json", "html"};

// Every entry below dir and dir itself: contents of files, and the
// modification time and mode of files and folders alike.
struct EntryState {
  std::string bytes;
  int64_t modifiedNs = 0;
  mode_t mode = 0;
  bool operator==(const EntryState&) const = default;
};
std::map<std::string, EntryState> Snapshot(const std::string& dir) {
  std::map<std::string, EntryState> entries;
  auto take = [&entries](const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    EntryState& state = entries[path.string()];
    state.modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    state.mode = st.st_mode;
    if (S_ISREG(st.st_mode)) state.bytes = test::ReadWhole(path.string());
  };
  take(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) take(entry.path());
  return entries;
}

void ExpectUnchanged(const std::map<std::string, EntryState>& before, const std::string& dir) {
  const auto after = Snapshot(dir);
  for (const auto& [path, state] : after)
    EXPECT_TRUE(before.count(path)) << path << " was created";
  for (const auto& [path, state] : before) {
    auto found = after.find(path);
    if (found == after.end())
      ADD_FAILURE() << path << " was removed";
    else
      EXPECT_TRUE(found->second == state) << path << " changed";
  }
}

// What a reader prints about the server in dir, for the tools and formats
// an administrator uses; the directory's own name is replaced, so that two
// views of one server compare equal.
struct Reading {
  std::string what;
  int exitCode = -1;
  std::string out;
  bool operator==(const Reading&) const = default;
};
void PrintTo(const Reading& reading, std::ostream* os) {
  *os << reading.what << ": exit " << reading.exitCode << ", " << reading.out.size()
      << " bytes: " << reading.out.substr(0, 200);
}
const std::string SORVANE_REPORT = SORVANE_BIN_DIR "/sorvane-report";

// Reads through copies of the programs any user may run (a reader who is not
// the owner may be unable to reach the build tree).
std::vector<Reading> ReadAll(const test::ReachablePrograms& programs, const std::string& dir,
                             const std::vector<std::string>& databases) {
  std::vector<Reading> all;
  auto add = [&all, &dir](const std::string& what, const test::ProcessResult& run) {
    std::string out = run.out + run.err;
    for (size_t at; (at = out.find(dir)) != std::string::npos;) out.replace(at, dir.size(), "DIR");
    all.push_back({what, run.exitCode, out});
  };
  for (const char* format : FORMATS)
    add(format, programs.Run(SORVANE_REPORT, {"--data", dir, "--format", format}));
  for (const std::string& db : databases)
    add("dump " + db, programs.Run(SORVANE_SIM, {"dump", dir + "/" + db}));
  return all;
}

const std::vector<std::string> DATABASES = {"sorvane.nsf", "names.nsf", "mail/jdoe.nsf"};

class ReadOnlyTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = domain_.Load("mail01", reporttest::MAIL01);
    domain_.Pass(server_);
  }
  reporttest::Domain domain_;
  std::string server_;
  const test::ReachablePrograms programs_{domain_.Root() + "/bin", {SORVANE_REPORT, SORVANE_SIM}};
};

// Without a log file to append to, every report format and every dump leaves
// each file and folder of the data directory byte for byte and time for time
// as it was: no log, no companion file, no index.
TEST_F(ReadOnlyTest, ReportsAndDumpsLeaveTheServerAsFound) {
  fs::remove(server_ + "/log.txt");
  const auto before = Snapshot(server_);
  for (const Reading& reading : ReadAll(programs_, server_, DATABASES))
    EXPECT_EQ(reading.exitCode, 0) << testing::PrintToString(reading);
  ExpectUnchanged(before, server_);
}

// A read-only bind mount of the server, and a folder the reader may not
// write, are reported on and dumped as the server itself is.
TEST_F(ReadOnlyTest, AServerThatMayNotBeWrittenIsReadAsAnyOther) {
  const std::vector<Reading> expected = ReadAll(programs_, server_, DATABASES);
  for (const Reading& reading : expected)
    ASSERT_EQ(reading.exitCode, 0) << testing::PrintToString(reading);

  // The child hands back what it read as one text.
  auto joined = [](const std::vector<Reading>& readings) {
    std::string text;
    for (const Reading& r : readings)
      text += r.what + " exit " + std::to_string(r.exitCode) + "\n" + r.out + "\n";
    return text;
  };
  ASSERT_EQ(::chmod(domain_.Root().c_str(), 0755), 0);
  std::string unwritable = test::WithoutWriteAccess(server_, false, [&]() {
    return joined(ReadAll(programs_, server_, DATABASES));
  });
  EXPECT_EQ(unwritable, joined(expected));

  test::Mount view = test::Mount::ReadOnlyView(server_, domain_.Root() + "/view");
  if (!view.Ok()) GTEST_SKIP() << view.Error();
  const auto before = Snapshot(server_);
  EXPECT_EQ(ReadAll(programs_, view.Dir(), DATABASES), expected);
  ExpectUnchanged(before, server_);
}

// While a pass writes the statistics, reports and dumps read what it has
// committed, through its companion files, directly and through a read-only
// view of the same directory.
TEST(ReadDuringAPassTest, ReportsAndDumpsDuringAPassSucceed) {
  const std::string root = test::MakeTempDir("read-during-pass");
  const std::string server = root + "/server";
  emu::SampleOptions sample;
  sample.mailFiles = 6;
  sample.docsPerMailFile = 40;
  sample.years = 3;
  ASSERT_EQ(emu::WriteSampleServer(sample, server), "");
  ASSERT_EQ(test::RunProgram(SORVANE, {"--data", server}).exitCode, 0);
  {
  test::Mount view = test::Mount::ReadOnlyView(server, root + "/view");
  std::vector<std::string> dirs = {server};
  if (view.Ok()) dirs.push_back(view.Dir());

  std::atomic<bool> passing{true};
  test::ProcessResult pass;
  std::thread writer([&]() {
    test::ProcessOptions slow;
    slow.env = {{"SORVANE_TEST_STOP_QUERY_DELAY_MS", "5"}};
    pass = test::RunProgram(SORVANE, {"--data", server}, slow);
    passing = false;
  });
  int reads = 0, duringWrites = 0;
  std::vector<std::string> failures;
  while (passing) {
    for (const std::string& dir : dirs) {
      const bool writing = fs::exists(server + "/sorvane.nsf-wal");
      test::ProcessResult report = reporttest::RunReport({"--data", dir, "--format", "json"});
      test::ProcessResult dump = test::RunProgram(SORVANE_SIM, {"dump", dir + "/sorvane.nsf"});
      ++reads;
      if (writing) ++duringWrites;
      if (report.exitCode != 0) failures.push_back("report: " + report.err);
      if (dump.exitCode != 0) failures.push_back("dump: " + dump.err);
    }
  }
  writer.join();
  EXPECT_EQ(pass.exitCode, 0) << pass.err;
  EXPECT_EQ(failures, std::vector<std::string>{}) << reads << " reads";
  EXPECT_GT(duringWrites, 0) << "no read met the pass writing";
  if (!view.Ok()) std::printf("read-only view not tried: %s\n", view.Error().c_str());
  }
  fs::remove_all(root);
}

}  // namespace
