// A server opened only to be read: it is read as any other, every write is
// refused for want of access, and nothing in its directory changes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "emulator/emulator.h"
#include "emulator/storage/storage.h"
#include "platform/platform.h"
#include "support/server_fixture.h"

namespace fs = std::filesystem;

namespace {

// Names, bytes and modification times of everything in dir, dir included.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // The directory iterator gives entries in no fixed order; a map sorted by path makes two
  // snapshots of an unchanged directory compare equal.
  std::map<std::string, std::string> entries;
  auto take = [&entries](const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // Nanoseconds catch a file rewritten with the same bytes within the same second. Since lstat
    // describes a symbolic link itself, a link is not a regular file here and adds only its time.
    entries[path.string()] = std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + " " +
                             (S_ISREG(st.st_mode) ? test::ReadWhole(path.string()) : "");
  };
  // The iterator below does not yield dir itself, and its time is what changes when an entry is
  // added to it or removed.
  take(dir);
  for (const auto& entry : fs::recursive_directory_iterator(dir)) take(entry.path());
  return entries;
}

TEST(ReadOnlyServerTest, EveryWriteIsRefusedAndNothingChanges) {
  const std::string dir = test::MakeTempDir("readonly-server");
  std::ofstream(dir + "/server.json") << R"({"server": "CN=Test/O=Acme"})";
  NOTEID document = 0;
  {
    // The store lives only in this block, so it is let go before the snapshot is taken and before
    // the platform opens the file.
    emu::DbFacts facts;
    facts.design = "statistics";
    std::shared_ptr<emu::Store> store;
    ASSERT_EQ(emu::Store::Create(dir + "/stats.nsf", facts, &store), NOERROR);
    for (const auto& view : emu::BuiltinViews("statistics")) ASSERT_EQ(emu::PutView(*store, view), NOERROR);
    emu::StoredNote note;
    note.items.push_back({"Form", TYPE_TEXT, ITEM_SUMMARY, emu::TextValue("Main")});
    ASSERT_EQ(store->WriteNote(&note), NOERROR);
    // Writing the note gives it its ID, so the ID can be read only after WriteNote.
    document = note.id;
    // A view whose index is not built yet: its first open would build it.
    auto definition = emu::BuiltinViews("statistics").front();
    definition["name"] = "Unbuilt";
    emu::StoredNote view;
    view.noteClass = NOTE_CLASS_VIEW;
    view.items.push_back({"$TITLE", TYPE_TEXT, ITEM_SUMMARY, emu::TextValue("Unbuilt")});
    view.items.push_back({emu::kViewDefinitionItem, TYPE_TEXT, 0, emu::TextValue(definition.dump())});
    ASSERT_EQ(store->WriteNote(&view), NOERROR);
  }
  const auto before = Snapshot(dir);

  emu::SetLogEcho(false);
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir, &error, emu::OpenMode::kReadOnly), NOERROR) << error;
  // On a writable server this line would go to log.txt; here a file made for it would show in the
  // last comparison.
  LogMessage("Sorvane: a line for no file", NOERROR);
  EXPECT_EQ(CreateQueue("MQ$SORVANE", 0, 0), ERR_NOACCESS);
  DBHANDLE db = 0;
  ASSERT_EQ(OpenDatabase("stats.nsf", &db), NOERROR);

  // Reading works as on any server.
  NOTEID viewId = 0;
  HCOLLECTION collection = 0;
  ASSERT_EQ(NIFFindView(db, "$AllMain", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0), NOERROR);
  EXPECT_EQ(NIFOpenCollection(db, db, viewId, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr),
            NOERROR);
  // A failed EXPECT does not end the test, so the handle may still be 0 here.
  if (collection != 0) {
    EXPECT_EQ(NIFCloseCollection(collection), NOERROR);
  }
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteOpen(db, document, 0, &note), NOERROR);

  // Every write is refused.
  EXPECT_EQ(NSFItemSetText(note, "Form", "Changed", 7), NOERROR);  // the open copy only
  EXPECT_EQ(NSFNoteUpdate(note, 0), ERR_NOACCESS);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  // Creating a note touches only memory, so it succeeds; the refusal comes at the update.
  ASSERT_EQ(NSFNoteCreate(db, &note), NOERROR);
  EXPECT_EQ(NSFItemSetText(note, "Form", "New", 3), NOERROR);
  EXPECT_EQ(NSFNoteUpdate(note, 0), ERR_NOACCESS);
  EXPECT_EQ(NSFNoteClose(note), NOERROR);
  EXPECT_EQ(NSFNoteDelete(db, document, 0), ERR_NOACCESS);
  ASSERT_EQ(NIFFindView(db, "Unbuilt", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0), NOERROR);
  // Unlike "$AllMain" above, this view needs its index written before it can be read.
  EXPECT_EQ(NIFOpenCollection(db, db, viewId, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr),
            ERR_NOACCESS);

  EXPECT_EQ(NSFDbClose(db), NOERROR);
  emu::LeakReport report = emu::PlatformShutdown();
  EXPECT_TRUE(report.Clean()) << report.Text();
  // Compared after the shutdown, so that anything written while closing would be seen too.
  EXPECT_EQ(Snapshot(dir), before);
  fs::remove_all(dir);
}

}  // namespace
