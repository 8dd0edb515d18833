// The design check of the statistics database and the template reader it
// shares with mail file processing.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"
#include "task/task.h"

namespace {

using nlohmann::ordered_json;
using Lines = std::vector<std::string>;

// Compared with a whole log line, so wording and spelling must match what the task writes to the
// letter.
constexpr char REPLACE[] =
    "Sorvane: Design of sorvane.nsf is incompatable with the Sorvane add-in. Replace design "
    "with a valid template";
constexpr char UPGRADE[] =
    "Sorvane: Design of sorvane.nsf is incompatable with this version of Sorvane. Upgrade to "
    "version 1.2.3";
// Marks a row that expects no refusal. The loop compares the pointer, not the text, so a row has
// to name this constant; another string literal with the same text need not match.
constexpr char ACCEPTED[] = "accepted";

// sorvane.nsf with the given template build note (a missing key leaves the
// design's own note) and an empty directory.
ordered_json StatsServer(const ordered_json* templateBuild, const ordered_json& faults) {
  // The pointer has two kinds of "nothing": nullptr leaves the key out, while a pointer to a JSON
  // null writes the key with a null value, which stands for a database without a design note.
  ordered_json stats = {{"path", "sorvane.nsf"}, {"design", "statistics"}};
  if (templateBuild != nullptr) stats["templateBuild"] = *templateBuild;
  return {{"server", "CN=Mail01/O=Acme"},
          {"clock", "2026-06-30T08:00:00Z"},
          {"faults", faults},
          {"databases",
           {{{"path", "names.nsf"}, {"design", "directory"}}, stats}}};
}

class DesignCheckTest : public testing::Test {
 protected:
  void SetUp() override { emu::SetLogEcho(false); }
};

TEST_F(DesignCheckTest, AcceptsOnlyTheTaskTemplateAtItsDesignVersion) {
  struct DesignCase {
    const char* name;
    ordered_json templateBuild;  // null: no design note
    // When true, templateBuild is not passed on at all, so the null in such a row means "unused"
    // and not "no design note".
    bool useDesignDefault;
    ordered_json faults;
    const char* verdict;  // ACCEPTED or the one line logged
  };
  const ordered_json none = ordered_json::array();
  // The name is matched as a whole but without regard to case, the version character for
  // character. The accepted version is the design's 1.2.3; 1.2.4, which the task logs as its own
  // version, is refused as a design version.
  const std::vector<DesignCase> cases = {
      {"the statistics design's own note", nullptr, true, none, ACCEPTED},
      {"lower case", {{"name", "sorvane"}, {"version", "1.2.3"}}, false, none, ACCEPTED},
      {"mixed case", {{"name", "Sorvane"}, {"version", "1.2.3"}}, false, none, ACCEPTED},
      {"upper case", {{"name", "SORVANE"}, {"version", "1.2.3"}}, false, none, ACCEPTED},
      {"newer version", {{"name", "sorvane"}, {"version", "1.2.4"}}, false, none, UPGRADE},
      {"version with a blank", {{"name", "sorvane"}, {"version", "1.2.3 "}}, false, none,
       UPGRADE},
      {"version prefix", {{"name", "sorvane"}, {"version", "1.2"}}, false, none, UPGRADE},
      {"no version item", {{"name", "sorvane"}}, false, none, UPGRADE},
      {"longer name", {{"name", "sorvane2"}, {"version", "1.2.3"}}, false, none, REPLACE},
      {"name with a blank", {{"name", "sorvane "}, {"version", "1.2.3"}}, false, none, REPLACE},
      {"no name item", {{"version", "1.2.3"}}, false, none, REPLACE},
      {"no design note", nullptr, false, none, REPLACE},
      {"design note not found", nullptr, true,
       {{{"op", "FindDesignNote"}, {"db", "sorvane.nsf"}, {"status", ERR_NOT_FOUND}}}, REPLACE},
      {"design note cannot be opened", nullptr, true,
       {{{"op", "NSFNoteOpen"}, {"db", "sorvane.nsf"}, {"status", ERR_NOTE_NOT_FOUND}}},
       REPLACE},
      // Name and version were read and match; the failed close still refuses.
      {"design note cannot be closed", nullptr, true,
       {{{"op", "NSFNoteClose"}, {"db", "sorvane.nsf"}, {"status", ERR_INVALID_HANDLE}}},
       REPLACE},
  };
  for (const DesignCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempServer temp(
        StatsServer(c.useDesignDefault ? nullptr : &c.templateBuild, c.faults).dump());
    test::RunTask();
    const Lines log = emu::LogTexts();
    // Pointer comparison: true just for rows that name ACCEPTED itself.
    if (c.verdict == ACCEPTED) {
      // An accepted design lets the run start; no refusal is logged.
      ASSERT_FALSE(log.empty());
      // The server has no SORVANE_DEBUG setting, so no debug line comes before the scanning line
      // and it is the first.
      EXPECT_EQ(log[0], "Sorvane: Version 1.2.4, Scanning...");
      // Both refusal texts contain "Design of", so one search rules out either of them.
      for (const std::string& line : log) EXPECT_EQ(line.find("Design of"), std::string::npos);
    } else {
      // Comparing the whole log also shows that a refused run never reaches the scanning line.
      EXPECT_EQ(log, (Lines{c.verdict, "Sorvane: Shutdown"}));
    }
    EXPECT_EQ(temp.Shutdown(), "");
  }
}

TEST_F(DesignCheckTest, TemplateInfoKeepsTheStoredCaseAndClearsMissingFields) {
  ordered_json server = StatsServer(nullptr, ordered_json::array());
  // The mixed case of this name matters: the design check ignores case, but the reader has to hand
  // the name back as stored.
  server["databases"].push_back(
      {{"path", "mail/helpdesk.nsf"},
       {"design", "mail"},
       {"templateBuild", {{"name", "StdR85Mail"}, {"version", "8.5.3"}}}});
  server["databases"].push_back({{"path", "mail/bare.nsf"}, {"design", "none"}});
  test::TempServer temp(server.dump());

  DBHANDLE db = 0;
  ASSERT_EQ(OpenDatabase("mail/helpdesk.nsf", &db), NOERROR);
  TemplateInfo info;
  // Fills every byte with a non-zero value, so a string or date passes below only if
  // GetTemplateInfo wrote it itself.
  memset(&info, 'x', sizeof info);
  EXPECT_EQ(GetTemplateInfo(db, &info), 1);
  EXPECT_STREQ(info.templateName, "StdR85Mail");
  EXPECT_STREQ(info.version, "8.5.3");
  ASSERT_EQ(NSFDbClose(db), NOERROR);

  ASSERT_EQ(OpenDatabase("mail/bare.nsf", &db), NOERROR);
  // Filled again because the first call has already written to the structure; a zero build date
  // left over from it would otherwise pass for one cleared by this call.
  memset(&info, 'x', sizeof info);
  EXPECT_EQ(GetTemplateInfo(db, &info), 0);
  EXPECT_STREQ(info.templateName, "");
  EXPECT_STREQ(info.version, "");
  EXPECT_EQ(info.buildDate.Innards[0], 0u);
  EXPECT_EQ(info.buildDate.Innards[1], 0u);
  ASSERT_EQ(NSFDbClose(db), NOERROR);
  EXPECT_EQ(temp.Shutdown(), "");
}

TEST(LowerAsciiTest, LowersOnlyTheLettersAToZ) {
  // '@' and '[' are the ASCII neighbours of 'A' and 'Z' and catch a range that is one too wide.
  // The byte C4 is a letter in some character sets but lies outside ASCII, so it must stay. The
  // hex escape ends at 'Z', which is not a hex digit.
  char text[] = "SorVANE-2/\xC4Z@[";
  LowerAscii(text);
  EXPECT_STREQ(text, "sorvane-2/\xC4z@[");
}

}  // namespace
