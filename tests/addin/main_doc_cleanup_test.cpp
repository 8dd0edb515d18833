// The clean-up after a complete pass.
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
constexpr char GONE[] = "DEADBEEF00000000";

Json Main(const char* server, const char* repId) {
  Json items{{"Form", "Main"},
             {"mfServer", server},
             {"AltTo", Json::array()},
             {"IgnoreList", Json::array()},
             {"IgnoreSubjectList", Json::array()}};
  if (repId != nullptr) items["RepID"] = repId;
  return Json{{"items", items}};
}
Json YearDoc(const char* form, const char* repId) {
  return Json{{"items", {{"Form", form}, {"RepID", repId}, {"InfoDate", 2009}}}};
}

Json Description(bool allowDelete) {
  Json stats = Json::array({Main(sv::SERVER, REPID), Main(sv::SERVER, GONE), YearDoc("mailStats", GONE),
                            YearDoc("calStats", GONE), YearDoc("mailStats", REPID),
                            Main("CN=Other/O=Acme", "0000000000000009"), Main(sv::SERVER, nullptr),
                            Main(sv::SERVER, "0000000000000009")});
  Json description = sv::Server(Json::array({sv::Person("CN=Jane Doe/O=Acme", "mail/jdoe")}),
                                Json::array({sv::MailDb("mail/jdoe.nsf", REPID)}), stats);
  description["databases"].back()["allowDelete"] = allowDelete;
  return description;
}

// The RepID (or "-") and form of every document left.
Strings Left(const std::string& dump) {
  Strings left;
  for (const sv::Doc& doc : sv::Documents(dump))
    left.push_back(doc.Text("Form") + " " + (doc.Count("RepID") > 0 ? doc.Text("RepID") : "-"));
  return left;
}

TEST(CleanUpDB, DeletesTheMainAndYearDocumentsOfMailFilesNoLongerHomedHere) {
  test::TempServer server(Description(true).dump());
  test::RunTask();
  EXPECT_EQ(Left(server.Dump("sorvane.nsf")),
            (Strings{"Main C1257A2B0056C3F1", "mailStats C1257A2B0056C3F1", "Main 0000000000000009", "Main -"}));
  EXPECT_TRUE(sv::LinesWith(server.Log(), "ERROR").empty()) << testing::PrintToString(server.Log());
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(CleanUpDB, WithoutTheRightToDeleteEveryDocumentStaysAndEachRefusalIsLogged) {
  test::TempServer server(Description(false).dump());
  std::string before = server.Dump("sorvane.nsf");
  test::RunTask();
  Strings log = server.Log();
  EXPECT_EQ(sv::LinesWith(log, "Not enough access").size(), 2u);  // GONE and the other server's RepID
  EXPECT_EQ(sv::LinesWith(log, "Sorvane: ERROR DeleteSubDocs::NSFNoteDelete ").size(), 2u);  // GONE's two
  EXPECT_EQ(Left(server.Dump("sorvane.nsf")).size(), 8u);
  EXPECT_EQ(server.Shutdown(), "");
}

}  // namespace
