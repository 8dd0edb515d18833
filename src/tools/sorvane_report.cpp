// sorvane-report: the statistics of one or more servers for people, read
// from their statistics databases without changing them.
//
// Exit codes: 0 done, 1 a statistics database (or the report given to
// --compare) is missing, foreign, empty or unreadable (nothing was written),
// 2 bad arguments, 3 the output could not be written. With --check the exit
// code is the state of the check: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (the
// statistics or the arguments could not be read).
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/base.h"
#include "emulator/emulator.h"
#include "report/output.h"
#include "report/report.h"

namespace {

namespace fs = std::filesystem;

constexpr int EXIT_OK = 0;
constexpr int EXIT_NO_STATISTICS = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_OUTPUT_FAILED = 3;
constexpr char DATA_ENV[] = "SORVANE_DATA";
constexpr int MAX_STALE_DAYS = 36500;
constexpr long MAX_TOP = 100000;
// A count of mail files a --check threshold may allow; more than a server holds.
constexpr long MAX_ALLOWED = 100000000;
constexpr double MAX_PASS_AGE_HOURS = 87600;  // ten years
// ParseArgs checks --format against this list, and main picks the writer by the same names; a name
// added here needs a branch there too, or it falls through to the OpenMetrics writer.
const char* const FORMATS[] = {"text", "csv", "json", "html", "openmetrics"};

const char USAGE[] =
    "usage: sorvane-report [--data DIR ...] [--format text|csv|json|html|openmetrics]\n"
    "                      [--output FILE] [--section NAME] [--stale-days N]\n"
    "                      [--warn-percent P] [--top N] [--compare EARLIER.json]\n"
    "       sorvane-report --check [--data DIR ...] [--max-pass-age HOURS]\n"
    "                      [--critical-over N] [--warning-near N] [--warning-stale N]\n"
    "                      [--warning-not-analysed N] [--stale-days N] [--warn-percent P]\n"
    "\n"
    "Reads the statistics database (sorvane.nsf) of the server in each DIR and\n"
    "shows, per mail file, server and domain: sizes, quotas and quota levels,\n"
    "documents and attachments per year, old documents and archiving candidates,\n"
    "out-of-office, owner checks, stale entries and a forecast of when mail files\n"
    "reach their quota. Nothing in the databases is changed.\n"
    "\n"
    "options:\n"
    "  --data DIR       a server's data directory; repeat for several servers\n"
    "                   (default: $SORVANE_DATA, else the current directory)\n"
    "  --format FORMAT  text (default): aligned tables, sizes in binary units\n"
    "                   csv: one table per section, raw bytes, ISO 8601 times\n"
    "                   json: the schema of docs/report.md\n"
    "                   html: one self-contained page, sortable tables, charts\n"
    "                   openmetrics: metrics for a node exporter's textfile collector\n"
    "  --output FILE    write to FILE instead of standard output (\"-\"); a file\n"
    "                   is replaced whole, never left half-written; a file\n"
    "                   inside a data directory is refused\n"
    "  --section NAME   write that one section (sections below; openmetrics:\n"
    "                   servers or mailfiles)\n"
    "  --stale-days N   an entry last analysed more than N days before the\n"
    "                   latest pass of its server is stale (default 7)\n"
    "  --warn-percent P a mail file at or above P % of its quota is at the\n"
    "                   warning level (1 to 100, default 90)\n"
    "  --top N          the length of the top lists: largest, archiving\n"
    "                   candidates, fastest growing (1 to 100000, default 10)\n"
    "  --compare EARLIER.json\n"
    "                   add the growth since a JSON report saved earlier\n"
    "  --help           show this text\n"
    "\n"
    "monitoring check (the monitoring plugin convention of Nagios, Icinga ...):\n"
    "  --check          one line \"SORVANE OK|WARNING|CRITICAL|UNKNOWN - ...\" with\n"
    "                   performance data after \"|\", a few lines naming the worst\n"
    "                   cases; exit 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN\n"
    "                   CRITICAL: a mail file over its quota, or a server whose\n"
    "                   latest pass is older than --max-pass-age; WARNING: a mail\n"
    "                   file at the warning level, a stale entry, or a mail file\n"
    "                   the latest pass of its server did not analyse\n"
    "  --max-pass-age HOURS\n"
    "                   the oldest latest pass still in time, measured against\n"
    "                   the server's present time (default 26)\n"
    "  --critical-over N, --warning-near N, --warning-stale N,\n"
    "  --warning-not-analysed N\n"
    "                   allow N mail files over their quota, at the warning\n"
    "                   level, stale, not analysed before that state (default 0)\n"
    "\n"
    "sections: servers overquota quotawarning forecast largest archiving noquota\n"
    "          fastestgrowing appeared gone (these three with --compare)\n"
    "          ownermismatch outofoffice stale serveryears attachments mailfiles\n"
    "          settings growth (with --compare) years\n"
    "          nearestquota (the --top of highest quota use, only when asked for)\n"
    "\n"
    "examples:\n"
    "  sorvane-report --data build/sample-server\n"
    "  sorvane-report --data build/sample-server --format html --output report.html\n"
    "  sorvane-report --data /srv/mail01 --data /srv/mail02 --format json\n"
    "  sorvane-report --data /srv/mail01 --format csv --section forecast\n"
    "  sorvane-report --data /srv/mail01 --compare last-month.json --section fastestgrowing\n"
    "  sorvane-report --data /srv/mail01 --check --max-pass-age 30\n"
    "  sorvane-report --data /srv/mail01 --format openmetrics \\\n"
    "      --output /var/lib/prometheus/node-exporter/sorvane.prom\n"
    "\n"
    "exit codes: 0 done, 1 a statistics database (or the report given to --compare)\n"
    "is missing, foreign, empty or unreadable, 2 bad arguments, 3 the output could\n"
    "not be written; with --check those of the check's state.\n";

// Returns the exit code as well as printing, so that main can end with "return Usage(...)".
int Usage(const std::string& message) {
  std::fprintf(stderr, "sorvane-report: %s\n(sorvane-report --help lists the options)\n",
               message.c_str());
  return EXIT_USAGE;
}

struct Options {
  std::vector<std::string> dataDirs;
  std::string format = "text";
  std::string output;
  std::string section;
  std::string compare;
  int staleDays = report::DEFAULT_STALE_DAYS;
  double warnPercent = report::DEFAULT_WARN_PERCENT;
  size_t top = report::DEFAULT_TOP;
  bool check = false;
  report::CheckLimits limits;
};

// A whole number from `low` to `high`, digits only.
template <typename Number>
bool ParseWhole(const std::string& text, long low, long high, Number* number) {
  // Nine digits at most keeps the value, up to 999999999, inside a 32-bit long, so atol, which
  // reports no errors, cannot overflow. The digit test also keeps out signs and blanks, which atol
  // would accept.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const long value = std::atol(text.c_str());
  if (value < low || value > high) return false;
  *number = static_cast<Number>(value);
  return true;
}

// A number from `low` to `high`, decimals allowed ("92.5").
bool ParseDecimal(const std::string& text, double low, double high, double* number) {
  if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !(value >= low && value <= high)) return false;
  *number = value;
  return true;
}

// The name of the option a CLI11 error is about: its messages start with it
// ("--data: 1 required TEXT missing").
std::string OptionOf(const CLI::Error& error) {
  const std::string what = error.what();
  const size_t colon = what.find(':');
  // rfind with position 0 is a starts-with test. An empty result tells ParseArgs to show CLI11's
  // own message unchanged.
  return what.rfind("--", 0) == 0 && colon != std::string::npos ? what.substr(0, colon) : "";
}

// "" when the arguments are good, else the message; *help when --help.
std::string ParseArgs(int argc, char* argv[], Options* options, bool* help) {
  CLI::App app("sorvane-report");
  // The usage text is ours (USAGE); CLI11's own help and error texts are
  // not shown, and arguments it does not know are reported below.
  app.set_help_flag();
  app.allow_extras();
  app.add_flag("-h,--help", *help);
  app.add_flag("--check", options->check);
  std::string staleDays, warnPercent, top, maxPassAge;
  app.add_option("--data", options->dataDirs)->allow_extra_args(false);
  const std::pair<const char*, std::string*> singles[] = {{"--format", &options->format},
                                                          {"--output", &options->output},
                                                          {"--section", &options->section},
                                                          {"--stale-days", &staleDays},
                                                          {"--warn-percent", &warnPercent},
                                                          {"--top", &top},
                                                          {"--compare", &options->compare},
                                                          {"--max-pass-age", &maxPassAge}};
  // The --check thresholds: how many mail files may be at a level.
  std::string allowed[4];
  const std::pair<const char*, size_t*> thresholds[] = {
      {"--critical-over", &options->limits.criticalOver},
      {"--warning-near", &options->limits.warningNear},
      {"--warning-stale", &options->limits.warningStale},
      {"--warning-not-analysed", &options->limits.warningNotAnalysed}};
  for (size_t i = 0; i < std::size(thresholds); ++i)
    app.add_option(thresholds[i].first, allowed[i])->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  for (const auto& [name, value] : singles)
    app.add_option(name, *value)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // CLI11 reads "--data=" as "--data" whose value follows; an empty value
  // after "=" is refused here so that it never takes the next argument.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0 && arg.size() > 3 && arg.back() == '=' &&
        app.get_option_no_throw(arg.substr(0, arg.size() - 1)) != nullptr)
      return arg.substr(0, arg.size() - 1) + " needs a value";
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    if (*help) return "";
    const std::string option = OptionOf(error);
    return option.empty() ? error.what() : option + " needs a value";
  }
  if (*help) return "";
  for (const std::string& extra : app.remaining()) {
    const size_t equals = extra.find('=');
    return "unknown argument \"" + (extra.rfind("--", 0) == 0 ? extra.substr(0, equals) : extra) +
           "\"";
  }
  for (const std::string& dir : options->dataDirs)
    if (dir.empty()) return "--data needs a value";
  for (const auto& [name, value] : singles)
    if (app.count(name) > 0 && value->empty()) return std::string(name) + " needs a value";
  if (std::find(std::begin(FORMATS), std::end(FORMATS), options->format) == std::end(FORMATS))
    return "unknown format \"" + options->format + "\" (text, csv, json, html or openmetrics)";
  if (app.count("--stale-days") > 0 && !ParseWhole(staleDays, 0, MAX_STALE_DAYS, &options->staleDays))
    return "--stale-days needs a whole number of days from 0 to " + std::to_string(MAX_STALE_DAYS);
  if (app.count("--warn-percent") > 0 && !ParseDecimal(warnPercent, 1, 100, &options->warnPercent))
    return "--warn-percent needs a percentage from 1 to 100";
  for (size_t i = 0; i < std::size(thresholds); ++i) {
    if (app.count(thresholds[i].first) == 0) continue;
    if (!options->check) return std::string(thresholds[i].first) + " needs --check";
    if (allowed[i].empty()) return std::string(thresholds[i].first) + " needs a value";
    if (!ParseWhole(allowed[i], 0, MAX_ALLOWED, thresholds[i].second))
      return std::string(thresholds[i].first) + " needs a whole number of mail files from 0 to " +
             std::to_string(MAX_ALLOWED);
  }
  if (app.count("--max-pass-age") > 0) {
    if (!options->check) return "--max-pass-age needs --check";
    if (!ParseDecimal(maxPassAge, 0, MAX_PASS_AGE_HOURS, &options->limits.maxPassAgeHours))
      return "--max-pass-age needs a number of hours from 0 to " +
             std::to_string(static_cast<long>(MAX_PASS_AGE_HOURS));
  }
  if (options->check)
    for (const char* other : {"--format", "--output", "--section", "--top", "--compare"})
      if (app.count(other) > 0)
        return std::string("--check writes the check's lines to standard output; it takes no ") + other;
  if (app.count("--top") > 0 && !ParseWhole(top, 1, MAX_TOP, &options->top))
    return "--top needs a whole number from 1 to " + std::to_string(MAX_TOP);
  const std::string section =
      report::CheckSection(options->format, options->section, !options->compare.empty());
  if (!section.empty()) return section;
  if (options->dataDirs.empty()) {
    const char* env = std::getenv(DATA_ENV);
    options->dataDirs.push_back(env != nullptr && env[0] != '\0' ? env : ".");
  }
  return "";
}

// Reads every server's statistics; "" or the first problem.
std::string ReadAll(const Options& options, report::Report* report) {
  std::vector<fs::path> read;
  for (const std::string& dir : options.dataDirs) {
    // The same directory named twice is read once.
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(dir, ec);
    if (!ec && std::find(read.begin(), read.end(), canonical) != read.end()) continue;
    read.push_back(canonical);
    std::error_code statError;
    const fs::file_status status = fs::status(dir, statError);
    if (status.type() == fs::file_type::not_found) return dir + ": no such directory";
    if (!statError && status.type() != fs::file_type::directory) return dir + ": not a directory";
    if (!emu::IsServerDirectory(dir)) return dir + ": not a server data directory (no server.json)";
    // The server turns Ctrl-C into a stop request for its task; the report
    // polls none and writes nothing, so it keeps the signal handling it was
    // started with and Ctrl-C simply ends it.
    struct sigaction onInt {}, onTerm {};
    sigaction(SIGINT, nullptr, &onInt);
    sigaction(SIGTERM, nullptr, &onTerm);
    std::string error;
    if (emu::PlatformInit(dir, &error, emu::OpenMode::kReadOnly) != NOERROR)
      return dir + ": not a server data directory: " + error;
    sigaction(SIGINT, &onInt, nullptr);
    sigaction(SIGTERM, &onTerm, nullptr);
    emu::SetLogEcho(false);
    error = report::ReadStatistics(dir, report);
    emu::PlatformShutdown();
    if (!error.empty()) return error;
  }
  return "";
}

// A check that could not be made: its one line, and the state UNKNOWN.
int CheckUnknown(const std::string& why) {
  const std::string line = report::CheckUnknownLine("sorvane-report: " + why) + "\n";
  std::string error;
  if (report::WriteOutput(report::STANDARD_OUTPUT, line, {}, &error) != report::OutputResult::kWritten)
    std::fprintf(stderr, "sorvane-report: %s\n", error.c_str());
  return static_cast<int>(report::CheckState::kUnknown);
}

bool CheckAsked(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--check") return true;
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A reader that goes away (a pipe closed early) makes the write fail with
  // EPIPE, reported as any failed write, rather than end the process unseen.
  ::signal(SIGPIPE, SIG_IGN);
  Options options;
  bool help = false;
  std::string error = ParseArgs(argc, argv, &options, &help);
  if (help) {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  if (!error.empty()) return CheckAsked(argc, argv) ? CheckUnknown(error) : Usage(error);
  if (!options.output.empty() &&
      !(error = report::CheckOutput(options.output, options.dataDirs)).empty())
    return Usage(error);

  report::Report report;
  report.staleDays = options.staleDays;
  report.warnPercent = options.warnPercent;
  report.top = options.top;
  if (!options.compare.empty()) error = report::ReadEarlierReport(options.compare, &report);
  if (error.empty()) error = ReadAll(options, &report);
  if (!error.empty() && options.check) return CheckUnknown(error);
  if (!error.empty()) {
    std::fprintf(stderr, "sorvane-report: %s\n", error.c_str());
    return EXIT_NO_STATISTICS;
  }
  report::Summarise(&report);
  // Texts from the documents (a path, say) never break the line.
  for (const std::string& warning : report.warnings)
    std::fprintf(stderr, "sorvane-report: warning: %s\n", report::Printable(warning).c_str());

  // The report is written as it is made, never held whole.
  const std::string& section = options.section;
  int done = EXIT_OK;
  const report::Producer produce = [&](std::ostream& out) {
    if (options.check) done = static_cast<int>(report::WriteCheck(report, options.limits, out));
    else if (options.format == "text") report::WriteText(report, out, section);
    else if (options.format == "csv") report::WriteCsv(report, out, section);
    else if (options.format == "json") report::WriteJson(report, out, section);
    else if (options.format == "html") report::WriteHtml(report, out, section);
    else report::WriteOpenMetrics(report, out, section);
  };

  const std::string output = options.output.empty() ? report::STANDARD_OUTPUT : options.output;
  const report::OutputResult written = report::WriteOutput(output, produce, options.dataDirs, &error);
  if (written == report::OutputResult::kRefused) return Usage(error);
  if (written == report::OutputResult::kFailed) {
    std::fprintf(stderr, "sorvane-report: %s\n", error.c_str());
    return options.check ? static_cast<int>(report::CheckState::kUnknown) : EXIT_OUTPUT_FAILED;
  }
  return done;
}
