// A mail file written while a pass reads it: the server keeps delivering mail
// during a pass. The reader reads the file as it was when it began, without
// making companion files; the writer's writes commit at once; the writer's
// log is not copied into the file under the reader; nothing is damaged.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "emulator/storage/storage.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace fs = std::filesystem;

namespace {

const std::string SORVANE = SORVANE_BIN_DIR "/sorvane";
const char* const SMALL_SERVER = SORVANE_SOURCE_DIR "/examples/small-server.json";

emu::StoredItem Text(const std::string& name, const std::string& text) {
  return {name, TYPE_TEXT, ITEM_SUMMARY, emu::TextValue(text)};
}

// A delivered memo; its body takes a page of its own, so that a few thousand
// deliveries fill the writer's log past the point where it is copied.
emu::StoredNote Delivery(long serial) {
  emu::StoredNote note;
  TIMEDATE posted{};
  char iso[32];
  std::snprintf(iso, sizeof iso, "20%02ld-%02ld-01T10:00:00Z", 10 + serial % 15, 1 + serial % 12);
  emu::TimeFromIso(iso, &posted);
  note.items = {Text("Form", "Memo"), Text("Subject", "delivery " + std::to_string(serial)),
                {"PostedDate", TYPE_TIME, ITEM_SUMMARY, emu::TimeValue(posted)},
                Text("Body", std::string(4000, static_cast<char>('a' + serial % 26)))};
  return note;
}

std::map<NOTEID, std::string> Subjects(emu::Store& store) {
  std::map<NOTEID, std::string> subjects;
  EXPECT_EQ(store.ForEachNote([&](const emu::StoredNote& note) {
    for (const emu::StoredItem& item : note.items)
      if (item.name == "Subject") subjects[note.id] = item.value;
    return true;
  }),
            NOERROR);
  return subjects;
}

bool Exists(const std::string& path) { return fs::exists(path); }

}  // namespace

// The writer runs in a process of its own while this one holds the file open
// to read it, as a pass does.
TEST(ConcurrentReadTest, AWriterWritesWhileAReaderReadsTheFileAsItLies) {
  const std::string dir = test::MakeTempDir("concurrent");
  const std::string file = dir + "/mail.nsf";
  {
    std::shared_ptr<emu::Store> store;
    ASSERT_EQ(emu::Store::Create(file, emu::DbFacts{}, &store), NOERROR);
    for (long serial = 0; serial < 50; ++serial) {
      emu::StoredNote note = Delivery(serial);
      ASSERT_EQ(store->WriteNote(&note), NOERROR);
    }
  }
  ASSERT_FALSE(Exists(file + "-wal"));

  std::shared_ptr<emu::Store> reader;
  ASSERT_EQ(emu::Store::Open(file, &reader), NOERROR);
  const std::map<NOTEID, std::string> before = Subjects(*reader);
  ASSERT_EQ(before.size(), 50u);
  EXPECT_FALSE(Exists(file + "-wal")) << "the reader made companion files";
  EXPECT_FALSE(Exists(file + "-shm")) << "the reader made companion files";
  const std::string asItLay = test::ReadWhole(file);

  constexpr long kDeliveries = 2500;
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    std::shared_ptr<emu::Store> store;
    if (emu::Store::Open(file, &store) != NOERROR) ::_exit(2);
    for (long serial = 50; serial < 50 + kDeliveries; ++serial) {
      emu::StoredNote note = Delivery(serial);
      if (store->WriteNote(&note) != NOERROR) ::_exit(3);
    }
    ::_exit(0);
  }
  // The writer finishes while the reader still holds the file: it was not
  // held up by it.
  int wstatus = 0;
  ASSERT_EQ(::waitpid(writer, &wstatus, 0), writer);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "a write failed (3) or the writer could not open the file (2)";

  // Within its read the reader sees the file as it was, and the file itself
  // was not touched: the writer's commits are in its log.
  EXPECT_EQ(Subjects(*reader), before);
  EXPECT_EQ(test::ReadWhole(file), asItLay) << "the log was copied into the file under the reader";
  EXPECT_TRUE(Exists(file + "-wal"));

  // The next read sees every delivery; the last connection to close copies
  // the log into the file and removes the companions.
  reader->EndRead();
  EXPECT_EQ(Subjects(*reader).size(), static_cast<size_t>(50 + kDeliveries));
  reader.reset();
  EXPECT_FALSE(Exists(file + "-wal"));
  EXPECT_EQ(test::IntegrityOf(file), "ok");
  fs::remove_all(dir);
}

// A pass over a server while mail keeps arriving in one of its mail files:
// the pass reads it without a failure, every delivery is kept, and the next
// pass counts them all.
TEST(ConcurrentReadTest, APassReadsAMailFileThatIsDeliveredTo) {
  const std::string dir = test::MakeTempDir("delivering");
  ASSERT_EQ(emu::LoadServerFromFile(SMALL_SERVER, dir), "");
  const std::string mailFile = dir + "/mail/jdoe.nsf";
  auto pass = [&dir] { return test::RunProgram(SORVANE, {"--data", dir}); };
  auto totalItems = [&dir] {
    std::string json;
    EXPECT_EQ(emu::DumpDatabase(dir + "/sorvane.nsf", &json), "");
    auto stats = nlohmann::json::parse(json);
    for (const auto& doc : stats["documents"])
      if (doc["items"].value("mfPath", "") == "mail\\jdoe") return doc["items"]["TotItem"].get<long>();
    return -1L;
  };
  ASSERT_EQ(pass().exitCode, 0);
  const long countedBefore = totalItems();
  ASSERT_GT(countedBefore, 0);

  int stop[2], report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(stop[1]);
    ::close(report[0]);
    std::shared_ptr<emu::Store> store;
    if (emu::Store::Open(mailFile, &store) != NOERROR) ::_exit(2);
    long delivered = 0;
    // Delivers until the pass is over (the stop pipe closes).
    for (;;) {
      emu::StoredNote note = Delivery(delivered);
      if (store->WriteNote(&note) != NOERROR) ::_exit(3);
      if (++delivered == 1 && ::write(report[1], "s", 1) != 1) ::_exit(4);
      pollfd ended{stop[0], POLLIN, 0};
      if (::poll(&ended, 1, 0) > 0) break;
    }
    store.reset();
    const bool told = ::write(report[1], &delivered, sizeof delivered) == sizeof delivered;
    ::_exit(told ? 0 : 4);
  }
  ::close(stop[0]);
  ::close(report[1]);
  char started = 0;
  ASSERT_EQ(::read(report[0], &started, 1), 1);

  test::ProcessResult during = pass();
  ::close(stop[1]);
  long delivered = 0;
  EXPECT_EQ(::read(report[0], &delivered, sizeof delivered), static_cast<ssize_t>(sizeof delivered));
  ::close(report[0]);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(writer, &wstatus, 0), writer);
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0) << "a delivery failed (3) or the writer could not open the file (2)";
  EXPECT_EQ(during.exitCode, 0) << during.err;
  EXPECT_EQ(during.out.find("ERROR"), std::string::npos) << during.out;
  EXPECT_GT(delivered, 0);

  test::ProcessResult after = pass();
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.out.find("ERROR"), std::string::npos) << after.out;
  EXPECT_EQ(totalItems(), countedBefore + delivered);
  EXPECT_FALSE(Exists(mailFile + "-wal"));
  EXPECT_EQ(test::IntegrityOf(mailFile), "ok");
  fs::remove_all(dir);
}
