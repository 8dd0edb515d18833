// The real `sorvane` program: options, refusal of a directory without a
// server, the single-instance guard across processes, and a run on the
// bundled sample server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "support/process_runner.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Each test starts the built program as a separate process and judges it by exit code, output and
// the log left in the data directory. The fixture gives every test its own temporary directory; a
// test then fills the server directory from JSON or with the simulator, runs the program and reads
// the log back. For the single-instance guard, a forked child holds the queue while the program
// runs beside it. The child must report that it holds the queue before the program starts, or the
// outcome would depend on timing.
const std::string SORVANE = SORVANE_BIN_DIR "/sorvane";
const std::string SORVANE_SIM = SORVANE_BIN_DIR "/sorvane-sim";

constexpr char SMALL_SERVER[] = R"({
  "server": "CN=Mail01/O=Acme",
  "clock": "2026-06-30T08:00:00Z",
  "config": { "SORVANE_DEBUG": "1" },
  "databases": [
    { "path": "names.nsf", "design": "directory" },
    { "path": "sorvane.nsf", "design": "statistics" } ] })";

using Result = test::ProcessResult;

class StartupTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in this string, so afterwards the pattern is the
    // real path.
    std::string pattern = testing::TempDir() + "sorvane-startup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    dataDir_ = dir_ / "server";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void LoadServer(const std::string& json) {
    ASSERT_EQ(emu::LoadServerFromJson(json, dataDir_.string()), "");
  }

  Result RunSorvane(const std::vector<std::string>& args, const test::ProcessOptions& options = {}) {
    return test::RunProgram(SORVANE, args, options);
  }

  // The texts of DIR/log.txt, without the time stamps.
  Lines LogTexts() {
    Lines texts;
    std::ifstream in(dataDir_ / "log.txt");
    std::string line;
    // sizeof counts the closing NUL, hence the minus one: 10 for the date, 1 space, 8 for the time
    // and 2 spaces give 21. A shorter line is kept whole, and a missing log gives an empty list.
    const size_t stampLength = sizeof "YYYY-MM-DD HH:MM:SS  " - 1;
    while (std::getline(in, line)) {
      texts.push_back(line.size() >= stampLength ? line.substr(stampLength) : line);
    }
    return texts;
  }

  fs::path dir_;
  fs::path dataDir_;
};

// Matches whole lines, not parts of them.
bool Contains(const Lines& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line == text) return true;
  }
  return false;
}

TEST_F(StartupTest, HelpNamesTheOptions) {
  Result result = RunSorvane({"--help"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.out.find("--data DIR"), std::string::npos);
}

TEST_F(StartupTest, RefusesADirectoryWithoutAServer) {
  fs::create_directories(dataDir_);
  Result result = RunSorvane({"--data", dataDir_.string()});
  EXPECT_EQ(result.exitCode, 255);
  EXPECT_NE(result.err.find("not a server data directory"), std::string::npos) << result.err;
  // The refusal has to come before a log is created in a directory that is not a server's.
  EXPECT_FALSE(fs::exists(dataDir_ / "log.txt"));

  result = RunSorvane({"--data"});
  EXPECT_EQ(result.exitCode, 255);
}

TEST_F(StartupTest, TaskSeesOnlyItsOwnArguments) {
  LoadServer(SMALL_SERVER);
  // "--data DIR" removed, the task gets exactly "-s".
  Result result = RunSorvane({"--data", dataDir_.string(), "-s"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  Lines log = LogTexts();
  EXPECT_TRUE(Contains(log, "Sorvane: Item scan disabled"));
  EXPECT_TRUE(Contains(log, "Sorvane: Shutdown"));

  // The data directory from the environment; two task arguments set no switch.
  fs::remove(dataDir_ / "log.txt");
  // With the old log removed, the "disabled" line of the first run cannot upset the check that it
  // is absent here.
  result = RunSorvane({"-s", "x"}, {"", {{"SORVANE_DATA", dataDir_.string()}}});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  log = LogTexts();
  EXPECT_TRUE(Contains(log, "Sorvane: Version 1.2.4, Scanning..."));
  EXPECT_FALSE(Contains(log, "Sorvane: Item scan disabled"));

  // Without --data or the environment, the current directory is the server's.
  fs::remove(dataDir_ / "log.txt");
  // The nullopt entry keeps a SORVANE_DATA inherited from the caller from choosing the directory.
  result = RunSorvane({"-S"}, {dataDir_.string(), {{"SORVANE_DATA", std::nullopt}}});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(Contains(LogTexts(), "Sorvane: Item scan disabled"));
}

// A process that holds the single-instance queue of the server until it is
// told to let go (or killed).
class QueueHolder {
 public:
  // The ready pipe carries one byte from child to parent, the release pipe one byte back. The
  // constructor blocks until the child reports or dies; if a pipe or the fork fails, Held() stays
  // false.
  explicit QueueHolder(const std::string& dataDir) {
    int ready[2];
    int release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // If the child kept its own copy of this write end, its read below would never see end of
      // file when the parent closes the pipe without writing.
      close(release[1]);
      emu::SetLogEcho(false);
      std::string error;
      char held = 0;
      if (emu::PlatformInit(dataDir, &error) == NOERROR &&
          CreateQueue("MQ$SORVANE", 65535, 0) == NOERROR) {
        held = 1;
      }
      (void)!write(ready[1], &held, 1);
      char go = 0;
      (void)!read(release[0], &go, 1);
      // The read above returns on a byte or on end of file. The queue is then reopened by name to
      // get a handle for closing it, before the shutdown whose result decides the exit code.
      MQHANDLE queue = 0;
      if (held == 1 && MQOpen("MQ$SORVANE", 0, &queue) == NOERROR) CloseQueue(queue, 0);
      // _exit skips the exit handlers and stdio buffers copied from the test process.
      _exit(held == 1 && emu::PlatformShutdown().Clean() ? 0 : 1);
    }
    // With this copy closed, a child that dies early gives end of file, so the read below returns
    // 0 instead of hanging.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char held = 0;
    held_ = read(ready[0], &held, 1) == 1 && held == 1;
    close(ready[0]);
  }
  // Closing the pipe must come before the wait, since it is what wakes a child that was never
  // released. After Kill() only the pipe is left to close.
  ~QueueHolder() {
    if (release_ >= 0) close(release_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool Held() const { return held_; }
  // Lets the queue go and returns the holder's exit code.
  int Release() {
    // An exit code of 0 means that the child held the queue and shut down cleanly; -1 means that
    // it did not exit normally.
    char go = 1;
    (void)!write(release_, &go, 1);
    close(release_);
    release_ = -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void Kill() {
    // SIGKILL cannot be caught, so the child closes no queue and runs no shutdown. The wait makes
    // sure it is gone before the next run starts.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool held_ = false;
};

TEST_F(StartupTest, SecondInstanceEndsWhileTheFirstHoldsTheQueue) {
  LoadServer(SMALL_SERVER);
  QueueHolder first(dataDir_.string());
  ASSERT_TRUE(first.Held());

  Result second = RunSorvane({"--data", dataDir_.string()});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(second.err, "");  // no leak report
  // The whole log is compared, so a pass started despite the held queue would show as extra lines.
  EXPECT_EQ(LogTexts(), (Lines{"Sorvane: SORVANE_DEBUG = 1", "Sorvane: Opened sorvane.nsf",
                               "Sorvane: Instance already running, terminating...",
                               "Sorvane: Closed sorvane.nsf", "Sorvane: Shutdown"}));
  EXPECT_EQ(first.Release(), 0);

  // Once the first has let go, the next run does its pass.
  fs::remove(dataDir_ / "log.txt");
  Result third = RunSorvane({"--data", dataDir_.string()});
  EXPECT_EQ(third.exitCode, 0);
  EXPECT_TRUE(Contains(LogTexts(), "Sorvane: Version 1.2.4, Scanning..."));
}

TEST_F(StartupTest, AKilledRunDoesNotBlockTheNext) {
  LoadServer(SMALL_SERVER);
  QueueHolder killed(dataDir_.string());
  ASSERT_TRUE(killed.Held());
  killed.Kill();

  Result next = RunSorvane({"--data", dataDir_.string()});
  EXPECT_EQ(next.exitCode, 0) << next.err;
  Lines log = LogTexts();
  EXPECT_TRUE(Contains(log, "Sorvane: Version 1.2.4, Scanning..."));
  EXPECT_FALSE(Contains(log, "Sorvane: Instance already running, terminating..."));
  EXPECT_TRUE(Contains(log, "Sorvane: Shutdown"));
}

TEST_F(StartupTest, RunsOnTheSampleServer) {
  Result sample = test::RunProgram(
      SORVANE_SIM, {"sample", dataDir_.string(), "--mail-files", "3", "--docs", "20", "--years", "3"});
  ASSERT_EQ(sample.exitCode, 0) << sample.err;
  Result run = RunSorvane({"--data", dataDir_.string()});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  Lines log = LogTexts();
  EXPECT_TRUE(Contains(log, "Sorvane: Version 1.2.4, Scanning..."));
  // Stops the test here on an empty log, because back() on an empty vector is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Sorvane: Shutdown");
}

}  // namespace
