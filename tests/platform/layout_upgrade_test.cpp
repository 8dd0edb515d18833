// Files of the earlier layout (1), as every server written before the items
// moved into the notes rows has them: read as they are, never rewritten by a
// reader, upgraded to the same content before the first write, and left as
// they were when the upgrade is interrupted. And what else an open leaves
// to the first write.
//
// tests/platform/layout1/ holds files made by the programs of layout 1:
// `sorvane-sim load examples/small-server.json DIR`, then one pass
// (`sorvane --data DIR`): DIR/sorvane.nsf and DIR/mail/jdoe.nsf, and the dumps
// (`sorvane-sim dump`) of the statistics after that pass and after a second.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/storage/storage.h"
#include "platform/platform.h"
#include "support/damage.h"
#include "support/mounts.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace fs = std::filesystem;

namespace {

const std::string kFixtures = SORVANE_SOURCE_DIR "/tests/platform/layout1";
const char* const kSmallServer = SORVANE_SOURCE_DIR "/examples/small-server.json";

std::string Trimmed(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string Fixture(const std::string& name) { return Trimmed(test::ReadWhole(kFixtures + "/" + name)); }

std::string DumpOf(const std::string& file) {
  std::string json;
  std::string error = emu::DumpDatabase(file, &json);
  return error.empty() ? Trimmed(json) : "(" + error + ")";
}

int UserVersion(const std::string& file) {
  const std::string version = test::PragmaOf(file, "PRAGMA user_version");
  return version.empty() ? -1 : std::stoi(version);
}

class LayoutUpgradeTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("layout1");
    stats_ = dir_ + "/sorvane.nsf";
    fs::copy_file(kFixtures + "/sorvane.nsf", stats_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The statistics file of layout 1 reads as it did and is still of layout 1.
  void ExpectAsItWas() {
    EXPECT_EQ(UserVersion(stats_), 1);
    EXPECT_EQ(DumpOf(stats_), Fixture("sorvane-after-one-pass.json"));
    EXPECT_EQ(test::IntegrityOf(stats_), "ok");
  }

  // Upgrades through a write that changes nothing (the facts as they are).
  static STATUS UpgradeByAWrite(const std::string& file) {
    std::shared_ptr<emu::Store> store;
    STATUS status = emu::Store::Open(file, &store);
    if (status != NOERROR) return status;
    return store->SetFacts(store->Facts());
  }

  std::string dir_;
  std::string stats_;
};

TEST_F(LayoutUpgradeTest, ReadersReadALayoutOneFileAsItIsWithoutRewritingIt) {
  const std::string bytes = test::ReadWhole(stats_);
  EXPECT_EQ(DumpOf(stats_), Fixture("sorvane-after-one-pass.json"));
  for (emu::OpenMode mode : {emu::OpenMode::kReadOnly, emu::OpenMode::kReadWrite}) {
    std::shared_ptr<emu::Store> store;
    ASSERT_EQ(emu::Store::Open(stats_, &store, mode), NOERROR);
    EXPECT_EQ(store->Layout(), 1);
    int notes = 0;
    ASSERT_EQ(store->ForEachNote([&](const emu::StoredNote& note) {
      // An open document sees the same items, long values fetched on demand.
      emu::StoredNote opened;
      EXPECT_EQ(store->ReadNoteHeaders(note.id, &opened), NOERROR);
      EXPECT_EQ(opened.items.size(), note.items.size()) << note.id;
      for (size_t i = 0; i < opened.items.size() && i < note.items.size(); ++i) {
        std::string value = opened.items[i].value;
        if (opened.items[i].deferred) {
          EXPECT_EQ(store->ReadItemValue(note.id, opened.items[i].storedPos, &value), NOERROR);
        }
        EXPECT_EQ(value, note.items[i].value) << note.id << " " << note.items[i].name;
      }
      return ++notes > 0;
    }),
              NOERROR);
    EXPECT_GT(notes, 10);
  }
  EXPECT_EQ(test::ReadWhole(stats_), bytes);
  EXPECT_EQ(UserVersion(stats_), 1);
  for (const char* companion : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(stats_ + companion));
}

// A pass on a server whose files are of layout 1: the mail file it only reads
// stays as it was; the statistics database is upgraded at its first write
// and ends as a pass of the earlier programs left it, with every note ID.
TEST_F(LayoutUpgradeTest, APassUpgradesTheStatisticsToWhatTheEarlierLayoutWouldHold) {
  const std::string server = dir_ + "/server";
  ASSERT_EQ(emu::LoadServerFromFile(kSmallServer, server), "");
  fs::copy_file(stats_, server + "/sorvane.nsf", fs::copy_options::overwrite_existing);
  fs::copy_file(kFixtures + "/jdoe.nsf", server + "/mail/jdoe.nsf", fs::copy_options::overwrite_existing);
  const std::string mailBytes = test::ReadWhole(server + "/mail/jdoe.nsf");

  emu::SetLogEcho(false);
  std::string error;
  ASSERT_EQ(emu::PlatformInit(server, &error), NOERROR) << error;
  EXPECT_EQ(test::RunTask(), NOERROR);
  emu::LeakReport leaks = emu::PlatformShutdown();
  EXPECT_TRUE(leaks.Clean()) << leaks.Text();

  EXPECT_EQ(DumpOf(server + "/sorvane.nsf"), Fixture("sorvane-after-two-passes.json"));
  EXPECT_EQ(UserVersion(server + "/sorvane.nsf"), 2);
  EXPECT_EQ(test::IntegrityOf(server + "/sorvane.nsf"), "ok");
  EXPECT_EQ(test::ReadWhole(server + "/mail/jdoe.nsf"), mailBytes);
  EXPECT_EQ(UserVersion(server + "/mail/jdoe.nsf"), 1);
}

// An upgrade keeps every note and its ID, and new notes get the IDs the
// earlier layout would have given them, also after a deletion of the last.
TEST_F(LayoutUpgradeTest, AnUpgradeKeepsTheNotesAndTheNextNoteId) {
  ASSERT_EQ(UpgradeByAWrite(stats_), NOERROR);
  EXPECT_EQ(UserVersion(stats_), 2);
  EXPECT_EQ(DumpOf(stats_), Fixture("sorvane-after-one-pass.json"));
  EXPECT_EQ(test::IntegrityOf(stats_), "ok");

  std::shared_ptr<emu::Store> store;
  ASSERT_EQ(emu::Store::Open(stats_, &store), NOERROR);
  EXPECT_EQ(store->Layout(), 2);
  NOTEID last = 0;
  store->ForEachNote([&](const emu::StoredNote& note) { return (last = note.id) != 0; });
  emu::StoredNote fresh;
  ASSERT_EQ(store->WriteNote(&fresh), NOERROR);
  EXPECT_EQ(fresh.id, last + 4);
  ASSERT_EQ(store->DeleteNote(fresh.id), NOERROR);
  store.reset();
  ASSERT_EQ(emu::Store::Open(stats_, &store), NOERROR);
  emu::StoredNote next;
  ASSERT_EQ(store->WriteNote(&next), NOERROR);
  EXPECT_EQ(next.id, last + 8);
}

// Connections that read the file before another one upgraded it (a report
// during a pass) read it as it is stored now, and write through.
TEST_F(LayoutUpgradeTest, ConnectionsOpenBeforeAnUpgradeGoOnReadingAndWriting) {
  std::shared_ptr<emu::Store> reader, writer, upgrader;
  // The writer, opened the usual way, makes the companion files at its first
  // read, through which a reader then reads what writers commit.
  ASSERT_EQ(emu::Store::Open(stats_, &writer), NOERROR);
  ASSERT_EQ(writer->AllowReaders(), NOERROR);
  NOTEID none = 0;
  ASSERT_EQ(writer->FindProfile("none", &none), ERR_NOT_FOUND);
  ASSERT_EQ(emu::Store::Open(stats_, &reader, emu::OpenMode::kReadOnly), NOERROR);
  std::vector<emu::StoredNote> before;
  ASSERT_EQ(reader->ForEachNote([&](const emu::StoredNote& note) {
    before.push_back(note);
    return true;
  }),
            NOERROR);
  ASSERT_FALSE(before.empty());
  reader->EndRead();
  ASSERT_EQ(emu::Store::Open(stats_, &upgrader), NOERROR);
  ASSERT_EQ(upgrader->SetFacts(upgrader->Facts()), NOERROR);
  upgrader.reset();

  for (const emu::StoredNote& note : before) {
    emu::StoredNote now;
    ASSERT_EQ(reader->ReadNote(note.id, &now), NOERROR);
    ASSERT_EQ(now.items.size(), note.items.size()) << note.id;
    for (size_t i = 0; i < now.items.size(); ++i) EXPECT_EQ(now.items[i].value, note.items[i].value);
  }
  EXPECT_EQ(reader->Layout(), 2);
  emu::StoredNote fresh;
  EXPECT_EQ(writer->WriteNote(&fresh), NOERROR);
  EXPECT_EQ(fresh.id, before.back().id + 4);
  reader.reset();
  writer.reset();
  EXPECT_EQ(test::IntegrityOf(stats_), "ok");
}

// A process killed in the middle of the upgrade, a failure inside it and a
// disk without room for it: each leaves the file of layout 1 as it was, and
// a later write upgrades it.
TEST_F(LayoutUpgradeTest, AnInterruptedUpgradeLeavesTheFileAsItWas) {
  // The upgrade's last step removes the counter row of the next note ID;
  // a trigger there stops it with all the rest done (and, with the page
  // cache kept small, much of it already in the write-ahead log).
  auto armed = [](emu::Store& store, const char* action) {
    sqlite3* db = store.Sql();
    sqlite3_exec(db, "PRAGMA cache_size=10", nullptr, nullptr, nullptr);
    sqlite3_create_function(
        db, "die", 0, SQLITE_UTF8, nullptr,
        [](sqlite3_context*, int, sqlite3_value**) { ::kill(::getpid(), SIGKILL); }, nullptr, nullptr);
    const std::string trigger =
        std::string("CREATE TEMP TRIGGER stop BEFORE DELETE ON main.meta BEGIN ") + action + "; END";
    return sqlite3_exec(db, trigger.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  };

  {
    SCOPED_TRACE("killed");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::shared_ptr<emu::Store> store;
      if (emu::Store::Open(stats_, &store) != NOERROR || !armed(*store, "SELECT die()")) ::_exit(2);
      store->SetFacts(store->Facts());
      ::_exit(3);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFSIGNALED(wstatus)) << "ended by itself: " << WEXITSTATUS(wstatus);
    ExpectAsItWas();
  }
  {
    SCOPED_TRACE("failed");
    std::shared_ptr<emu::Store> store;
    ASSERT_EQ(emu::Store::Open(stats_, &store), NOERROR);
    ASSERT_TRUE(armed(*store, "SELECT RAISE(ABORT, 'stopped')"));
    emu::StoredNote note;
    EXPECT_EQ(store->WriteNote(&note), ERR_DB_WRITE);
    EXPECT_EQ(note.id, 0u);
    EXPECT_EQ(store->Layout(), 1);
    // The store goes on reading the file as it is.
    int notes = 0;
    EXPECT_EQ(store->ForEachNote([&](const emu::StoredNote&) { return ++notes > 0; }), NOERROR);
    EXPECT_GT(notes, 10);
    ExpectAsItWas();
    // The failure stands for the rest of the store's life; a later open
    // (the next pass) upgrades the file.
    ASSERT_EQ(sqlite3_exec(store->Sql(), "DROP TRIGGER stop", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(store->WriteNote(&note), ERR_DB_WRITE);
    EXPECT_EQ(store->Layout(), 1);
    store.reset();
    EXPECT_EQ(UpgradeByAWrite(stats_), NOERROR);
  }
  EXPECT_EQ(UserVersion(stats_), 2);
  EXPECT_EQ(test::IntegrityOf(stats_), "ok");
}

// Without room the upgrade says so, wherever in it the room runs out, leaves
// the file as it was and is not tried again by the same store: a pass tries
// it once, not once for every mail file.
TEST_F(LayoutUpgradeTest, AnUpgradeWithoutRoomSaysSoOnceAndLeavesTheFileAsItWas) {
  test::Mount disk = test::Mount::SmallDisk(dir_ + "/disk", 2048);
  if (!disk.Ok()) GTEST_SKIP() << disk.Error();
  const std::string file = disk.Dir() + "/sorvane.nsf";
  const std::string earlier = stats_;
  stats_ = file;
  int failed = 0;
  for (unsigned freeKB = 8; freeKB <= 160; freeKB += 8) {
    SCOPED_TRACE(std::to_string(freeKB) + " KB free");
    fs::remove(file);
    fs::copy_file(earlier, file);
    ASSERT_TRUE(test::LeaveFree(disk.Dir(), freeKB));
    // With little room the open itself finds none for the companion files.
    // A small page cache makes the upgrade write pages on its way, as it
    // does for a file of many documents, so that the room runs out there too.
    std::shared_ptr<emu::Store> store;
    STATUS status = emu::Store::Open(file, &store);
    if (status == NOERROR) {
      sqlite3_exec(store->Sql(), "PRAGMA cache_size=5", nullptr, nullptr, nullptr);
      status = store->SetFacts(store->Facts());
    }
    test::RemoveFiller(disk.Dir());
    if (status == NOERROR) continue;  // room enough
    EXPECT_EQ(status, ERR_DISK_FULL);
    // Room enough for the upgrade, not for the write after it.
    if (store && store->Layout() == 2) continue;
    ++failed;
    if (store) {
      emu::StoredNote note;
      EXPECT_EQ(store->WriteNote(&note), ERR_DISK_FULL);
      EXPECT_EQ(store->Layout(), 1);
      store.reset();
    }
    ExpectAsItWas();
    EXPECT_EQ(UpgradeByAWrite(file), NOERROR);
    EXPECT_EQ(UserVersion(file), 2);
  }
  EXPECT_GT(failed, 2);
}

// A damaged file of layout 1 is refused before anything of it is carried
// into layout 2; before, its damaged index was carried over and keys got a
// second document.
TEST_F(LayoutUpgradeTest, ADamagedFileIsNotUpgraded) {
  const std::pair<const char*, test::Damage> cases[] = {
      {"items", test::Damage::kPagesSwapped},
      {"items", test::Damage::kPageZeroed},
      {"emu_view_entries", test::Damage::kPageZeroed},
      {"items", test::Damage::kFileCut}};
  for (const auto& [table, damage] : cases) {
    SCOPED_TRACE(std::string(table) + ": " + test::DamageName(damage));
    fs::remove(stats_);
    fs::copy_file(kFixtures + "/sorvane.nsf", stats_);
    ASSERT_TRUE(test::DamageFile(stats_, damage, table));
    const std::string bytes = test::ReadWhole(stats_);
    EXPECT_EQ(UpgradeByAWrite(stats_), ERR_DB_DAMAGED);
    EXPECT_TRUE(test::ReadWhole(stats_) == bytes) << "the damaged file was written";
  }
}

// Layout 0 is no layout of ours (damaged); a layout above 2 was written by a
// newer version, which an administrator is told rather than "damaged".
TEST_F(LayoutUpgradeTest, ALayoutOtherThanOneOrTwoIsRefused) {
  for (int version : {0, 3, 100}) {
    SCOPED_TRACE(version);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(stats_.c_str(), &db), SQLITE_OK);
    const std::string set = "PRAGMA user_version=" + std::to_string(version);
    ASSERT_EQ(sqlite3_exec(db, set.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    const std::string bytes = test::ReadWhole(stats_);
    for (emu::OpenMode mode : {emu::OpenMode::kReadOnly, emu::OpenMode::kReadWrite}) {
      std::shared_ptr<emu::Store> store;
      EXPECT_EQ(emu::Store::Open(stats_, &store, mode), version == 0 ? ERR_DB_DAMAGED : ERR_DB_NEWER);
    }
    EXPECT_EQ(test::ReadWhole(stats_), bytes);
  }
}

// A connection sets itself up for writing only when it first writes: a file
// of ours that is not in WAL mode stays as it is while it is only read, and
// is switched to WAL by its first write.
TEST(StoreOpenTest, OnlyAWriteSwitchesAFileToWal) {
  const std::string dir = test::MakeTempDir("journal");
  const std::string file = dir + "/a.nsf";
  {
    std::shared_ptr<emu::Store> store;
    ASSERT_EQ(emu::Store::Create(file, emu::DbFacts{}, &store), NOERROR);
  }
  auto journalMode = [&] { return test::PragmaOf(file, "PRAGMA journal_mode", SQLITE_OPEN_READWRITE); };
  ASSERT_EQ(test::PragmaOf(file, "PRAGMA journal_mode=DELETE", SQLITE_OPEN_READWRITE), "delete");
  ASSERT_EQ(journalMode(), "delete");

  std::shared_ptr<emu::Store> store;
  ASSERT_EQ(emu::Store::Open(file, &store), NOERROR);
  int notes = 0;
  ASSERT_EQ(store->ForEachNote([&](const emu::StoredNote&) { return ++notes > 0; }), NOERROR);
  store.reset();
  EXPECT_EQ(journalMode(), "delete");

  ASSERT_EQ(emu::Store::Open(file, &store), NOERROR);
  emu::StoredNote note;
  note.items = {{"Form", TYPE_TEXT, ITEM_SUMMARY, emu::TextValue("Memo")}};
  ASSERT_EQ(store->WriteNote(&note), NOERROR);
  EXPECT_EQ(journalMode(), "wal");
  store.reset();
  fs::remove_all(dir);
}

}  // namespace
