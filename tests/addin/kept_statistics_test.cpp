// One failure in a run that otherwise goes well: the statistics of the mail
// files it touches stay as the last complete run left them, checked over two
// or three runs through the statistics database.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "addin/multi_run_support.h"

namespace {

using mr::Entries;
using mr::EntriesOf;
using mr::Json;
using mr::Lines;
using mr::RawDocsOf;
using mr::Sorted;

constexpr char SERVER[] = "CN=Mail01/O=Acme";
constexpr char JDOE[] = "C1257A2B0056C3F1";
constexpr char ASMITH[] = "00000A2B0000C3F1";
constexpr char HELPDESK[] = "0000000000000001";

Json People(const std::string& jdoePath = "mail/jdoe") {
  return Json::array({mr::PersonOn("CN=Jane Doe/O=Acme", jdoePath, SERVER),
                      mr::PersonOn("CN=Al Smith/O=Acme", "mail/asmith", SERVER)});
}

Json MailFiles() { return Json::array({mr::MailFile("mail/jdoe", JDOE), mr::MailFile("mail/asmith", ASMITH)}); }

Json OnJdoe(const std::string& op, int nth = 1, int status = 260) {
  return Json::array({sv::Fault(op, "mail/jdoe.nsf", nth, status)});
}

TEST(KeptStatistics, AMailFileThatCouldNotBeReadKeepsItsEntryUnderThePathTheServerKnowsItBy) {
  struct Case {
    Json faults;
    std::string path;  // jdoe's "MailFile" in the second run
    bool kept;
  };
  const std::vector<Case> cases = {
      {OnJdoe("OpenDatabaseEx"), "mail/jdoe", true},
      {OnJdoe("NSFDbReplicaInfoGet"), "mail/jdoe", true},
      // The server reads both separators alike and adds the extension.
      {OnJdoe("OpenDatabaseEx"), "mail\\jdoe", true},
      {OnJdoe("OpenDatabaseEx"), "mail/jdoe.nsf", true},
      // Letter case counts in a path: this one names no database.
      {Json::array(), "mail/JDOE", false},
  };
  mr::RunResult first = mr::RunOn(mr::ServerOn(SERVER, 1, People(), MailFiles()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.faults.dump());
    mr::RunResult second = mr::RunOn(mr::ServerOn(SERVER, 2, People(c.path), MailFiles(), first.stats, c.faults));
    if (c.kept)
      EXPECT_EQ(RawDocsOf(second.stats, JDOE), RawDocsOf(first.stats, JDOE));
    else
      EXPECT_TRUE(RawDocsOf(second.stats, JDOE).empty());
    EXPECT_EQ(Sorted({Entries(second.stats)}),
              Sorted({c.kept ? EntriesOf(JDOE, "mail/jdoe", SERVER, 1) : Lines{},
                      EntriesOf(ASMITH, "mail/asmith", SERVER, 2)}));
  }
}

TEST(KeptStatistics, AMailInDatabaseNoLongerBuiltFromAMailTemplateLosesItsEntry) {
  Json directory = Json::array({sv::MailInDoc("Helpdesk", "mail/helpdesk")});
  Json helpdesk = mr::MailFile("mail/helpdesk", HELPDESK);
  mr::RunResult first = mr::RunOn(mr::ServerOn(SERVER, 1, directory, Json::array({helpdesk})));
  EXPECT_EQ(Sorted({Entries(first.stats)}), Sorted({EntriesOf(HELPDESK, "mail/helpdesk", SERVER, 1)}));

  helpdesk["templateBuild"] = {{"name", "Discussion"}, {"version", "8.5"}};
  mr::RunResult second = mr::RunOn(mr::ServerOn(SERVER, 2, directory, Json::array({helpdesk}), first.stats));
  EXPECT_TRUE(Entries(second.stats).empty());
}

// Only a definite answer (no design note, or a template name read and not
// accepted) skips a mail-in database without protection; a template that
// could not be read keeps its entry, like a database that could not be opened.
TEST(KeptStatistics, AMailInDatabaseWhoseTemplateCouldNotBeReadKeepsItsEntry) {
  Json directory = Json::array({sv::MailInDoc("Helpdesk", "mail/helpdesk")});
  Json helpdesk = mr::MailFile("mail/helpdesk", HELPDESK);
  mr::RunResult first = mr::RunOn(mr::ServerOn(SERVER, 1, directory, Json::array({helpdesk})));
  ASSERT_EQ(Entries(first.stats), EntriesOf(HELPDESK, "mail/helpdesk", SERVER, 1));

  const std::string damaged = "Sorvane: ERROR mail/helpdesk - Database is damaged and cannot be read";
  struct Case {
    Json fault;  // on the helpdesk database
    std::string line;
  };
  const std::vector<Case> cases = {
      {sv::Fault("FindDesignNote", "mail/helpdesk.nsf", 1, 260), damaged},
      {sv::Fault("NSFNoteOpen", "mail/helpdesk.nsf", 1, 260), damaged},
      {sv::Fault("NSFItemInfo", "mail/helpdesk.nsf", 1, 260), damaged},
      // A read that gives nothing has no status of its own: the line names
      // the call.
      {sv::Fault("GetTextItem", "mail/helpdesk.nsf", 1), "Sorvane: ERROR mail/helpdesk - Nothing was read by GetTextItem"},
      {sv::Fault("NSFNoteClose", "mail/helpdesk.nsf", 1, 260), damaged},
  };
  for (bool debug : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.fault.dump() + (debug ? " debug" : ""));
      Json description = mr::ServerOn(SERVER, 2, directory, Json::array({helpdesk}), first.stats, Json::array({c.fault}));
      description["config"]["SORVANE_DEBUG"] = debug ? "1" : "0";
      mr::RunResult second = mr::RunOn(description);
      EXPECT_EQ(RawDocsOf(second.stats, HELPDESK), RawDocsOf(first.stats, HELPDESK));
      Lines expected = {c.line};
      if (debug)
        expected = {"Sorvane: Opened database mail/helpdesk", c.line, "Sorvane: Closed database mail/helpdesk"};
      EXPECT_EQ(sv::LinesWith(second.log, "mail/helpdesk"), expected);
    }
  }

  // Without a design note the database is not built from a template: a
  // definite answer, and its entry goes.
  helpdesk["templateBuild"] = nullptr;
  mr::RunResult second = mr::RunOn(mr::ServerOn(SERVER, 2, directory, Json::array({helpdesk}), first.stats));
  EXPECT_TRUE(Entries(second.stats).empty());
  EXPECT_TRUE(sv::LinesWith(second.log, "ERROR").empty());
}

TEST(KeptStatistics, AFailedProbeLeavesTheEntryAsItWasAndAPartReadScanKeepsTheTotalsAndYears) {
  mr::RunResult first = mr::RunOn(mr::ServerOn(SERVER, 1, People(), MailFiles()));
  struct Case {
    Json faults;
    const char* replicaId;  // of the mail file that fails
    std::string path;
    std::string message;  // of its error line
  };
  std::vector<Case> cases;
  for (const char* op : {"NSFDbQuotaGet", "NSFDbInfoGet", "NSFDbGetOptions", "NSFDbFTSizeGet"})
    cases.push_back({OnJdoe(op), JDOE, "mail/jdoe", "Database is damaged and cannot be read"});
  // The design class is there, but its parse gives nothing: asmith's, the
  // first mail file of the run.
  cases.push_back({Json::array({sv::Fault("ParseDbInfo", "", 1)}), ASMITH, "mail/asmith",
                   "Nothing was read by ParseDbInfo"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.dump());
    mr::RunResult second = mr::RunOn(mr::ServerOn(SERVER, 2, People(), MailFiles(), first.stats, c.faults));
    EXPECT_EQ(RawDocsOf(second.stats, c.replicaId), RawDocsOf(first.stats, c.replicaId));
    EXPECT_EQ(sv::LinesWith(second.log, "ERROR " + c.path), Lines{"Sorvane: ERROR " + c.path + " - " + c.message});
    EXPECT_TRUE(sv::HasLine(second.log, "Sorvane: ERROR processing " + c.path));
  }

  // The calendar view's read fails after "$All" was read: the Main document
  // is written with this run's facts and date but the totals of the first
  // run, and the year documents stay as they were.
  mr::RunResult second =
      mr::RunOn(mr::ServerOn(SERVER, 2, People(), MailFiles(), first.stats, OnJdoe("NIFReadEntries", 2)));
  Lines jdoe = EntriesOf(JDOE, "mail/jdoe", SERVER, 1);
  jdoe[0] = "Main " + std::string(JDOE) + " mail/jdoe " + SERVER + " items=3 day=2";
  EXPECT_EQ(Sorted({Entries(second.stats)}), Sorted({jdoe, EntriesOf(ASMITH, "mail/asmith", SERVER, 2)}));
  sv::Doc main = sv::MainDocOf(second.stats, JDOE);
  EXPECT_EQ(main.Text("mfTemplateName"), "StdR85Mail");
  EXPECT_EQ(main.Number("mfSize"), 524288.0 * 1024.0);
}

TEST(KeptStatistics, AStaleEntryDeletesOnlyTheYearDocumentsOfExactlyItsReplicaId) {
  const std::string live = "AAAAAAAA0000000A";
  const std::string edited = "aaaaaaaa0000000a";
  Json directory = Json::array({mr::PersonOn("CN=Jane Doe/O=Acme", "mail/jdoe", SERVER)});
  Json mail = Json::array({mr::MailFile("mail/jdoe", live)});
  mr::RunResult first = mr::RunOn(mr::ServerOn(SERVER, 1, directory, mail));

  // An administrator adds a Main document and a year document under the
  // replica ID in lower case: an entry of no mail file here.
  Json stats = Json::parse(first.stats);
  stats["documents"].push_back(
      {{"items", {{"Form", "Main"}, {"RepID", edited}, {"mfServer", SERVER}, {"mfPath", "mail/old"}}}});
  stats["documents"].push_back({{"items", {{"Form", "mailStats"}, {"RepID", edited}, {"InfoDate", 2019}}}});
  mr::RunResult second = mr::RunOn(mr::ServerOn(SERVER, 2, directory, mail, stats.dump()));
  EXPECT_EQ(Sorted({Entries(second.stats)}), Sorted({EntriesOf(live, "mail/jdoe", SERVER, 2)}));
  EXPECT_TRUE(sv::LinesWith(second.log, "ERROR").empty()) << testing::PrintToString(second.log);
}

// A profile document that cannot be opened tells nothing about the mail
// file: neither that its owner is not away nor who its owner is.
TEST(KeptStatistics, AProfileDocumentThatCouldNotBeOpenedRewritesNoFacts) {
  Json directory = Json::array({mr::PersonOn("CN=Jane Doe/O=Acme", "mail/jdoe", SERVER)});
  Json mail = Json::array({mr::MailFile("mail/jdoe", JDOE)});
  mail[0]["profiles"] = {
      {"outofofficeprofile", {{"CurrentStatus", "1"}, {"GeneralSubject", "Away"}, {"SpecialPeople", {"Al Smith"}}}},
      {"CalendarProfile", {{"Owner", "CN=Someone Else/O=Acme"}}}};
  mr::RunResult first = mr::RunOn(mr::ServerOn(SERVER, 1, directory, mail));
  sv::Doc recorded = sv::MainDocOf(first.stats, JDOE);
  ASSERT_EQ(recorded.Text("OooState"), "1");
  ASSERT_EQ(recorded.Text("mfOwnerCheck"), "1");

  const std::string noMemory = "Sorvane: ERROR mail/jdoe - Insufficient memory";
  struct Case {
    std::string name;
    Json faults;
    Lines lines;  // of mail/jdoe, without debug
  };
  const std::vector<Case> cases = {
      {"out-of-office profile", OnJdoe("OpenProfile", 1, 7), {noMemory, "Sorvane: ERROR processing mail/jdoe"}},
      {"calendar profile", OnJdoe("OpenProfile", 2, 7), {noMemory, "Sorvane: ERROR processing mail/jdoe"}},
      // The lists come before the profile document is opened.
      {"out-of-office list", Json::array({sv::Fault("AllocTextList", "", 2, 7)}),
       {noMemory, "Sorvane: ERROR processing mail/jdoe"}},
      // The stop query is made as after any failed read: a stop is obeyed.
      {"stop after it",
       Json::array({sv::Fault("OpenProfile", "mail/jdoe.nsf", 1, 7),
                    Json{{"op", "ShouldTerminate"}, {"nth", 2}, {"result", 1}}}),
       {noMemory}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json description = mr::ServerOn(SERVER, 2, directory, mail, first.stats, c.faults);
    description["config"]["SORVANE_DEBUG"] = "0";
    mr::RunResult second = mr::RunOn(description);
    EXPECT_EQ(RawDocsOf(second.stats, JDOE), RawDocsOf(first.stats, JDOE));
    EXPECT_EQ(sv::LinesWith(second.log, "mail/jdoe"), c.lines);
    EXPECT_EQ(sv::HasLine(second.log, "Sorvane: Terminating..."), c.name == "stop after it");
  }
}

// The design check reads the template name and version of sorvane.nsf: the
// clean-up's reads are the third text read of the run and on.
TEST(KeptStatistics, AMainDocumentWhoseKeyCouldNotBeReadInTheCleanUpStays) {
  Json directory = Json::array({mr::PersonOn("CN=Jane Doe/O=Acme", "mail/jdoe", SERVER)});
  Json mail = Json::array({mr::MailFile("mail/jdoe", JDOE)});
  mr::RunResult first = mr::RunOn(mr::ServerOn(SERVER, 1, directory, mail));
  char noteId[16];
  snprintf(noteId, sizeof noteId, "%lX", sv::MainDocOf(first.stats, JDOE).noteId);
  const std::string failedRead = "Sorvane: ERROR CleanUpDB::GetTextItem " + std::string(noteId) + " - Nothing was read";

  struct Case {
    std::string name;
    Json faults;
    std::vector<std::string> args;
    int mainDay;  // of the run that last wrote the Main document
  };
  const std::vector<Case> cases = {
      // A "-s" pass rewrites the Main document and keeps its totals.
      {"its replica ID", Json::array({sv::Fault("GetTextItem", "sorvane.nsf", 3)}), {"-s"}, 2},
      // The mail file is not read this run, so its entry is looked for by
      // path; a path that cannot be read may be the one.
      {"its path", Json::array({sv::Fault("OpenDatabaseEx", "mail/jdoe.nsf", 1, 260),
                                sv::Fault("GetTextItem", "sorvane.nsf", 4)}),
       {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mr::RunResult second = mr::RunOn(mr::ServerOn(SERVER, 2, directory, mail, first.stats, c.faults), c.args);
    Lines jdoe = EntriesOf(JDOE, "mail/jdoe", SERVER, 1);
    jdoe[0] = EntriesOf(JDOE, "mail/jdoe", SERVER, c.mainDay)[0];
    EXPECT_EQ(Sorted({Entries(second.stats)}), Sorted({jdoe}));
    EXPECT_TRUE(sv::HasLine(second.log, failedRead)) << testing::PrintToString(second.log);
  }
}

// asmith leaves the server after the first run; the clean-up of the second
// run fails on one deletion. A Main document goes only after all its year
// documents, so what stays is still found, and removed, by the third run.
TEST(KeptStatistics, AStaleEntryIsDeletedWholeOrFoundAgainByTheNextRun) {
  Json jdoeOnly = Json::array({mr::PersonOn("CN=Jane Doe/O=Acme", "mail/jdoe", SERVER)});
  Json jdoeMail = Json::array({mr::MailFile("mail/jdoe", JDOE)});
  mr::RunResult first = mr::RunOn(mr::ServerOn(SERVER, 1, People(), MailFiles()));

  struct Case {
    std::string name;
    Json faults;
    bool allowDelete;
    size_t asmithYearsLeft;  // of three
    Lines lines;             // the run's error and access lines
  };
  const std::vector<Case> cases = {
      // The second deletion is a year document.
      {"a failed deletion",
       Json::array({sv::Fault("NSFNoteDelete", "sorvane.nsf", 2, 260)}),
       true,
       1,
       {"ERROR DeleteSubDocs::NSFNoteDelete"}},
      {"no right to delete", Json::array(), false, 3, {"Sorvane: Not enough access to sorvane.nsf"}},
      // The "RepID" of asmith's first year document cannot be read: it may
      // be asmith's, so the Main document stays with it.
      {"a year document that cannot be read",
       Json::array({sv::Fault("GetTextItem", "sorvane.nsf", 4)}),
       true,
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json description = mr::ServerOn(SERVER, 2, jdoeOnly, jdoeMail, first.stats, c.faults);
    description["databases"].back()["allowDelete"] = c.allowDelete;
    mr::RunResult second = mr::RunOn(description);
    Lines lines;
    for (const std::string& line : second.log)
      if (line.find("ERROR") != std::string::npos || line.find("access") != std::string::npos)
        lines.push_back(line.find("ERROR DeleteSubDocs::NSFNoteDelete") != std::string::npos
                            ? "ERROR DeleteSubDocs::NSFNoteDelete"
                            : line);
    EXPECT_EQ(lines, c.lines);
    std::vector<Json> asmith = RawDocsOf(second.stats, ASMITH);
    ASSERT_EQ(asmith.size(), c.asmithYearsLeft + 1);
    EXPECT_EQ(sv::DocsOfForm(second.stats, "Main").size(), 2u);  // asmith's is still there

    Json third = mr::ServerOn(SERVER, 3, jdoeOnly, jdoeMail, second.stats);
    third["databases"].back()["allowDelete"] = true;
    EXPECT_EQ(Entries(mr::RunOn(third).stats), EntriesOf(JDOE, "mail/jdoe", SERVER, 3));
  }
}

TEST(CleanUpSkipped, ADirectoryScanThatMissedEntriesDeletesNothing) {
  Json directory = People();
  directory.push_back(sv::MailInDoc("Helpdesk", "mail/helpdesk"));
  Json mailFiles = MailFiles();
  mailFiles.push_back(mr::MailFile("mail/helpdesk", HELPDESK));
  mr::RunResult first = mr::RunOn(mr::ServerOn(SERVER, 1, directory, mailFiles));

  struct Case {
    std::string name;
    Json faults;
    int jdoeDay, asmithDay;
    Lines lines;  // the run's error and clean-up lines
  };
  const std::vector<Case> cases = {
      // No person is queued without the key; the mail-in database still is.
      {"no directory key",
       Json::array({Json{{"op", "FormatServerName"}, {"status", 260}}}),
       1,
       1,
       {"Sorvane: ERROR FormatServerName - Database is damaged and cannot be read",
        "Sorvane: Clean-up skipped, the server name could not be formed into its directory key"}},
      // One entry per buffer: asmith comes back, then the read that should
      // give jdoe returns no buffer.
      // A directory document whose "MailFile" (or whether it has one)
      // cannot be read is passed by: asmith's, the first in the view.
      {"a mail file that cannot be read",
       Json::array({sv::Fault("GetTextItem", "names.nsf", 1)}),
       2,
       1,
       {"Sorvane: Clean-up skipped, the Domino Directory was not read to its end"}},
      // The owner named by a full name that is there but read as none.
      {"a full name that cannot be read",
       Json::array({sv::Fault("GetTextListEntry", "names.nsf", 1)}),
       2,
       1,
       {"Sorvane: Clean-up skipped, the Domino Directory was not read to its end"}},
      {"an item that cannot be looked up",
       Json::array({sv::Fault("NSFItemInfo", "names.nsf", 1, 260)}),
       2,
       1,
       {"Sorvane: Clean-up skipped, the Domino Directory was not read to its end"}},
      {"a short read",
       Json::array({sv::Fault("NIFReadEntries", "names.nsf", 2, 0)}),
       1,
       2,
       {"Sorvane: ERROR names.nsf - Nothing was read by NIFReadEntries",
        "Sorvane: Clean-up skipped, the Domino Directory was not read to its end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json description = mr::ServerOn(SERVER, 2, directory, mailFiles, first.stats, c.faults);
    description["readBufferLimit"] = 20;
    mr::RunResult second = mr::RunOn(description);
    EXPECT_EQ(Sorted({Entries(second.stats)}),
              Sorted({EntriesOf(JDOE, "mail/jdoe", SERVER, c.jdoeDay),
                      EntriesOf(ASMITH, "mail/asmith", SERVER, c.asmithDay),
                      EntriesOf(HELPDESK, "mail/helpdesk", SERVER, 2)}));
    Lines lines;
    for (const std::string& line : second.log)
      if (line.find("ERROR") != std::string::npos || line.find("Clean-up") != std::string::npos)
        lines.push_back(line);
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
