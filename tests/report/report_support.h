// What the report tests share: a small domain whose statistics a real pass
// writes, and running sorvane-report on it.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "emulator/emulator.h"
#include "support/process_runner.h"

namespace reporttest {

// Server Mail01: Jane Doe (quota 1 MB, 900 KB used, growing about 100 KB a
// year: reaches her quota in 2027; out of office with a subject full of
// characters that CSV and HTML must guard), Ann Full (over her quota, out of
// office with a subject that holds a terminal control sequence), Paul
// Miller (no quota, owner mismatch) and the mail-in database "Sales, EMEA".
extern const char MAIL01[];
// Server Mail02 of the same domain: Anna Novak. Its description has no
// statistics database; the tests give it Mail01's.
extern const char MAIL02[];

// Server Mail03, quota levels at their edges: Wei Zhang 张伟 at 314 % of
// his quota (over), an owner with a name of 195 characters at 95 % (warning),
// Olaf Ok at 10 % (ok; a name of 31 characters, CJK from its 22nd byte on, so
// that a cut after 29 bytes would fall inside a character), and the mail-in
// database 'Desk "EU" \ North' without a quota.
extern const char MAIL03[];
// The long owner name of MAIL03, as the directory holds it.
extern const char LONG_OWNER[];

// Loads the description into a fresh directory and runs passes of the task
// in this process, each with the platform opened and shut down around it.
class Domain {
 public:
  Domain();
  ~Domain();
  Domain(const Domain&) = delete;
  Domain& operator=(const Domain&) = delete;

  // A server from a description, in a subdirectory; returns its path.
  std::string Load(const std::string& name, const std::string& description);
  // One pass of the task on the server in dir; the clock, when given, is
  // frozen there for the pass, and the fault rules apply to it.
  void Pass(const std::string& dir, const std::string& clock = "",
            const std::vector<emu::FaultRule>& faults = {});
  // Two passes a month apart (2026-06-01 and 2026-06-30, 08:00); the second
  // fails to save the first Main document it writes (on Mail01 Ann Full's,
  // who comes first in the directory), so its mail file keeps the picture of
  // the first pass: not analysed by the latest pass, and stale.
  void PassesMissingTheFirst(const std::string& dir);
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

// sorvane-report with these arguments.
test::ProcessResult RunReport(const std::vector<std::string>& args);

// OpenMetrics text read by the parser of Debian's python3-prometheus-client
// (strict OpenMetrics), through a file in dir: out is a JSON list of every
// sample as [family, type, unit, sample name, labels, value], a value that
// is not finite as the text "not finite". The parser keeps only the first
// of two samples of one series, so sampleLines counts the sample lines of
// the text, for a test to compare with the samples parsed.
struct ParsedMetrics {
  test::ProcessResult parsed;
  size_t sampleLines = 0;
};
ParsedMetrics ParseOpenMetrics(const std::string& text, const std::string& dir);

// A document of the statistics database as a writer other than the task
// may have left it: items of text, number or time (ISO 8601).
struct Time {
  std::string iso;
};
using Value = std::variant<std::string, double, Time>;
using Items = std::vector<std::pair<std::string, Value>>;

// Saves one document into the statistics database of the server in dir.
void SaveDocument(const std::string& dir, const Items& items);
// A Main document of server Mail01, analysed at its pass, with these numbers.
Items MainDoc(const std::string& repId, const std::string& path, Items numbers);
// A mailStats document of server Mail01 for this year, with these numbers.
Items YearDoc(const std::string& repId, double year, Items numbers);

// The lines of a text.
std::vector<std::string> Lines(const std::string& text);

}  // namespace reporttest
