// The runtime of the emulated server: the open server's state, memory
// handles, the accounting of every handle given out, fault rules, text and
// time helpers, database paths and bounded input. Every other part of the
// emulated server builds on it; it includes none of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "platform/platform.h"

namespace emu {

// The open server's settings, read by PlatformInit from the data directory:
// server.json {"server": "CN=Mail01/O=Acme", "clock": "2026-06-30T08:00:00Z"
// (optional), "faults": [rules] (optional), "readBufferLimit": 65536
// (optional)} and notes.ini (KEY=VALUE lines, the configuration keys).
struct ServerState {
  bool open = false;
  std::string dataDir;      // absolute, without trailing '/'
  std::string serverName;   // canonical
  bool clockFrozen = false;
  TIMEDATE frozenClock{};
  uint32_t readBufferLimit = 65536;
  OpenMode mode = OpenMode::kReadWrite;
};
ServerState& Server();

// Memory handles. MemAlloc returns 0 when memory cannot be had. MemResize
// keeps the contents (up to the smaller size) and may move the block. what
// names the allocation in a leak report.
DHANDLE MemAlloc(size_t size, const char* what);
void* MemPointer(DHANDLE handle);  // null for an unknown handle; no lock taken
size_t MemSize(DHANDLE handle);
bool MemResize(DHANDLE handle, size_t newSize);
void MemRelease(DHANDLE handle);   // frees whatever its lock count
// Where an address lies among the elements of the dynamic arrays: true, with
// its element's 0-based index and the array's element count, when it lies
// inside an element of one.
bool ArrayElementAt(const void* address, size_t* index, size_t* count);

// Accounting of everything handed out. Kinds (constant texts): "database", "document",
// "collection", "memory", "queue". Opened() records a handle with a short
// description ("mail/jdoe.nsf", "note 0x20FA in mail/jdoe.nsf"); Closed()
// forgets it. PlatformShutdown reports what is left.
void Opened(const char* kind, uint32_t handle, const std::string& what);
void Closed(const char* kind, uint32_t handle);
// The same for handles given out by the thousand (documents, their item
// pools): the description is made only for a leak report, by describe(handle)
// while the handle is still open.
using Describer = std::string (*)(uint32_t handle);
void OpenedDescribedBy(const char* kind, uint32_t handle, Describer describe);
// A memory handle whose leak report line describe(handle) makes.
DHANDLE MemAlloc(size_t size, Describer describe);
// The same for memory handed out far more often than it is read (the item
// pool of every document opened): the block of size bytes is allocated,
// zeroed and given to fill(context, data, size) when it is first used (locked,
// resized, its pointer taken), so context must outlive the handle or the
// first use. MemSize and MemKnown do not fill it.
using MemFiller = void (*)(void* context, void* data, size_t size);
DHANDLE MemAllocFilledOnUse(size_t size, Describer describe, MemFiller fill, void* context);
bool MemKnown(DHANDLE handle);
// The block's pointer when its contents are made, else null (nothing filled).
void* MemPointerIfFilled(DHANDLE handle);

// Fault rules. FaultsArmed() is a plain load, so an unarmed check costs
// nothing more. FaultHit counts the call against every rule for op (or for
// alias, the name of a second form, when not null) whose database matches
// dbPath (a normalised path, or "" when the call touches no database), and
// returns the first rule that makes this call fail, else null. FaultWatched
// says whether FaultHit has anything to do for op: a rule names it (or its
// alias), or calls are being recorded.
extern bool g_faultsArmed;
inline bool FaultsArmed() { return g_faultsArmed; }
bool FaultWatched(const char* op, const char* alias);
const FaultRule* FaultHit(const char* op, const char* alias, const std::string& dbPath);

// The check at the top of an operation that returns a STATUS. dbPathExpr is
// evaluated only when a rule names the operation or calls are recorded.
#define EMU_FAULT_STATUS(op, alias, dbPathExpr)                              \
  do {                                                                       \
    if (::emu::FaultsArmed() && ::emu::FaultWatched((op), (alias))) {        \
      if (const ::emu::FaultRule* emuRule_ =                                 \
              ::emu::FaultHit((op), (alias), (dbPathExpr)))                  \
        return emuRule_->status;                                             \
    }                                                                        \
  } while (0)

// The same for an operation that returns a value: a failing call returns the
// rule's result (or `fallback` when the rule gives only a status).
#define EMU_FAULT_RESULT(op, alias, dbPathExpr, Type, fallback)              \
  do {                                                                       \
    if (::emu::FaultsArmed() && ::emu::FaultWatched((op), (alias))) {        \
      if (const ::emu::FaultRule* emuRule_ =                                 \
              ::emu::FaultHit((op), (alias), (dbPathExpr)))                  \
        return emuRule_->result ? static_cast<Type>(*emuRule_->result)       \
                                : static_cast<Type>(fallback);               \
    }                                                                        \
  } while (0)

// Fault rules in their JSON form (as in server.json and descriptions):
// {"op": "NSFNoteOpen", "db": "mail/jdoe.nsf", "nth": 2, "times": 1 | "all",
//  "status": 549, "result": 1}. FaultRuleFromJson returns "" or a message
// naming the faulty field.
std::string FaultRuleFromJson(const nlohmann::json& rule, FaultRule* out);
// Whether `op` is an operation a fault rule can name: one that checks the
// rules (the name of its second form included, "NSFNoteOpenExt"). A rule
// naming anything else would never fire.
bool IsFaultOperation(const std::string& op);
// Every such name, in alphabetical order.
const std::vector<std::string>& FaultOperations();
nlohmann::ordered_json FaultRuleToJson(const FaultRule& rule);

// ASCII letters to lower case, every other byte as it is: the one folding
// behind every comparison of names, keys and paths that disregards letter
// case, so that stored lookup keys never depend on the C locale.
std::string LowerAscii(const std::string& text);

// Stores at most maxChars characters of text and then a NUL into out (which
// holds maxChars + 1 bytes); returns the number of characters stored. Every
// operation that reads a text into a caller's buffer goes through it.
size_t CopyText(std::string_view text, char* out, size_t maxChars);

// The directory key form of a name (what FormatServerName gives), for the
// view index; no fault check, no accounting.
std::string AbbreviateName(const std::string& name);

// The check for an operation that releases a handle (a close or a free): the
// release happens even when a rule makes the call fail, and the call then
// returns the rule's status. A failed close is thus reported to the caller
// without leaving the handle open, as the caller cannot release it again.
#define EMU_FAULT_DEFERRED(statusVar, op, alias, dbPathExpr)                 \
  STATUS statusVar = NOERROR;                                                \
  do {                                                                       \
    if (::emu::FaultsArmed() && ::emu::FaultWatched((op), (alias))) {        \
      if (const ::emu::FaultRule* emuRule_ =                                 \
              ::emu::FaultHit((op), (alias), (dbPathExpr)))                  \
        statusVar = emuRule_->status;                                        \
    }                                                                        \
  } while (0)

// Bounded input (bounded_input.cpp). The largest description a load reads,
// the largest server.json or notes.ini the start-up reads, and the deepest
// nesting of arrays and objects any JSON input may have.
constexpr size_t kMaxDescriptionBytes = 256u * 1024 * 1024;
constexpr size_t kMaxServerFileBytes = 16u * 1024 * 1024;
constexpr size_t kMaxJsonDepth = 64;
// Reads the whole file into *text: "" or the reason it cannot be had (a
// directory, unreadable, longer than maxBytes). Pipes and devices are read up
// to the limit, never past it.
std::string ReadBoundedFile(const std::string& file, size_t maxBytes, std::string* text);
// "" when no array or object of the JSON text lies deeper than
// kMaxJsonDepth, else a one-line message that starts with the JSON path of
// the first container too deep. The text need not be valid JSON.
std::string CheckJsonNesting(const std::string& text);

// Time helpers shared with the description code.
TIMEDATE MakeTimeDate(int year, int month, int day, int hour, int minute, int second,
                      int hundredth);
bool IsRealDate(const TIMEDATE& time);


// Normalises a database path as the interface describes (separators, ".nsf",
// no way out of the data directory). False when the path is not acceptable.
bool NormaliseDbPath(const std::string& path, std::string* normalised);
// Whether a normalised path names a file or folder of the server itself
// (server.json, notes.ini, log.txt, the queue locks in .queues, a database's
// SQLite companion files), which no database may be and no open may reach.
bool IsServerOwnPath(const std::string& normalised);
// Fault rules name databases by their normalised path; a path that does not
// normalise is matched as written.
std::string FaultPath(const char* path);

// The shut-down, in two halves around the closing of what the parts above
// keep open (PlatformShutdown). BeginShutdown ends the live status line,
// takes the leak report (written to standard error when a handle is left)
// and clears every fault rule, as nothing the clean-up does may fail on a
// rule of the run; EndShutdown frees the memory, releases the queues, closes
// the log and the signal handlers and closes the server. Both do nothing
// when no server is open.
LeakReport BeginShutdown();
void EndShutdown();

}  // namespace emu
