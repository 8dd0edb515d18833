// Damage is found before anything acts on it: a pass over a damaged directory
// deletes no statistics, one over a damaged statistics database writes
// nothing, and the tools that read a server say "damaged" and end instead of
// reading on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "support/damage.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string SORVANE = SORVANE_BIN_DIR "/sorvane";
const std::string SORVANE_SIM = SORVANE_BIN_DIR "/sorvane-sim";
const std::string SORVANE_REPORT = SORVANE_BIN_DIR "/sorvane-report";
const std::string DAMAGED = "Database is damaged and cannot be read";

test::ProcessResult Pass(const std::string& dataDir) {
  return test::RunProgram(SORVANE, {"--data", dataDir});
}

std::string DumpOf(const std::string& file) {
  std::string json;
  std::string error = emu::DumpDatabase(file, &json);
  return error.empty() ? json : "(" + error + ")";
}

// The lines a pass added to the log after the first `from` bytes, without
// their time stamps ("2026-06-30 08:00:00  ").
std::string LoggedSince(const std::string& dataDir, size_t from) {
  constexpr size_t kStampSize = sizeof "2026-06-30 08:00:00  " - 1;
  const std::string log = test::ReadWhole(dataDir + "/log.txt").substr(from);
  std::string lines;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    if (end - at > kStampSize) lines += log.substr(at + kStampSize, end - at - kStampSize);
    at = end;
  }
  return lines;
}

class DamageTest : public testing::Test {
 protected:
  // A server of enough mail files that the directory's and the statistics'
  // view index each take several pages, after one pass.
  static void SetUpTestSuite() {
    pristine_ = new std::string(test::MakeTempDir("damage-pristine"));
    emu::SampleOptions sample;
    sample.mailFiles = 60;
    sample.docsPerMailFile = 4;
    sample.years = 3;
    ASSERT_EQ(emu::WriteSampleServer(sample, *pristine_ + "/server"), "");
    ASSERT_EQ(Pass(*pristine_ + "/server").exitCode, 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*pristine_);
    delete pristine_;
  }
  void SetUp() override {
    root_ = test::MakeTempDir("damage");
    server_ = root_ + "/server";
    fs::copy(*pristine_ + "/server", server_, fs::copy_options::recursive);
    statistics_ = DumpOf(server_ + "/sorvane.nsf");
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string* pristine_;
  std::string root_;
  std::string server_;
  std::string statistics_;
};
std::string* DamageTest::pristine_ = nullptr;

// Before, a directory whose view index lost a page read as one that homes no
// mail file, and the clean-up deleted every statistics document.
TEST_F(DamageTest, APassOverADamagedDirectoryDeletesNothing) {
  for (test::Damage damage : test::kEveryDamage) {
    SCOPED_TRACE(test::DamageName(damage));
    fs::remove_all(server_);
    fs::copy(*pristine_ + "/server", server_, fs::copy_options::recursive);
    ASSERT_TRUE(test::DamageFile(server_ + "/names.nsf", damage));
    const size_t logged = test::ReadWhole(server_ + "/log.txt").size();
    test::ProcessResult run = Pass(server_);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::string log = LoggedSince(server_, logged);
    EXPECT_NE(log.find(DAMAGED), std::string::npos) << log;
    EXPECT_NE(log.find("Sorvane: ERROR unable to generate work queue from Domino Directory\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(log.ends_with("Sorvane: Shutdown\n")) << log;
    EXPECT_TRUE(DumpOf(server_ + "/sorvane.nsf") == statistics_) << "the statistics changed";
  }
}

// Before, a statistics database whose view index lost a page had documents
// written a second time for keys the damaged index no longer found, and one
// whose index of design notes lost its page was called a foreign design
// ("Replace design with a valid template").
TEST_F(DamageTest, APassOverADamagedStatisticsDatabaseWritesNothing) {
  const std::pair<const char*, test::Damage> cases[] = {
      {"emu_view_entries", test::Damage::kPagesSwapped},
      {"emu_view_entries", test::Damage::kPageZeroed},
      {"emu_view_entries", test::Damage::kFileCut},
      {"notes_design", test::Damage::kPageZeroed}};
  for (const auto& [table, damage] : cases) {
    SCOPED_TRACE(std::string(table) + ": " + test::DamageName(damage));
    fs::remove_all(server_);
    fs::copy(*pristine_ + "/server", server_, fs::copy_options::recursive);
    const std::string file = server_ + "/sorvane.nsf";
    ASSERT_TRUE(test::DamageFile(file, damage, table));
    const std::string bytes = test::ReadWhole(file);
    const size_t logged = test::ReadWhole(server_ + "/log.txt").size();
    test::ProcessResult run = Pass(server_);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(LoggedSince(server_, logged),
              "Sorvane: ERROR sorvane.nsf - " + DAMAGED + "\nSorvane: Shutdown\n");
    EXPECT_TRUE(test::ReadWhole(file) == bytes) << "the damaged file was written";
  }
}

// The report and the dump of any damaged file end with a message that says
// so and a nonzero exit, never by an abort.
TEST_F(DamageTest, ReadersOfADamagedFileSaySoAndStop) {
  struct Case {
    const char* db;
    const char* table;
  };
  const Case cases[] = {{"sorvane.nsf", "emu_view_entries"},
                        {"sorvane.nsf", "notes"},
                        {"names.nsf", "emu_view_entries"}};
  for (const Case& c : cases) {
    for (test::Damage damage : test::kEveryDamage) {
      SCOPED_TRACE(std::string(c.db) + " " + c.table + ": " + test::DamageName(damage));
      fs::remove_all(server_);
      fs::copy(*pristine_ + "/server", server_, fs::copy_options::recursive);
      ASSERT_TRUE(test::DamageFile(server_ + "/" + c.db, damage, c.table));
      test::ProcessResult dump = test::RunProgram(SORVANE_SIM, {"dump", server_ + "/" + c.db});
      EXPECT_EQ(dump.exitCode, 2) << dump.err;
      EXPECT_NE(dump.err.find(DAMAGED), std::string::npos) << dump.err;
      if (std::string(c.db) != "sorvane.nsf") continue;
      test::ProcessResult report = test::RunProgram(SORVANE_REPORT, {"--data", server_});
      EXPECT_NE(report.exitCode, 0);
      EXPECT_LT(report.exitCode, 128) << report.err;
      EXPECT_NE(report.err.find(DAMAGED), std::string::npos) << report.err;
    }
  }
}

// An item name that is not UTF-8 (a byte of a note's row changed) ends the
// dump with a message; before, an uncaught exception aborted it.
TEST_F(DamageTest, ADumpOfANameThatIsNotTextSaysSo) {
  const std::string file = server_ + "/mail/" + fs::directory_iterator(server_ + "/mail")->path().filename().string();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  // The first item of the first document: its name's first byte (after the
  // item count and the name's length) becomes 0xFF.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE notes SET items = substr(items, 1, 2) || x'FF' || substr(items, 4) "
                         "WHERE id = (SELECT min(id) FROM notes WHERE class = 1)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  test::ProcessResult dump = test::RunProgram(SORVANE_SIM, {"dump", file});
  EXPECT_EQ(dump.exitCode, 2) << dump.err;
  EXPECT_NE(dump.err.find(file), std::string::npos) << dump.err;
}

}  // namespace
