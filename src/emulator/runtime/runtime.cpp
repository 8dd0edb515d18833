// The open server: start-up from the data directory, the runtime's half of
// the shut-down with the leak report, and the accounting of every handle
// given out.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "emulator/runtime/runtime.h"
#include "emulator/runtime/runtime_state.h"

namespace emu {

namespace {

ServerState g_server;

// Open handles by kind and handle; seq keeps the order in which they were
// given out, so the leak report lists them as they were opened. A document
// and its item pool are recorded and forgotten for every document a pass
// reads, so the key is a number: the kind's place in g_kinds, then the handle.
struct OpenEntry {
  uint64_t seq = 0;
  std::string what;
  Describer describe = nullptr;  // makes what when set
};
std::unordered_map<uint64_t, OpenEntry> g_open;
uint64_t g_openSeq = 0;
// The kinds met so far, in the order first met; a few names, kept for the run
// of the process. Callers pass the kind as a constant, so the texts a kind was
// passed as are remembered with its place and found again by their address.
std::vector<std::string> g_kinds;
std::vector<std::pair<const char*, size_t>> g_kindTexts;

uint64_t OpenKey(const char* kind, uint32_t handle) {
  for (const auto& [text, index] : g_kindTexts)
    if (text == kind) return (uint64_t{index} << 32) | handle;
  size_t index = 0;
  while (index < g_kinds.size() && g_kinds[index] != kind) ++index;
  if (index == g_kinds.size()) g_kinds.emplace_back(kind);
  g_kindTexts.emplace_back(kind, index);
  return (uint64_t{index} << 32) | handle;
}

// The signals that ask the task to stop: Ctrl-C, a kill, and the hang-up of
// the terminal or session the run was started from. Each ends the run through
// its stop path rather than at once, so no write is cut off half-way.
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction g_oldActions[std::size(kStopSignals)];
bool g_handlersInstalled = false;

extern "C" void OnStopSignal(int) { runtime::g_stopSignal = 1; }

// A signal that was ignored when the process started (a background job of a
// shell script ignores SIGINT) stays ignored.
void InstallSignalHandler(int signalNumber, struct sigaction* old) {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(signalNumber, nullptr, old);
  if (old->sa_handler != SIG_IGN) sigaction(signalNumber, &action, nullptr);
}

void InstallSignalHandlers() {
  for (size_t i = 0; i < std::size(kStopSignals); ++i) InstallSignalHandler(kStopSignals[i], &g_oldActions[i]);
  g_handlersInstalled = true;
}

void RestoreSignalHandlers() {
  if (!g_handlersInstalled) return;
  for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &g_oldActions[i], nullptr);
  g_handlersInstalled = false;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

// notes.ini: KEY=VALUE lines; blank lines and lines without '=' are ignored.
// A later line for the same key replaces an earlier one. A server without
// notes.ini has no keys; "" or the reason the file cannot be read.
std::string ReadNotesIni(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) return "";
  std::string text;
  std::string error = ReadBoundedFile(file, kMaxServerFileBytes, &text);
  if (!error.empty()) return "notes.ini: " + error;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = Trim(line.substr(0, equals));
    if (key.empty()) continue;
    std::string value = line.substr(equals + 1);
    if (!value.empty() && value.back() == '\r') value.pop_back();
    runtime::Config()[LowerAscii(key)] = value;
  }
  return "";
}

// server.json as JSON: "" or the reason it cannot be had.
std::string ParseServerJson(const std::string& dir, nlohmann::json* json) {
  std::string text;
  std::string error = ReadBoundedFile(dir + "/server.json", kMaxServerFileBytes, &text);
  if (!error.empty()) return dir + "/server.json: " + error;
  error = CheckJsonNesting(text);
  if (!error.empty()) return "server.json: " + error;
  try {
    *json = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return "server.json is not valid JSON: " + std::string(e.what());
  }
  return "";
}

// Reads server.json into a fresh state; "" or the reason for refusing it.
std::string ReadServerJson(const std::string& dir, ServerState* state,
                           std::vector<FaultRule>* faults) {
  nlohmann::json json;
  std::string error = ParseServerJson(dir, &json);
  if (!error.empty()) return error;
  if (!json.is_object()) return "server.json: not a JSON object";
  auto name = json.find("server");
  if (name == json.end() || !name->is_string() || name->get<std::string>().empty())
    return "server.json: server: the server's name is missing";
  state->serverName = name->get<std::string>();
  if (state->serverName.size() > MAXUSERNAME)
    return "server.json: server: longer than " + std::to_string(MAXUSERNAME) + " characters";
  auto clock = json.find("clock");
  if (clock != json.end() && !clock->is_null()) {
    if (!clock->is_string() || !TimeFromIso(clock->get<std::string>(), &state->frozenClock))
      return "server.json: clock: not a time such as \"2026-06-30T08:00:00Z\"";
    state->clockFrozen = true;
  }
  auto limit = json.find("readBufferLimit");
  if (limit != json.end()) {
    if (!limit->is_number_integer() || limit->get<int64_t>() < 1 ||
        limit->get<int64_t>() > 65536)
      return "server.json: readBufferLimit: an integer from 1 to 65536 is expected";
    state->readBufferLimit = static_cast<uint32_t>(limit->get<int64_t>());
  }
  auto rules = json.find("faults");
  if (rules != json.end()) {
    if (!rules->is_array()) return "server.json: faults: an array is expected";
    for (size_t i = 0; i < rules->size(); ++i) {
      FaultRule rule;
      std::string error = FaultRuleFromJson((*rules)[i], &rule);
      if (!error.empty()) return "server.json: faults[" + std::to_string(i) + "]." + error;
      faults->push_back(rule);
    }
  }
  return "";
}

}  // namespace

namespace runtime {

volatile std::sig_atomic_t g_stopSignal = 0;

std::map<std::string, std::string>& Config() {
  static std::map<std::string, std::string> config;
  return config;
}

}  // namespace runtime

ServerState& Server() { return g_server; }

std::string LowerAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

size_t CopyText(std::string_view text, char* out, size_t maxChars) {
  size_t length = text.size() < maxChars ? text.size() : maxChars;
  std::memcpy(out, text.data(), length);
  out[length] = '\0';
  return length;
}

void Opened(const char* kind, uint32_t handle, const std::string& what) {
  g_open[OpenKey(kind, handle)] = OpenEntry{++g_openSeq, what, nullptr};
}

void OpenedDescribedBy(const char* kind, uint32_t handle, Describer describe) {
  g_open[OpenKey(kind, handle)] = OpenEntry{++g_openSeq, std::string(), describe};
}

void Closed(const char* kind, uint32_t handle) { g_open.erase(OpenKey(kind, handle)); }

std::string LeakReport::Text() const {
  std::string text;
  for (const std::string& line : open) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

bool IsServerDirectory(const std::string& dir) {
  nlohmann::json json;
  return ParseServerJson(dir, &json).empty() && json.is_object();
}

STATUS PlatformInit(const std::string& dataDir, std::string* error, OpenMode mode) {
  auto refuse = [error](const std::string& reason) {
    if (error) *error = reason;
    return ERR_NOT_SERVER_DIR;
  };
  if (g_server.open) {
    if (error) *error = "a server is already open in this process";
    return ERR_BAD_PARAM;
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::canonical(dataDir.empty() ? "." : dataDir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec))
    return refuse("not a directory: " + dataDir);
  std::string dirText = dir.string();
  while (dirText.size() > 1 && dirText.back() == '/') dirText.pop_back();

  ServerState state;
  std::vector<FaultRule> faults;
  std::string reason = ReadServerJson(dirText, &state, &faults);
  if (!reason.empty()) return refuse(reason);

  runtime::Config().clear();
  reason = ReadNotesIni(dirText + "/notes.ini");
  if (!reason.empty()) {
    runtime::Config().clear();
    return refuse(reason);
  }

  state.open = true;
  state.dataDir = dirText;
  state.mode = mode;
  g_server = state;
  g_open.clear();
  runtime::ResetFaults();
  for (const FaultRule& rule : faults) AddFault(rule);
  runtime::g_stopSignal = 0;
  runtime::Services() = runtime::TaskServices{};
  runtime::OpenLog();
  InstallSignalHandlers();
  if (error) error->clear();
  return NOERROR;
}

LeakReport BeginShutdown() {
  LeakReport report;
  if (!g_server.open) return report;
  runtime::EndLiveStatus();

  std::vector<std::pair<uint64_t, std::string>> lines;
  for (const auto& [key, entry] : g_open) {
    const uint32_t number = static_cast<uint32_t>(key & 0xFFFFFFFFu);
    char handle[32];
    std::snprintf(handle, sizeof handle, "0x%X", number);
    const std::string what = entry.describe ? entry.describe(number) : entry.what;
    lines.emplace_back(entry.seq, g_kinds[key >> 32] + " " + handle + " " + what);
  }
  std::sort(lines.begin(), lines.end());
  for (auto& line : lines) report.open.push_back(std::move(line.second));
  if (!report.Clean())
    std::fprintf(stderr, "Sorvane platform: %zu handle(s) still open at shutdown:\n%s\n",
                 report.open.size(), report.Text().c_str());

  // Nothing the clean-up does may fail on a rule of the run.
  runtime::ResetFaults();
  return report;
}

void EndShutdown() {
  if (!g_server.open) return;
  runtime::FreeAllMemory();
  runtime::CloseAllQueues();
  runtime::CloseTaskServices();
  RestoreSignalHandlers();

  g_open.clear();
  runtime::Config().clear();
  runtime::g_stopSignal = 0;
  g_server = ServerState{};
}

STATUS PlatformTaskEnd(STATUS taskStatus) {
  runtime::EndLiveStatus();  // the task is over: its status line leaves the console
  if (taskStatus != NOERROR) LogMessage("Task ended with an error", taskStatus);
  return taskStatus;
}

}  // namespace emu
