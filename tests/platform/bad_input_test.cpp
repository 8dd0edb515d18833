// The emulated server against bad input and a hostile file system: server
// files that are directories, devices or nested without end, database paths
// that name the server's own files, and files the process may not write.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "emulator/emulator.h"
#include "emulator/storage/storage.h"
#include "platform/platform.h"
#include "support/server_fixture.h"
#include "support/write_access.h"

namespace {

namespace fs = std::filesystem;

constexpr char kServer[] = R"({
  "server": "CN=Mail01/O=Acme",
  "clock": "2026-06-30T08:00:00Z",
  "databases": [
    { "path": "names.nsf", "design": "directory" },
    { "path": "mail/jdoe.nsf", "design": "mail", "documents": [ { "items": { "Form": "Memo" } } ] },
    { "path": "sorvane.nsf", "design": "statistics" } ] })";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

TEST(BadServerFiles, StartUpRefusesWhatItCannotReadWithTheReason) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> spoil;
    const char* reason;
  };
  const Case cases[] = {
      {"server.json is a directory",
       [](const std::string& dir) { fs::create_directory(dir + "/server.json"); }, "is a directory"},
      {"server.json is an endless device",
       [](const std::string& dir) { fs::create_symlink("/dev/zero", dir + "/server.json"); },
       "larger than the limit of 16777216 bytes"},
      {"server.json nested without end",
       [](const std::string& dir) {
         WriteFile(dir + "/server.json", R"({"server": "S", "faults": [)" +
                                             std::string(100000, '[') + std::string(100000, ']') + "]}");
       },
       "server.json: faults[0][0][0]"},
      {"notes.ini is a directory",
       [](const std::string& dir) {
         WriteFile(dir + "/server.json", R"({"server": "S"})");
         fs::create_directory(dir + "/notes.ini");
       },
       "notes.ini: cannot read the file: it is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = test::MakeTempDir("bad-server-files");
    c.spoil(dir);
    std::string error;
    EXPECT_EQ(emu::PlatformInit(dir, &error), ERR_NOT_SERVER_DIR);
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_FALSE(emu::Server().open);
    EXPECT_FALSE(fs::exists(dir + "/log.txt"));
    fs::remove_all(dir);
  }
}

TEST(ServerOwnPaths, NoOpenReachesTheServersOwnFiles) {
  test::TempServer server(kServer);
  ASSERT_TRUE(server.IsOpen());
  const std::string dir = server.Dir();
  // Real database files where the server keeps its own state; a link from a
  // database path into the lock folder.
  fs::create_directories(dir + "/.queues");
  for (const char* planted : {".queues/x.nsf", "notes.ini", "sorvane.nsf-shm", "mail/jdoe.nsf-wal"})
    fs::copy_file(dir + "/names.nsf", dir + "/" + planted, fs::copy_options::overwrite_existing);
  fs::create_symlink("../.queues/x.nsf", dir + "/mail/link.nsf");

  for (const char* path : {".queues/x.nsf", ".queues\\x", ".QUEUES/x", "notes.ini", "server.json",
                           "log.txt", "sorvane.nsf-shm", "mail/jdoe.nsf-wal", "mail/link"}) {
    SCOPED_TRACE(path);
    DBHANDLE db = 0;
    EXPECT_EQ(OpenDatabase(path, &db), ERR_FILE_NOT_FOUND);
    EXPECT_EQ(db, 0u);
    EXPECT_EQ(OpenDatabaseEx(path, 0, 0, nullptr, &db, nullptr, nullptr), ERR_FILE_NOT_FOUND);
  }
  // The ordinary databases open, and the single-instance queue still works.
  DBHANDLE db = 0;
  ASSERT_EQ(OpenDatabase("mail/jdoe", &db), NOERROR);
  EXPECT_EQ(NSFDbClose(db), NOERROR);
  ASSERT_EQ(CreateQueue("MQ$SORVANE", 65535, 0), NOERROR);
  MQHANDLE queue = 0;
  ASSERT_EQ(MQOpen("MQ$SORVANE", 0, &queue), NOERROR);
  EXPECT_EQ(CloseQueue(queue, 0), NOERROR);
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(AccessFailures, AreReportedAsAccessNotAsDamage) {
  std::string dir = test::MakeTempDir("access");
  ASSERT_EQ(emu::LoadServerFromJson(kServer, dir), "");

  // The data directory cannot be written: no database can be opened (its
  // companion files cannot be made), and each says why.
  std::string statuses = test::WithoutWriteAccess(dir, false, [&dir]() {
    emu::SetLogEcho(false);
    std::string error;
    if (emu::PlatformInit(dir, &error) != NOERROR) return "init: " + error;
    std::string out;
    for (const char* path : {"sorvane.nsf", "names.nsf", "mail/jdoe.nsf"}) {
      DBHANDLE db = 0;
      out += std::to_string(OpenDatabase(path, &db)) + " ";
      if (db != 0) NSFDbClose(db);
    }
    return out + (emu::PlatformShutdown().Clean() ? "clean" : "leak");
  });
  EXPECT_EQ(statuses, "582 582 582 clean");

  // The directories can be written but the files cannot: the databases open
  // for reading, and every write is refused for want of access.
  statuses = test::WithoutWriteAccess(dir, true, [&dir]() {
    emu::SetLogEcho(false);
    std::string error;
    if (emu::PlatformInit(dir, &error) != NOERROR) return "init: " + error;
    std::string out;
    DBHANDLE db = 0;
    out += std::to_string(OpenDatabase("mail/jdoe.nsf", &db)) + " ";
    NOTEHANDLE note = 0;
    out += std::to_string(NSFNoteCreate(db, &note)) + " ";
    NSFItemSetText(note, "Form", "Memo", 4);
    out += std::to_string(NSFNoteUpdate(note, 0)) + " ";
    NSFNoteClose(note);
    out += std::to_string(NSFNoteDelete(db, 4, 0)) + " ";
    NSFDbClose(db);
    return out + (emu::PlatformShutdown().Clean() ? "clean" : "leak");
  });
  EXPECT_EQ(statuses, "0 0 582 582 clean");
  fs::remove_all(dir);
}

}  // namespace
