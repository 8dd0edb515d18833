// The clean-up after a complete pass.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addin/process_support.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace {

using sv::Json;
using Strings = std::vector<std::string>;

constexpr char REPID[] = "C1257A2B0056C3F1";
// No database in Description has this replica ID, which makes every document that carries it
// stale.
constexpr char GONE[] = "DEADBEEF00000000";

// A null repId leaves the "RepID" item out altogether, giving a Main document that names no mail
// file. The clean-up is expected to keep such a document.
Json Main(const char* server, const char* repId) {
  Json items{{"Form", "Main"},
             {"mfServer", server},
             {"AltTo", Json::array()},
             {"IgnoreList", Json::array()},
             {"IgnoreSubjectList", Json::array()}};
  if (repId != nullptr) items["RepID"] = repId;
  return Json{{"items", items}};
}
// A year document carries no server name; "RepID" is its only link to a Main document.
Json YearDoc(const char* form, const char* repId) {
  return Json{{"items", {{"Form", form}, {"RepID", repId}, {"InfoDate", 2009}}}};
}

// Eight statistics documents around one live mail file: a Main and a year document for REPID, a
// Main and two year documents for GONE, a Main of another server, one without a replica ID, and a
// stale one of this server that shares its replica ID with the other server's. The order matters,
// since the expected lists and the call numbers of the faults below follow it.
Json Description(bool allowDelete) {
  Json stats = Json::array({Main(sv::SERVER, REPID), Main(sv::SERVER, GONE), YearDoc("mailStats", GONE),
                            YearDoc("calStats", GONE), YearDoc("mailStats", REPID),
                            Main("CN=Other/O=Acme", "0000000000000009"), Main(sv::SERVER, nullptr),
                            Main(sv::SERVER, "0000000000000009")});
  Json description = sv::Server(Json::array({sv::Person("CN=Jane Doe/O=Acme", "mail/jdoe")}),
                                Json::array({sv::MailDb("mail/jdoe.nsf", REPID)}), stats);
  // The statistics database is the last one in the description, so the right to delete is set on
  // that one alone.
  description["databases"].back()["allowDelete"] = allowDelete;
  return description;
}

// The RepID (or "-") and form of every document left.
Strings Left(const std::string& dump) {
  // The documents stay in the order of the dump and repeats are kept, so a comparison with this
  // list also checks order and number.
  Strings left;
  for (const sv::Doc& doc : sv::Documents(dump))
    left.push_back(doc.Text("Form") + " " + (doc.Count("RepID") > 0 ? doc.Text("RepID") : "-"));
  return left;
}

TEST(CleanUpDB, DeletesTheMainAndYearDocumentsOfMailFilesNoLongerHomedHere) {
  test::TempServer server(Description(true).dump());
  test::RunTask();
  // Four of the eight documents go: the three of GONE and this server's 0000000000000009. The list
  // does not show the server, but the position does: the other server's document stands before
  // "Main -", the deleted one stood after it.
  EXPECT_EQ(Left(server.Dump("sorvane.nsf")),
            (Strings{"Main C1257A2B0056C3F1", "mailStats C1257A2B0056C3F1", "Main 0000000000000009", "Main -"}));
  EXPECT_TRUE(sv::LinesWith(server.Log(), "ERROR").empty()) << testing::PrintToString(server.Log());
  EXPECT_EQ(server.Shutdown(), "");
}

// A refusal is not an error: the run logs it in its own words, without "ERROR", and goes on to the
// next stale entry.
TEST(CleanUpDB, WithoutTheRightToDeleteEveryDocumentStaysAndEachEntryLogsTheRefusalOnce) {
  test::TempServer server(Description(false).dump());
  std::string before = server.Dump("sorvane.nsf");
  test::RunTask();
  Strings log = server.Log();
  // GONE's first year document is refused, so its Main document is not
  // tried; this server's 0000000000000009 has no year documents and its Main
  // document is refused.
  EXPECT_EQ(sv::LinesWith(log, "Sorvane: Not enough access to sorvane.nsf").size(), 2u);
  EXPECT_TRUE(sv::LinesWith(log, "ERROR").empty()) << testing::PrintToString(log);
  EXPECT_EQ(Left(server.Dump("sorvane.nsf")).size(), 8u);
  EXPECT_EQ(server.Shutdown(), "");
}

// The lookups on the statistics database in a run of Description: #1 finds
// jdoe's Main document, #2 walks this server's Main documents, #3 and #4 list
// the year documents of GONE and of this server's 0000000000000009 while the
// walk's collection is still open, so the walk's close is the fourth.
TEST(CleanUpDB, EachFailureIsLoggedInItsContextAndEndsOnlyItsOwnStep) {
  // The text for status 260, which the helper `on` gives to every fault. In an error line it
  // follows the name of the failing call and, for calls on one document, its note ID.
  const std::string damaged = " - Database is damaged and cannot be read";
  const std::string repIdText = REPID;
  const std::string goneText = GONE;
  const Strings clean = {"Main " + repIdText, "mailStats " + repIdText, "Main 0000000000000009", "Main -"};
  // All eight documents, expected when the walk over this server's Main documents fails before it
  // reaches a stale one. The list goneEntryStays lacks only the last of them, because there the
  // walk went on and removed this server's 0000000000000009.
  const Strings goneStays = {"Main " + repIdText,     "Main " + goneText,       "mailStats " + goneText,
                             "calStats " + goneText,  "mailStats " + repIdText, "Main 0000000000000009",
                             "Main -",                "Main 0000000000000009"};
  // GONE's entry is kept whole: its Main document goes only after all its
  // year documents did.
  const Strings goneEntryStays = {"Main " + repIdText,     "Main " + goneText,       "mailStats " + goneText,
                                  "calStats " + goneText,  "mailStats " + repIdText, "Main 0000000000000009",
                                  "Main -"};

  // This server never runs the task; it only supplies the note IDs. They hold for every case below
  // because each one builds its server from the same Description.
  test::TempServer probe(Description(true).dump());
  std::string before = probe.Dump("sorvane.nsf");
  EXPECT_EQ(probe.Shutdown(), "");
  // Note IDs in upper-case hexadecimal, as the contexts carry them.
  auto hexId = [&](const std::string& form, const std::string& repId) {
    for (const sv::Doc& doc : sv::Documents(before))
      if (doc.Text("Form") == form && doc.Count("RepID") > 0 && doc.Text("RepID") == repId) {
        char text[16];
        snprintf(text, sizeof text, "%lX", doc.noteId);
        return std::string(text);
      }
    // ADD_FAILURE marks the test as failed and carries on. FAIL would return without a value,
    // which a lambda returning a string does not allow.
    ADD_FAILURE() << form << " " << repId;
    return std::string();
  };

  struct Case {
    Json faults;
    Strings errors;  // the run's error and access lines, in order
    Strings left;
  };
  // The number counts the calls of one operation on sorvane.nsf over the whole run, including
  // those made before the clean-up. An added call in an earlier step therefore shifts the numbers
  // in the table.
  auto on = [](const char* op, int nth) { return sv::Fault(op, "sorvane.nsf", nth, 260); };
  // Note opens show the counting: the design check is 1, jdoe's update 2, the walk's look at
  // REPID's Main document 3 and at GONE's 4. Close 2 depends on what came before: normally it ends
  // the listing of GONE's year documents, but after a failed second NIFFindByName it is the walk's
  // own. A failed lookup or read in the walk logs no line, while the same failure in DeleteSubDocs
  // does. If one year document cannot be deleted, the other still is, and only the Main document
  // is held back.
  const std::vector<Case> cases = {
      {Json::array({on("NIFFindView", 2)}), {"Sorvane: ERROR CleanUpDB::NIFFindView" + damaged}, goneStays},
      {Json::array({on("NIFOpenCollection", 2)}), {"Sorvane: ERROR CleanUpDB::NIFOpenCollection" + damaged}, goneStays},
      {Json::array({on("NIFFindByName", 2)}), {}, goneStays},
      {Json::array({on("NIFReadEntries", 2)}), {}, goneStays},
      {Json::array({on("NIFFindByName", 2), on("NIFCloseCollection", 2)}),
       {"Sorvane: ERROR CleanUpDB::NIFCloseCollection" + damaged},
       goneStays},
      {Json::array({on("NIFCloseCollection", 4)}), {"Sorvane: ERROR CleanUpDB::NIFCloseCollection" + damaged}, clean},
      // The design check and jdoe's update open and close a document first.
      {Json::array({on("NSFNoteOpen", 4)}),
       {"Sorvane: ERROR CleanUpDB::NSFNoteOpen " + hexId("Main", GONE) + damaged},
       goneEntryStays},
      {Json::array({on("NSFNoteClose", 3)}), {"Sorvane: ERROR CleanUpDB::NSFNoteClose" + damaged}, clean},
      // GONE's year documents are opened to check their "RepID" (opens 5 and
      // 6) and deleted before its Main document (deletions 1 to 3).
      {Json::array({on("NSFNoteOpen", 5)}),
       {"Sorvane: ERROR DeleteSubDocs::NSFNoteOpen " + hexId("mailStats", GONE) + damaged},
       {"Main " + repIdText, "Main " + goneText, "mailStats " + goneText, "mailStats " + repIdText,
        "Main 0000000000000009", "Main -"}},
      {Json::array({on("NSFNoteClose", 5)}), {"Sorvane: ERROR DeleteSubDocs::NSFNoteClose" + damaged}, clean},
      {Json::array({on("NSFNoteDelete", 1)}),
       {"Sorvane: ERROR DeleteSubDocs::NSFNoteDelete " + hexId("mailStats", GONE) + damaged},
       {"Main " + repIdText, "Main " + goneText, "mailStats " + goneText, "mailStats " + repIdText,
        "Main 0000000000000009", "Main -"}},
      {Json::array({on("NSFNoteDelete", 2)}),
       {"Sorvane: ERROR DeleteSubDocs::NSFNoteDelete " + hexId("calStats", GONE) + damaged},
       {"Main " + repIdText, "Main " + goneText, "calStats " + goneText, "mailStats " + repIdText,
        "Main 0000000000000009", "Main -"}},
      {Json::array({on("NSFNoteDelete", 3)}),
       {"Sorvane: ERROR CleanUpDB::NSFNoteDelete " + hexId("Main", GONE) + damaged},
       {"Main " + repIdText, "Main " + goneText, "mailStats " + repIdText, "Main 0000000000000009", "Main -"}},
      {Json::array({on("NIFFindView", 3)}), {"Sorvane: ERROR DeleteSubDocs::NIFFindView" + damaged}, goneEntryStays},
      {Json::array({on("NIFOpenCollection", 3)}),
       {"Sorvane: ERROR DeleteSubDocs::NIFOpenCollection" + damaged},
       goneEntryStays},
      {Json::array({on("NIFFindByName", 3)}), {"Sorvane: ERROR DeleteSubDocs::NIFFindByName" + damaged}, goneEntryStays},
      {Json::array({on("NIFFindByName", 3), on("NIFCloseCollection", 2)}),
       {"Sorvane: ERROR DeleteSubDocs::NIFFindByName" + damaged},
       goneEntryStays},
      {Json::array({on("NIFReadEntries", 3)}), {"Sorvane: ERROR DeleteSubDocs::NIFReadEntries" + damaged}, goneEntryStays},
      {Json::array({on("NIFCloseCollection", 2)}), {"Sorvane: ERROR DeleteSubDocs::NIFCloseCollection" + damaged}, clean},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.dump());
    // Each case gets a new server from a new description, so neither the deletions nor the faults
    // of one case reach the next.
    Json description = Description(true);
    description["faults"] = c.faults;
    test::TempServer server(description.dump());
    test::RunTask();
    Strings lines;
    // Refusals are collected along with the errors. The whole list is compared, so an unexpected
    // extra line fails the case just as a missing one does.
    for (const std::string& line : server.Log())
      if (line.find("ERROR") != std::string::npos || line.find("Not enough access") != std::string::npos)
        lines.push_back(line);
    EXPECT_EQ(lines, c.errors);
    // The documents are checked as well as the log, because several cases log the same kind of
    // line but differ in what may be deleted.
    EXPECT_EQ(Left(server.Dump("sorvane.nsf")), c.left);
    EXPECT_EQ(server.Shutdown(), "");
  }
}

}  // namespace
