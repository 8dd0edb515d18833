// What a pass costs on the emulated server, against what the storage cannot
// go below. On the same generated servers, in this one process:
//   floor       one query per mail file that yields, per document, the total
//               of its item value lengths, its form and its date (the least a
//               pass must learn from storage): each document's row, its items
//               value walked here
//   limit       what no pass can go below: the floor read the cheapest way
//               the storage allows (an immutable open: no locks, no companion
//               files), plus the pass's own number of saves times the cost of
//               one durable commit (a 700-byte row in its own transaction, WAL
//               mode, synchronous=NORMAL, in a scratch file beside the server)
//   sequential  a read of every stored row of every mail file, in file order
//   by note     the reads an open by note ID cannot avoid, straight in SQL: the
//               note IDs of "$All" and "$MeetingsAllByDate2" in view order,
//               and per note its row with its items (one index descent), their
//               names and value lengths walked
//   first pass  a whole run on the server as generated (creates the statistics)
//   second pass a whole run again on the same server (updates them)
// Every measurement starts from clean files: a read-only open of a database
// in WAL mode leaves its companion files behind, so after each read the
// databases are checkpointed and closed until none is left, the first pass
// runs on a fresh copy, and the second on what the first left, settled so.
// and, for the statistics database's views, the keyed lookup at a growing
// number of keys. Each figure is the best of --repeat runs; peak memory is the
// process's resident memory at its highest during a measurement (VmHWM, reset
// before each one through /proc/self/clear_refs), with what it added to the
// resident size it started from in brackets.
//
//   sorvane_bench [--size small|tenth|large|wide|2000x20|10000x20|all ...]
//                 [--repeat N]
//                 [--lookup-keys N,N,...]
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/api/api.h"
#include "platform/platform.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace {

namespace fs = std::filesystem;

struct Size {
  const char* name;
  int mailFiles;
  int docs;  // per mail file, on average
};

// The large size is the measurement of record: 40 mail files of about 2,000
// documents each, seed 11. tenth has a tenth of its documents (memory growth),
// wide the many small mail files of a large server; 2000x20 and 10000x20 are
// the shape of a real server, thousands of small mail files, where the cost
// of each mail file decides.
constexpr Size kSizes[] = {
    {"small", 4, 250},
    {"tenth", 40, 200},
    {"large", 40, 2000},
    {"wide", 10000, 10},
    {"2000x20", 2000, 20},
    {"10000x20", 10000, 20},
};
// What ./dev bench runs without --size.
constexpr const char* kDefaultSizes[] = {"small", "large", "2000x20", "10000x20"};
constexpr uint64_t kSeed = 11;

double Now() {
  using Clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

long ProcStatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length + 1);
  return -1;
}

void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

struct Figure {
  double seconds = 1e300;
  long peakKb = 0;   // the process's resident size at its highest
  long addedKb = 0;  // of which added above the resident size at the start
};

// Runs fn, keeping the best time and the highest peak over the runs.
void Measure(Figure* figure, const std::function<void()>& fn) {
  ResetPeak();
  long before = ProcStatusKb("VmRSS:");
  double start = Now();
  fn();
  double seconds = Now() - start;
  long peak = ProcStatusKb("VmHWM:");
  figure->seconds = std::min(figure->seconds, seconds);
  figure->peakKb = std::max(figure->peakKb, peak);
  figure->addedKb = std::max(figure->addedKb, peak - before);
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "sorvane_bench: %s\n", message.c_str());
  std::exit(1);
}

// The generator describes the whole server in memory first; it runs in a
// child process so that its memory is not part of the measurements.
void Generate(const Size& size, const std::string& dir) {
  pid_t child = fork();
  if (child < 0) Fail("fork failed");
  if (child == 0) {
    emu::SampleOptions options;
    options.mailFiles = size.mailFiles;
    options.docsPerMailFile = size.docs;
    options.seed = kSeed;
    std::string error = emu::WriteSampleServer(options, dir);
    if (!error.empty()) std::fprintf(stderr, "sorvane_bench: %s\n", error.c_str());
    _exit(error.empty() ? 0 : 1);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Fail(std::string("cannot generate the ") + size.name + " sample");
}

std::vector<std::string> MailFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir + "/mail"))
    if (entry.path().extension() == ".nsf") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

sqlite3* OpenReadOnly(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
    Fail("cannot open " + file);
  return db;
}

// The cheapest read the storage allows of a file nobody writes meanwhile: no
// locks taken, no WAL index, no companion file made. The bench's paths hold
// no character a URI would read otherwise.
sqlite3* OpenImmutable(const std::string& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(("file:" + file + "?immutable=1").c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                      nullptr) != SQLITE_OK)
    Fail("cannot open " + file + " immutable");
  return db;
}

constexpr const char* kCompanionSuffixes[] = {"-wal", "-shm"};

bool HasCompanions(const std::string& file) {
  for (const char* suffix : kCompanionSuffixes)
    if (fs::exists(file + suffix)) return true;
  return false;
}

// Brings every database below dir to a clean state: one that has companion
// files is opened for writing, checkpointed and closed, which, as its last
// connection, removes them.
void Settle(const std::string& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string file = entry.path().string();
    if (entry.path().extension() != ".nsf" || !HasCompanions(file)) continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK)
      Fail("cannot checkpoint " + file);
    sqlite3_close(db);
    if (HasCompanions(file)) Fail("the companion files of " + file + " stay after its last close");
  }
}

// Per document: its originator (the creation time in it, the date of a
// document without a delivered or posted date) and its items value.
constexpr const char kFloorSql[] =
    "SELECT originator, items FROM notes WHERE class = 1 AND profile IS NULL";

// The items whose values the floor reads once more: the form and the two dates.
constexpr std::string_view kFloorItems[] = {"form", "delivereddate", "posteddate"};

// The bytes of a stored items value: the total of the value lengths and, once
// more, the values of the form and the two dates (what the floor learns).
uint64_t FloorBytes(const void* items, int size) {
  uint64_t bytes = 0;
  emu::EncodedItemReader reader(items, static_cast<size_t>(size));
  emu::EncodedItem item;
  while (reader.Next(&item)) {
    bytes += item.value.size();
    for (std::string_view name : kFloorItems)
      if (emu::SameItemName(item.name, name.data(), name.size())) bytes += item.value.size();
  }
  if (reader.Failed()) Fail("an items value that does not decode");
  return bytes;
}

// The floor over every mail file, each opened by `open`; returns the number
// of documents.
uint64_t Floor(const std::vector<std::string>& files, sqlite3* (*open)(const std::string&)) {
  uint64_t documents = 0, bytes = 0;
  for (const std::string& file : files) {
    sqlite3* db = open(file);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kFloorSql, -1, &stmt, nullptr) != SQLITE_OK) Fail("floor query");
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ++documents;
      bytes += static_cast<uint64_t>(sqlite3_column_bytes(stmt, 0));
      bytes += FloorBytes(sqlite3_column_blob(stmt, 1), sqlite3_column_bytes(stmt, 1));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  if (bytes == 0) Fail("the floor read nothing");
  return documents;
}

// Every row of every table of every mail file, each column's bytes touched.
void Sequential(const std::vector<std::string>& files) {
  uint64_t bytes = 0;
  for (const std::string& file : files) {
    sqlite3* db = OpenReadOnly(file);
    std::vector<std::string> tables;
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema WHERE type = 'table'", -1, &list,
                       nullptr);
    while (sqlite3_step(list) == SQLITE_ROW)
      tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(list, 0)));
    sqlite3_finalize(list);
    for (const std::string& table : tables) {
      std::string sql = "SELECT * FROM \"" + table + "\"";
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) Fail(sql);
      const int columns = sqlite3_column_count(stmt);
      while (sqlite3_step(stmt) == SQLITE_ROW)
        for (int col = 0; col < columns; ++col) {
          sqlite3_column_blob(stmt, col);
          bytes += static_cast<uint64_t>(sqlite3_column_bytes(stmt, col));
        }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
  }
  if (bytes == 0) Fail("the sequential read read nothing");
}

// Per mail file: the scanned views' note IDs in display order, then for each
// note its row and its items' names, types and value lengths.
void ByNote(const std::vector<std::string>& files) {
  uint64_t bytes = 0;
  for (const std::string& file : files) {
    sqlite3* db = OpenReadOnly(file);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::vector<int64_t> ids;
    sqlite3_stmt* list = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT e.note FROM emu_view_entries e JOIN emu_views v ON v.id = e.view"
                       " WHERE v.name IN ('$All', '$MeetingsAllByDate2') ORDER BY e.view, e.ord",
                       -1, &list, nullptr);
    while (sqlite3_step(list) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(list, 0));
    sqlite3_finalize(list);
    sqlite3_stmt* note = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT class, originator, modified, parent, profile, items FROM notes WHERE id = ?1",
                       -1, &note, nullptr);
    for (int64_t id : ids) {
      sqlite3_bind_int64(note, 1, id);
      if (sqlite3_step(note) == SQLITE_ROW) {
        bytes += static_cast<uint64_t>(sqlite3_column_bytes(note, 1));
        emu::EncodedItemReader reader(sqlite3_column_blob(note, 5),
                                      static_cast<size_t>(sqlite3_column_bytes(note, 5)));
        emu::EncodedItem item;
        while (reader.Next(&item)) bytes += item.name.size() + item.value.size();
      }
      sqlite3_reset(note);
    }
    sqlite3_finalize(note);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  if (bytes == 0) Fail("the read by note read nothing");
}

// The seconds of one durable commit of a statistics document's size: rows of
// 700 bytes, each inserted in a transaction of its own, in a scratch file in
// dir in WAL mode with synchronous=NORMAL (what a save of the task costs the
// storage at least); the checkpoints SQLite makes on the way are part of it.
double CommitSeconds(const std::string& dir) {
  constexpr int kCommits = 5000;
  constexpr size_t kRowBytes = 700;
  const std::string file = dir + "/commit-cost.db";
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
      sqlite3_exec(db,
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                   " CREATE TABLE rows (id INTEGER PRIMARY KEY, value BLOB NOT NULL)",
                   nullptr, nullptr, nullptr) != SQLITE_OK)
    Fail("cannot make " + file);
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO rows (value) VALUES (?1)", -1, &insert, nullptr) != SQLITE_OK)
    Fail("commit cost statement");
  std::string value(kRowBytes, '\0');
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>('a' + i % 26);
  double start = Now();
  for (int i = 0; i < kCommits; ++i) {
    sqlite3_bind_blob(insert, 1, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) Fail("commit cost insert");
    sqlite3_reset(insert);
  }
  double seconds = (Now() - start) / kCommits;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file + suffix);
  return seconds;
}

// The documents of the statistics database in dir: as many as the pass
// saved, since each document a pass writes is saved once and these passes
// delete none.
uint64_t StatisticsDocuments(const std::string& dir) {
  sqlite3* db = OpenImmutable(dir + "/sorvane.nsf");
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT count(*) FROM notes WHERE class = 1 AND profile IS NULL", -1, &stmt,
                         nullptr) != SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_ROW)
    Fail("cannot count the statistics documents");
  uint64_t count = static_cast<uint64_t>(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return count;
}

void Pass(const std::string& dir) {
  std::string error;
  if (emu::PlatformInit(dir, &error) != NOERROR) Fail("PlatformInit: " + error);
  emu::SetLogEcho(false);
  test::RunTask();
  emu::LeakReport leaks = emu::PlatformShutdown();
  if (!leaks.Clean()) Fail("handles left open by the pass:\n" + leaks.Text());
}

void CopyServer(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
}

// limit 0: a row with no limit of its own.
void PrintRow(const char* what, const Figure& figure, uint64_t documents, double floor, double limit = 0) {
  char toLimit[32] = "";
  if (limit > 0) std::snprintf(toLimit, sizeof toLimit, " %6.2f x limit", figure.seconds / limit);
  std::printf("  %-12s %9.3f s %11.0f docs/s %7.2f x floor%-15s %8.1f MB peak (%+.1f MB)\n", what,
              figure.seconds, static_cast<double>(documents) / figure.seconds, figure.seconds / floor, toLimit,
              static_cast<double>(figure.peakKb) / 1024.0, static_cast<double>(figure.addedKb) / 1024.0);
}

// A pass's limit: the cheapest floor and its saves at one commit each.
double Limit(double cheapestFloor, uint64_t saves, double commit) {
  return cheapestFloor + static_cast<double>(saves) * commit;
}

void PrintLimit(const char* what, double cheapestFloor, uint64_t saves, double commit, double floor) {
  const double limit = Limit(cheapestFloor, saves, commit);
  std::printf("  %-12s %9.3f s %11s        %7.2f x floor  (cheapest floor %.3f s + %s saves x %.1f us)\n", what,
              limit, "", limit / floor, cheapestFloor, emu::GroupedCount(saves).c_str(), commit * 1e6);
}

void RunSize(const Size& size, int repeat) {
  const std::string root = test::MakeTempDir("sorvane-bench");
  const std::string pristine = root + "/pristine";
  const std::string work = root + "/work";
  double start = Now();
  Generate(size, pristine);
  std::printf("%s: %d mail files of about %d documents (seed %llu), generated in %.1f s\n",
              size.name, size.mailFiles, size.docs, static_cast<unsigned long long>(kSeed),
              Now() - start);
  const std::vector<std::string> files = MailFiles(pristine);

  Figure floor, cheapestFloor, sequential, byNote, first, second;
  uint64_t documents = 0, firstSaves = 0, secondSaves = 0;
  double commit = 1e300;
  // Each read leaves the files settled for the next measurement.
  auto read = [&](Figure* figure, const std::function<void()>& fn) {
    Measure(figure, fn);
    Settle(pristine);
  };
  Settle(pristine);
  for (int run = 0; run < repeat; ++run) {
    read(&floor, [&] { documents = Floor(files, OpenReadOnly); });
    read(&cheapestFloor, [&] { Floor(files, OpenImmutable); });
    read(&sequential, [&] { Sequential(files); });
    read(&byNote, [&] { ByNote(files); });
    CopyServer(pristine, work);
    Measure(&first, [&] { Pass(work); });
    firstSaves = StatisticsDocuments(work);
    Settle(work);
    Measure(&second, [&] { Pass(work); });
    secondSaves = StatisticsDocuments(work);
    commit = std::min(commit, CommitSeconds(root));
  }
  std::printf("  %llu documents in the scanned mail files\n",
              static_cast<unsigned long long>(documents));
  PrintRow("floor", floor, documents, floor.seconds);
  const double firstLimit = Limit(cheapestFloor.seconds, firstSaves, commit);
  const double secondLimit = Limit(cheapestFloor.seconds, secondSaves, commit);
  // One limit row while both passes save as often, as they do here.
  PrintLimit(firstSaves == secondSaves ? "limit" : "limit, 1st", cheapestFloor.seconds, firstSaves, commit,
             floor.seconds);
  if (firstSaves != secondSaves) PrintLimit("limit, 2nd", cheapestFloor.seconds, secondSaves, commit, floor.seconds);
  PrintRow("sequential", sequential, documents, floor.seconds);
  PrintRow("by note", byNote, documents, floor.seconds);
  PrintRow("first pass", first, documents, floor.seconds, firstLimit);
  PrintRow("second pass", second, documents, floor.seconds, secondLimit);
  std::fflush(stdout);
  fs::remove_all(root);
}

// The keyed lookup in a view of the statistics database as the number of
// keys grows: a server with one statistics database of `keys` Main documents,
// looked up by key at the start, the middle and the end of the view.
void RunLookup(int keys, int repeat) {
  const std::string dir = test::MakeTempDir("sorvane-bench-lookup");
  std::string error = emu::LoadServerFromJson(
      R"({"server": "CN=Mail01/O=Acme", "clock": "2026-06-30T08:00:00Z",
          "databases": [{"path": "sorvane.nsf", "design": "statistics"}]})",
      dir);
  if (!error.empty()) Fail(error);
  if (emu::PlatformInit(dir, &error) != NOERROR) Fail("PlatformInit: " + error);
  emu::SetLogEcho(false);
  DBHANDLE db = 0;
  if (OpenDatabase("sorvane.nsf", &db) != NOERROR) Fail("cannot open sorvane.nsf");
  auto keyOf = [](int i) {
    char key[32];
    std::snprintf(key, sizeof key, "%08X:%08X", 0x10000000u + static_cast<unsigned>(i) * 7919u,
                  static_cast<unsigned>(i));
    return std::string(key);
  };
  for (int i = 0; i < keys; ++i) {
    NOTEHANDLE note = 0;
    if (NSFNoteCreate(db, &note) != NOERROR) Fail("NSFNoteCreate");
    NSFItemSetText(note, "Form", "Main", 0xFFFF);
    NSFItemSetText(note, "RepID", keyOf(i).c_str(), 0xFFFF);
    NSFItemSetText(note, "mfServer", "CN=Mail01/O=Acme", 0xFFFF);
    if (NSFNoteUpdate(note, 0) != NOERROR) Fail("NSFNoteUpdate");
    NSFNoteClose(note);
  }
  NOTEID viewId = 0;
  if (NIFFindView(db, "$AllMain", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0) !=
      NOERROR)
    Fail("no $AllMain");
  const int probes[] = {0, keys / 2, keys - 1};
  constexpr int kLookups = 200;
  Figure figure;
  for (int run = 0; run < repeat; ++run) {
    Measure(&figure, [&] {
      for (int n = 0; n < kLookups; ++n) {
        HCOLLECTION collection = 0;
        NIFOpenCollection(db, db, viewId, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr);
        COLLECTIONPOSITION position{};
        DWORD matches = 0;
        std::string key = keyOf(probes[n % 3]);
        if (NIFFindByName(collection, key.c_str(), FIND_CASE_INSENSITIVE, &position, &matches) !=
                NOERROR ||
            matches != 1)
          Fail("lookup of " + key);
        NIFCloseCollection(collection);
      }
    });
  }
  NSFDbClose(db);
  emu::PlatformShutdown();
  fs::remove_all(dir);
  std::printf("  %7d keys: %8.1f us a lookup (collection opened, key found, collection closed)\n",
              keys, figure.seconds / kLookups * 1e6);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const Size*> sizes;
  std::vector<int> lookupKeys;
  int repeat = 3;
  bool lookupsGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--size" && i + 1 < argc) {
      std::string name = argv[++i];
      const size_t known = sizes.size();
      for (const Size& size : kSizes)
        if (name == size.name || name == "all") sizes.push_back(&size);
      if (sizes.size() == known) Fail("unknown size " + name);
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--lookup-keys" && i + 1 < argc) {
      lookupsGiven = true;
      std::string list = argv[++i];
      for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        int keys = std::atoi(list.substr(at, comma - at).c_str());
        if (keys > 0) lookupKeys.push_back(keys);
        at = comma + 1;
      }
    } else {
      std::fputs(
          "usage: sorvane_bench [--size small|tenth|large|wide|2000x20|10000x20|all ...]\n"
          "                     [--repeat N] [--lookup-keys N,N,...]\n"
          "  default: --size small --size large --size 2000x20 --size 10000x20 --repeat 3\n"
          "           --lookup-keys 1000,10000,50000\n",
          stderr);
      return 2;
    }
  }
  if (sizes.empty())
    for (const char* name : kDefaultSizes)
      for (const Size& size : kSizes)
        if (std::strcmp(name, size.name) == 0) sizes.push_back(&size);
  if (!lookupsGiven) lookupKeys = {1000, 10000, 50000};
  for (const Size* size : sizes) RunSize(*size, repeat);
  if (!lookupKeys.empty()) std::printf("keyed lookup in \"$AllMain\":\n");
  for (int keys : lookupKeys) RunLookup(keys, repeat);
  return 0;
}
