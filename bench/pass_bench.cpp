// What a pass costs on the emulated server: a whole run over a sample server,
// and the two view reads the run leans on (a mail file's "$All" read by note
// IDs, and a keyed lookup in the statistics database).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "emulator/emulator.h"
#include "platform/platform.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace {

struct SampleServer {
  std::string dir;
  explicit SampleServer(int mailFiles, int docs) {
    dir = test::MakeTempDir("sorvane-bench");
    emu::SampleOptions options;
    options.mailFiles = mailFiles;
    options.docsPerMailFile = docs;
    std::string error = emu::WriteSampleServer(options, dir);
    if (!error.empty()) throw std::runtime_error(error);
  }
  ~SampleServer() { std::filesystem::remove_all(dir); }
};

void Open(const SampleServer& server) {
  std::string error;
  if (emu::PlatformInit(server.dir, &error) != NOERROR) throw std::runtime_error(error);
  emu::SetLogEcho(false);
}

void BM_Pass(benchmark::State& state) {
  SampleServer server(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    Open(server);
    test::RunTask();
    emu::PlatformShutdown();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));  // mail files
}
BENCHMARK(BM_Pass)->Args({20, 200})->Args({100, 500})->Unit(benchmark::kMillisecond);

// Reads every note ID of "$All" in batches, as the document scan does.
void BM_ReadAllNoteIds(benchmark::State& state) {
  SampleServer server(1, static_cast<int>(state.range(0)));
  Open(server);
  DBHANDLE db = 0;
  OpenDatabase("names.nsf", &db);
  char path[MAXUSERNAME + 1] = "";
  // The sample's first mail file is named by the first person document; any
  // mail file will do, so take the directory's first "MailFile".
  NOTEID viewId = 0;
  HCOLLECTION collection = 0;
  COLLECTIONPOSITION position{};
  DHANDLE buffer = 0;
  DWORD returned = 0;
  NIFFindView(db, "Mail Users", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0);
  NIFOpenCollection(db, db, viewId, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr);
  NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, 0xFFFFFFFF,
                 READ_MASK_NOTEID, &buffer, nullptr, nullptr, &returned, nullptr);
  NOTEHANDLE note = 0;
  if (buffer != 0) {
    const NOTEID* ids = static_cast<const NOTEID*>(LockHandle(buffer));
    for (DWORD i = 0; i < returned && note == 0; ++i)
      if ((ids[i] & NOTEID_CATEGORY) == 0) NSFNoteOpen(db, ids[i], 0, &note);
    UnlockHandle(buffer);
    FreeHandle(buffer);
  }
  if (note != 0) {
    GetTextItem(note, "MailFile", path, MAXUSERNAME);
    NSFNoteClose(note);
  }
  NIFCloseCollection(collection);
  NSFDbClose(db);

  DBHANDLE mail = 0;
  if (OpenDatabase(path, &mail) != NOERROR) {
    state.SkipWithError("no mail file in the sample");
    emu::PlatformShutdown();
    return;
  }
  NIFFindView(mail, "$All", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0);
  DWORD entries = 0;
  for (auto _ : state) {
    NIFOpenCollection(mail, mail, viewId, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr);
    position = COLLECTIONPOSITION{};
    WORD signal = SIGNAL_MORE_TO_DO;
    entries = 0;
    while (signal & SIGNAL_MORE_TO_DO) {
      signal = 0;
      if (NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, 0xFFFFFFFF,
                         READ_MASK_NOTEID, &buffer, nullptr, nullptr, &returned, &signal) != NOERROR ||
          buffer == 0)
        break;
      entries += returned;
      FreeHandle(buffer);
    }
    NIFCloseCollection(collection);
  }
  NSFDbClose(mail);
  emu::PlatformShutdown();
  state.SetItemsProcessed(state.iterations() * entries);
}
BENCHMARK(BM_ReadAllNoteIds)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
