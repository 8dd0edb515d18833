// Control of the emulated server, for the start-up program, the tools and the
// tests. The add-in itself never includes this header.
//
// A server lives in a data directory: "server.json" (name, clock, fault rules,
// limits), "notes.ini" (configuration keys), "log.txt" (the server log) and
// one database file per database. docs/server-description.md describes the
// JSON description from which `sorvane-sim load` builds a server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace emu {

// A rule that makes platform operations fail. op names the operation as the
// interface names it ("NSFNoteOpen" also covers NSFNoteOpenExt); db, when not
// empty, restricts the rule to calls on that database (a path as written in a
// description, compared after normalisation), whether the call takes a path
// or a handle of the database or of a document or collection in it. Counting
// the matching calls from 1, calls nth .. nth + times - 1 fail (times 0: every
// call from nth on). A failing call returns `status`, or for an operation
// that returns a value (ShouldTerminate, IdleCheck, NSFItemGetTime,
// GetNumberItem, LockHandle, NoteHasObjects, ...) gives `result` instead;
// without a result it gives nothing (0, a null pointer, an empty text, its
// other out-arguments untouched). A rule with status 0 makes a
// status-returning call succeed without doing anything: its out-arguments
// keep what the caller put there (so a read that returns no buffer can be
// had on any call).
// An operation that releases a handle (NSFNoteClose, NSFDbClose,
// NIFCloseCollection, FreeHandle, CloseQueue) still releases it when a rule
// makes it fail, then returns the rule's status.
struct FaultRule {
  std::string op;
  std::string db;
  uint32_t nth = 1;
  uint32_t times = 1;
  STATUS status = 0;
  std::optional<int64_t> result;
};

// How a process opens a server's data directory or a database file.
// kReadWrite is the task's way: the server log is appended to, databases are
// opened to be read and written. kReadOnly is the way of a tool that only
// reads (a report, a dump): nothing in the data directory is created,
// changed or removed. No server log is opened, no companion file of a
// database is made, no view index is built, and every write (a document, a
// view, a database's facts, a message queue) is refused with ERR_NOACCESS.
// A database that a running task has open is read through that task's
// companion files, so a reader sees every transaction the task has
// committed; one that nobody has open is read as a plain file, which also
// works on a read-only mount.
enum class OpenMode { kReadWrite, kReadOnly };

// Opens the server in dataDir for this process: reads its name, clock,
// configuration and fault rules, and starts the handle accounting.
// ERR_NOT_SERVER_DIR (with *error set to a one-line reason) when dataDir is
// not a server data directory (no readable server.json, or one whose name,
// clock, limit or fault rules are not valid), or when its notes.ini exists
// but cannot be read. mode says how its files are opened (see OpenMode).
// Only one server is open at a time: ERR_BAD_PARAM while one is. SIGINT and SIGTERM are caught while the
// server is open and make the stop queries report a stop (a signal that was
// ignored when the process started stays ignored); repeated signals change
// nothing more, so the task always ends through its own stop path. SIGHUP
// (the terminal or session of the run has closed) is caught in the same way.
//
// When standard output is a terminal (and TERM is not "dumb"), the task's
// status line is shown live under the log lines echoed there:
// "[Sorvane 1:05] 12/40 mail/jdoe.nsf", the task's name, the elapsed time of
// the run and the last status text, after its place in its list when it is
// one (see ConsoleRun below). It is redrawn in place, makes way for every
// log line, and is cleared by PlatformTaskEnd and PlatformShutdown. Nothing of
// it is written when standard output is no terminal or SetLogEcho(false).
//
// Test only: the environment variable SORVANE_TEST_STOP_QUERY_DELAY_MS (a
// whole number from 0 to 1000, read here) makes every IdleCheck and
// ShouldTerminate call sleep that many milliseconds, so that a test can
// interrupt a run midway; any other value is taken as 0.
STATUS PlatformInit(const std::string& dataDir, std::string* error,
                    OpenMode mode = OpenMode::kReadWrite);

// What was still open when the platform shut down.
struct LeakReport {
  std::vector<std::string> open;  // one line per handle: kind, handle, what
  bool Clean() const { return open.empty(); }
  std::string Text() const;       // the lines joined, for messages
};
// Closes the server: reports every database, document, collection, memory
// handle and queue still open (and releases them), writes the report to
// standard error when it is not clean, and forgets the server.
LeakReport PlatformShutdown();

// The task-end step of the start-up: returns the status the start-up acts on
// (the task's own status; a nonzero one is also written to the log). The live
// status line leaves the terminal here.
STATUS PlatformTaskEnd(STATUS taskStatus);

// True when dir holds a server (its server.json can be read).
bool IsServerDirectory(const std::string& dir);

// Fault rules of the open server: rules from server.json are loaded by
// PlatformInit; tests add and clear their own.
void AddFault(const FaultRule& rule);
void ClearFaults();

// Call recording, for tests that make every call of a run fail in turn.
// While it is on, every call that a fault rule could make fail is recorded
// under the operation name a rule gives in `op` (NSFNoteOpenExt as
// "NSFNoteOpen"), in call order, whether or not a rule matches it; so the
// k-th "X" recorded is the call that {op "X", nth k} makes fail. Recording
// lasts across PlatformInit and PlatformShutdown until it is stopped.
struct RecordedCall {
  std::string op;
  std::string db;  // the normalised path of the database it acts on, or ""
};
void StartCallRecording();
// Stops recording and returns the calls recorded since the start.
std::vector<RecordedCall> StopCallRecording();

// Log lines of the open server since PlatformInit, text only (without the
// time stamp), in order.
std::vector<std::string> LogTexts();
// Whether log lines are also echoed on standard output (default true).
void SetLogEcho(bool echo);
// Every text shown on the task's status line since PlatformInit, in order.
std::vector<std::string> StatusHistory();

// What the console saw of the run, for the start-up's closing line. A status
// text that lies in an element of a dynamic array (the task shows each work
// item's path from its place in the work queue) is an entry of that list; the
// live status line shows its place and the list's length ("1,234/5,999").
struct ListEntryShown {
  std::string text;         // the status text as shown
  size_t firstLogLine = 0;  // how many log lines were written before it was shown
};
struct ConsoleRun {
  bool live = false;        // the status line was drawn on a terminal
  std::string task;         // the status line's task name
  std::string elapsed;      // the run's elapsed time as the status line shows it (m:ss)
  size_t listSize = 0;      // the list's length when its last entry was shown
  std::vector<ListEntryShown> entries;  // every list entry shown, in order
  bool stopped = false;     // the last answer of IdleCheck or of ShouldTerminate was stop
};
ConsoleRun ConsoleRunSoFar();
// A count with its thousands separated by commas: "12,345".
std::string GroupedCount(uint64_t value);

// Largest entry buffer NIFReadEntries returns, in bytes (default and maximum
// 65,536; 0, or more than that, gives the maximum), so tests can force
// several buffers.
// It lasts until PlatformShutdown; server.json's readBufferLimit sets it at
// PlatformInit.
void SetReadBufferLimit(uint32_t bytes);
// Freezes the server clock at `now`, or with null returns to the real clock.
void SetClock(const TIMEDATE* now);
// Asks the running task to stop: IdleCheck and ShouldTerminate return nonzero
// from now on.
void RequestStop();

// Server descriptions (JSON). Each returns "" on success, else a one-line
// message that starts with the JSON path of the fault
// ("databases[2].documents[5].items.PostedDate: ...").
// LoadServer creates or replaces the server in dataDir; on failure nothing
// in dataDir has changed.
std::string LoadServerFromJson(const std::string& jsonText, const std::string& dataDir);
std::string LoadServerFromFile(const std::string& jsonPath, const std::string& dataDir);
// Writes one database file as a database object of the description format,
// deterministic and loadable back to the same database. The file is opened
// OpenMode::kReadOnly. The output goes out piece by piece as it is read, so
// that memory does not grow with the documents; a piece the output does not
// take (false) ends the dump with the message "cannot write the output".
using DumpOutput = std::function<bool(std::string_view text)>;
std::string DumpDatabase(const std::string& dbFile, const DumpOutput& write);
// The same, gathered into *json.
std::string DumpDatabase(const std::string& dbFile, std::string* json);

struct SampleOptions {
  int mailFiles = 20;
  int docsPerMailFile = 200;
  int years = 8;
  uint64_t seed = 1;
  // The server's name; another than this default is mixed into the seed.
  std::string server = "CN=Mail01/O=Acme";
  // Analysed mail files given a quota they nearly fill (90 to 99 %) or
  // exceed (100 to 320 %); together at most as many as are analysed.
  int nearQuota = 0;
  int overQuota = 0;
};
// Writes a realistic synthetic server into dataDir (same options, same
// server).
std::string WriteSampleServer(const SampleOptions& options, const std::string& dataDir);

// The text with every control character written as an escape ("\n",
// "\x01"), so that a message built from outside input stays one line.
std::string OneLine(const std::string& text);

// ISO 8601 UTC texts ("2026-06-30T08:00:00Z") and TIMEDATE.
bool TimeFromIso(const std::string& text, TIMEDATE* time);
std::string IsoFromTime(const TIMEDATE& time);

}  // namespace emu
