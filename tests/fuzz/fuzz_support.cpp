/*
 * Creates the scratch directory on the first request and shares its path with an exit handler
 * through a file-level string; the other helpers keep no state.
 */
#include "fuzz/fuzz_support.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <filesystem>

namespace fuzz {

namespace {

std::string g_scratch;

// The scratch area goes when the run ends normally; after a crash it stays
// for a look.
void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(g_scratch, ec);
}

}  // namespace

const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") +
                          "/sorvane-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      abort();
    }
    // The handler needs this copy: dir is fully constructed only after the registration below, so
    // it is destroyed before the handler runs.
    g_scratch = pattern;
    std::atexit(RemoveScratch);
    return pattern;
  }();
  return dir;
}

void Require(bool ok, const std::string& message) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", message.c_str());
  abort();
}

bool OneLineText(const std::string& text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20; the cast lets UTF-8 such
    // as 0xC3 0xA9 pass.
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, not an exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace fuzz
