// A reader sees one picture of a database whatever a writer does meanwhile:
// a reader that has opened the statistics database reads it as it was then,
// to its last document, while a pass rewrites every document.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emulator/emulator.h"
#include "platform/platform.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string SORVANE = SORVANE_BIN_DIR "/sorvane";

// The "oldMonth" of every Main document that "$AllMain" lists, read one
// document at a time with a pause before each, as a report of a large domain
// reads; start() is called once the view is open. An error text instead
// when a read fails.
std::string ReadMainDocsSlowly(const std::function<void()>& start, std::multiset<double>* months) {
  DBHANDLE db = 0;
  STATUS status = OpenDatabase("sorvane.nsf", &db);
  if (status != NOERROR) return "open: " + std::to_string(status);
  NOTEID view = 0;
  HCOLLECTION collection = 0;
  status = NIFFindView(db, "$AllMain", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &view, 0);
  if (status == NOERROR)
    status = NIFOpenCollection(db, db, view, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr);
  if (status != NOERROR) {
    NSFDbClose(db);
    return "view: " + std::to_string(status);
  }
  start();
  std::string error;
  COLLECTIONPOSITION position{};
  WORD skipNav = NAVIGATE_CURRENT;
  DWORD skipCount = 0;
  WORD signal = 0;
  std::vector<NOTEID> ids;
  do {
    DHANDLE buffer = 0;
    DWORD count = 0;
    signal = 0;
    status = NIFReadEntries(collection, &position, skipNav, skipCount, NAVIGATE_NEXT, 0xFFFFFFFF,
                            READ_MASK_NOTEID, &buffer, nullptr, nullptr, &count, &signal);
    if (status != NOERROR) {
      error = "entries: " + std::to_string(status);
      break;
    }
    if (buffer == 0) break;
    const NOTEID* entries = static_cast<const NOTEID*>(LockHandle(buffer));
    ids.insert(ids.end(), entries, entries + count);
    UnlockHandle(buffer);
    FreeHandle(buffer);
    skipNav = NAVIGATE_NEXT;
    skipCount = 1;
  } while ((signal & SIGNAL_MORE_TO_DO) != 0);
  for (NOTEID id : ids) {
    if (!error.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    NOTEHANDLE note = 0;
    status = NSFNoteOpen(db, id, 0, &note);
    if (status != NOERROR) {
      error = "note " + std::to_string(id) + ": " + std::to_string(status);
      break;
    }
    double month = 0;
    if (GetNumberItem(note, "oldMonth", &month)) months->insert(month);
    NSFNoteClose(note);
  }
  NIFCloseCollection(collection);
  NSFDbClose(db);
  return error;
}

void SetOldDocs(const std::string& dir, int months) {
  std::ofstream(dir + "/notes.ini") << "SORVANE_OLD_DOCS=" << months << "\n";
}

// Every pass changes every Main document ("oldMonth" alternates between 18
// and 6); a reader slowed down opens the statistics, and a pass starts the
// moment it has. Each try must read the picture before that pass: every
// document there, each with the months of the pass before. Before, the
// reader read a mix of the two or met pages it called damaged.
TEST(ReadPictureTest, AReaderSeesThePictureOfItsOpenWhileAPassRewritesEveryDocument) {
  const std::string root = test::MakeTempDir("read-picture");
  const std::string server = root + "/server";
  emu::SampleOptions sample;
  sample.mailFiles = 300;
  sample.docsPerMailFile = 2;
  sample.years = 3;
  ASSERT_EQ(emu::WriteSampleServer(sample, server), "");
  int months = 18;
  SetOldDocs(server, months);
  ASSERT_EQ(test::RunProgram(SORVANE, {"--data", server}).exitCode, 0);

  constexpr int kTries = 12;
  std::vector<std::string> failures;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    const int next = months == 18 ? 6 : 18;
    SetOldDocs(server, next);
    std::string error;
    ASSERT_EQ(emu::PlatformInit(server, &error, emu::OpenMode::kReadOnly), NOERROR) << error;
    emu::SetLogEcho(false);
    std::thread pass;
    test::ProcessResult passed;
    std::multiset<double> read;
    error = ReadMainDocsSlowly(
        [&]() { pass = std::thread([&]() { passed = test::RunProgram(SORVANE, {"--data", server}); }); },
        &read);
    EXPECT_TRUE(emu::PlatformShutdown().Clean());
    if (pass.joinable()) pass.join();
    ASSERT_EQ(passed.exitCode, 0) << passed.err;
    if (error.empty() && (read.empty() || read.count(months) != read.size()))
      error = std::to_string(read.count(months)) + " of " + std::to_string(read.size()) +
              " Main documents with the months before the pass";
    if (getenv("PICTURE_DEBUG")) fprintf(stderr, "try %d: read %zu, err '%s', pass out %zu bytes: %s\n", attempt, read.size(), error.c_str(), passed.out.size(), passed.out.substr(0, 300).c_str());
    if (!error.empty()) failures.push_back("try " + std::to_string(attempt) + ": " + error);
    months = next;
  }
  EXPECT_EQ(failures, std::vector<std::string>{}) << failures.size() << " of " << kTries << " tries";
  fs::remove_all(root);
}

}  // namespace
