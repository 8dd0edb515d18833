// Where --output sends the report: files of a data directory are never
// replaced, whatever name leads to them; "-", pipes and devices are written
// through; a link stays a link and its target takes the report; a replaced
// file keeps its mode.
#include <fcntl.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "report/report_support.h"
#include "support/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using reporttest::RunReport;
using test::ReadWhole;

class ReportOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = domain_.Load("mail01", reporttest::MAIL01);
    domain_.Pass(server_);
    outside_ = domain_.Root() + "/out";
    fs::create_directories(outside_);
    expected_ = RunReport({"--data", server_}).out;
    ASSERT_NE(expected_, "");
  }

  test::ProcessResult Report(const std::string& output) {
    return RunReport({"--data", server_, "--output", output});
  }

  // An HTML report to `target` after the shell commands `before` (a limit
  // set), over an old file there.
  test::ProcessResult HtmlReportAfter(const std::string& before, const std::string& target) {
    std::ofstream(target) << "the old report\n";
    return test::RunProgram("/bin/sh", {"-c", before + " && exec \"$0\" \"$@\"",
                                        SORVANE_BIN_DIR "/sorvane-report", "--data", server_,
                                        "--format", "html", "--output", target});
  }

  // What `readEnd` receives while the report writes to `output`. The test
  // holds `holder`, a writing end of its own, until the report has ended
  // (and then closes it), so that the reader sees the end whether or not
  // the report wrote, and never before it did.
  std::string ReadWhileReporting(int readEnd, int holder, const std::string& output,
                                 test::ProcessResult* result) {
    std::string received;
    std::thread reader([&] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(readEnd, buffer, sizeof buffer)) > 0) received.append(buffer, n);
    });
    *result = Report(output);
    ::close(holder);
    reader.join();
    return received;
  }

  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  reporttest::Domain domain_;
  std::string server_;
  std::string outside_;
  std::string expected_;
};

TEST_F(ReportOutputTest, NothingInADataDirectoryIsWrittenWhateverNameLeadsToIt) {
  fs::create_symlink(server_ + "/names.nsf", outside_ + "/link-to-directory.nsf");
  fs::create_symlink(server_, outside_ + "/server-dir");
  fs::create_symlink(outside_ + "/elsewhere.txt", server_ + "/link-out.txt");
  struct Case {
    std::string output;
    std::string named;  // what the one line must name
  };
  const std::vector<Case> cases = {
      {server_ + "/names.nsf", "names.nsf"},
      {server_ + "/server.json", "server.json"},
      {server_ + "/mail/jdoe.nsf", "mail/jdoe.nsf"},
      {server_ + "/sorvane.nsf", "sorvane.nsf"},
      {server_ + "/log.txt", "log.txt"},
      {outside_ + "/../mail01/names.nsf", "names.nsf"},
      {outside_ + "/server-dir/server.json", "server-dir/server.json"},
      {outside_ + "/link-to-directory.nsf", "link-to-directory.nsf"},
      {server_ + "/link-out.txt", "link-out.txt"},
      // Nor is a new file made there (it would be a file of the server's).
      {server_ + "/report.html", "report.html"},
      {server_ + "/mail/report.txt", "mail/report.txt"},
      {outside_ + "/server-dir/new.txt", "server-dir/new.txt"},
      // Nor in a folder of it that does not exist yet, at any depth.
      {server_ + "/none/report.txt", "none/report.txt"},
      {server_ + "/none/deeper/report.txt", "none/deeper/report.txt"},
      {outside_ + "/server-dir/none/report.txt", "server-dir/none/report.txt"},
  };
  for (const Case& c : cases) {
    const bool dangling = !fs::exists(c.output);
    const std::string before = ReadWhole(c.output);
    auto result = Report(c.output);
    EXPECT_EQ(result.exitCode, 2) << c.output << ": " << result.err;
    EXPECT_NE(result.err.find(c.named), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("the report writes nothing there"), std::string::npos) << result.err;
    EXPECT_EQ(reporttest::Lines(result.err).size(), 2u) << result.err;  // the line and the hint
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(ReadWhole(c.output), before) << c.output;
    EXPECT_EQ(fs::exists(c.output), !dangling) << c.output;
  }
  EXPECT_TRUE(fs::is_symlink(outside_ + "/link-to-directory.nsf"));
  // The pass still finds its directory and mail files afterwards.
  domain_.Pass(server_);
  EXPECT_EQ(RunReport({"--data", server_}).exitCode, 0);

  // Another mount of the data directory (where the test may mount): its
  // files are the server's all the same.
  const std::string mounted = outside_ + "/mounted";
  fs::create_directories(mounted);
  if (::mount(server_.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    auto throughMount = Report(mounted + "/names.nsf");
    ::umount2(mounted.c_str(), MNT_DETACH);
    EXPECT_EQ(throughMount.exitCode, 2) << throughMount.err;
    EXPECT_NE(throughMount.err.find("inside the data directory " + server_), std::string::npos)
        << throughMount.err;
  }
  fs::remove(mounted);

  auto directory = Report(outside_);
  EXPECT_EQ(directory.exitCode, 2);
  EXPECT_NE(directory.err.find(outside_ + " is a directory"), std::string::npos) << directory.err;
}

TEST_F(ReportOutputTest, DashPipesAndDevicesAreWrittenThrough) {
  // "-" is standard output; no file named "-" appears.
  test::ProcessOptions inOutside;
  inOutside.workingDir = outside_;
  auto dash = test::RunProgram(SORVANE_BIN_DIR "/sorvane-report",
                               {"--data", server_, "--output", "-"}, inOutside);
  EXPECT_EQ(dash.exitCode, 0) << dash.err;
  EXPECT_EQ(dash.out, expected_);
  EXPECT_FALSE(fs::exists(outside_ + "/-"));

  // Standard output reached through links (/dev/fd -> /proc/self/fd -> the
  // pipe of the test) takes the report; nothing is replaced.
  auto fd = Report("/dev/fd/1");
  EXPECT_EQ(fd.exitCode, 0) << fd.err;
  EXPECT_EQ(fd.out, expected_);

  // A character device stays one. The test makes its own node of the null
  // device (where it may), so that a fault here can never replace the
  // system's /dev/null.
  const std::string device = outside_ + "/null-device";
  if (::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
    auto null = Report(device);
    EXPECT_EQ(null.exitCode, 0) << null.err;
    EXPECT_TRUE(fs::is_character_file(device));
    fs::remove(device);
  }

  // A terminal: the report appears on it (the line discipline adds "\r").
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string side = ::ptsname(terminal);
  const int held = ::open(side.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(held, 0);
  test::ProcessResult onTerminal;
  std::string shown = ReadWhileReporting(terminal, held, side, &onTerminal);
  EXPECT_TRUE(fs::is_character_file(side));
  ::close(terminal);
  EXPECT_EQ(onTerminal.exitCode, 0) << onTerminal.err;
  shown.erase(std::remove(shown.begin(), shown.end(), '\r'), shown.end());
  EXPECT_EQ(shown, expected_);

  // A named pipe, directly and through a link: its reader gets the report.
  const std::string fifo = outside_ + "/report.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, outside_ + "/fifo-link");
  for (const std::string& output : {fifo, outside_ + "/fifo-link"}) {
    const int readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(readEnd, 0);
    const int holder = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::fcntl(readEnd, F_SETFL, 0), 0);
    test::ProcessResult result;
    const std::string received = ReadWhileReporting(readEnd, holder, output, &result);
    ::close(readEnd);
    EXPECT_EQ(result.exitCode, 0) << output << ": " << result.err;
    EXPECT_EQ(received, expected_) << output;
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
  EXPECT_TRUE(fs::is_symlink(outside_ + "/fifo-link"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 2);
}

TEST_F(ReportOutputTest, ALinkStaysALinkAndReplacedFilesKeepTheirMode) {
  const std::string target = outside_ + "/target.txt";
  std::ofstream(target) << "old report";
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  fs::create_symlink("target.txt", outside_ + "/relative-link");
  fs::create_symlink(outside_ + "/relative-link", outside_ + "/link-to-link");

  auto linked = Report(outside_ + "/link-to-link");
  ASSERT_EQ(linked.exitCode, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(outside_ + "/link-to-link"));
  EXPECT_TRUE(fs::is_symlink(outside_ + "/relative-link"));
  EXPECT_EQ(ReadWhole(target), expected_);
  EXPECT_EQ(Mode(target), 0640u);

  // A plain file: replaced whole, mode kept; no temporary file is left.
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  std::ofstream(target) << "old report";
  auto plain = Report(target);
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(ReadWhole(target), expected_);
  EXPECT_EQ(Mode(target), 0600u);

  // A dangling link: its target is made, the link stays.
  fs::create_symlink("made-by-report.txt", outside_ + "/dangling");
  auto dangling = Report(outside_ + "/dangling");
  ASSERT_EQ(dangling.exitCode, 0) << dangling.err;
  EXPECT_TRUE(fs::is_symlink(outside_ + "/dangling"));
  EXPECT_EQ(ReadWhole(outside_ + "/made-by-report.txt"), expected_);

  // A new file gets the mode the umask leaves.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  auto fresh = Report(outside_ + "/new.txt");
  ASSERT_EQ(fresh.exitCode, 0) << fresh.err;
  EXPECT_EQ(Mode(outside_ + "/new.txt"), 0666u & ~mask);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside_)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dangling", "link-to-link", "made-by-report.txt",
                                             "new.txt", "relative-link", "target.txt"}));

  // A link loop cannot be written and says so.
  fs::create_symlink(outside_ + "/loop-b", outside_ + "/loop-a");
  fs::create_symlink(outside_ + "/loop-a", outside_ + "/loop-b");
  auto loop = Report(outside_ + "/loop-a");
  EXPECT_EQ(loop.exitCode, 3);
  EXPECT_NE(loop.err.find("cannot write " + outside_ + "/loop-a"), std::string::npos) << loop.err;
}

// A reader that goes away before the report is written: the failed write
// is said, as any other, and the exit code is 3, not death by SIGPIPE.
TEST_F(ReportOutputTest, AReaderThatGoesAwayIsAFailedWrite) {
  const char* script =
      "import os, subprocess, sys\n"
      "r, w = os.pipe()\n"
      "os.close(r)\n"
      "p = subprocess.run(sys.argv[1:], stdout=w, stderr=subprocess.PIPE)\n"
      "sys.stderr.write(p.stderr.decode())\n"
      "print(p.returncode)\n";
  for (const std::vector<std::string>& more :
       {std::vector<std::string>{}, {"--format", "json"}, {"--check"}}) {
    std::vector<std::string> args = {"-c", script, SORVANE_BIN_DIR "/sorvane-report", "--data", server_};
    args.insert(args.end(), more.begin(), more.end());
    auto result = test::RunProgram("/usr/bin/python3", args);
    EXPECT_EQ(result.out, "3\n") << result.err;  // the exit code
    EXPECT_NE(result.err.find("sorvane-report: cannot write standard output: Broken pipe"), std::string::npos)
        << result.err;
  }
}

// The names of the hidden temporary files of a report in `dir`.
std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename());
  return names;
}

// A report killed while it writes its file (here by the file size limit,
// whose signal ends it in the middle of a write) leaves the old file and no
// temporary one; one left where the file system cannot make a file without
// a name is removed by the next report beside it, unless a report at work
// holds it.
TEST_F(ReportOutputTest, AKilledReportLeavesNoTemporaryFile) {
  const std::string target = outside_ + "/report.html";
  auto killed = HtmlReportAfter("ulimit -f 8", target);
  EXPECT_EQ(killed.exitCode, -1) << killed.err;  // ended by SIGXFSZ
  EXPECT_EQ(ReadWhole(target), "the old report\n");
  EXPECT_EQ(Temporaries(outside_), std::vector<std::string>{});

  const std::string left = outside_ + "/.report.html.Ab12Cd";
  const std::string held = outside_ + "/.report.html.Xy34Zw";
  const std::string other = outside_ + "/.report.html.notours";
  for (const std::string& name : {left, held, other}) std::ofstream(name) << "half a report";
  const int holder = ::open(held.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  auto again = Report(target);
  ::close(holder);
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(ReadWhole(target), expected_);
}

// The report is passed on as it is made: a write that fails midway (the
// file size limit, its signal ignored, or a full device) ends the report
// with the reason, leaves the old file as it was and no temporary one.
TEST_F(ReportOutputTest, AWriteThatFailsMidwayLeavesTheOldFile) {
  const std::string target = outside_ + "/report.html";
  auto limited = HtmlReportAfter("trap '' XFSZ && ulimit -f 8", target);
  EXPECT_EQ(limited.exitCode, 3) << limited.err;
  EXPECT_NE(limited.err.find("sorvane-report: cannot write " + target + ": File too large"),
            std::string::npos)
      << limited.err;
  EXPECT_EQ(ReadWhole(target), "the old report\n");
  EXPECT_EQ(Temporaries(outside_), std::vector<std::string>{});

  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  auto full = Report("/dev/full");
  EXPECT_EQ(full.exitCode, 3) << full.err;
  EXPECT_NE(full.err.find("sorvane-report: cannot write /dev/full: No space left on device"),
            std::string::npos)
      << full.err;
}

}  // namespace
