// Out-of-office settings and the owner check, as the Main document shows them.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addin/process_support.h"
#include "analysis/analysis.h"
#include "emulator/emulator.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace {

using sv::Json;
using Strings = std::vector<std::string>;

constexpr char REPID[] = "C1257A2B0056C3F1";
constexpr char OWNER[] = "CN=Jane Doe/O=Acme";

Json OneMailFile(const Json& profiles, const Json& faults = Json::array(), const std::string& owner = OWNER) {
  Json mail = sv::MailDb("mail/jdoe.nsf", REPID);
  mail["profiles"] = profiles;
  return sv::Server(Json::array({sv::Person(owner, "mail/jdoe")}), Json::array({mail}), Json::array(), faults);
}

// Runs once and returns the mail file's Main document.
sv::Doc RunOnce(const Json& description, Strings* log = nullptr) {
  test::TempServer server(description.dump());
  test::RunTask();
  sv::Doc doc = sv::MainDocOf(server.Dump("sorvane.nsf"), REPID);
  if (log != nullptr) *log = server.Log();
  EXPECT_EQ(server.Shutdown(), "");
  return doc;
}

Json FullProfile(const std::string& currentStatus) {
  Json profile{{"GeneralSubject", "Away"},
               {"GeneralMessage", "Back on Monday"},
               {"FirstDayOut", {{"time", "2026-07-01T00:00:00Z"}}},
               {"FirstDayBack", {{"time", "2026-07-20T00:00:00Z"}}},
               {"SpecialBody", "Special body"},
               {"SpecialSubject", "Special subject"},
               {"SpecialMessage", "Special message"},
               {"ExcludeInternetEmail", "1"},
               {"SpecialPeople", Json::array({"Al Smith", "", "Bo Brown"})},
               {"IgnoreFromList", Json::array({"spam@example.com"})},
               {"IgnoreSubjectPhrase", Json::array()}};
  if (!currentStatus.empty()) profile["CurrentStatus"] = currentStatus;
  return profile;
}

void ExpectNothingCopied(const sv::Doc& doc, const std::string& zeroTime) {
  EXPECT_EQ(doc.Text("OooState"), "2");
  EXPECT_EQ(doc.Text("InetIgnore"), "2");
  for (const char* text : {"OooSub", "OooBody", "AltSubject", "AltBody", "AltAddText"}) EXPECT_EQ(doc.Text(text), "") << text;
  for (const char* time : {"OooLeave", "OooReturn"}) EXPECT_EQ(doc.Time(time), zeroTime) << time;
  for (const char* list : {"AltTo", "IgnoreList", "IgnoreSubjectList"}) {
    EXPECT_EQ(doc.List(list), Strings{}) << list;
    EXPECT_EQ(doc.Count(list), 1) << list;
  }
}

// The zero date, as the Main document of a mail file without a profile shows it.
std::string ZeroTime() { return RunOnce(OneMailFile(Json::object())).Time("OooLeave"); }

TEST(FetchOOOInfo, SwitchedOnCopiesEveryItemInOrder) {
  sv::Doc doc = RunOnce(OneMailFile({{"outofofficeprofile", FullProfile("1")}}));
  EXPECT_EQ(doc.Text("OooState"), "1");
  EXPECT_EQ(doc.Text("OooSub"), "Away");
  EXPECT_EQ(doc.Text("OooBody"), "Back on Monday");
  EXPECT_EQ(doc.Time("OooLeave"), "2026-07-01T00:00:00Z");
  EXPECT_EQ(doc.Time("OooReturn"), "2026-07-20T00:00:00Z");
  EXPECT_EQ(doc.Text("AltBody"), "Special body");
  EXPECT_EQ(doc.Text("AltSubject"), "Special subject");
  EXPECT_EQ(doc.Text("AltAddText"), "Special message");
  EXPECT_EQ(doc.Text("InetIgnore"), "1");
  EXPECT_EQ(doc.List("AltTo"), (Strings{"Al Smith", "", "Bo Brown"}));
  EXPECT_EQ(doc.List("IgnoreList"), Strings{"spam@example.com"});
  EXPECT_EQ(doc.List("IgnoreSubjectList"), Strings{});
}

TEST(FetchOOOInfo, AnythingButExactlyOneReadsNothingElse) {
  std::string zero = ZeroTime();
  for (const char* status : {"0", "11", " 1", "1 ", ""}) {  // "" leaves the item out
    SCOPED_TRACE(std::string("CurrentStatus '") + status + "'");
    ExpectNothingCopied(RunOnce(OneMailFile({{"outofofficeprofile", FullProfile(status)}})), zero);
  }
}

TEST(FetchOOOInfo, TextsAreCutToTheirFieldsAndOnlyOneExcludesInternetMail) {
  Json profile{{"CurrentStatus", "1"},
               {"GeneralSubject", std::string(200, 's')},
               {"GeneralMessage", std::string(300, 'm')},
               {"SpecialSubject", std::string(200, 'u')},
               {"SpecialBody", std::string(300, 'b')},
               {"SpecialMessage", std::string(300, 'a')},
               {"ExcludeInternetEmail", "yes"}};
  sv::Doc doc = RunOnce(OneMailFile({{"outofofficeprofile", profile}}));
  EXPECT_EQ(doc.Text("OooSub"), std::string(127, 's'));
  EXPECT_EQ(doc.Text("OooBody"), std::string(255, 'm'));
  EXPECT_EQ(doc.Text("AltSubject"), std::string(127, 'u'));
  EXPECT_EQ(doc.Text("AltBody"), std::string(255, 'b'));
  EXPECT_EQ(doc.Text("AltAddText"), std::string(255, 'a'));
  EXPECT_EQ(doc.Text("InetIgnore"), "2");
  EXPECT_EQ(doc.List("AltTo"), Strings{});
}

// The settings or the owner are unknown then, and no Main document is
// written that would show the owner as not away or the owner check as not
// made; after a failure of the out-of-office profile no owner check is made.
TEST(ProfileDocuments, AProfileThatCannotBeOpenedOrAListThatCannotBeHadFailsTheMailFile) {
  struct Case {
    const char* op;
    int nth;
    const char* function;  // whose failure it is
  };
  // The first profile opened is the out-of-office one.
  for (const Case& c : {Case{"OpenProfile", 1, "FetchOOOInfo"}, Case{"AllocTextList", 1, "FetchOOOInfo"},
                        Case{"AllocTextList", 3, "FetchOOOInfo"}, Case{"OpenProfile", 2, "CheckOwner"}}) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
    Json faults = Json::array({sv::Fault(c.op, "", c.nth, 7)});
    Json profiles{{"outofofficeprofile", FullProfile("1")}, {"CalendarProfile", {{"Owner", "someone else"}}}};
    test::TempServer server(OneMailFile(profiles, faults).dump());
    test::RunTask();
    EXPECT_TRUE(sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main").empty());
    EXPECT_EQ(sv::LinesWith(server.Log(), "ERROR"),
              (Strings{"Sorvane: ERROR ProcessElement::" + std::string(c.function) + " - mail/jdoe",
                       "Sorvane: ERROR mail/jdoe - Insufficient memory", "Sorvane: ERROR processing mail/jdoe"}));
    EXPECT_TRUE(sv::LinesWith(server.Log(), "Warning").empty());
    EXPECT_EQ(server.Shutdown(), "");
  }
}

TEST(FetchOOOInfo, AFailedCloseIsAlwaysLoggedAndKeepsWhatWasRead) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug" : "no debug");
    Json mail = sv::MailDb("mail/jdoe.nsf", REPID);
    mail["profiles"] = {{"outofofficeprofile", FullProfile("1")}, {"CalendarProfile", {{"Owner", OWNER}}}};
    // The out-of-office profile is the first document the run closes in the mail file.
    Json faults = Json::array({sv::Fault("NSFNoteClose", "mail/jdoe.nsf", 1, 6)});
    Strings log;
    sv::Doc doc = RunOnce(
        sv::Server(Json::array({sv::Person(OWNER, "mail/jdoe")}), Json::array({mail}), Json::array(), faults, debug),
        &log);
    Strings expected{"Sorvane: ERROR FetchOOOInfo::NSFNoteClose - Invalid handle"};
    if (debug) expected.push_back("Sorvane: ERROR ProcessElement::FetchOOOInfo - mail/jdoe");
    EXPECT_EQ(sv::LinesWith(log, "ERROR"), expected);
    EXPECT_EQ(doc.Text("OooState"), "1");
    EXPECT_EQ(doc.Text("OooSub"), "Away");
    EXPECT_EQ(doc.List("AltTo"), (Strings{"Al Smith", "", "Bo Brown"}));
    EXPECT_EQ(doc.Text("mfOwnerCheck"), "0");
  }
}

// A profile item that is there but cannot be read: the settings or the owner
// check would be recorded wrong (empty texts, a zero date, a short list, an
// owner that differs), so the mail file keeps what the last run recorded.
TEST(ProfileDocuments, AnItemThatCannotBeReadKeepsTheRecordedMainDocument) {
  Json profiles{{"outofofficeprofile", FullProfile("1")}, {"CalendarProfile", {{"Owner", OWNER}}}};
  test::TempServer first(OneMailFile(profiles).dump());
  test::RunTask();
  const std::string recorded = first.Dump("sorvane.nsf");
  ASSERT_EQ(first.Shutdown(), "");
  Json earlier = Json::parse(recorded);
  earlier["path"] = "sorvane.nsf";

  struct Case {
    Json fault;          // on mail/jdoe.nsf
    std::string failed;  // the context and message of the read's error line
    std::string message;
  };
  const std::string none = "Nothing was read";
  const std::string memory = "Insufficient memory";
  // The reads of the mail file in order: "CurrentStatus", the texts and the
  // dates, "ExcludeInternetEmail", the lists, then "Owner".
  const std::vector<Case> cases = {
      {sv::Fault("GetTextItem", "mail/jdoe.nsf", 1), "FetchOOOInfo::GetTextItem", none},
      {sv::Fault("GetTextItem", "mail/jdoe.nsf", 2), "FetchOOOInfo::GetTextItem", none},
      {sv::Fault("GetTextItem", "mail/jdoe.nsf", 7), "FetchOOOInfo::GetTextItem", none},
      {sv::Fault("NSFItemInfo", "mail/jdoe.nsf", 2, 7), "FetchOOOInfo::NSFItemInfo", memory},
      {sv::Fault("NSFItemGetTime", "mail/jdoe.nsf", 2), "FetchOOOInfo::NSFItemGetTime", none},
      {sv::Fault("TextListCount", "mail/jdoe.nsf", 2), "FetchOOOInfo::TextListCount", none},
      {sv::Fault("GetTextListEntry", "mail/jdoe.nsf", 3), "FetchOOOInfo::GetTextListEntry", none},
      {sv::Fault("GetTextItem", "mail/jdoe.nsf", 8), "CheckOwner::GetTextItem", none},
  };
  for (bool debug : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.fault.dump() + (debug ? " debug" : ""));
      Json description = OneMailFile(profiles, Json::array({c.fault}));
      description["databases"].back() = earlier;
      description["config"]["SORVANE_DEBUG"] = debug ? "1" : "0";
      test::TempServer server(description.dump());
      test::RunTask();
      EXPECT_EQ(sv::DocsOfForm(server.Dump("sorvane.nsf"), "Main")[0].raw,
                sv::DocsOfForm(recorded, "Main")[0].raw);
      const std::string function = c.failed.substr(0, c.failed.find(':'));
      Strings expected{"Sorvane: ERROR " + c.failed + " - " + c.message};
      if (debug) expected.push_back("Sorvane: ERROR ProcessElement::" + function + " - mail/jdoe");
      // Under the mail file's path, a read that gave nothing names the function.
      expected.push_back("Sorvane: ERROR mail/jdoe - " + (c.message == none ? none + " by " + function : c.message));
      expected.push_back("Sorvane: ERROR processing mail/jdoe");
      EXPECT_EQ(sv::LinesWith(server.Log(), "ERROR"), expected);
      EXPECT_TRUE(sv::LinesWith(server.Log(), "Warning").empty());
      EXPECT_EQ(server.Shutdown(), "");
    }
  }
}

// What the profile document definitely holds is no failure: a date item of
// another type keeps the initial date; an empty entry, an empty list and an
// empty text are copied.
TEST(FetchOOOInfo, ValuesThatAreThereAsTheyAreAreNoFailures) {
  std::string zero = ZeroTime();
  Json profile = FullProfile("1");
  profile["FirstDayOut"] = 12;
  profile["GeneralSubject"] = "";
  profile["IgnoreFromList"] = Json::array({"", "last"});
  Strings log;
  sv::Doc doc = RunOnce(OneMailFile({{"outofofficeprofile", profile}}), &log);
  EXPECT_TRUE(sv::LinesWith(log, "ERROR").empty());
  EXPECT_EQ(doc.Time("OooLeave"), zero);
  EXPECT_EQ(doc.Time("OooReturn"), "2026-07-20T00:00:00Z");
  EXPECT_EQ(doc.List("AltTo"), (Strings{"Al Smith", "", "Bo Brown"}));
  EXPECT_EQ(doc.Text("OooSub"), "");
  EXPECT_EQ(doc.List("IgnoreList"), (Strings{"", "last"}));
  EXPECT_EQ(doc.List("IgnoreSubjectList"), Strings{});
}

// A list that cannot take an entry in its place, or be locked again after
// one, is no copy of the item: the read fails, and the lists are still
// released.
TEST(FetchOOOInfo, AListThatCannotGrowInOrderFailsTheReadAndIsStillReleased) {
  struct Case {
    emu::FaultRule rule;
    const char* line;
  };
  // The first add is the first entry of "SpecialPeople", and so is the lock
  // after it; the second count is the one for the second entry.
  const std::vector<Case> cases = {
      {{"LockHandle", "", 1, 1, 0, {}}, "Sorvane: ERROR FetchOOOInfo::LockHandle - Nothing was read"},
      {{"ListEntryCount", "", 2, 1, 0, {}}, "Sorvane: ERROR FetchOOOInfo::ListEntryCount - Nothing was read"},
      {{"AddTextListEntry", "", 1, 1, 7, {}}, "Sorvane: ERROR FetchOOOInfo::AddTextListEntry - Insufficient memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.op);
    test::TempServer server(OneMailFile({{"outofofficeprofile", FullProfile("1")}}).dump());
    DBHANDLE db = 0;
    ASSERT_EQ(OpenDatabase("mail/jdoe.nsf", &db), NOERROR);
    MailFileProfile profile;
    InitProfile(&profile);
    emu::AddFault(c.rule);
    ReadFailure failure{nullptr, NOERROR};
    EXPECT_NE(FetchOOOInfo(db, &profile, &failure), NOERROR);
    emu::ClearFaults();
    EXPECT_EQ(profile.oooRead, 0);
    EXPECT_STREQ(failure.call, c.rule.op.c_str());
    EXPECT_EQ(sv::LinesWith(server.Log(), "ERROR"), Strings{c.line});
    ReleaseProfile(&profile);
    EXPECT_EQ(NSFDbClose(db), NOERROR);
    EXPECT_EQ(server.Shutdown(), "");
  }
}

TEST(CheckOwner, ComparesWholeTextsLowerCasingOnlyAsciiLetters) {
  struct Case {
    const char* directoryOwner;
    Json calendarProfile;  // null: the mail file has none
    const char* ownerCheck;
  };
  const std::vector<Case> cases = {
      {"CN=Jane Doe/O=Acme", {{"Owner", "cn=JANE DOE/o=aCME"}}, "0"},
      {"CN=JANE DOE/O=ACME", {{"Owner", "CN=Jane Doe/O=Acme "}}, "1"},
      {"CN=\xC3\x89mile Roy/O=Acme", {{"Owner", "cn=\xC3\xA9mile roy/o=acme"}}, "1"},
      {"CN=Jane Doe/O=Acme", {{"Title", "no owner here"}}, ""},
      {"CN=Jane Doe/O=Acme", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calendarProfile.dump());
    Json profiles = Json::object();
    if (!c.calendarProfile.is_null()) profiles["CalendarProfile"] = c.calendarProfile;
    Strings log;
    sv::Doc doc = RunOnce(OneMailFile(profiles, Json::array(), c.directoryOwner), &log);
    EXPECT_EQ(doc.Text("mfOwnerCheck"), c.ownerCheck);
    Strings warnings = sv::LinesWith(log, "Warning");
    if (std::string(c.ownerCheck) == "1")
      EXPECT_EQ(warnings, Strings{"Sorvane: Warning, owner of the mail file does not match person/mail-in database "
                                  "documemt - mail/jdoe"});
    else
      EXPECT_TRUE(warnings.empty());
  }
}

}  // namespace
