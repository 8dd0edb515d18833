// Attachment collation: the size classes, the totals of old documents, the
// "$FILE" items that are no attachment and the failures of the item walk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addin/process_support.h"
#include "addin/scan_support.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace {

using scan::AddAttachment;
using scan::Attachment;
using scan::Bucket;
using scan::DocSize;
using scan::Document;
using scan::Json;
using scan::MIB;

// An attachment's class is its size in mebibytes rounded up: 2000000 bytes is about 1.9 MiB and
// goes to class 2, 3000000 is about 2.9 MiB and goes to class 3. An empty file still belongs to
// class 1, and sizes above 10 MiB share class 11. The 2025 document tests the limits of 1 and 10
// MiB, each with a file exactly on it and one a byte above.
TEST(CollateAttachments, SizesFallIntoClassesOfWholeMebibytesUpToTheLimit) {
  Json docs = Json::array({
      // Old, listed first.
      Document("Memo", "2020-01-01T00:00:00Z", Json::object(), Json::array({Attachment("old.bin", 2000000)})),
      // Dated at the cut-off: not old, though an old document came before.
      Document("Memo", "2024-12-30T08:00:00Z", Json::object(), Json::array({Attachment("d.txt", 100)})),
      Document("Memo", "2025-03-01T00:00:00Z", Json::object(),
               Json::array({Attachment("empty", 0), Attachment("one.mib", 1048576), Attachment("above.one", 1048577),
                            Attachment("ten.mib", 10485760), Attachment("above.ten", 10485761)})),
      Document("Memo", "2026-01-01T00:00:00Z", Json::object(),
               Json::array({Attachment("half", 500000), Attachment("twenty", 20000000), Attachment("three", 3000000)})),
  });
  test::TempServer server(scan::OneMailFile(docs).dump());
  test::RunTask();

  // DocSize takes in an attachment's record and file name but not its contents, which
  // AddAttachment then adds to the year's total. For 2020 that gives 4 + 8 + 45 = 57 bytes of
  // items, then 2000000 more.
  Bucket y2020{2020, 1, DocSize(docs[0])};
  AddAttachment(&y2020, 2, 2000000);
  Bucket y2024{2024, 1, DocSize(docs[1])};
  AddAttachment(&y2024, 1, 100);
  Bucket y2025{2025, 1, DocSize(docs[2])};
  AddAttachment(&y2025, 1, 0);
  AddAttachment(&y2025, 1, MIB);
  AddAttachment(&y2025, 2, MIB + 1);
  AddAttachment(&y2025, 10, 10 * MIB);
  AddAttachment(&y2025, 11, 10 * MIB + 1);
  Bucket y2026{2026, 1, DocSize(docs[3])};
  AddAttachment(&y2026, 1, 500000);
  AddAttachment(&y2026, 11, 20000000);
  AddAttachment(&y2026, 3, 3000000);

  std::string dump = server.Dump("sorvane.nsf");
  scan::ExpectYearDocs(dump, "mailStats", {y2020, y2024, y2025, y2026});
  double attachments = 0;
  for (const Json& doc : docs) attachments += scan::AttachmentBytes(doc);
  // The old total includes attachment contents, here 57 + 2000000, while the attachment total
  // covers old and newer documents alike.
  scan::ExpectMainTotals(dump, 4, DocSize(docs[0]) + 2000000, attachments, 1);
  std::vector<std::string> log = server.Log();
  EXPECT_TRUE(sv::LinesWith(log, "ERROR").empty());
  // Ten attachments are stored, yet the logged figure is 4: it agrees with the number of documents
  // that have attachments.
  EXPECT_TRUE(sv::HasLine(log, "Sorvane: Total objects in database 4"));
  EXPECT_EQ(server.Shutdown(), "");
}

// A stored file object record (38 bytes) of the object type and ID.
std::string FileObjectHex(const std::string& typeHex, const std::string& idHex) {
  // The record comes to 38 bytes only if the caller passes 4 digits of type and 8 of ID: with the
  // 64 zeros that makes 76 hex digits.
  return typeHex + idHex + std::string(64, '0');
}

TEST(CollateAttachments, FileItemsThatAreNoAttachmentAddNothing) {
  // The items are a list of pairs because a JSON object cannot hold the key "$FILE" three times.
  Json doc{{"items",
            Json::array({Json::array({"Form", "Memo"}), Json::array({"PostedDate", scan::Time("2025-03-01T00:00:00Z")}),
                         Json::array({"$FILE", "a text"}),
                         Json::array({"$FILE", {{"type", 3}, {"hex", FileObjectHex("0100", "00000000")}}}),
                         // A file object whose object the database does not hold.
                         Json::array({"$FILE", {{"type", 3}, {"hex", FileObjectHex("0000", "77770000")}}})})},
           {"attachments", Json::array({Attachment("real.pdf", 300)})}};
  test::TempServer server(scan::OneMailFile(Json::array({doc})).dump());
  test::RunTask();
  EXPECT_EQ(sv::LinesWith(server.Log(), "attchment").size(), 2u);
  // Only the missing object is an error, and it does not end the walk: "real.pdf" is still
  // collated.
  EXPECT_EQ(sv::LinesWith(server.Log(), "ERROR"),
            (std::vector<std::string>{
                "Sorvane: ERROR CollateAttachments::NSFDbGetObjectSize - Invalid or nonexistent document"}));
  // The three odd items still count as item bytes, 6 + 38 + 38, so the document has 140 bytes
  // before the 300 of the real attachment.
  Bucket want{2025, 1, DocSize(doc)};
  AddAttachment(&want, 1, 300);
  std::string dump = server.Dump("sorvane.nsf");
  scan::ExpectYearDocs(dump, "mailStats", {want});
  scan::ExpectMainTotals(dump, 1, 0, 300, 0);
  EXPECT_EQ(server.Shutdown(), "");
}

// A fault while one attachment is being read loses that one, so "b.pdf" with its 200 bytes
// remains. A fault in stepping to the next item ends the walk and keeps what came before, the 100
// bytes of "a.pdf".
TEST(CollateAttachments, AFailedStepLeavesOutOneAttachmentOrEndsTheWalk) {
  Json doc = Document("Memo", "2025-03-01T00:00:00Z", Json::object(),
                      Json::array({Attachment("a.pdf", 100), Attachment("b.pdf", 200)}));
  const std::string damaged = " - Database is damaged and cannot be read";
  struct Case {
    Json fault;
    std::vector<std::string> errors;
    std::vector<double> collated;  // class 1 sizes
  };
  const std::vector<Case> cases = {
      {sv::Fault("NSFDbGetObjectSize", "mail/jdoe.nsf", 1, 260),
       {"Sorvane: ERROR CollateAttachments::NSFDbGetObjectSize" + damaged},
       {200}},
      {sv::Fault("ReadOnDiskRecord", "", 1, 260),
       {"Sorvane: ERROR CollateAttachments::ReadOnDiskRecord" + damaged},
       {200}},
      // The size walk takes four steps over the four items; the fifth is the
      // step to the second attachment.
      {sv::Fault("NSFItemInfoNext", "mail/jdoe.nsf", 5, 260),
       {"Sorvane: ERROR CollateAttachments::NSFItemInfoNext" + damaged},
       {100}},
      // The run's work queue and the entry buffer come first: the first
      // value cannot be read.
      {Json{{"op", "LockHandle"}, {"nth", 3}, {"result", 0}}, {}, {200}},
      {Json{{"op", "NoteHasObjects"}, {"nth", 1}, {"result", 0}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault.dump());
    test::TempServer server(scan::OneMailFile(Json::array({doc}), Json::array({c.fault})).dump());
    test::RunTask();
    EXPECT_EQ(sv::LinesWith(server.Log(), "ERROR"), c.errors);
    // Whatever the fault, the document itself is counted with all its item bytes, 4 + 8 + 43 + 43
    // = 98; just the attachment figures differ between the cases.
    Bucket want{2025, 1, DocSize(doc)};
    double total = 0;
    for (double size : c.collated) {
      AddAttachment(&want, 1, size);
      total += size;
    }
    std::string dump = server.Dump("sorvane.nsf");
    scan::ExpectYearDocs(dump, "mailStats", {want});
    scan::ExpectMainTotals(dump, 1, 0, total, 0);
    EXPECT_EQ(server.Shutdown(), "");
  }
}

}  // namespace
