// Several runs over a changing directory, and two servers of one domain that
// write into one statistics database: after every run the database holds
// exactly the entries of the mail files homed on each server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addin/multi_run_support.h"

namespace {

using mr::Entries;
using mr::EntriesOf;
using mr::Json;
using mr::Lines;
using mr::Sorted;

constexpr char MAIL01[] = "CN=Mail01/O=Acme";
constexpr char MAIL02[] = "CN=Mail02/O=Acme";

struct Person {
  const char* fullName;
  const char* path;
  const char* replicaId;
};
constexpr Person JDOE{"CN=Jane Doe/O=Acme", "mail/jdoe", "C1257A2B0056C3F1"};
constexpr Person ASMITH{"CN=Al Smith/O=Acme", "mail/asmith", "00000A2B0000C3F1"};
constexpr Person BGONE{"CN=Bo Gone/O=Acme", "mail/bgone", "0000000000000B0B"};
constexpr Person CNEW{"CN=Cy New/O=Acme", "mail/cnew", "0000000000000C0C"};
constexpr Person DFLAKY{"CN=Di Flaky/O=Acme", "mail/dflaky", "0000000000000D0D"};

Json DirectoryDoc(const Person& person, const char* server) { return mr::PersonOn(person.fullName, person.path, server); }
Json MailFileOf(const Person& person) { return mr::MailFile(person.path, person.replicaId); }
Lines EntriesOf(const Person& person, const char* server, int day) {
  return mr::EntriesOf(person.replicaId, person.path, server, day);
}

// Run 1: jdoe, asmith, bgone and dflaky are homed here. Before run 2 asmith
// moves to another server, bgone leaves with his mail file, cnew arrives and
// dflaky's mail file cannot be opened for that one run. Run 3 sees the
// directory of run 2 with every mail file readable again.
TEST(MultiRun, AfterEachRunTheDatabaseHoldsExactlyTheEntriesOfTheMailFilesHomedHere) {
  Json directory = Json::array({DirectoryDoc(JDOE, MAIL01), DirectoryDoc(ASMITH, MAIL01), DirectoryDoc(BGONE, MAIL01),
                                DirectoryDoc(DFLAKY, MAIL01)});
  Json mailFiles = Json::array({MailFileOf(JDOE), MailFileOf(ASMITH), MailFileOf(BGONE), MailFileOf(DFLAKY)});
  mr::RunResult first = mr::RunOn(mr::ServerOn(MAIL01, 1, directory, mailFiles));
  EXPECT_EQ(Sorted({Entries(first.stats)}), Sorted({EntriesOf(JDOE, MAIL01, 1), EntriesOf(ASMITH, MAIL01, 1),
                                                    EntriesOf(BGONE, MAIL01, 1), EntriesOf(DFLAKY, MAIL01, 1)}));

  directory = Json::array({DirectoryDoc(JDOE, MAIL01), DirectoryDoc(ASMITH, MAIL02), DirectoryDoc(CNEW, MAIL01),
                           DirectoryDoc(DFLAKY, MAIL01)});
  mailFiles = Json::array({MailFileOf(JDOE), MailFileOf(CNEW), MailFileOf(DFLAKY)});
  Json flaky = Json::array({sv::Fault("OpenDatabaseEx", "mail/dflaky.nsf", 1, 260)});
  mr::RunResult second = mr::RunOn(mr::ServerOn(MAIL01, 2, directory, mailFiles, first.stats, flaky));
  EXPECT_EQ(Sorted({Entries(second.stats)}),
            Sorted({EntriesOf(JDOE, MAIL01, 2), EntriesOf(CNEW, MAIL01, 2), EntriesOf(DFLAKY, MAIL01, 1)}));
  EXPECT_EQ(sv::LinesWith(second.log, "ERROR"),
            (Lines{"Sorvane: ERROR mail/dflaky - Database is damaged and cannot be read"}));

  mr::RunResult third = mr::RunOn(mr::ServerOn(MAIL01, 3, directory, mailFiles, second.stats));
  EXPECT_EQ(Sorted({Entries(third.stats)}),
            Sorted({EntriesOf(JDOE, MAIL01, 3), EntriesOf(CNEW, MAIL01, 3), EntriesOf(DFLAKY, MAIL01, 3)}));
  EXPECT_TRUE(sv::LinesWith(third.log, "ERROR").empty()) << testing::PrintToString(third.log);
}

// Mail01 homes jdoe and, until he moves to Mail02, asmith; Mail02 homes
// cnew. One directory serves both; each run hands the statistics database on
// to the next. After the move either server may run first.
TEST(TwoServers, ShareOneStatisticsDatabaseAndCountAMovedPersonOnce) {
  for (bool mail02First : {true, false}) {
    SCOPED_TRACE(mail02First ? "Mail02 runs first after the move" : "Mail01 runs first after the move");
    Json directory =
        Json::array({DirectoryDoc(JDOE, MAIL01), DirectoryDoc(ASMITH, MAIL01), DirectoryDoc(CNEW, MAIL02)});
    auto runMail01 = [&](int day, const std::string& stats, bool asmithHere) {
      Json mailFiles = Json::array({MailFileOf(JDOE)});
      if (asmithHere) mailFiles.push_back(MailFileOf(ASMITH));
      return mr::RunOn(mr::ServerOn(MAIL01, day, directory, mailFiles, stats));
    };
    auto runMail02 = [&](int day, const std::string& stats, bool asmithHere) {
      Json mailFiles = Json::array({MailFileOf(CNEW)});
      if (asmithHere) mailFiles.push_back(MailFileOf(ASMITH));
      return mr::RunOn(mr::ServerOn(MAIL02, day, directory, mailFiles, stats));
    };

    mr::RunResult day1 = runMail01(1, "", true);
    mr::RunResult day2 = runMail02(2, day1.stats, false);
    EXPECT_EQ(Sorted({Entries(day2.stats)}),
              Sorted({EntriesOf(JDOE, MAIL01, 1), EntriesOf(ASMITH, MAIL01, 1), EntriesOf(CNEW, MAIL02, 2)}));
    // Neither server's run changes a document of the other's.
    auto untouched = [](const std::string& after, const std::string& before, const Person& person) {
      EXPECT_EQ(mr::RawDocsOf(after, person.replicaId), mr::RawDocsOf(before, person.replicaId)) << person.path;
    };
    untouched(day2.stats, day1.stats, JDOE);
    untouched(day2.stats, day1.stats, ASMITH);

    // asmith moves with his mail file (the same replica) to Mail02.
    directory[1] = DirectoryDoc(ASMITH, MAIL02);
    mr::RunResult day3 = mail02First ? runMail02(3, day2.stats, true) : runMail01(3, day2.stats, false);
    mr::RunResult day4 = mail02First ? runMail01(4, day3.stats, false) : runMail02(4, day3.stats, true);
    if (mail02First) {
      // Mail02 takes asmith's entry over; Mail01 no longer lists it.
      EXPECT_EQ(Sorted({Entries(day3.stats)}),
                Sorted({EntriesOf(JDOE, MAIL01, 1), EntriesOf(ASMITH, MAIL02, 3), EntriesOf(CNEW, MAIL02, 3)}));
      untouched(day3.stats, day2.stats, JDOE);
      EXPECT_EQ(Sorted({Entries(day4.stats)}),
                Sorted({EntriesOf(JDOE, MAIL01, 4), EntriesOf(ASMITH, MAIL02, 3), EntriesOf(CNEW, MAIL02, 3)}));
      untouched(day4.stats, day3.stats, ASMITH);
      untouched(day4.stats, day3.stats, CNEW);
    } else {
      // Mail01 drops asmith's entry as no longer homed there; Mail02 then
      // creates his new one.
      EXPECT_EQ(Sorted({Entries(day3.stats)}), Sorted({EntriesOf(JDOE, MAIL01, 3), EntriesOf(CNEW, MAIL02, 2)}));
      untouched(day3.stats, day2.stats, CNEW);
      EXPECT_EQ(Sorted({Entries(day4.stats)}),
                Sorted({EntriesOf(JDOE, MAIL01, 3), EntriesOf(ASMITH, MAIL02, 4), EntriesOf(CNEW, MAIL02, 4)}));
      untouched(day4.stats, day3.stats, JDOE);
    }
    // Counted once: one entry, every document of it Mail02's.
    for (const sv::Doc& doc : sv::Documents(day4.stats)) {
      if (doc.Text("RepID") == ASMITH.replicaId) {
        EXPECT_EQ(doc.Text("mfServer"), MAIL02);
      }
    }
  }
}

}  // namespace
