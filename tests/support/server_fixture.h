// A temporary server for a test: a data directory built from a description,
// with the platform open on it.
#pragma once

#include <string>
#include <vector>

namespace test {

class TempServer {
 public:
  // Writes the description into a fresh temporary directory, opens the
  // platform on it (emu::PlatformInit) and turns the log echo off. A load or
  // init failure is an ADD_FAILURE; the object is then usable but closed.
  explicit TempServer(const std::string& descriptionJson);
  // Shuts the platform down if it is still open and removes the directory.
  ~TempServer();

  TempServer(const TempServer&) = delete;
  TempServer& operator=(const TempServer&) = delete;

  const std::string& Dir() const { return dir_; }
  bool IsOpen() const { return open_; }

  // emu::PlatformShutdown(); returns the leak report text, "" when clean.
  std::string Shutdown();
  // PlatformInit again on the same directory (after Shutdown), log echo off.
  void Reopen();

  std::vector<std::string> Log() const;                 // emu::LogTexts()
  std::string Dump(const std::string& dbPath) const;   // emu::DumpDatabase of DIR/dbPath

 private:
  std::string dir_;
  bool open_ = false;
};

// A fresh, empty temporary directory (removed by the caller).
std::string MakeTempDir(const std::string& prefix);

// The whole of a file, byte for byte; "" when it cannot be read.
std::string ReadWhole(const std::string& path);

// The first column of the first row a pragma gives on an SQLite file ("" when
// it cannot be read). The file is opened with flags (an open URI reads it as
// it lies), so that a read changes nothing.
std::string PragmaOf(const std::string& file, const char* pragma, int flags = 0);
// SQLite's integrity check of a file, read through its companion files.
std::string IntegrityOf(const std::string& file);

}  // namespace test
