// The programs against bad input: descriptions that would exhaust the stack
// or the memory, messages that would split, server files that are
// directories, paths that name the server's own files, and a run by a user
// who may not write the server.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator/emulator.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"
#include "support/write_access.h"

namespace {

namespace fs = std::filesystem;

const std::string SORVANE = SORVANE_BIN_DIR "/sorvane";
const std::string SORVANE_SIM = SORVANE_BIN_DIR "/sorvane-sim";

constexpr char kServer[] = R"({
  "server": "CN=Mail01/O=Acme",
  "clock": "2026-06-30T08:00:00Z",
  "databases": [
    { "path": "names.nsf", "design": "directory",
      "documents": [
        { "items": { "Form": "Person", "FullName": ["CN=Jane Doe/O=Acme"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail/jdoe" } } ] },
    { "path": "mail/jdoe.nsf", "design": "mail",
      "documents": [ { "items": { "Form": "Memo", "PostedDate": { "time": "2025-03-02T10:00:00Z" } } } ] },
    { "path": "sorvane.nsf", "design": "statistics" } ] })";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every entry under dir with its size, so that "nothing changed" can be
// checked on a directory that is no server.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> entries;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    std::string line = fs::relative(entry.path(), dir).generic_string();
    if (entry.is_regular_file()) line += " " + std::to_string(entry.file_size());
    entries.push_back(line);
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

bool OneLineOnStderr(const test::ProcessResult& run) {
  return !run.err.empty() && run.err.find('\n') == run.err.size() - 1;
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(BadInput, LoadRefusesWhatWouldExhaustItWithOneLineNamingThePath) {
  std::string dir = test::MakeTempDir("bad-input");
  struct Case {
    const char* name;
    std::string file;     // the description file given to load
    std::string content;  // written to file when not empty
    std::string prefix;   // the message after "sorvane-sim: "
    std::string suffix;
  };
  const std::string description = dir + "/description.json";
  const Case cases[] = {
      {"an item value nested 100,000 arrays deep", description,
       R"({"server": "S", "databases": [{"path": "a", "documents": [{"items": {"X": )" +
           Nested(100000) + "}}]}]}",
       "databases[0].documents[0].items.X[0][0][0]", ": nested deeper than 64 levels"},
      {"a fault rule nested 100,000 arrays deep", description,
       R"({"server": "S", "faults": [)" + Nested(100000) + "]}", "faults[0][0][0][0]",
       ": nested deeper than 64 levels"},
      {"a document nested deep through objects", description,
       R"({"server": "S", "databases": [{"path": "a", "documents": [)" +
           [] {
             std::string text;
             for (int i = 0; i < 70; ++i) text += R"({"k\"ey": )";
             return text + "1" + std::string(70, '}');
           }() +
           "]}]}",
       "databases[0].documents[0].k\\\"ey.k\\\"ey.k\\\"ey", ": nested deeper than 64 levels"},
      {"a configuration key with a line break", description,
       R"({"server": "S", "config": {"A\nB\u0001": "1"}})",
       "config.A\\nB\\x01: not a valid configuration key", ""},
      {"an endless device", "/dev/zero", "",
       "/dev/zero: larger than the limit of 268435456 bytes", ""},
      {"a directory", dir, "", dir + ": cannot read the file: it is a directory", ""},
  };
  const std::string target = dir + "/server";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.content.empty()) WriteFile(c.file, c.content);
    test::ProcessResult run = test::RunProgram(SORVANE_SIM, {"load", c.file, target});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_TRUE(OneLineOnStderr(run)) << run.err;
    EXPECT_EQ(run.err.rfind("sorvane-sim: " + c.prefix, 0), 0u) << run.err.substr(0, 300);
    std::string tail = c.suffix + "\n";
    EXPECT_TRUE(run.err.size() >= tail.size() &&
                run.err.compare(run.err.size() - tail.size(), tail.size(), tail) == 0)
        << run.err.substr(0, 300);
    EXPECT_FALSE(fs::exists(target));
  }
  fs::remove_all(dir);
}

TEST(BadInput, DatabasePathsThatNameTheServersOwnFilesAreRefused) {
  std::string dir = test::MakeTempDir("own-paths");
  for (const char* path : {".queues", ".queues/x.nsf", ".Queues\\\\x", "server.json", "Log.txt",
                           "sorvane.nsf-wal", "mail/jdoe.nsf-shm", "names.nsf-journal"}) {
    SCOPED_TRACE(path);
    WriteFile(dir + "/d.json", std::string(R"({"server": "S", "databases": [{"path": "names.nsf"},
              {"path": ")") + path + R"("}]})");
    test::ProcessResult run = test::RunProgram(SORVANE_SIM, {"load", dir + "/d.json", dir + "/server"});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("sorvane-sim: databases[1].path: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("is a file of the server itself"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir + "/server"));
  }
  // Names that merely look alike are ordinary databases.
  WriteFile(dir + "/d.json", R"({"server": "S", "databases": [{"path": "queues"},
            {"path": "mail/log.txt"}, {"path": "wal-archive.nsf"}]})");
  EXPECT_EQ(test::RunProgram(SORVANE_SIM, {"load", dir + "/d.json", dir + "/server"}).exitCode, 0);
  fs::remove_all(dir);
}

TEST(BadInput, AServerJsonThatIsADirectoryIsRefusedAndLeftAlone) {
  std::string dir = test::MakeTempDir("server-json-dir");
  fs::create_directories(dir + "/server.json");
  WriteFile(dir + "/notes.ini", "SORVANE_DEBUG=1\n");
  std::vector<std::string> before = Listing(dir);
  WriteFile(dir + ".json", kServer);

  test::ProcessResult run = test::RunProgram(SORVANE, {"--data", dir});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_TRUE(OneLineOnStderr(run)) << run.err;
  EXPECT_NE(run.err.find("/server.json: cannot read the file: it is a directory\n"), std::string::npos)
      << run.err;

  run = test::RunProgram(SORVANE_SIM, {"load", dir + ".json", dir});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(OneLineOnStderr(run)) << run.err;
  EXPECT_NE(run.err.find("is not a server data directory; not replaced"), std::string::npos) << run.err;

  run = test::RunProgram(SORVANE_SIM, {"sample", dir, "--mail-files", "1", "--docs", "1"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_TRUE(OneLineOnStderr(run)) << run.err;

  EXPECT_EQ(Listing(dir), before);
  fs::remove(dir + ".json");
  fs::remove_all(dir);
}

// Runs sorvane on dataDir as a user who may read the server but not write its
// files (nor its folders unless foldersWritable), from its reachable copy.
test::ProcessResult RunSorvaneWithoutWriteAccess(const test::ReachablePrograms& programs, const std::string& dataDir,
                                                 bool foldersWritable) {
  constexpr char kSeparator = '\0';
  std::string both = test::WithoutWriteAccess(dataDir, foldersWritable, [&programs, &dataDir]() {
    test::ProcessResult run = programs.Run(SORVANE, {"--data", dataDir});
    return std::to_string(run.exitCode) + kSeparator + run.out + kSeparator + run.err;
  });
  test::ProcessResult result;
  size_t first = both.find(kSeparator);
  size_t second = both.find(kSeparator, first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    result.err = both;
    return result;
  }
  result.exitCode = std::stoi(both.substr(0, first));
  result.out = both.substr(first + 1, second - first - 1);
  result.err = both.substr(second + 1);
  return result;
}

TEST(BadInput, ARunWithoutWriteAccessReportsAccessNotDamage) {
  std::string dir = test::MakeTempDir("unprivileged");
  ASSERT_EQ(emu::LoadServerFromJson(kServer, dir + "/server"), "");
  const std::string dataDir = dir + "/server";
  chmod(dir.c_str(), 0755);
  const test::ReachablePrograms programs(dir + "/bin", {SORVANE});
  const std::string noAccess = "You are not authorized to perform that operation";

  // A data directory that cannot be written: the statistics database cannot
  // be opened, for want of access; the log goes to standard output only, and
  // the program says so.
  test::ProcessResult run = RunSorvaneWithoutWriteAccess(programs, dataDir, false);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Sorvane: ERROR sorvane.nsf - " + noAccess + "\n"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("damaged"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("log.txt for appending"), std::string::npos) << run.err;

  // Folders that can be written, files that cannot: the mail file is read and
  // each write to the statistics database is refused for want of access.
  run = RunSorvaneWithoutWriteAccess(programs, dataDir, true);
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("Sorvane: Version 1.2.4, Scanning..."), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(noAccess), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("damaged"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Unable to write"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Sorvane: Shutdown"), std::string::npos) << run.out;
  fs::remove_all(dir);
}

}  // namespace
