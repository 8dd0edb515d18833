#include "support/server_fixture.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "emulator/emulator.h"
#include "emulator/storage/storage.h"

namespace test {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string MakeTempDir(const std::string& prefix) {
  std::string base = testing::TempDir();
  if (base.empty()) base = "/tmp/";
  if (base.back() != '/') base += '/';
  std::string pattern = base + prefix + "-XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "cannot create a temporary directory from " << pattern;
    return "";
  }
  return std::string(buffer.data());
}

TempServer::TempServer(const std::string& descriptionJson) {
  dir_ = MakeTempDir("sorvane-server");
  if (dir_.empty()) return;
  std::string error = emu::LoadServerFromJson(descriptionJson, dir_);
  // dir_ stays set after a refused description, so the destructor still removes the directory.
  if (!error.empty()) {
    ADD_FAILURE() << "server description refused: " << error;
    return;
  }
  Reopen();
}

TempServer::~TempServer() {
  if (open_) Shutdown();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string TempServer::Shutdown() {
  if (!open_) return "";
  // Cleared first, so a later call, the destructor's included, returns "" or does nothing.
  open_ = false;
  return emu::PlatformShutdown().Text();
}

void TempServer::Reopen() {
  if (open_) {
    ADD_FAILURE() << "Reopen while the server is open";
    return;
  }
  std::string error;
  STATUS status = emu::PlatformInit(dir_, &error);
  if (status != NOERROR) {
    ADD_FAILURE() << "PlatformInit(" << dir_ << ") failed with " << status << ": " << error;
    return;
  }
  open_ = true;
  emu::SetLogEcho(false);
}

std::vector<std::string> TempServer::Log() const { return emu::LogTexts(); }

std::string TempServer::Dump(const std::string& dbPath) const {
  std::string normalised;
  if (!emu::NormaliseDbPath(dbPath, &normalised)) {
    ADD_FAILURE() << "not a database path: " << dbPath;
    return "";
  }
  std::string json;
  std::string error = emu::DumpDatabase(dir_ + "/" + normalised, &json);
  if (!error.empty()) {
    ADD_FAILURE() << "dump of " << dbPath << " failed: " << error;
    return "";
  }
  return json;
}

std::string PragmaOf(const std::string& file, const char* pragma, int flags) {
  if (flags == 0) flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI;
  sqlite3* db = nullptr;
  std::string result;
  const std::string name = (flags & SQLITE_OPEN_URI) ? "file:" + file + "?immutable=1" : file;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, pragma, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW &&
        sqlite3_column_text(s, 0))
      result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return result;
}

std::string IntegrityOf(const std::string& file) {
  return PragmaOf(file, "PRAGMA integrity_check", SQLITE_OPEN_READONLY);
}

}  // namespace test
