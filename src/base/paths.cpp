// Comparing database paths the way the server resolves them.
#include <cstring>

#include "base/base.h"

namespace {

constexpr char DB_EXTENSION[] = ".nsf";
// The longest path a database can be named by: a mail file path and the
// extension the server adds.
constexpr size_t NORMAL_PATH_SIZE = WORK_ITEM_MAIL_FILE_SIZE + sizeof DB_EXTENSION;

// Writes the server's form of a path: "\" as "/", and ".nsf" added when the
// last component has no extension. False when it does not fit; such a path
// names no database of a work item.
bool NormalDbPath(const char* path, char* out, size_t outSize) {
  size_t length = strlen(path);
  if (length >= outSize) return false;
  bool lastHasDot = false;
  for (size_t i = 0; i < length; ++i) {
    char c = path[i] == '\\' ? '/' : path[i];
    if (c == '/') lastHasDot = false;
    if (c == '.') lastHasDot = true;
    out[i] = c;
  }
  out[length] = '\0';
  if (lastHasDot) return true;
  if (length + strlen(DB_EXTENSION) >= outSize) return false;
  memcpy(out + length, DB_EXTENSION, sizeof DB_EXTENSION);
  return true;
}

}  // namespace

bool SameDbPath(const char* a, const char* b) {
  char normalA[NORMAL_PATH_SIZE];
  char normalB[NORMAL_PATH_SIZE];
  if (!NormalDbPath(a, normalA, sizeof normalA) || !NormalDbPath(b, normalB, sizeof normalB)) return false;
  return strcmp(normalA, normalB) == 0;
}
