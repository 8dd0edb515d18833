// Comparing database paths the way the server resolves them.
#include <cstring>

#include "base/base.h"

namespace {

constexpr char DB_EXTENSION[] = ".nsf";
// Room for any path the task reads (a mail file path, a path item read with
// 500 characters) and the extension the server adds.
constexpr size_t NORMAL_PATH_SIZE = 512 + sizeof DB_EXTENSION;

// Writes the server's form of a path: "\" as "/", and ".nsf" added when the
// last component has no extension. False when it does not fit.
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

// Both forms, when both fit; *fit tells.
int CompareNormal(const char* a, const char* b, bool* fit) {
  char normalA[NORMAL_PATH_SIZE];
  char normalB[NORMAL_PATH_SIZE];
  bool fitA = NormalDbPath(a, normalA, sizeof normalA);
  bool fitB = NormalDbPath(b, normalB, sizeof normalB);
  *fit = fitA && fitB;
  if (*fit) return strcmp(normalA, normalB);
  // A path too long to hold names no database the task reads; such paths
  // order after all others, among themselves as written.
  if (fitA != fitB) return fitA ? -1 : 1;
  return strcmp(a, b);
}

}  // namespace

int CompareDbPaths(const char* a, const char* b) {
  bool fit = false;
  return CompareNormal(a, b, &fit);
}

bool SameDbPath(const char* a, const char* b) {
  bool fit = false;
  return CompareNormal(a, b, &fit) == 0 && fit;
}
