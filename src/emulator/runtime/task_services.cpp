// Task services: the server log, the status line, stop queries,
// configuration keys, error texts, the server name and message queues.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "emulator/runtime/runtime.h"
#include "emulator/runtime/runtime_state.h"

namespace emu {

namespace {

constexpr char kQueueKind[] = "queue";
constexpr char kDefaultTaskName[] = "Server";

// Status lines by handle, with the task name each was made for.
std::map<STATUSHANDLE, std::string> g_statusLines;

// Queues this process created: name -> descriptor of its locked lock file.
std::map<std::string, int> g_queues;
// Open queue handles -> queue name.
std::map<MQHANDLE, std::string> g_queueHandles;
MQHANDLE g_nextQueueHandle = 1;

// Echo of log lines on standard output; a setting of the process, kept across
// servers.
bool g_logEcho = true;

// A module value for QueryStatusDefaults: any address the task can hand back.
int g_moduleAnchor = 0;

struct ErrorText {
  STATUS code;
  const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {ERR_BAD_PARAM, "Invalid argument passed to the server"},
    {ERR_INVALID_HANDLE, "Invalid handle"},
    {ERR_NO_MEMORY, "Insufficient memory"},
    {ERR_UNSUPPORTED, "Operation not supported by this server"},
    {ERR_FILE_NOT_FOUND, "File does not exist"},
    {ERR_DB_DAMAGED, "Database is damaged and cannot be read"},
    {ERR_DB_WRITE, "Unable to write to database"},
    {ERR_NOT_SERVER_DIR, "Directory is not a server data directory"},
    {ERR_DISK_FULL, "Insufficient disk space"},
    {ERR_DB_NEWER, "Database was written by a newer version of the server and cannot be read"},
    {ERR_ARRAY_FULL, "Dynamic array is full"},
    {ERR_ARRAY_POSITION, "Dynamic array position is out of range"},
    {ERR_ITEM_NOT_FOUND, "Note item not found"},
    {ERR_NOTE_NOT_FOUND, "Invalid or nonexistent document"},
    {ERR_LIST_TOO_LARGE, "Text list is too large"},
    {ERR_ITEM_TYPE, "Item is not of the expected type"},
    {ERR_NOACCESS, "You are not authorized to perform that operation"},
    {ERR_NOT_FOUND, "Entry not found in index"},
    {ERR_TIME_CONVERSION, "Unable to interpret time or date"},
    {ERR_MQ_EXISTS, "Message queue already exists"},
    {ERR_MQ_NOT_FOUND, "Message queue does not exist"},
};

std::string MessageText(STATUS status) {
  WORD code = StatusCode(status);
  if (code == 0) return "No error";
  for (const ErrorText& entry : kErrorTexts)
    if (entry.code == code) return entry.text;
  char text[64];
  std::snprintf(text, sizeof text, "Unknown error code %u", static_cast<unsigned>(code));
  return text;
}

// Control characters become blanks, so a text can neither split nor forge a
// log line or the terminal's status line.
std::string Printable(const char* text) {
  std::string out = text ? text : "";
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  return out;
}

// The live status line: "[Sorvane 1:05] mail/jdoe.nsf", the task's name, the
// elapsed time of the run (m:ss) and the text the task set, redrawn in place
// on a terminal: "\r" to the line's start, then ESC [ K clears to its end.
constexpr char kClearLine[] = "\r\x1b[K";

// A terminal that understands the clearing sequence; TERM=dumb (an editor's
// shell buffer, say) does not.
bool StdoutIsTerminal() {
  if (isatty(STDOUT_FILENO) != 1) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

long long ElapsedSeconds() {
  auto elapsed = std::chrono::steady_clock::now() - runtime::Services().runStart;
  return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
}

std::string ElapsedText(long long seconds) {
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%lld:%02lld", seconds / 60, seconds % 60);
  return elapsed;
}

std::string TaskName() {
  runtime::TaskServices& services = runtime::Services();
  auto line = g_statusLines.find(services.defaultLine);
  return line != g_statusLines.end() ? line->second : kDefaultTaskName;
}

// Columns the line may take: one less than the terminal is wide, so that the
// cursor never reaches the last column and the terminal never wraps the line
// (a wrapped line could not be redrawn in place). 0 when the width is unknown.
size_t UsableColumns() {
  struct winsize size {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col < 2) return 0;
  return size.ws_col - 1u;
}

// Characters of a UTF-8 text (continuation bytes are not counted).
size_t Columns(const std::string& text) {
  size_t count = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

// The last `columns` characters of text, cut on a character boundary.
std::string TailColumns(const std::string& text, size_t columns) {
  size_t at = text.size();
  size_t taken = 0;
  while (at > 0 && taken < columns) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++taken;
  }
  return text.substr(at);
}

// The status line as drawn; an entry of the task's list of work shows its
// place in it first ("1,234/5,999 mail/jdoe.nsf"). A text too long for the
// terminal keeps its end (the file name of a long path) behind "...".
std::string LiveStatusText(long long seconds) {
  runtime::TaskServices& services = runtime::Services();
  std::string head = "[" + TaskName() + " " + ElapsedText(seconds) + "] ";
  if (services.listPlace > 0) head += GroupedCount(services.listPlace) + "/" + GroupedCount(services.listSize) + " ";
  std::string text = services.statusHistory.empty() ? "" : services.statusHistory.back();

  size_t columns = UsableColumns();
  if (columns == 0 || Columns(head) + Columns(text) <= columns) return head + text;
  constexpr char kEllipsis[] = "...";
  size_t fixed = Columns(head) + sizeof kEllipsis - 1;
  if (fixed < columns) return head + kEllipsis + TailColumns(text, columns - fixed);
  return TailColumns(head + text, columns);
}

// Appends the redrawn status line to out, when there is one to show.
void AppendLiveStatus(std::string* out) {
  runtime::TaskServices& services = runtime::Services();
  if (!services.liveStatus || !g_logEcho || services.statusHistory.empty()) return;
  services.liveStatusSeconds = ElapsedSeconds();
  *out += kClearLine;
  *out += LiveStatusText(services.liveStatusSeconds);
  services.liveStatusShown = true;
}

void WriteConsole(const std::string& out) {
  if (out.empty()) return;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void ClearLiveStatus() {
  runtime::TaskServices& services = runtime::Services();
  if (!services.liveStatusShown) return;
  services.liveStatusShown = false;
  WriteConsole(kClearLine);
}

void RedrawLiveStatus() {
  std::string out;
  AppendLiveStatus(&out);
  WriteConsole(out);
}

// Called from the stop queries, which the task asks after every document: the
// elapsed time moves on while one mail file takes long.
void TickLiveStatus() {
  runtime::TaskServices& services = runtime::Services();
  if (services.liveStatusShown && ElapsedSeconds() != services.liveStatusSeconds)
    RedrawLiveStatus();
}

// Test-only slowing of a run, so that a test can interrupt it midway.
void DelayStopQuery() {
  unsigned ms = runtime::Services().stopQueryDelayMs;
  if (ms == 0) return;
  struct timespec pause {};
  pause.tv_sec = ms / 1000;
  pause.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  nanosleep(&pause, nullptr);  // a signal cuts it short, which is what a stop wants
}

unsigned StopQueryDelayFromEnvironment() {
  constexpr unsigned kMaxDelayMs = 1000;
  const char* text = std::getenv("SORVANE_TEST_STOP_QUERY_DELAY_MS");
  if (text == nullptr || text[0] < '0' || text[0] > '9') return 0;
  char* end = nullptr;
  unsigned long ms = std::strtoul(text, &end, 10);
  return *end == '\0' && ms <= kMaxDelayMs ? static_cast<unsigned>(ms) : 0;
}

void WriteLogLine(const std::string& text) {
  runtime::TaskServices& services = runtime::Services();
  services.logTexts.push_back(text);
  TIMEDATE now;
  CurrentTimeDate(&now);
  std::string stamp = IsoFromTime(now).substr(0, 19);  // "YYYY-MM-DDTHH:MM:SS"
  if (stamp.size() == 19) stamp[10] = ' ';
  std::string line = stamp + "  " + text + "\n";
  bool unwritten = false;
  if (services.logFd >= 0) {
    // One write per line on an O_APPEND descriptor: lines of concurrent
    // writers never interleave.
    ssize_t written = write(services.logFd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size())) {
      // A full disk or a failing device: said once, not once a line.
      unwritten = true;
      if (!services.logWriteFailed)
        std::fprintf(stderr, "Sorvane platform: cannot write to %s/log.txt (%s); log lines that cannot be written there go to standard %s only\n",
                     OneLine(Server().dataDir).c_str(),
                     std::strerror(written < 0 ? errno : ENOSPC), g_logEcho ? "output" : "error");
      services.logWriteFailed = true;
    }
  }
  if (unwritten && !g_logEcho) std::fputs(line.c_str(), stderr);
  if (g_logEcho) {
    // The status line makes way for the log line and comes back under it,
    // all in one write.
    std::string out;
    if (services.liveStatusShown) out = kClearLine;
    out += line;
    if (services.liveStatusShown) AppendLiveStatus(&out);
    WriteConsole(out);
  }
}

// The queue's lock file: the name is hex-encoded, so no name can reach outside
// the lock directory or make an awkward file name.
std::string QueueLockPath(const std::string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : name) {
    hex += kHex[c >> 4];
    hex += kHex[c & 0xF];
  }
  return Server().dataDir + "/.queues/" + hex + ".lock";
}

}  // namespace

namespace runtime {

TaskServices& Services() {
  static TaskServices services;
  return services;
}

void OpenLog() {
  TaskServices& services = Services();
  std::string file = Server().dataDir + "/log.txt";
  // A server opened only to be read keeps its log lines in memory.
  if (Server().mode == OpenMode::kReadWrite) {
    services.logFd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (services.logFd < 0)
      std::fprintf(stderr, "Sorvane platform: cannot open %s for appending (%s); log lines go to standard output only\n",
                   OneLine(file).c_str(), std::strerror(errno));
  }
  g_statusLines.clear();
  // The server's own line is the default until the task sets its own.
  services.defaultLine = services.nextStatusLine++;
  g_statusLines[services.defaultLine] = kDefaultTaskName;
  // The console shows the live status line where the log lines go, and only
  // on a terminal: a file or a pipe gets the log lines alone.
  services.liveStatus = StdoutIsTerminal();
  services.terminal = services.liveStatus;
  services.runStart = std::chrono::steady_clock::now();
  services.stopQueryDelayMs = StopQueryDelayFromEnvironment();
}

void EndLiveStatus() {
  ClearLiveStatus();
  Services().liveStatus = false;
}

void CloseTaskServices() {
  TaskServices& services = Services();
  EndLiveStatus();
  if (services.logFd >= 0) close(services.logFd);
  g_statusLines.clear();
  services = TaskServices{};
}

void CloseAllQueues() {
  for (auto& [name, fd] : g_queues) close(fd);  // closing drops the lock
  g_queues.clear();
  g_queueHandles.clear();
}

}  // namespace runtime

std::string AbbreviateName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string part =
        name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    size_t equals = part.find('=');
    if (equals != std::string::npos) part.erase(0, equals + 1);
    if (start > 0) out += '/';
    out += part;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

std::vector<std::string> LogTexts() { return runtime::Services().logTexts; }

void SetLogEcho(bool echo) { g_logEcho = echo; }

std::vector<std::string> StatusHistory() { return runtime::Services().statusHistory; }

ConsoleRun ConsoleRunSoFar() {
  runtime::TaskServices& services = runtime::Services();
  ConsoleRun run;
  run.live = services.terminal && g_logEcho;
  run.task = TaskName();
  run.elapsed = ElapsedText(ElapsedSeconds());
  run.listSize = services.listSize;
  run.entries = services.listEntries;
  run.stopped = services.idleStopAnswered || services.terminateStopAnswered;
  return run;
}

std::string GroupedCount(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void SetReadBufferLimit(uint32_t bytes) {
  constexpr uint32_t kMaxReadBuffer = 65536;
  Server().readBufferLimit = bytes == 0 || bytes > kMaxReadBuffer ? kMaxReadBuffer : bytes;
}

void RequestStop() { runtime::Services().stopRequested = true; }

}  // namespace emu

using namespace emu;

void LogMessage(const char* text, STATUS status) {
  std::string line = Printable(text);
  if (status != NOERROR) line += ": " + MessageText(status);
  WriteLogLine(line);
}

void LogError(const char* text, STATUS status, const char* argument) {
  std::string line = Printable(text) + ": " + MessageText(status);
  if (argument != nullptr && argument[0] != '\0') line += " (" + Printable(argument) + ")";
  WriteLogLine(line);
}

void QueryStatusDefaults(HMODULE* module, STATUSHANDLE* defaultLine) {
  if (module) *module = &g_moduleAnchor;
  if (defaultLine) *defaultLine = runtime::Services().defaultLine;
}

void DeleteStatusLine(STATUSHANDLE line) {
  g_statusLines.erase(line);
  if (runtime::Services().defaultLine == line) runtime::Services().defaultLine = 0;
}

STATUSHANDLE CreateStatusLine(const char* taskName) {
  EMU_FAULT_RESULT("CreateStatusLine", nullptr, "", STATUSHANDLE, 0);
  STATUSHANDLE line = runtime::Services().nextStatusLine++;
  g_statusLines[line] = Printable(taskName);
  return line;
}

void SetStatusDefaults(HMODULE, STATUSHANDLE line) {
  if (g_statusLines.count(line)) runtime::Services().defaultLine = line;
}

void SetStatusText(const char* text) {
  runtime::TaskServices& services = runtime::Services();
  std::string shown = Printable(text);
  size_t index = 0, count = 0;
  if (text != nullptr && ArrayElementAt(text, &index, &count)) {
    services.listPlace = index + 1;
    services.listSize = count;
    services.listEntries.push_back(ListEntryShown{shown, services.logTexts.size()});
  } else {
    services.listPlace = 0;
  }
  services.statusHistory.push_back(shown);
  RedrawLiveStatus();
}

namespace {

// A stop query's answer: a fault rule for the operation, else whether a
// signal or the server asked the task to stop.
BOOL StopAnswer(const char* op) {
  EMU_FAULT_RESULT(op, nullptr, "", BOOL, 1);
  return runtime::g_stopSignal || runtime::Services().stopRequested ? 1 : 0;
}

// Both stop queries: the slowing for tests, the clock of the status line,
// and, for the console's closing line, the answer given.
BOOL StopQuery(const char* op, bool* answered) {
  DelayStopQuery();
  TickLiveStatus();
  BOOL stop = StopAnswer(op);
  *answered = stop != 0;
  return stop;
}

}  // namespace

BOOL IdleCheck() { return StopQuery("IdleCheck", &runtime::Services().idleStopAnswered); }

BOOL ShouldTerminate() {
  return StopQuery("ShouldTerminate", &runtime::Services().terminateStopAnswered);
}

int32_t ReadConfigInt(const char* key) {
  EMU_FAULT_RESULT("ReadConfigInt", nullptr, "", int32_t, 0);
  if (key == nullptr) return 0;
  auto found = runtime::Config().find(LowerAscii(key));
  if (found == runtime::Config().end()) return 0;
  // Wholly a number: blanks, an optional sign, digits, blanks.
  const std::string& value = found->second;
  size_t at = value.find_first_not_of(" \t");
  size_t end = value.find_last_not_of(" \t");
  if (at == std::string::npos) return 0;
  std::string number = value.substr(at, end - at + 1);
  size_t digitsAt = number[0] == '+' || number[0] == '-' ? 1 : 0;
  if (digitsAt == number.size()) return 0;
  for (size_t i = digitsAt; i < number.size(); ++i)
    if (number[i] < '0' || number[i] > '9') return 0;
  errno = 0;
  long long parsed = std::strtoll(number.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed < INT32_MIN || parsed > INT32_MAX) return 0;
  return static_cast<int32_t>(parsed);
}

WORD LoadErrorText(HMODULE, STATUS code, char* buffer, WORD bufferLen) {
  if (buffer == nullptr || bufferLen == 0) return 0;
  // A rule makes the text empty; the caller's buffer is always a valid text.
  std::string text = FaultsArmed() && FaultHit("LoadErrorText", nullptr, "") ? "" : MessageText(code);
  return static_cast<WORD>(CopyText(text, buffer, bufferLen - 1u));
}

STATUS GetServerName(char* buffer) {
  EMU_FAULT_STATUS("GetServerName", nullptr, "");
  if (buffer == nullptr) return ERR_BAD_PARAM;
  CopyText(Server().serverName, buffer, MAXUSERNAME);
  return NOERROR;
}

STATUS FormatServerName(DWORD, const char*, const char* name, char* out, WORD outSize,
                        WORD* outLen) {
  EMU_FAULT_STATUS("FormatServerName", nullptr, "");
  if (name == nullptr || out == nullptr || outSize == 0) return ERR_BAD_PARAM;
  size_t length = CopyText(AbbreviateName(name), out, outSize - 1u);
  if (outLen) *outLen = static_cast<WORD>(length);
  return NOERROR;
}

STATUS CreateQueue(const char* name, WORD, DWORD) {
  EMU_FAULT_STATUS("CreateQueue", nullptr, "");
  if (name == nullptr || name[0] == '\0' || !Server().open) return ERR_BAD_PARAM;
  if (Server().mode == OpenMode::kReadOnly) return ERR_NOACCESS;  // its lock is a file
  if (g_queues.count(name)) return ERR_MQ_EXISTS;
  std::string dir = Server().dataDir + "/.queues";
  if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return ERR_NO_MEMORY;
  std::string path = QueueLockPath(name);
  // The lock file is never removed: a process that opened it just before an
  // unlink would lock a file no one else can see.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // A lock file made by another user: a lock needs only a descriptor that
  // reads it, so a user who may not write it is not taken for a second
  // instance.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ERR_NO_MEMORY;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return ERR_MQ_EXISTS;
  }
  g_queues[name] = fd;
  return NOERROR;
}

STATUS MQOpen(const char* name, DWORD, MQHANDLE* queue) {
  EMU_FAULT_STATUS("MQOpen", nullptr, "");
  if (name == nullptr || queue == nullptr) return ERR_BAD_PARAM;
  if (!g_queues.count(name)) return ERR_MQ_NOT_FOUND;
  MQHANDLE handle = g_nextQueueHandle++;
  g_queueHandles[handle] = name;
  Opened(kQueueKind, handle, Printable(name));
  *queue = handle;
  return NOERROR;
}

STATUS CloseQueue(MQHANDLE queue, DWORD) {
  EMU_FAULT_DEFERRED(injected, "CloseQueue", nullptr, "");
  auto handle = g_queueHandles.find(queue);
  if (handle == g_queueHandles.end()) return ERR_INVALID_HANDLE;
  auto created = g_queues.find(handle->second);
  if (created != g_queues.end()) {
    close(created->second);
    g_queues.erase(created);
  }
  g_queueHandles.erase(handle);
  Closed(kQueueKind, queue);
  return injected;
}
