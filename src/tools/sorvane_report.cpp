// sorvane-report: the statistics of one or more servers for people, read
// from their statistics databases without changing them.
//
// Exit codes: 0 done, 1 a statistics database is missing, foreign, empty or
// unreadable (nothing was written), 2 bad arguments, 3 the output could not
// be written.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/base.h"
#include "emulator/emulator.h"
#include "report/report.h"

namespace {

namespace fs = std::filesystem;

constexpr int EXIT_OK = 0;
constexpr int EXIT_NO_STATISTICS = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_OUTPUT_FAILED = 3;
constexpr char DATA_ENV[] = "SORVANE_DATA";
constexpr int MAX_STALE_DAYS = 36500;

const char USAGE[] =
    "usage: sorvane-report [--data DIR ...] [--format text|csv|json|html]\n"
    "                      [--output FILE] [--section NAME] [--stale-days N]\n"
    "\n"
    "Reads the statistics database (sorvane.nsf) of the server in each DIR and\n"
    "shows, per mail file, server and domain: sizes, quotas, documents and\n"
    "attachments per year, old documents, out-of-office, owner checks, stale\n"
    "entries and a forecast of when mail files reach their quota. Nothing in the\n"
    "databases is changed.\n"
    "\n"
    "options:\n"
    "  --data DIR       a server's data directory; repeat for several servers\n"
    "                   (default: $SORVANE_DATA, else the current directory)\n"
    "  --format FORMAT  text (default): aligned tables, sizes in binary units\n"
    "                   csv: one table per section, raw bytes, ISO 8601 times\n"
    "                   json: the schema of docs/report.md\n"
    "                   html: one self-contained page, sortable tables, charts\n"
    "  --output FILE    write to FILE instead of standard output (FILE is\n"
    "                   replaced whole, never left half-written)\n"
    "  --section NAME   csv only: write that one table (sections below)\n"
    "  --stale-days N   an entry last analysed more than N days before the\n"
    "                   latest pass of its server is stale (default 7)\n"
    "  --help           show this text\n"
    "\n"
    "csv sections: servers mailfiles settings years serveryears attachments\n"
    "              nearestquota forecast largest ownermismatch outofoffice stale\n"
    "\n"
    "examples:\n"
    "  sorvane-report --data build/sample-server\n"
    "  sorvane-report --data build/sample-server --format html --output report.html\n"
    "  sorvane-report --data /srv/mail01 --data /srv/mail02 --format json\n"
    "  sorvane-report --data /srv/mail01 --format csv --section forecast\n"
    "\n"
    "exit codes: 0 done, 1 a statistics database is missing, foreign, empty or\n"
    "unreadable, 2 bad arguments, 3 the output could not be written.\n";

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
  int staleDays = report::DEFAULT_STALE_DAYS;
};

bool ParseDays(const std::string& text, int* days) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int value = std::atoi(text.c_str());
  if (value > MAX_STALE_DAYS) return false;
  *days = value;
  return true;
}

// The name of the option a CLI11 error is about: its messages start with it
// ("--data: 1 required TEXT missing").
std::string OptionOf(const CLI::Error& error) {
  const std::string what = error.what();
  const size_t colon = what.find(':');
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
  std::string staleDays;
  app.add_option("--data", options->dataDirs)->allow_extra_args(false);
  const std::pair<const char*, std::string*> singles[] = {{"--format", &options->format},
                                                          {"--output", &options->output},
                                                          {"--section", &options->section},
                                                          {"--stale-days", &staleDays}};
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
  if (options->format != "text" && options->format != "csv" && options->format != "json" &&
      options->format != "html")
    return "unknown format \"" + options->format + "\" (text, csv, json or html)";
  if (app.count("--stale-days") > 0 && !ParseDays(staleDays, &options->staleDays))
    return "--stale-days needs a whole number of days from 0 to " + std::to_string(MAX_STALE_DAYS);
  if (!options->section.empty() && options->format != "csv")
    return "--section goes with --format csv";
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
    if (!emu::IsServerDirectory(dir)) return dir + ": not a server data directory (no server.json)";
    // The server turns Ctrl-C into a stop request for its task; the report
    // polls none and writes nothing, so it keeps the signal handling it was
    // started with and Ctrl-C simply ends it.
    struct sigaction onInt {}, onTerm {};
    sigaction(SIGINT, nullptr, &onInt);
    sigaction(SIGTERM, nullptr, &onTerm);
    std::string error;
    if (emu::PlatformInit(dir, &error) != NOERROR)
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

// The output must not be one of the statistics databases being read.
std::string CheckOutput(const Options& options) {
  std::error_code ec;
  for (const std::string& dir : options.dataDirs)
    if (fs::equivalent(options.output, fs::path(dir) / STATS_DB_PATH, ec))
      return "--output " + options.output + " is the statistics database itself";
  return "";
}

// Writes the text to FILE through a temporary file beside it, so FILE is
// either the old one or the whole new one.
std::string WriteFile(const std::string& file, const std::string& text) {
  fs::path target(file);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = mkstemp(pattern.data());
  if (fd < 0) return "cannot write " + file + ": " + std::strerror(errno);
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // mkstemp makes the file for its owner alone; a report is an ordinary file.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const bool ok = written == text.size() && ::fchmod(fd, 0666 & ~mask) == 0 && ::fsync(fd) == 0;
  const int savedErrno = errno;
  ::close(fd);
  if (!ok || std::rename(pattern.c_str(), file.c_str()) != 0) {
    const int err = ok ? errno : savedErrno;
    std::remove(pattern.c_str());
    return "cannot write " + file + ": " + std::strerror(err);
  }
  return "";
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  bool help = false;
  std::string error = ParseArgs(argc, argv, &options, &help);
  if (help) {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  if (!error.empty()) return Usage(error);
  if (!options.output.empty() && !(error = CheckOutput(options)).empty()) return Usage(error);

  report::Report report;
  report.staleDays = options.staleDays;
  error = ReadAll(options, &report);
  if (!error.empty()) {
    std::fprintf(stderr, "sorvane-report: %s\n", error.c_str());
    return EXIT_NO_STATISTICS;
  }
  report::Summarise(&report);

  std::ostringstream out;
  if (options.format == "text") report::WriteText(report, out);
  else if (options.format == "json") report::WriteJson(report, out);
  else if (options.format == "html") report::WriteHtml(report, out);
  else if (!(error = report::WriteCsv(report, out, options.section)).empty()) return Usage(error);

  if (options.output.empty()) {
    std::cout << out.str();
    std::cout.flush();
    if (!std::cout) {
      std::fprintf(stderr, "sorvane-report: cannot write to standard output\n");
      return EXIT_OUTPUT_FAILED;
    }
    return EXIT_OK;
  }
  error = WriteFile(options.output, out.str());
  if (!error.empty()) {
    std::fprintf(stderr, "sorvane-report: %s\n", error.c_str());
    return EXIT_OUTPUT_FAILED;
  }
  return EXIT_OK;
}
