// A reader sees one picture of a database whatever a writer does meanwhile:
// a reader that has opened the statistics database reads it as it was then,
// through every view and document it reads, while a pass rewrites every
// document, whether it reads the plain file or through a writer's companion
// files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/storage/storage.h"
#include "platform/platform.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string SORVANE = SORVANE_BIN_DIR "/sorvane";

// The note IDs of a view, read through a collection of its own (as the
// report reads each view).
STATUS ViewNoteIds(DBHANDLE db, const char* view, std::vector<NOTEID>* ids) {
  NOTEID viewId = 0;
  HCOLLECTION collection = 0;
  STATUS status = NIFFindView(db, view, NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0);
  if (status == NOERROR)
    status = NIFOpenCollection(db, db, viewId, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr);
  if (status != NOERROR) return status;
  COLLECTIONPOSITION position{};
  WORD signal = 0;
  do {
    DHANDLE buffer = 0;
    DWORD count = 0;
    signal = 0;
    status = NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, 0xFFFFFFFF,
                            READ_MASK_NOTEID, &buffer, nullptr, nullptr, &count, &signal);
    if (status != NOERROR || buffer == 0) break;
    const NOTEID* entries = static_cast<const NOTEID*>(LockHandle(buffer));
    ids->insert(ids->end(), entries, entries + count);
    UnlockHandle(buffer);
    FreeHandle(buffer);
  } while ((signal & SIGNAL_MORE_TO_DO) != 0);
  NIFCloseCollection(collection);
  return status;
}

// What a slowed reader read of the statistics: the Main and year documents
// the views list, and the "oldMonth" of every Main document.
struct Picture {
  size_t mainDocs = 0;
  size_t yearDocs = 0;
  std::vector<double> months;
  std::string error;
};

// Opens the statistics, has start() begin a pass, then reads as the report
// does: a view, then every document it lists with a pause before each, then
// the next view and its documents.
Picture ReadSlowly(const std::function<void()>& start) {
  Picture picture;
  DBHANDLE db = 0;
  STATUS status = OpenDatabase("sorvane.nsf", &db);
  if (status != NOERROR) {
    picture.error = "open: " + std::to_string(status);
    return picture;
  }
  start();
  for (const char* view : {"$AllMain", "$AllMailStats"}) {
    std::vector<NOTEID> ids;
    status = ViewNoteIds(db, view, &ids);
    if (status != NOERROR) {
      picture.error = std::string(view) + ": " + std::to_string(status);
      break;
    }
    const bool main = std::string(view) == "$AllMain";
    (main ? picture.mainDocs : picture.yearDocs) = ids.size();
    for (NOTEID id : ids) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      NOTEHANDLE note = 0;
      status = NSFNoteOpen(db, id, 0, &note);
      if (status != NOERROR) {
        picture.error = "note " + std::to_string(id) + ": " + std::to_string(status);
        break;
      }
      double month = 0;
      if (main && GetNumberItem(note, "oldMonth", &month)) picture.months.push_back(month);
      NSFNoteClose(note);
    }
    if (!picture.error.empty()) break;
  }
  NSFDbClose(db);
  return picture;
}

// The directory with every second person of this server homed elsewhere, so
// that a pass with it deletes their statistics and a pass with the whole
// directory makes them again.
void HomeHalfElsewhere(const std::string& names) {
  std::shared_ptr<emu::Store> store;
  ASSERT_EQ(emu::Store::Open(names, &store), NOERROR);
  std::vector<emu::StoredNote> moved;
  int persons = 0;
  ASSERT_EQ(store->ForEachNote([&](const emu::StoredNote& note) {
    for (const emu::StoredItem& item : note.items)
      if (item.name == "MailServer" && item.value == emu::TextValue("CN=Mail01/O=Acme") &&
          persons++ % 2 == 0) {
        moved.push_back(note);
        break;
      }
    return true;
  }),
            NOERROR);
  ASSERT_GT(moved.size(), 10u);
  for (emu::StoredNote& note : moved) {
    for (emu::StoredItem& item : note.items)
      if (item.name == "MailServer") item.value = emu::TextValue("CN=Mail02/O=Acme");
    ASSERT_EQ(store->WriteNote(&note, true), NOERROR);
  }
}

void SetOldDocs(const std::string& dir, int months) {
  std::ofstream(dir + "/notes.ini") << "SORVANE_OLD_DOCS=" << months << "\n";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every pass changes every Main document ("oldMonth" alternates between 18
// and 6), and the directory alternates between two states, so that every
// other pass deletes half the statistics and the next makes them again; a
// slowed reader opens the statistics and a pass starts the moment it has. Each try must read the picture of the reader's open: as many Main
// and year documents as there were, each Main document with the months of
// the pass before. Every other try a writer keeps the companion files, so
// that the reader reads through them; the others read the plain file.
// Before, every try through the companions read a mix (the year documents of
// the picture after the pass, the Main documents of the one before): 6 of 12.
TEST(ReadPictureTest, ASlowedReaderSeesThePictureOfItsOpenWhileAPassRewritesEveryDocument) {
  const std::string root = test::MakeTempDir("read-picture");
  const std::string server = root + "/server";
  emu::SampleOptions sample;
  sample.mailFiles = 400;
  sample.docsPerMailFile = 1;
  sample.years = 2;
  ASSERT_EQ(emu::WriteSampleServer(sample, server), "");
  const std::string names = server + "/names.nsf";
  fs::copy_file(names, root + "/names-whole.nsf");
  HomeHalfElsewhere(names);
  fs::copy_file(names, root + "/names-half.nsf");
  int months = 18;
  SetOldDocs(server, months);
  ASSERT_EQ(test::RunProgram(SORVANE, {"--data", server}).exitCode, 0);

  constexpr int kTries = 12;
  std::vector<std::string> failures;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    std::string json;
    ASSERT_EQ(emu::DumpDatabase(server + "/sorvane.nsf", &json), "");
    const size_t mainDocs = Count(json, "\"FORM\": \"Main\"");
    const size_t yearDocs = Count(json, "\"FORM\": \"mailStats\"");
    const int next = months == 18 ? 6 : 18;
    SetOldDocs(server, next);
    fs::copy_file(root + (attempt % 2 == 0 ? "/names-whole.nsf" : "/names-half.nsf"), names,
                  fs::copy_options::overwrite_existing);
    sqlite3* writer = nullptr;
    if (attempt % 2 == 1) {
      ASSERT_EQ(sqlite3_open((server + "/sorvane.nsf").c_str(), &writer), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(writer, "SELECT count(*) FROM notes", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    std::string error;
    ASSERT_EQ(emu::PlatformInit(server, &error, emu::OpenMode::kReadOnly), NOERROR) << error;
    emu::SetLogEcho(false);
    std::thread pass;
    test::ProcessResult passed;
    const Picture read = ReadSlowly([&]() {
      pass = std::thread([&]() { passed = test::RunProgram(SORVANE, {"--data", server}); });
    });
    EXPECT_TRUE(emu::PlatformShutdown().Clean());
    if (pass.joinable()) pass.join();
    sqlite3_close(writer);
    ASSERT_EQ(passed.exitCode, 0) << passed.err;
    std::string wrong = read.error;
    size_t before = 0;
    for (double m : read.months) before += m == months ? 1 : 0;
    if (wrong.empty() && (read.mainDocs != mainDocs || read.yearDocs != yearDocs ||
                          before != read.months.size() || read.months.size() != mainDocs))
      wrong = std::to_string(read.mainDocs) + " Main documents of " + std::to_string(mainDocs) + ", " +
              std::to_string(read.yearDocs) + " year documents of " + std::to_string(yearDocs) + ", " +
              std::to_string(before) + " with the months before the pass";
    if (!wrong.empty())
      failures.push_back("try " + std::to_string(attempt) + (writer ? " (companions)" : " (plain)") +
                         ": " + wrong);
    months = next;
  }
  EXPECT_EQ(failures, std::vector<std::string>{}) << failures.size() << " of " << kTries << " tries";
  fs::remove_all(root);
}

}  // namespace
