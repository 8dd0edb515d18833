// Year buckets: at most 100 years per kind, and the arrays emptied when a stop
// ends the scan.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "addin/process_support.h"
#include "addin/scan_support.h"
#include "analysis/analysis.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"
#include "task/task.h"

namespace {

using scan::Bucket;
using scan::DocSize;
using scan::Document;
using scan::Json;

// The years 1900 to 1999 take the 100 mail buckets, so both documents of 2000 are refused, with
// one error line each.
TEST(YearBuckets, TheHundredAndFirstYearOfAKindBelongsToNoBucket) {
  Json docs = Json::array();
  for (int year = 1900; year <= 2000; ++year)
    docs.push_back(Document("Memo", std::to_string(year) + "-06-01T00:00:00Z"));
  // A second document of the 101st year, whose attachment then has no bucket either.
  docs.push_back(
      Document("Memo", "2000-07-01T00:00:00Z", Json::object(), Json::array({scan::Attachment("a.pdf", 1000)})));
  docs.push_back(Document("Notice", "2000-07-01T00:00:00Z"));
  test::TempServer server(scan::OneMailFile(docs).dump());
  test::RunTask();

  std::vector<std::string> log = server.Log();
  EXPECT_EQ(sv::LinesWith(log, "ERROR"),
            (std::vector<std::string>(2, "Sorvane: ERROR CollateYear - Dynamic array is full")));
  std::string dump = server.Dump("sorvane.nsf");
  std::vector<sv::Doc> mail = sv::DocsOfForm(dump, "mailStats");
  ASSERT_EQ(mail.size(), 100u);
  // Buckets are written in the order in which their years first turned up, so index 99 is 1999.
  for (size_t i = 0; i < mail.size(); ++i) {
    EXPECT_EQ(mail[i].Number("InfoDate"), 1900.0 + static_cast<double>(i));
    EXPECT_EQ(mail[i].Number("itmTotal"), 1);
  }
  // The calendar kind has an array of its own and can still take the year 2000 when the mail array
  // is full.
  scan::ExpectYearDocs(dump, "calStats", {Bucket{2000, 1, DocSize(docs[102])}});
  double oldSize = 0;
  for (const Json& doc : docs) oldSize += DocSize(doc);
  // Documents without a bucket still enter the main totals: all 103 are counted, and all are old.
  // The 1000 bytes of "a.pdf" are in neither size, as attachment contents are added only through a
  // bucket.
  scan::ExpectMainTotals(dump, 103, oldSize, 0, 103);
  EXPECT_TRUE(sv::HasLine(log, "Sorvane: Total objects in database 1"));
  EXPECT_EQ(server.Shutdown(), "");
}

// ProcessElement called as TaskMain calls it, so that the bucket arrays can
// be looked at after it returns.
class BucketArrayTest : public testing::Test {
 protected:
  // Also called by hand between cases, so it must bear a second call: zeroed handles are skipped,
  // and a reset server_ ends it early. Each array is unlocked before it is freed.
  void TearDown() override {
    for (DHANDLE* handle : {&gRun.mailBuckets, &gRun.calBuckets}) {
      if (*handle == 0) continue;
      UnlockHandle(*handle);
      FreeHandle(*handle);
      *handle = 0;
    }
    if (server_ == nullptr) return;
    EXPECT_EQ(NSFDbClose(gRun.statsDb), NOERROR);
    EXPECT_EQ(server_->Shutdown(), "");
  }

  // Call TearDown before calling this again, as it overwrites the server and both array handles.
  STATUS Process(const Json& docs, const Json& faults) {
    server_ = std::make_unique<test::TempServer>(scan::OneMailFile(docs, faults).dump());
    EXPECT_EQ(sv::SetUpRunForResults(), NOERROR);
    EXPECT_EQ(OSDArrayAlloc(sizeof(YearBucket), 0, YEAR_BUCKET_CAPACITY, 0, &gRun.mailBuckets, &gRun.mailBucketsPtr),
              NOERROR);
    EXPECT_EQ(OSDArrayAlloc(sizeof(YearBucket), 0, YEAR_BUCKET_CAPACITY, 0, &gRun.calBuckets, &gRun.calBucketsPtr),
              NOERROR);
    memset(&item_, 0, sizeof item_);
    snprintf(item_.owner, sizeof item_.owner, "CN=Jane Doe/O=Acme");
    snprintf(item_.mailFile, sizeof item_.mailFile, "%s", scan::PATH);
    return ProcessElement(&item_);
  }

  // Valid only while the array is still allocated and locked, so before TearDown.
  static WORD Count(const void* array) {
    WORD count = 0;
    memcpy(&count, static_cast<const BYTE*>(array) + OSDARRAY_COUNT_OFFSET, sizeof count);
    return count;
  }

  std::unique_ptr<test::TempServer> server_;
  WorkItem item_;
};

TEST_F(BucketArrayTest, AStopDuringTheScanEmptiesBothArrays) {
  // "$All" lists all three documents, the calendar view the appointment: the
  // fourth stop query comes when both arrays hold buckets.
  Json docs = Json::array({Document("Memo", "2024-01-01T00:00:00Z"), Document("Memo", "2025-01-01T00:00:00Z"),
                           Document("Appointment", "2025-02-01T00:00:00Z")});
  // Queries follow the listed documents: three for "$All", then the fourth for the appointment in
  // the calendar view. By then the mail array holds 2024 and 2025 and the calendar array 2025.
  Json stop{{"op", "ShouldTerminate"}, {"nth", 4}, {"result", 1}};
  struct Case {
    Json faults;
    WORD mailLeft, calLeft;
    std::vector<std::string> errors;
  };
  const std::vector<Case> cases = {
      {Json::array(), 2, 1, {}},
      {Json::array({stop}), 0, 0, {}},
      // A failed removal is logged and the others are still made.
      {Json::array({stop, sv::Fault("OSDArrayRemoveElement", "", 1, 7)}),
       1,
       0,
       {"Sorvane: ERROR EmptyArray::OSDArrayRemoveElement - Insufficient memory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults.dump());
    // A stop is no failure: the status stays NOERROR even when a removal fails, and gRun.stopSeen
    // tells the stop apart.
    EXPECT_EQ(Process(docs, c.faults), NOERROR);
    EXPECT_EQ(Count(gRun.mailBucketsPtr), c.mailLeft);
    EXPECT_EQ(Count(gRun.calBucketsPtr), c.calLeft);
    std::vector<std::string> log = server_->Log();
    EXPECT_EQ(sv::LinesWith(log, "ERROR"), c.errors);
    // This holds because each case that has faults includes the stop; a case with other faults
    // alone would need its own flag.
    bool stopped = c.faults.size() > 0;
    EXPECT_EQ(gRun.stopSeen, stopped ? 1 : 0);
    EXPECT_EQ(sv::HasLine(log, "Sorvane: Terminating..."), stopped);
    // Without a stop there are four documents: two mail years, one calendar year and the main
    // document.
    EXPECT_EQ(sv::Documents(server_->Dump("sorvane.nsf")).size(), stopped ? 0u : 4u);
    TearDown();
    // The reset makes the fixture's own TearDown after the last case return before it closes the
    // database again.
    server_.reset();
  }
}

}  // namespace
