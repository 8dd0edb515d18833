// The console of `sorvane` on a pseudo-terminal: the live status line (one
// line redrawn in place, making way for every log line, with the place of the
// mail file in hand in the pass, gone at the end), the closing line of the
// pass, the plain log where the output is no terminal, and Ctrl-C, which
// stops the run through the task's own stop path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "emulator/emulator.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using nlohmann::json;

const std::string SORVANE = SORVANE_BIN_DIR "/sorvane";

constexpr char CLEAR_LINE[] = "\r\x1b[K";
constexpr unsigned short TTY_COLUMNS = 60;
// Each stop query of the run sleeps this long, so that a mail file of a few
// hundred documents takes seconds and a test can interrupt it midway.
constexpr char SLOW_MS[] = "10";
constexpr int MAIL_DOCS = 300;

const std::string LONG_PATH =
    "mail/" + std::string(70, 'x') + "/a-mail-file-with-a-long-name.nsf";

// One person with a mail file of MAIL_DOCS documents, and one whose mail
// file's path is too long for the terminal.
json ConsoleServer() {
  json docs = json::array();
  for (int i = 0; i < MAIL_DOCS; ++i) {
    char posted[32];
    snprintf(posted, sizeof posted, "20%02d-03-02T10:00:00Z", 10 + i % 16);
    docs.push_back({{"items", {{"Form", "Memo"}, {"PostedDate", {{"time", posted}}}}}});
  }
  return {
      {"server", "CN=Mail01/O=Acme"},
      {"clock", "2026-06-30T08:00:00Z"},
      {"config", {{"SORVANE_DEBUG", "1"}}},
      {"databases",
       {{{"path", "names.nsf"},
         {"design", "directory"},
         {"documents",
          {{{"items",
             {{"Form", "Person"},
              {"FullName", {"CN=Jane Doe/O=Acme"}},
              {"MailServer", "CN=Mail01/O=Acme"},
              {"MailFile", "mail/jdoe.nsf"}}}},
           {{"items",
             {{"Form", "Person"},
              {"FullName", {"CN=Paul Miller/O=Acme"}},
              {"MailServer", "CN=Mail01/O=Acme"},
              {"MailFile", LONG_PATH}}}}}}},
        {{"path", "mail/jdoe.nsf"}, {"design", "mail"}, {"documents", docs}},
        {{"path", LONG_PATH}, {"design", "mail"}},
        {{"path", "sorvane.nsf"}, {"design", "statistics"}}}}};
}

using test::ReadWhole;

struct TtyRun {
  int exitCode = -1;  // -1 when the child did not exit normally
  std::string tty;    // what the program wrote on the terminal
  std::string out;    // standard output, when it is no terminal
  std::string err;    // standard error, when it is no terminal
};

struct TtyOptions {
  bool stdoutOnTty = true;
  bool stderrOnTty = false;
  bool ignoreSigint = false;  // the child starts with SIGINT ignored
  bool slow = true;           // each stop query sleeps SLOW_MS
  std::vector<std::pair<std::string, std::string>> env;
  // Called with everything the terminal has shown so far, after every read;
  // it may type on the terminal (write to master) or signal the child.
  std::function<void(const std::string& tty, int master, pid_t child)> onOutput;
};

// Runs sorvane on a fresh pseudo-terminal of TTY_COLUMNS columns whose line
// discipline turns ^C into SIGINT (ISIG) and passes output through unchanged
// (no \n to \r\n), with nothing echoed back. The ^C does not flush the output
// (NOFLSH), so that the lines written just before it still show and the
// terminal can be compared with the log file.
TtyRun RunOnTty(const std::vector<std::string>& args, const TtyOptions& options,
                const fs::path& scratch) {
  TtyRun run;
  int master = -1, slave = -1;
  struct winsize size {};
  size.ws_col = TTY_COLUMNS;
  size.ws_row = 24;
  if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) return run;
  struct termios mode {};
  tcgetattr(slave, &mode);
  mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOCTL | ICANON);
  mode.c_lflag |= ISIG | NOFLSH;
  mode.c_cc[VINTR] = 0x03;
  tcsetattr(slave, TCSANOW, &mode);

  std::vector<std::string> argv = {SORVANE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  const fs::path outFile = scratch / "stdout", errFile = scratch / "stderr";

  pid_t child = fork();
  if (child == 0) {
    close(master);
    // A new session with the terminal as its controlling terminal, so that
    // ^C on it reaches this process group; stdin, stdout, stderr on it.
    if (login_tty(slave) != 0) _exit(127);
    if (!options.stdoutOnTty) {
      int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || dup2(out, STDOUT_FILENO) < 0) _exit(127);
    }
    if (!options.stderrOnTty) {
      int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err < 0 || dup2(err, STDERR_FILENO) < 0) _exit(127);
    }
    for (const auto& [name, value] : options.env) setenv(name.c_str(), value.c_str(), 1);
    // Set either way: a test run started in the background of a script would
    // otherwise hand its own ignored SIGINT down to the program.
    signal(SIGINT, options.ignoreSigint ? SIG_IGN : SIG_DFL);
    execv(SORVANE.c_str(), pointers.data());
    _exit(127);
  }
  close(slave);
  if (child < 0) {
    close(master);
    return run;
  }

  // Read until every holder of the terminal is gone (EIO), or give up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd ready = {master, POLLIN, 0};
    int polled = poll(&ready, 1, 100);
    if (polled < 0 && errno != EINTR) break;
    if (polled <= 0) continue;
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    run.tty.append(buffer, static_cast<size_t>(got));
    if (options.onOutput) options.onOutput(run.tty, master, child);
  }
  if (std::chrono::steady_clock::now() >= deadline) kill(child, SIGKILL);
  int status = 0;
  if (waitpid(child, &status, 0) == child)
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  close(master);
  run.out = ReadWhole(outFile);
  run.err = ReadWhole(errFile);
  return run;
}

// Splits terminal output into the log lines and the drawn status lines: every
// status draw is CLEAR_LINE and a text without a line break; a log line comes
// after CLEAR_LINE (or at the start) and ends with its line break.
struct Console {
  std::string log;
  Lines status;
};
// The closing line, after the status line's last clearing; the log and
// status draws before it.
struct Closing {
  std::string before;
  std::string summary;
};
Closing SplitClosing(const std::string& tty) {
  size_t at = tty.rfind(CLEAR_LINE);
  if (at == std::string::npos) return {tty, ""};
  size_t start = at + sizeof CLEAR_LINE - 1;
  std::string last = tty.substr(start);
  if (!last.ends_with("\n") || last.find('\n') != last.size() - 1) return {tty, ""};
  return {tty.substr(0, start), last.substr(0, last.size() - 1)};
}

// The closing line without its elapsed time: "[Sorvane] stopped: ...".
std::string WithoutTime(const std::string& summary) {
  return std::regex_replace(summary, std::regex(R"(^\[Sorvane \d+:[0-5]\d\] )"), "[Sorvane] ");
}

Console SplitConsole(const std::string& tty) {
  Console console;
  const std::string clear = CLEAR_LINE;
  size_t at = 0;
  while (at <= tty.size()) {
    size_t next = tty.find(clear, at);
    std::string piece = tty.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (piece.find('\n') != std::string::npos) {
      console.log += piece;  // a log line; any status text stuck to it stays and shows
    } else if (!piece.empty()) {
      console.status.push_back(piece);
    }
    if (next == std::string::npos) break;
    at = next + clear.size();
  }
  return console;
}

size_t Columns(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class ConsoleTest : public testing::Test {
 protected:
  ConsoleTest() : dir_(test::MakeTempDir("sorvane-console")), dataDir_(dir_ / "server") {}
  ~ConsoleTest() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  void LoadServer(const json& server, const fs::path& dataDir) {
    ASSERT_EQ(emu::LoadServerFromJson(server.dump(), dataDir.string()), "");
  }

  TtyRun Run(TtyOptions options) {
    if (options.slow) options.env.emplace_back("SORVANE_TEST_STOP_QUERY_DELAY_MS", SLOW_MS);
    bool termSet = false;
    for (const auto& [name, value] : options.env) termSet = termSet || name == "TERM";
    if (!termSet) options.env.emplace_back("TERM", "xterm");
    return RunOnTty({"--data", dataDir_.string()}, options, dir_);
  }

  std::string Dump(const fs::path& dataDir) {
    std::string dump;
    EXPECT_EQ(emu::DumpDatabase((dataDir / "sorvane.nsf").string(), &dump), "");
    return dump;
  }

  Lines LogTexts(const fs::path& dataDir) {
    Lines texts;
    std::ifstream in(dataDir / "log.txt");
    std::string line;
    const size_t stampLength = sizeof "YYYY-MM-DD HH:MM:SS  " - 1;
    while (std::getline(in, line))
      texts.push_back(line.size() >= stampLength ? line.substr(stampLength) : line);
    return texts;
  }

  fs::path dir_;
  fs::path dataDir_;
};

TEST_F(ConsoleTest, StatusLineIsRedrawnInPlaceAndLeavesTheLogAsItIs) {
  LoadServer(ConsoleServer(), dataDir_);
  TtyRun tty = Run({});
  ASSERT_EQ(tty.exitCode, 0) << tty.err;
  EXPECT_EQ(tty.err, "");

  // The same pass with standard output a file: the reference log.
  fs::path plainDir = dir_ / "plain";
  LoadServer(ConsoleServer(), plainDir);
  test::ProcessResult plain = test::RunProgram(SORVANE, {"--data", plainDir.string()});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  ASSERT_TRUE(Contains(plain.out, "Sorvane: Shutdown"));

  // The pass ends with its closing line, under the cleared status line.
  Closing closing = SplitClosing(tty.tty);
  EXPECT_EQ(WithoutTime(closing.summary), "[Sorvane] 2 of 2 mail files done, 0 failed");
  Console console = SplitConsole(closing.before);
  // Without the status line's draws the terminal shows the log byte for byte.
  EXPECT_EQ(console.log, plain.out);
  EXPECT_EQ(ReadWhole(dataDir_ / "log.txt"), ReadWhole(plainDir / "log.txt"));

  // Every draw: the task's name, the elapsed time as m:ss, the text set.
  const std::regex drawn(R"(\[Sorvane \d+:[0-5]\d\] .*)");
  bool initializing = false, building = false;
  std::set<std::string> mailFileDraws;
  for (const std::string& status : console.status) {
    EXPECT_TRUE(std::regex_match(status, drawn)) << status;
    // Narrower than the terminal, so that it never wraps.
    EXPECT_LT(Columns(status), TTY_COLUMNS) << status;
    initializing = initializing || status.ends_with("] Initializing");
    building = building || status.ends_with("] Building work queue");
    if (status.ends_with("] 1/2 mail/jdoe.nsf")) mailFileDraws.insert(status);
  }
  EXPECT_TRUE(initializing);
  EXPECT_TRUE(building);
  // The clock moves on while one mail file is in hand: the same text is
  // drawn again with another elapsed time.
  EXPECT_GE(mailFileDraws.size(), 2u);
  // A path too long for the terminal keeps its end.
  bool longPath = false;
  for (const std::string& status : console.status)
    longPath = longPath || (Contains(status, "] 2/2 ...") && status.ends_with("long-name.nsf"));
  EXPECT_TRUE(longPath);

  // Cleared at the end, before the closing line.
  EXPECT_TRUE(closing.before.ends_with(CLEAR_LINE));
}

// The closing line counts what became of the mail files: done, failed (an
// error line names it), or left at a stop (neither).
TEST_F(ConsoleTest, ClosingLineCountsTheMailFilesDoneAndFailed) {
  struct Case {
    const char* name;
    json faults;
    const char* summary;
  };
  const Case cases[] = {
      {"a mail file that cannot be opened",
       {{{"op", "OpenDatabaseEx"}, {"db", LONG_PATH}, {"status", 259}}},
       "[Sorvane] 1 of 2 mail files done, 1 failed"},
      {"the results of every mail file cannot be written",
       {{{"op", "NSFNoteUpdate"}, {"db", "sorvane.nsf"}, {"status", 292}, {"times", "all"}}},
       "[Sorvane] 0 of 2 mail files done, 2 failed"},
      {"a stop after the first mail file",
       {{{"op", "IdleCheck"}, {"nth", 3}, {"result", 1}}},  // before, in, after it
       "[Sorvane] stopped: 1 of 2 mail files done, 0 failed"},
      {"a stop inside the first mail file",
       {{{"op", "ShouldTerminate"}, {"nth", 5}, {"result", 1}, {"times", "all"}}},
       "[Sorvane] stopped: 0 of 2 mail files done, 0 failed"},
      {"a stop the first mail file obeyed, not the pass",
       {{{"op", "ShouldTerminate"}, {"nth", 5}, {"result", 1}}},
       "[Sorvane] 1 of 2 mail files done, 0 failed"},
      {"no directory to read the mail files from",
       {{{"op", "OpenDatabase"}, {"db", "names.nsf"}, {"status", 259}}},
       "[Sorvane] no mail file analysed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir_);
    json server = ConsoleServer();
    server["faults"] = c.faults;
    LoadServer(server, dataDir_);
    TtyOptions options;
    options.slow = false;
    TtyRun run = Run(options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    Closing closing = SplitClosing(run.tty);
    EXPECT_EQ(WithoutTime(closing.summary), c.summary) << run.tty;
    // The log stays the log: the closing line is the terminal's alone.
    EXPECT_EQ(SplitConsole(closing.before).log, ReadWhole(dataDir_ / "log.txt"));
  }
}

TEST_F(ConsoleTest, NoStatusLineWhereTheOutputIsNoTerminal) {
  struct Case {
    const char* name;
    bool stdoutOnTty;
    const char* term;
  };
  const Case cases[] = {
      {"standard output a file, standard error the terminal", false, "xterm"},
      {"a terminal that cannot clear a line", true, "dumb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir_);
    LoadServer(ConsoleServer(), dataDir_);
    TtyOptions options;
    options.stdoutOnTty = c.stdoutOnTty;
    options.stderrOnTty = !c.stdoutOnTty;
    options.slow = false;
    options.env = {{"TERM", c.term}};
    TtyRun run = Run(options);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    std::string log = c.stdoutOnTty ? run.tty : run.out;
    EXPECT_TRUE(Contains(log, "Sorvane: Shutdown"));
    for (const std::string* text : {&run.tty, &run.out, &run.err}) {
      EXPECT_FALSE(Contains(*text, "\x1b")) << *text;
      EXPECT_FALSE(Contains(*text, "\r")) << *text;
      EXPECT_FALSE(Contains(*text, "[Sorvane ")) << *text;
    }
    EXPECT_EQ(log, ReadWhole(dataDir_ / "log.txt"));
  }
}

// Ctrl-C (once, or again while the run is stopping), SIGTERM and SIGHUP give exactly
// what a stop request gives: the line of the mail file in hand, nothing
// written for it, no clean-up, the shut-down, exit code 0, no handle open.
TEST_F(ConsoleTest, InterruptStopsTheRunThroughItsStopPath) {
  // The stop request met in the same mail file, made by the stop query.
  fs::path requestDir = dir_ / "request";
  json request = ConsoleServer();
  request["faults"] = {{{"op", "ShouldTerminate"}, {"nth", 5}, {"result", 1}, {"times", "all"}}};
  LoadServer(request, requestDir);
  std::string requestStats = Dump(requestDir);
  test::ProcessResult requested = test::RunProgram(SORVANE, {"--data", requestDir.string()});
  ASSERT_EQ(requested.exitCode, 0) << requested.err;
  EXPECT_EQ(requested.err, "");
  Lines expected = LogTexts(requestDir);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(expected.back(), "Sorvane: Shutdown");
  ASSERT_TRUE(Has(expected, "Sorvane: Terminating..."));
  EXPECT_EQ(Dump(requestDir), requestStats);

  struct Case {
    const char* name;
    bool twice;
    int signal;  // sent to the process; 0: Ctrl-C typed on the terminal
  };
  for (const Case& c : {Case{"Ctrl-C", false, 0}, Case{"Ctrl-C twice", true, 0},
                        Case{"SIGTERM", false, SIGTERM}, Case{"SIGHUP", false, SIGHUP}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir_);
    LoadServer(ConsoleServer(), dataDir_);
    std::string statsBefore = Dump(dataDir_);
    int sent = 0;
    TtyOptions options;
    options.onOutput = [&](const std::string& tty, int master, pid_t child) {
      // First while the mail file is in hand; the second once the stop has
      // been met and the run is shutting down.
      bool first = sent == 0 && Contains(tty, "] 1/2 mail/jdoe.nsf");
      bool second = c.twice && sent == 1 && Contains(tty, "Sorvane: Terminating...");
      if (!first && !second) return;
      ++sent;
      if (c.signal != 0) kill(child, c.signal);
      else ASSERT_EQ(write(master, "\x03", 1), 1);
    };
    TtyRun run = Run(options);
    EXPECT_EQ(sent, c.twice ? 2 : 1);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");  // no handle left open
    EXPECT_EQ(LogTexts(dataDir_), expected);
    EXPECT_EQ(Dump(dataDir_), statsBefore);
    Closing closing = SplitClosing(run.tty);
    EXPECT_EQ(WithoutTime(closing.summary), "[Sorvane] stopped: 0 of 2 mail files done, 0 failed");
    EXPECT_EQ(SplitConsole(closing.before).log, ReadWhole(dataDir_ / "log.txt"));
  }
}

// A run started with SIGINT ignored (a background job of a shell script)
// keeps ignoring it and completes its pass.
TEST_F(ConsoleTest, IgnoredInterruptStaysIgnored) {
  LoadServer(ConsoleServer(), dataDir_);
  bool sent = false;
  TtyOptions options;
  options.ignoreSigint = true;
  options.onOutput = [&](const std::string& tty, int master, pid_t) {
    if (sent || !Contains(tty, "] 1/2 mail/jdoe.nsf")) return;
    sent = true;
    ASSERT_EQ(write(master, "\x03", 1), 1);
  };
  TtyRun run = Run(options);
  EXPECT_TRUE(sent);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(Has(LogTexts(dataDir_), "Sorvane: Terminating..."));
  EXPECT_TRUE(Contains(Dump(dataDir_), "mfPath"));
}

}  // namespace
