// A full disk, a read-only file system and files this process may not
// write: each says what it is, nothing recorded is lost, and nothing is left
// behind that a later process cannot use.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/storage/storage.h"
#include "platform/platform.h"
#include "support/mounts.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"
#include "support/write_access.h"

namespace fs = std::filesystem;

namespace {

const std::string SORVANE = SORVANE_BIN_DIR "/sorvane";
const char* const SMALL_SERVER = SORVANE_SOURCE_DIR "/examples/small-server.json";
const std::string DAMAGED = "Database is damaged and cannot be read";
const std::string NO_ACCESS = "You are not authorized to perform that operation";
const std::string DISK_FULL = "Insufficient disk space";

test::ProcessResult Pass(const std::string& dataDir, const std::vector<std::string>& args = {}) {
  std::vector<std::string> all = {"--data", dataDir};
  all.insert(all.end(), args.begin(), args.end());
  return test::RunProgram(SORVANE, all);
}

std::string DumpStats(const std::string& dataDir) {
  std::string json;
  std::string error = emu::DumpDatabase(dataDir + "/sorvane.nsf", &json);
  return error.empty() ? json : "(" + error + ")";
}

// SQLite's companion files anywhere below dir.
std::vector<std::string> Companions(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      if (name.size() > 4 && name.ends_with(suffix)) found.push_back(entry.path().string());
  }
  return found;
}

class DiskTest : public testing::Test {
 protected:
  void SetUp() override { root_ = test::MakeTempDir("disk"); }
  void TearDown() override { fs::remove_all(root_); }

  // The small server in dir after two passes (the second updates what the
  // first created, as every later pass does); returns its statistics.
  std::string LoadAndPass(const std::string& dir) {
    EXPECT_EQ(emu::LoadServerFromFile(SMALL_SERVER, dir), "");
    EXPECT_EQ(Pass(dir).exitCode, 0);
    EXPECT_EQ(Pass(dir).exitCode, 0);
    return DumpStats(dir);
  }

  std::string root_;
};

// On a disk with nothing or 16 KB to 4 MB free, with and without the scan, every failure
// is reported as the full disk it is, and once there is room again a pass
// gives statistics equal to those before the trial.
TEST_F(DiskTest, AFullDiskSaysSoAndLosesNothing) {
  test::Mount disk = test::Mount::SmallDisk(root_ + "/disk", 8 * 1024);
  if (!disk.Ok()) GTEST_SKIP() << disk.Error();
  const std::string server = disk.Dir() + "/server";
  const std::string statistics = LoadAndPass(server);

  bool fullDiskSeen = false;
  for (unsigned freeKB : {0u, 16u, 64u, 256u, 1024u, 4096u}) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-s"}}) {
      SCOPED_TRACE(std::to_string(freeKB) + " KB free" + (args.empty() ? "" : ", -s"));
      ASSERT_TRUE(test::LeaveFree(disk.Dir(), freeKB));
      const size_t logged = test::ReadWhole(server + "/log.txt").size();
      test::ProcessResult run = Pass(server, args);
      test::RemoveFiller(disk.Dir());
      // Every line is in the log, or standard error says that some are not.
      if (test::ReadWhole(server + "/log.txt").substr(logged) != run.out) {
        EXPECT_NE(run.err.find("cannot write to " + server + "/log.txt"), std::string::npos)
            << run.err;
      }
      EXPECT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.out.find(DAMAGED), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find("Unable to write"), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("Sorvane: Shutdown"), std::string::npos) << run.out;
      if (run.out.find(DISK_FULL) != std::string::npos) fullDiskSeen = true;

      ASSERT_EQ(Pass(server).exitCode, 0);
      EXPECT_EQ(DumpStats(server), statistics);
    }
  }
  EXPECT_TRUE(fullDiskSeen) << "no trial ran out of space";
}

// A log line that cannot be written is not lost in silence: standard error
// says so once, and with the echo off carries the line itself.
TEST(LogTest, ALogLineThatCannotBeWrittenIsSaidOnStandardError) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this machine";
  const std::string dir = test::MakeTempDir("fulllog");
  std::ofstream(dir + "/server.json") << R"({"server": "CN=Test/O=Acme"})";
  fs::create_symlink("/dev/full", dir + "/log.txt");
  emu::SetLogEcho(false);
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir, &error), NOERROR) << error;
  testing::internal::CaptureStderr();
  LogMessage("Sorvane: first line", NOERROR);
  LogMessage("Sorvane: second line", NOERROR);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(emu::PlatformShutdown().Clean());
  fs::remove_all(dir);

  const std::string notice = "cannot write to " + dir + "/log.txt (No space left on device)";
  size_t at = err.find(notice);
  ASSERT_NE(at, std::string::npos) << err;
  EXPECT_EQ(err.find(notice, at + 1), std::string::npos) << "said more than once:\n" << err;
  EXPECT_NE(err.find("  Sorvane: first line\n"), std::string::npos) << err;
  EXPECT_NE(err.find("  Sorvane: second line\n"), std::string::npos) << err;
}

// A server on a read-only mount is refused at the statistics database for
// want of access, whether or not a writer elsewhere keeps companion files
// beside it (before, those made the pass say another instance was running).
TEST_F(DiskTest, AReadOnlyMountIsRefusedForWantOfAccess) {
  const std::string server = root_ + "/server";
  const std::string statistics = LoadAndPass(server);
  test::Mount view = test::Mount::ReadOnlyView(server, root_ + "/view");
  if (!view.Ok()) GTEST_SKIP() << view.Error();

  for (bool writerThere : {false, true}) {
    SCOPED_TRACE(writerThere ? "a writer holds the companions" : "no companion files");
    sqlite3* writer = nullptr;
    if (writerThere) {
      ASSERT_EQ(sqlite3_open((server + "/sorvane.nsf").c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer, "SELECT count(*) FROM notes", nullptr, nullptr, nullptr),
                SQLITE_OK);
      ASSERT_TRUE(fs::exists(server + "/sorvane.nsf-shm"));
    }
    test::ProcessResult run = Pass(view.Dir());
    sqlite3_close(writer);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("Sorvane: ERROR sorvane.nsf - " + NO_ACCESS + "\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.out.find(DAMAGED), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Instance already running"), std::string::npos) << run.out;
  }
  EXPECT_EQ(DumpStats(server), statistics);
}

// A pass by a user who may not write the databases (but may write their
// folders) makes no companion files: they would take the databases' modes
// and that user as owner, and a later pass could write nothing.
TEST_F(DiskTest, APassThatMayNotWriteLeavesNoCompanionFiles) {
  const std::string server = root_ + "/server";
  const std::string statistics = LoadAndPass(server);
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const test::ReachablePrograms programs(root_ + "/bin", {SORVANE});

  std::string out = test::WithoutWriteAccess(server, true, [&server, &programs]() {
    test::ProcessResult run = programs.Run(SORVANE, {"--data", server});
    return std::to_string(run.exitCode) + "\n" + run.out;
  });
  EXPECT_EQ(out.rfind("0\n", 0), 0u) << out;
  EXPECT_NE(out.find("Sorvane: Version"), std::string::npos) << out;
  EXPECT_NE(out.find(NO_ACCESS), std::string::npos) << out;
  EXPECT_EQ(out.find(DAMAGED), std::string::npos) << out;
  EXPECT_EQ(Companions(server), std::vector<std::string>{});

  test::ProcessResult later = Pass(server);
  EXPECT_EQ(later.out.find(NO_ACCESS), std::string::npos) << later.out;
  EXPECT_EQ(later.out.find("Unable to write"), std::string::npos) << later.out;
  EXPECT_EQ(DumpStats(server), statistics);
}

// A pass whose open of the statistics database finds no room leaves no
// companion file behind; before, a 3-byte -shm and an empty -wal made every
// later report and dump say "Insufficient disk space" on a healthy file.
TEST_F(DiskTest, AnOpenWithoutRoomLeavesNoCompanionFiles) {
  test::Mount disk = test::Mount::SmallDisk(root_ + "/disk", 8 * 1024);
  if (!disk.Ok()) GTEST_SKIP() << disk.Error();
  const std::string server = disk.Dir() + "/server";
  const std::string statistics = LoadAndPass(server);
  for (unsigned freeKB : {0u, 8u}) {
    SCOPED_TRACE(std::to_string(freeKB) + " KB free");
    ASSERT_TRUE(test::LeaveFree(disk.Dir(), freeKB));
    test::ProcessResult run = Pass(server);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(Companions(server), std::vector<std::string>{});
    // Reading needs no room.
    EXPECT_EQ(DumpStats(server), statistics);
    test::RemoveFiller(disk.Dir());
  }
}

// A reader of a file that nobody has open reads it as it lies on disk; a
// writer that opens and closes the file meanwhile leaves its changes in its
// companion files rather than rewriting the file under the reader, and they
// reach the file later.
TEST_F(DiskTest, AWriterDoesNotRewriteAFileUnderAPlainReader) {
  const std::string server = root_ + "/server";
  LoadAndPass(server);
  const std::string file = server + "/sorvane.nsf";
  ASSERT_FALSE(fs::exists(file + "-wal"));
  std::shared_ptr<emu::Store> reader;
  ASSERT_EQ(emu::Store::Open(file, &reader, emu::OpenMode::kReadOnly), NOERROR);
  const std::string before = test::ReadWhole(file);

  pid_t child = fork();
  if (child == 0) {
    sqlite3* writer = nullptr;
    bool ok = sqlite3_open(file.c_str(), &writer) == SQLITE_OK &&
              sqlite3_exec(writer, "INSERT INTO meta (key, value) VALUES ('probe', 1)", nullptr,
                           nullptr, nullptr) == SQLITE_OK;
    ok = sqlite3_close(writer) == SQLITE_OK && ok;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(test::ReadWhole(file), before);
  int notes = 0;
  EXPECT_EQ(reader->ForEachNote([&notes](const emu::StoredNote&) { return ++notes > 0; }), NOERROR);
  EXPECT_GT(notes, 0);
  reader.reset();

  sqlite3* check = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &check), SQLITE_OK);
  sqlite3_stmt* probe = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(check, "SELECT value FROM meta WHERE key = 'probe'", -1, &probe, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(probe), SQLITE_ROW);
  sqlite3_finalize(probe);
  sqlite3_close(check);
  EXPECT_FALSE(fs::exists(file + "-wal"));
}

// A writer that commits more than a checkpoint's worth while a reader reads
// the plain file leaves the file as it was: before, its checkpoint rewrote
// pages under the reader, which then read notes of both pictures.
TEST_F(DiskTest, AWriterDoesNotCheckpointUnderAPlainReader) {
  const std::string server = root_ + "/server";
  LoadAndPass(server);
  const std::string file = server + "/sorvane.nsf";
  ASSERT_FALSE(fs::exists(file + "-wal"));
  std::shared_ptr<emu::Store> reader, writer;
  ASSERT_EQ(emu::Store::Open(file, &reader, emu::OpenMode::kReadOnly), NOERROR);
  const std::string before = test::ReadWhole(file);
  auto notes = [](emu::Store& store) {
    int count = 0;
    STATUS status = store.ForEachNote([&count](const emu::StoredNote&) { return ++count > 0; });
    return status == NOERROR ? count : -static_cast<int>(status);
  };
  ASSERT_EQ(emu::Store::Open(file, &writer), NOERROR);
  const int stored = notes(*writer);
  // About 1,500 pages of the log, in as many commits as notes.
  for (int i = 0; i < 300; ++i) {
    emu::StoredNote note;
    note.items.push_back({"Body", TYPE_TEXT, 0, emu::TextValue(std::string(20000, 'a' + i % 26))});
    ASSERT_EQ(writer->WriteNote(&note), NOERROR);
  }
  EXPECT_TRUE(test::ReadWhole(file) == before) << "the file was rewritten under the reader";
  EXPECT_EQ(notes(*reader), stored);
  reader.reset();
  writer.reset();
  std::shared_ptr<emu::Store> later;
  ASSERT_EQ(emu::Store::Open(file, &later, emu::OpenMode::kReadOnly), NOERROR);
  EXPECT_EQ(notes(*later), stored + 300);
}

// A reader through a read-only view of the server meets writers that open
// and close the file all the while, so that their companion files come and go
// during its open: each read gives the statistics as they are, never a
// damaged database or a refusal.
TEST_F(DiskTest, AReadOnlyViewIsReadWhileWritersOpenAndCloseTheFile) {
  const std::string server = root_ + "/server";
  const std::string statistics = LoadAndPass(server);
  test::Mount view = test::Mount::ReadOnlyView(server, root_ + "/view");
  if (!view.Ok()) GTEST_SKIP() << view.Error();

  pid_t child = fork();
  if (child == 0) {
    const std::string file = server + "/sorvane.nsf";
    for (;;) {
      sqlite3* writer = nullptr;
      if (sqlite3_open(file.c_str(), &writer) == SQLITE_OK)
        sqlite3_exec(writer, "SELECT count(*) FROM notes", nullptr, nullptr, nullptr);
      sqlite3_close(writer);
    }
  }
  ASSERT_GT(child, 0);
  std::vector<std::string> failures;
  for (int i = 0; i < 600 && failures.size() < 5; ++i) {
    const std::string read = DumpStats(view.Dir());
    if (read != statistics) failures.push_back(read.substr(0, 200));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(failures, std::vector<std::string>{});
}

}  // namespace
