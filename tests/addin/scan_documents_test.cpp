// The document scan over whole runs: which documents each view counts, their
// dates, sizes and age, the reads of the views, and every failure of the scan.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addin/process_support.h"
#include "addin/scan_support.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace {

using scan::Bucket;
using scan::DocSize;
using scan::Document;
using scan::Json;
using scan::Time;

// Clock 2026-06-30T08:00:00Z, 18 months: documents dated before
// 2024-12-30T08:00:00Z are old.
TEST(DocumentScan, CountsEachViewsFormsDatedByTheirFirstReadableSource) {
  Json docs = Json::array({
      // 0: "DeliveredDate" comes before "PostedDate".
      Document("Memo", "2020-01-01T00:00:00Z",
               {{"DeliveredDate", Time("2025-03-01T10:00:00Z")},
                {"Subject", "Plan"},
                {"SendTo", Json::array({"Al Smith", "Bo"})},
                {"Priority", 2}}),
      // 1: a response, listed under 0 although it is older: its year comes
      // after 2025 in the buckets.
      Document("Reply", "2024-06-01T00:00:00Z"),
      // 2: no date items: the creation time.
      Document("Task", ""),
      // 3: forms compare with their letter case.
      Document("memo", "2025-05-01T00:00:00Z"),
      // 4: counted in the calendar view only.
      Document("Appointment", "2025-04-01T00:00:00Z"),
      // 5: calendar, dated by its creation.
      Document("Notice", ""),
      // 6: no form: neither dated nor counted, so its unreadable date logs nothing.
      Json{{"items", {{"DeliveredDate", "not a time"}}}},
      // 7: an unreadable "DeliveredDate" logs one line; "PostedDate" dates it.
      Document("Memo", "2025-07-01T00:00:00Z", {{"DeliveredDate", "soon"}}),
      // 8: an uncounted form is still dated.
      Json{{"created", "2025-08-01T00:00:00Z"}, {"items", {{"Form", "Delivery Report"}, {"DeliveredDate", "late"}}}},
      // 9: the zero date cannot be given as text: the document is skipped.
      Json{{"noteId", 0xFAC}, {"items", {{"Form", "Memo"}, {"DeliveredDate", Json{{"time", {0, 0}}}}}}},
  });
  docs[1]["parent"] = 0;
  docs[2]["created"] = "2023-05-05T10:00:00Z";
  docs[5]["created"] = "2022-02-02T10:00:00Z";
  test::TempServer server(scan::OneMailFile(docs).dump());
  test::RunTask();
  std::string dump = server.Dump("sorvane.nsf");

  scan::ExpectYearDocs(dump, "mailStats",
                       {Bucket{2023, 1, DocSize(docs[2])}, Bucket{2025, 2, DocSize(docs[0]) + DocSize(docs[7])},
                        Bucket{2024, 1, DocSize(docs[1])}});
  scan::ExpectYearDocs(dump, "calStats", {Bucket{2022, 1, DocSize(docs[5])}, Bucket{2025, 1, DocSize(docs[4])}});
  scan::ExpectMainTotals(dump, 6, DocSize(docs[1]) + DocSize(docs[2]) + DocSize(docs[5]), 0, 3);

  std::vector<std::string> log = server.Log();
  EXPECT_EQ(sv::LinesWith(log, "ERROR"),
            (std::vector<std::string>{"Sorvane: ERROR ProcessElement::ConvertTIMEDATEToText - mail/jdoe - Note: FAC",
                                      "Sorvane: ERROR mail/jdoe - Note: FAC - Unable to interpret time or date",
                                      "Sorvane: ERROR GetNoteDate::NSFItemGetTime - Nothing was read",
                                      "Sorvane: ERROR GetNoteDate::NSFItemGetTime - Nothing was read"}));
  EXPECT_TRUE(sv::HasLine(log, "Sorvane: Total old docs in database 3"));
  EXPECT_TRUE(sv::HasLine(log, "Sorvane: Total objects in database 0"));
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(DocumentScan, ADocumentDatedAtTheCutOffIsNotOldOneASecondEarlierIs) {
  // 6 months before the frozen clock: 2025-12-30T08:00:00Z.
  Json docs = Json::array({Document("Memo", "2025-12-30T08:00:00Z"), Document("Memo", "2025-12-30T07:59:59Z"),
                           Document("Memo", "2025-12-30T08:00:01Z")});
  test::TempServer server(scan::OneMailFile(docs, Json::array(), 6).dump());
  test::RunTask();
  std::string dump = server.Dump("sorvane.nsf");
  scan::ExpectMainTotals(dump, 3, DocSize(docs[1]), 0, 1);
  EXPECT_EQ(sv::MainDocOf(dump, scan::REPID).Number("oldMonth"), 6);
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(DocumentScan, ADocumentListedTwiceIsCountedTwice) {
  // "$All" keyed by a text list lists the document once per entry.
  Json docs = Json::array({Document("Memo", "2025-03-01T00:00:00Z", {{"Tags", Json::array({"a", "b"})}})});
  Json description = scan::OneMailFile(docs);
  description["databases"][1]["views"] =
      Json::array({{{"name", "$All"}, {"select", "all"}, {"key", {{"item", "Tags"}}}}});
  test::TempServer server(description.dump());
  test::RunTask();
  std::string dump = server.Dump("sorvane.nsf");
  scan::ExpectYearDocs(dump, "mailStats", {Bucket{2025, 2, 2 * DocSize(docs[0])}});
  scan::ExpectMainTotals(dump, 2, 0, 0, 0);
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(DocumentScan, ARunThatScansRewritesTheTotalsOfAnExistingMainDocument) {
  Json docs = Json::array({Document("Memo", "2020-01-01T00:00:00Z")});
  Json description = scan::OneMailFile(docs);
  description["databases"][2]["documents"] = Json::array({{{"items",
                                                            {{"Form", "Main"},
                                                             {"RepID", scan::REPID},
                                                             {"AltTo", Json::array()},
                                                             {"IgnoreList", Json::array()},
                                                             {"IgnoreSubjectList", Json::array()},
                                                             {"TotItem", 7},
                                                             {"TotOldSize", 700},
                                                             {"TotalAtt", 70},
                                                             {"oldCount", 3}}}}});
  test::TempServer server(description.dump());
  test::RunTask();
  scan::ExpectMainTotals(server.Dump("sorvane.nsf"), 1, DocSize(docs[0]), 0, 1);
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(DocumentScan, AViewReadInSeveralBuffersIsReadOnFromWhereTheLastOneStopped) {
  Json docs = Json::array();
  for (int month = 1; month <= 5; ++month)
    docs.push_back(Document("Memo", "2025-0" + std::to_string(month) + "-01T00:00:00Z"));
  double size = DocSize(docs[0]);  // all alike
  struct Case {
    Json faults;
    double counted;
  };
  // Two note IDs per buffer. A failed second read ends that view, and the
  // first buffer's documents are only a part: the scan counts as not run.
  const std::vector<Case> cases = {
      {Json::array(), 5},
      {Json::array({sv::Fault("NIFReadEntries", "mail/jdoe.nsf", 2, 260)}), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.dump());
    Json description = scan::OneMailFile(docs, c.faults);
    description["readBufferLimit"] = 8;
    test::TempServer server(description.dump());
    test::RunTask();
    std::string dump = server.Dump("sorvane.nsf");
    std::vector<Bucket> years;
    if (c.counted > 0) years.push_back(Bucket{2025, c.counted, c.counted * size});
    scan::ExpectYearDocs(dump, "mailStats", years);
    scan::ExpectMainTotals(dump, c.counted, 0, 0, 0);
    EXPECT_EQ(sv::LinesWith(server.Log(), "ERROR").size(), c.faults.empty() ? 0u : 2u);
    EXPECT_EQ(server.Shutdown(), "");
  }
}

// Three memos and an appointment without date items; the appointment is
// listed in both views and dated twice.
Json FailureDocs() {
  Json docs = Json::array({Document("Memo", "2025-01-01T00:00:00Z"), Document("Memo", "2025-02-01T00:00:00Z"),
                           Document("Memo", "2025-03-01T00:00:00Z"), Document("Appointment", "")});
  for (size_t i = 0; i < docs.size(); ++i) docs[i]["noteId"] = 0xFA0 + 4 * i;
  docs[3]["created"] = "2025-04-01T00:00:00Z";
  return docs;
}

TEST(DocumentScan, EachDocumentFailureIsLoggedAndTheScanGoesOn) {
  const Json docs = FailureDocs();
  const double memo = DocSize(docs[0]);
  const double appointment = DocSize(docs[3]);
  const std::string damaged = " - Database is damaged and cannot be read";
  struct Counted {
    double mailDocs, mailSize, calDocs;
  };
  struct Case {
    Json fault;
    std::vector<std::string> errors;
    Counted counted;
  };
  auto fault = [](const char* op, int nth) { return sv::Fault(op, "mail/jdoe.nsf", nth, 260); };
  const std::vector<Case> cases = {
      {fault("NSFNoteOpen", 2),
       {"Sorvane: ERROR ProcessElement::NSFNoteOpen - mail/jdoe - Note: FA4",
        "Sorvane: ERROR mail/jdoe - Note: FA4" + damaged},
       {2, 2 * memo, 1}},
      // The out-of-office and calendar profiles are closed first.
      {fault("NSFNoteClose", 3),
       {"Sorvane: ERROR ProcessElement::NSFNoteClose - mail/jdoe - Note: FA0",
        "Sorvane: ERROR mail/jdoe - Note: FA0" + damaged},
       {3, 3 * memo, 1}},
      // Time conversions belong to no database.
      {sv::Fault("ConvertTIMEDATEToText", "", 3, 260),
       {"Sorvane: ERROR ProcessElement::ConvertTIMEDATEToText - mail/jdoe - Note: FA8",
        "Sorvane: ERROR mail/jdoe - Note: FA8" + damaged},
       {2, 2 * memo, 1}},
      // The first lookup dates the appointment in "$All", the second in the
      // calendar view, where it would count.
      {fault("NSFDbGetNoteInfo", 2),
       {"Sorvane: ERROR GetNoteDate::NSFDbGetNoteInfo" + damaged,
        "Sorvane: ERROR ProcessElement::ConvertTIMEDATEToText - mail/jdoe - Note: FAC",
        "Sorvane: ERROR mail/jdoe - Note: FAC - Unable to interpret time or date"},
       {3, 3 * memo, 0}},
      // A date that is there but cannot be read files the document under no
      // year; it is not dated by the next source. A failed read has no
      // status of its own.
      {Json{{"op", "NSFItemGetTime"}, {"db", "mail/jdoe.nsf"}, {"nth", 2}, {"result", 0}},
       {"Sorvane: ERROR GetNoteDate::NSFItemGetTime - Nothing was read",
        "Sorvane: ERROR mail/jdoe - Note: FA4 - Nothing was read by GetNoteDate::NSFItemGetTime"},
       {2, 2 * memo, 1}},
      // Nor is a document whose date item cannot be looked up: after the
      // profiles' "CurrentStatus" and "Owner" and the first memo's "Form",
      // its "DeliveredDate".
      {fault("NSFItemInfo", 4),
       {"Sorvane: ERROR GetNoteDate::NSFItemInfo" + damaged, "Sorvane: ERROR mail/jdoe - Note: FA0" + damaged},
       {2, 2 * memo, 1}},
      // The first memo's walk ends after its "Form" ("Memo", 4 bytes).
      {fault("NSFItemInfoNext", 1), {"Sorvane: ERROR NSFItemInfoNext" + damaged}, {3, 2 * memo + 4, 1}},
      // After the profiles' "CurrentStatus" and "Owner": "Form",
      // "DeliveredDate", "PostedDate", then the size's first item.
      {fault("NSFItemInfo", 6),
       {"Sorvane: ERROR NSFItemInfo" + damaged, "Sorvane: ERROR ProcessElement::NoteSize - mail/jdoe - Note: FA0"},
       {3, 2 * memo, 1}},
      // A failed read ends its view, and the scan then counts as not run:
      // the other view's documents are not counted either.
      {fault("NIFReadEntries", 1),
       {"Sorvane: ERROR ProcessElement::NIFReadEntries - mail/jdoe - $All", "Sorvane: ERROR mail/jdoe" + damaged},
       {0, 0, 0}},
      {fault("NIFReadEntries", 2),
       {"Sorvane: ERROR ProcessElement::NIFReadEntries - mail/jdoe - $MeetingsAllByDate2",
        "Sorvane: ERROR mail/jdoe" + damaged},
       {0, 0, 0}},
      // An entry buffer that cannot be locked ends its view like a failed
      // read. The run's work queue is locked first.
      {Json{{"op", "LockHandle"}, {"nth", 2}, {"result", 0}},
       {"Sorvane: ERROR ProcessElement::NIFReadEntries - mail/jdoe - $All",
        "Sorvane: ERROR mail/jdoe - Invalid handle"},
       {0, 0, 0}},
      // A date that gives no calendar fields files the document under no
      // year; the appointment is still dated in the calendar view. Time
      // conversions belong to no database.
      {sv::Fault("TimeDateToFields", "", 2, 260),
       {"Sorvane: ERROR ProcessElement::TimeDateToFields - mail/jdoe - Note: FA4",
        "Sorvane: ERROR mail/jdoe - Note: FA4" + damaged},
       {2, 2 * memo, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    test::TempServer server(scan::OneMailFile(docs, Json::array({c.fault})).dump());
    test::RunTask();
    EXPECT_EQ(sv::LinesWith(server.Log(), "ERROR"), c.errors);
    std::string dump = server.Dump("sorvane.nsf");
    std::vector<Bucket> mail, cal;
    if (c.counted.mailDocs > 0) mail.push_back(Bucket{2025, c.counted.mailDocs, c.counted.mailSize});
    if (c.counted.calDocs > 0) cal.push_back(Bucket{2025, c.counted.calDocs, appointment});
    scan::ExpectYearDocs(dump, "mailStats", mail);
    scan::ExpectYearDocs(dump, "calStats", cal);
    scan::ExpectMainTotals(dump, c.counted.mailDocs + c.counted.calDocs, 0, 0, 0);
    EXPECT_EQ(server.Shutdown(), "");
  }
}

TEST(DocumentScan, AViewFailureEndsTheMailFileWithNothingWritten) {
  struct Case {
    const char* op;
    int nth;
    std::string debugLine;
  };
  const std::vector<Case> cases = {
      {"NIFFindView", 2, "Sorvane: ERROR ProcessElement::NIFFindView - mail/jdoe"},
      {"NIFOpenCollection", 1, "Sorvane: ERROR ProcessElement::NIFOpenCollection - mail/jdoe"},
      {"NIFCloseCollection", 2, "Sorvane: ERROR ProcessElement::NIFCloseCollection - mail/jdoe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
    test::TempServer server(
        scan::OneMailFile(FailureDocs(), Json::array({sv::Fault(c.op, "mail/jdoe.nsf", c.nth, 260)})).dump());
    test::RunTask();
    std::vector<std::string> log = server.Log();
    EXPECT_EQ(
        sv::LinesWith(log, "ERROR"),
        (std::vector<std::string>{c.debugLine, "Sorvane: ERROR mail/jdoe - Database is damaged and cannot be read",
                                  "Sorvane: ERROR processing mail/jdoe"}));
    EXPECT_FALSE(sv::HasLine(log, "Sorvane: Closed database mail/jdoe"));
    EXPECT_EQ(sv::Documents(server.Dump("sorvane.nsf")).size(), 0u);
    EXPECT_EQ(server.Shutdown(), "");
  }
}

TEST(DocumentScan, AMailFileWithoutTheCalendarViewLosesItsAnalysisAndTheRunGoesOn) {
  Json jdoe = sv::MailDb("mail/jdoe.nsf", scan::REPID);
  jdoe["design"] = "none";
  jdoe["views"] = Json::array({{{"name", "$All"}, {"select", "all"}, {"key", {{"item", "Form"}}}}});
  jdoe["documents"] = Json::array({Document("Memo", "2025-01-01T00:00:00Z")});
  Json zyoung = sv::MailDb("mail/zyoung.nsf", "00000A2B0000C3F1");
  zyoung["documents"] = Json::array({Document("Memo", "2025-01-01T00:00:00Z")});
  Json people =
      Json::array({sv::Person("CN=Jane Doe/O=Acme", "mail/jdoe"), sv::Person("CN=Zoe Young/O=Acme", "mail/zyoung")});
  test::TempServer server(sv::Server(people, Json::array({jdoe, zyoung})).dump());
  test::RunTask();
  std::vector<std::string> log = server.Log();
  EXPECT_EQ(sv::LinesWith(log, "mail/jdoe"),
            (std::vector<std::string>{
                "Sorvane: Opened database mail/jdoe", "Sorvane: ERROR ProcessElement::NIFFindView - mail/jdoe",
                "Sorvane: ERROR mail/jdoe - Entry not found in index", "Sorvane: ERROR processing mail/jdoe"}));
  std::string dump = server.Dump("sorvane.nsf");
  EXPECT_EQ(sv::DocsOfForm(dump, "Main").size(), 1u);
  EXPECT_EQ(sv::MainDocOf(dump, "00000A2B0000C3F1").Number("TotItem"), 1);
  ASSERT_EQ(sv::DocsOfForm(dump, "mailStats").size(), 1u);
  EXPECT_EQ(sv::DocsOfForm(dump, "mailStats")[0].Text("RepID"), "00000A2B0000C3F1");
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(DocumentScan, AStopDuringTheScanWritesNothingForThatMailFile) {
  Json jdoe = sv::MailDb("mail/jdoe.nsf", scan::REPID);
  jdoe["documents"] = FailureDocs();
  Json zyoung = sv::MailDb("mail/zyoung.nsf", "00000A2B0000C3F1");
  zyoung["documents"] = Json::array({Document("Memo", "2025-01-01T00:00:00Z")});
  Json people =
      Json::array({sv::Person("CN=Jane Doe/O=Acme", "mail/jdoe"), sv::Person("CN=Zoe Young/O=Acme", "mail/zyoung")});
  // The run's first stop query comes before the first mail file; the third
  // follows jdoe's second document.
  Json stop = Json::array({{{"op", "ShouldTerminate"}, {"nth", 3}, {"result", 1}}});
  test::TempServer server(sv::Server(people, Json::array({jdoe, zyoung}), Json::array(), stop).dump());
  EXPECT_EQ(test::RunTask(), 0);
  std::vector<std::string> log = server.Log();
  EXPECT_EQ(sv::ProcessingLines(log, "mail/jdoe"),
            (std::vector<std::string>{"Sorvane: Opened database mail/jdoe", "Sorvane: Terminating...",
                                      "Sorvane: Opened database mail/zyoung", "Sorvane: Total old docs in database 0",
                                      "Sorvane: Total objects in database 0", "Sorvane: Closed database mail/zyoung",
                                      "Sorvane: Closed sorvane.nsf", "Sorvane: Shutdown"}));
  EXPECT_TRUE(sv::LinesWith(log, "ERROR").empty());
  std::string dump = server.Dump("sorvane.nsf");
  for (const sv::Doc& doc : sv::Documents(dump)) EXPECT_EQ(doc.Text("RepID"), "00000A2B0000C3F1");
  EXPECT_EQ(sv::Documents(dump).size(), 2u);
  EXPECT_EQ(server.Shutdown(), "");
}

}  // namespace
