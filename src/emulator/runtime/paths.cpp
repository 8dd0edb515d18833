// Database paths: the one normal form every database path is compared in,
// and the paths of the server's own files, which no database may take.
#include <cstring>
#include <string>
#include <vector>

#include "emulator/runtime/runtime.h"

namespace emu {

bool NormaliseDbPath(const std::string& path, std::string* normalised) {
  if (path.empty() || path[0] == '/' || path[0] == '\\') return false;
  std::vector<std::string> parts;
  std::string part;
  for (size_t i = 0; i <= path.size(); ++i) {
    char c = i < path.size() ? path[i] : '/';
    if (c == '/' || c == '\\') {
      // Empty, "." and ".." components, and drive letters, have no place in
      // a path below the data directory.
      if (part.empty() || part == "." || part == ".." || part.find(':') != std::string::npos)
        return false;
      parts.push_back(part);
      part.clear();
    } else if (c == '\0') {
      return false;
    } else {
      part.push_back(c);
    }
  }
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out.push_back('/');
    out += p;
  }
  if (parts.back().find('.') == std::string::npos) out += ".nsf";
  *normalised = out;
  return true;
}

bool IsServerOwnPath(const std::string& normalised) {
  // The data directory's own files and the queue lock folder; a database
  // there would shadow the server's state or break its single-instance locks.
  static const char* const kServerEntries[] = {"server.json", "notes.ini", "log.txt", ".queues"};
  std::string lower = LowerAscii(normalised);
  std::string first = lower.substr(0, lower.find('/'));
  for (const char* entry : kServerEntries)
    if (first == entry) return true;
  // SQLite's companions of a database file ("mail/jdoe.nsf-wal") belong to it.
  static const char* const kCompanionSuffixes[] = {"-wal", "-shm", "-journal"};
  for (const char* suffix : kCompanionSuffixes) {
    size_t length = std::strlen(suffix);
    if (lower.size() > length && lower.compare(lower.size() - length, length, suffix) == 0)
      return true;
  }
  return false;
}

std::string FaultPath(const char* path) {
  if (!path) return "";
  std::string normalised;
  return NormaliseDbPath(path, &normalised) ? normalised : std::string(path);
}

}  // namespace emu
