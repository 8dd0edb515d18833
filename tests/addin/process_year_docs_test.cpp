// The year documents of the results phase, from bucket arrays filled by hand
// (the run fills them from the document scan).
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addin/process_support.h"
#include "analysis/analysis.h"
#include "emulator/emulator.h"
#include "support/server_fixture.h"
#include "task/task.h"

namespace {

using sv::Json;

constexpr char REPID[] = "C1257A2B0056C3F1";

// The run-wide state as TaskMain sets it up, with the two bucket arrays.
class YearDocsTest : public testing::Test {
 protected:
  void Start(const Json& statsDocs, const Json& faults = Json::array()) {
    Json mail = Json::array({sv::MailDb("mail/jdoe.nsf", REPID)});
    server_ = std::make_unique<test::TempServer>(
        sv::Server(Json::array(), mail, statsDocs, faults).dump());
    ASSERT_EQ(sv::SetUpRunForResults(), NOERROR);
    memset(&item_, 0, sizeof item_);
    snprintf(item_.owner, sizeof item_.owner, "CN=Jane Doe/O=Acme");
    snprintf(item_.mailFile, sizeof item_.mailFile, "mail/jdoe");
  }

  void AddBucket(int32_t kind, int32_t year, DWORD docs) {
    YearBucket bucket{};
    bucket.year = year;
    bucket.docCount = docs;
    bucket.totalSize = 1000.0 * docs;
    bucket.attCount[2] = 1;
    bucket.attSize[2] = 2500000;
    bucket.attachmentTotal = 2500000;
    DHANDLE handle = kind == BUCKET_KIND_MAIL ? gRun.mailBuckets : gRun.calBuckets;
    void** pointer = kind == BUCKET_KIND_MAIL ? &gRun.mailBucketsPtr : &gRun.calBucketsPtr;
    WORD count = *reinterpret_cast<WORD*>(static_cast<BYTE*>(*pointer) + OSDARRAY_COUNT_OFFSET);
    ASSERT_EQ(OSDArrayAddElement(handle, pointer, &bucket, static_cast<WORD>(count + 1)), NOERROR);
  }

  // One ProcessElement call with fresh arrays holding the given buckets.
  STATUS Process(const std::vector<std::pair<int32_t, int32_t>>& buckets) {
    EXPECT_EQ(OSDArrayAlloc(sizeof(YearBucket), 0, YEAR_BUCKET_CAPACITY, 0, &gRun.mailBuckets, &gRun.mailBucketsPtr),
              NOERROR);
    EXPECT_EQ(OSDArrayAlloc(sizeof(YearBucket), 0, YEAR_BUCKET_CAPACITY, 0, &gRun.calBuckets, &gRun.calBucketsPtr),
              NOERROR);
    for (const auto& [kind, year] : buckets) AddBucket(kind, year, 2);
    STATUS status = ProcessElement(&item_);
    for (DHANDLE handle : {gRun.mailBuckets, gRun.calBuckets}) {
      UnlockHandle(handle);
      FreeHandle(handle);
    }
    return status;
  }

  void TearDown() override {
    if (server_ == nullptr) return;
    EXPECT_EQ(NSFDbClose(gRun.statsDb), NOERROR);
    EXPECT_EQ(server_->Shutdown(), "");
    server_.reset();
  }

  std::unique_ptr<test::TempServer> server_;
  WorkItem item_;
};

const std::vector<std::pair<int32_t, int32_t>> kBuckets = {
    {BUCKET_KIND_MAIL, 2008}, {BUCKET_KIND_MAIL, 2009}, {BUCKET_KIND_CALENDAR, 2009}};

TEST_F(YearDocsTest, OneDocumentPerBucketMailFirstFoundAgainOnTheNextRun) {
  // A year document of another year representation is never matched.
  Start(Json::array({{{"items", {{"Form", "mailStats"}, {"RepID", REPID}, {"InfoDate", 2009.5}}}}}));
  ASSERT_EQ(Process(kBuckets), NOERROR);
  std::string dump = server_->Dump("sorvane.nsf");
  std::vector<sv::Doc> docs = sv::Documents(dump);
  ASSERT_EQ(docs.size(), 5u);  // the 2009.5 document, the Main document, three year documents
  EXPECT_EQ(docs[2].Text("FORM"), "mailStats");
  EXPECT_EQ(docs[2].Number("InfoDate"), 2008);
  EXPECT_EQ(docs[3].Number("InfoDate"), 2009);
  EXPECT_EQ(docs[4].Text("FORM"), "calStats");
  EXPECT_EQ(docs[4].Number("InfoDate"), 2009);
  std::vector<std::string> names = docs[4].Names();
  ASSERT_EQ(names.size(), 31u);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 9),
            (std::vector<std::string>{"FORM", "ItemStatsDate", "RepID", "mfServer", "InfoDate", "itmTotal",
                                      "mfOwner", "att1", "att2"}));
  EXPECT_EQ(names[18], "attTot1");
  EXPECT_EQ(names[30], "noteTotalSize");
  EXPECT_EQ(docs[4].Number("att3"), 1);
  EXPECT_EQ(docs[4].Number("attTot3"), 2500000);
  EXPECT_EQ(docs[4].Number("itmTotal"), 2);
  EXPECT_EQ(docs[4].Text("RepID"), REPID);

  ASSERT_EQ(Process(kBuckets), NOERROR);
  std::vector<sv::Doc> again = sv::Documents(server_->Dump("sorvane.nsf"));
  ASSERT_EQ(again.size(), 5u);
  for (size_t i = 0; i < again.size(); ++i) EXPECT_EQ(again[i].noteId, docs[i].noteId);
  EXPECT_EQ(again[4].Names(), names);
  EXPECT_EQ(again[0].raw, docs[0].raw);
}

TEST_F(YearDocsTest, AFailedYearDocumentEndsTheResultsPhase) {
  // The third save of the call, after the Main document and 2008, is 2009.
  Start(Json::array(), Json::array({sv::Fault("NSFNoteUpdate", "sorvane.nsf", 3, 261)}));
  EXPECT_EQ(Process(kBuckets), 261);
  std::vector<std::string> log = server_->Log();
  EXPECT_TRUE(sv::HasLine(log, "Sorvane: ERROR CreateSubDoc::NSFNoteUpdate - Unable to write to database"));
  EXPECT_TRUE(sv::HasLine(log, "Sorvane: ERROR ProcessElement::CreateSubDoc (Mail) - mail/jdoe"));
  std::string dump = server_->Dump("sorvane.nsf");
  EXPECT_EQ(sv::DocsOfForm(dump, "mailStats").size(), 1u);
  EXPECT_TRUE(sv::DocsOfForm(dump, "calStats").empty());
}

// With a new Main document and a "mailStats" document of 2008 already there:
// lookups #1 Main, #2 the mail buckets, #3 the calendar bucket; the 2008
// document is opened (#1) and closed (#2) by its search, then opened (#2) and
// closed (#3) by its update; the Main document is created (#1) and writes 17 texts, 3 times and
// 8 numbers before it.
TEST_F(YearDocsTest, EachFailureIsLoggedInItsContextAndEndsTheResultsPhase) {
  struct Case {
    const char* op;
    int nth;
    const char* context;
    const char* label;
    bool saved2008;  // the 2008 document was updated before the failure
  };
  const std::vector<Case> cases = {
      {"NIFFindView", 2, "SearchForSubDoc::NIFFindView", "SearchForSubDoc (Mail)", false},
      {"NIFOpenCollection", 2, "SearchForSubDoc::NIFOpenCollection", "SearchForSubDoc (Mail)", false},
      {"NIFFindByName", 2, "SearchForSubDoc::NIFFindByName", "SearchForSubDoc (Mail)", false},
      {"NIFReadEntries", 1, "SearchForSubDoc::NIFReadEntries", "SearchForSubDoc (Mail)", false},
      {"NIFCloseCollection", 2, "SearchForSubDoc::NIFCloseCollection", "SearchForSubDoc (Mail)", false},
      {"NSFNoteOpen", 1, "SearchForSubDoc::NSFNoteOpen", "SearchForSubDoc (Mail)", false},
      {"NSFNoteClose", 2, "SearchForSubDoc::NSFNoteClose", "SearchForSubDoc (Mail)", false},
      {"NIFFindView", 3, "SearchForSubDoc::NIFFindView", "SearchForSubDoc (Cal)", true},
      {"NSFNoteOpen", 2, "CreateSubDoc::NSFNoteOpen", "CreateSubDoc (Mail)", false},
      {"NSFNoteCreate", 2, "CreateSubDoc::NSFNoteCreate", "CreateSubDoc (Mail)", true},  // 2009
      {"NSFItemSetText", 18, "CreateSubDoc::NSFItemSetText", "CreateSubDoc (Mail)", false},
      {"NSFItemSetTime", 4, "CreateSubDoc::NSFItemSetTime", "CreateSubDoc (Mail)", false},
      {"NSFItemSetNumber", 9, "CreateSubDoc::NSFItemSetNumber", "CreateSubDoc (Mail)", false},
      {"NSFNoteClose", 3, "CreateSubDoc::NSFNoteClose", "CreateSubDoc (Mail)", true},
  };
  Json year2008{{"items", {{"Form", "mailStats"}, {"RepID", REPID}, {"InfoDate", 2008}, {"itmTotal", 9}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " #" + std::to_string(c.nth));
    Start(Json::array({year2008}), Json::array({sv::Fault(c.op, "sorvane.nsf", c.nth, 260)}));
    EXPECT_EQ(Process(kBuckets), 260);
    std::vector<std::string> log = server_->Log();
    EXPECT_EQ(sv::LinesWith(log, "ERROR"),
              (std::vector<std::string>{std::string("Sorvane: ERROR ") + c.context +
                                            " - Database is damaged and cannot be read",
                                        std::string("Sorvane: ERROR ProcessElement::") + c.label + " - mail/jdoe"}));
    std::string dump = server_->Dump("sorvane.nsf");
    EXPECT_EQ(sv::DocsOfForm(dump, "mailStats").at(0).Number("itmTotal"), c.saved2008 ? 2 : 9);
    EXPECT_TRUE(sv::DocsOfForm(dump, "calStats").empty());
    TearDown();
  }
}

}  // namespace

namespace {

// A year document that the search cannot read the year of is not taken for
// another year: the search fails, and no second document of that year is
// created beside it, neither in that run nor in the next. Nor is one whose
// "InfoDate" cannot be looked up once its read failed: whether it holds a
// number stays unknown.
TEST_F(YearDocsTest, AnUnreadableYearFailsTheSearchInsteadOfDoublingTheYear) {
  struct Case {
    Json faults;  // on sorvane.nsf
    STATUS status;
    const char* line;
  };
  const std::vector<Case> cases = {
      {Json::array({sv::Fault("GetNumberItem", "sorvane.nsf", 1)}), ERR_ITEM_TYPE,
       "Sorvane: ERROR SearchForSubDoc::GetNumberItem - Item is not of the expected type"},
      {Json::array({sv::Fault("GetNumberItem", "sorvane.nsf", 1), sv::Fault("NSFItemInfo", "sorvane.nsf", 1, 260)}),
       260, "Sorvane: ERROR SearchForSubDoc::NSFItemInfo - Database is damaged and cannot be read"},
  };
  Json year2008{{"items", {{"Form", "mailStats"}, {"RepID", REPID}, {"InfoDate", 2008}, {"itmTotal", 9}}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Start(Json::array({year2008}), c.faults);
    EXPECT_EQ(Process(kBuckets), c.status);
    EXPECT_EQ(sv::LinesWith(server_->Log(), "ERROR"),
              (std::vector<std::string>{c.line, "Sorvane: ERROR ProcessElement::SearchForSubDoc (Mail) - mail/jdoe"}));
    std::vector<sv::Doc> years = sv::DocsOfForm(server_->Dump("sorvane.nsf"), "mailStats");
    ASSERT_EQ(years.size(), 1u);
    EXPECT_EQ(years[0].Number("itmTotal"), 9);

    ASSERT_EQ(Process(kBuckets), NOERROR);
    years = sv::DocsOfForm(server_->Dump("sorvane.nsf"), "mailStats");
    ASSERT_EQ(years.size(), 2u);  // 2008 updated, 2009 new
    EXPECT_EQ(years[0].Number("InfoDate"), 2008);
    EXPECT_EQ(years[0].Number("itmTotal"), 2);
    EXPECT_EQ(years[1].Number("InfoDate"), 2009);
    TearDown();
  }
}

// The documents listed under the replica ID are read once per mail file and
// kind, and each bucket takes the first one listed with its year: a stored
// "InfoDate" that is no number (here a text) or missing matches no bucket and
// fails nothing, a second document of a year stays as it is, and a "mailStats"
// document is no calendar bucket's.
TEST_F(YearDocsTest, EachBucketTakesTheFirstListedDocumentWithItsNumberYear) {
  auto year = [](const Json& infoDate, int itmTotal) {
    Json items{{"Form", "mailStats"}, {"RepID", REPID}, {"itmTotal", itmTotal}};
    if (!infoDate.is_null()) items["InfoDate"] = infoDate;
    return Json{{"items", items}};
  };
  Start(Json::array({year("2008", 1), year(2009, 9), year(2008, 7), year(2008, 5), year(nullptr, 3)}));
  const std::vector<std::pair<int32_t, int32_t>> buckets = {
      {BUCKET_KIND_MAIL, 2008}, {BUCKET_KIND_MAIL, 2009}, {BUCKET_KIND_MAIL, 2010}, {BUCKET_KIND_CALENDAR, 2009}};
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_EQ(Process(buckets), NOERROR);
    EXPECT_TRUE(sv::LinesWith(server_->Log(), "ERROR").empty());
    std::string dump = server_->Dump("sorvane.nsf");
    std::vector<sv::Doc> mail = sv::DocsOfForm(dump, "mailStats");
    ASSERT_EQ(mail.size(), 6u);
    EXPECT_EQ(mail[0].Text("InfoDate"), "2008");
    const double itmTotals[] = {1, 2, 2, 5, 3, 2};  // the four stored ones, then 2010
    for (size_t i = 0; i < mail.size(); ++i) EXPECT_EQ(mail[i].Number("itmTotal"), itmTotals[i]) << i;
    EXPECT_EQ(mail[5].Number("InfoDate"), 2010);
    std::vector<sv::Doc> cal = sv::DocsOfForm(dump, "calStats");
    ASSERT_EQ(cal.size(), 1u);
    EXPECT_EQ(cal[0].Number("InfoDate"), 2009);
  }
}

}  // namespace

namespace {

// A search whose read of the matching entries brings no buffer has failed:
// taken for "no document", it would create a second one of the same key.
TEST_F(YearDocsTest, AReadThatBringsNoEntriesFailsTheSearchInsteadOfDoublingTheDocument) {
  Json year2008{{"items", {{"Form", "mailStats"}, {"RepID", REPID}, {"InfoDate", 2008}, {"itmTotal", 9}}}};
  // The first read in sorvane.nsf is the Main document's search (none yet,
  // so no read), the second the 2008 bucket's.
  Start(Json::array({year2008}), Json::array({sv::Fault("NIFReadEntries", "sorvane.nsf", 1, 0)}));
  EXPECT_EQ(Process(kBuckets), ERR_INVALID_HANDLE);
  EXPECT_EQ(sv::LinesWith(server_->Log(), "ERROR"),
            (std::vector<std::string>{"Sorvane: ERROR SearchForSubDoc::NIFReadEntries - Invalid handle",
                                      "Sorvane: ERROR ProcessElement::SearchForSubDoc (Mail) - mail/jdoe"}));
  std::vector<sv::Doc> years = sv::DocsOfForm(server_->Dump("sorvane.nsf"), "mailStats");
  ASSERT_EQ(years.size(), 1u);
  EXPECT_EQ(years[0].Number("itmTotal"), 9);
}

}  // namespace
