// Database paths compared as the server resolves them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base.h"

namespace {

TEST(SameDbPath, NamesTheSameDatabaseExactlyWhenTheServerWould) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const std::string tooLong = "mail/" + std::string(600, 'x');
  const std::vector<Case> cases = {
      {"mail/jdoe", "mail/jdoe", true},
      {"mail/jdoe", "mail\\jdoe", true},
      {"mail/jdoe", "mail/jdoe.nsf", true},
      {"mail\\jdoe.nsf", "mail/jdoe", true},
      // Only the last component's extension counts.
      {"mail.old/jdoe", "mail.old/jdoe.nsf", true},
      {"mail/jdoe.box", "mail/jdoe.box.nsf", false},
      {"mail/jdoe", "mail/JDOE", false},
      {"mail/jdoe", "mail/jdoe2", false},
      {"mail/jdoe", "jdoe", false},
      {tooLong.c_str(), tooLong.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(SameDbPath(c.a, c.b), c.same);
    EXPECT_EQ(SameDbPath(c.b, c.a), c.same);
    // The order the clean-up searches by agrees with the comparison.
    if (c.same) {
      EXPECT_EQ(CompareDbPaths(c.a, c.b), 0);
    }
    EXPECT_EQ(CompareDbPaths(c.a, c.b) < 0, CompareDbPaths(c.b, c.a) > 0);
  }
}

}  // namespace
