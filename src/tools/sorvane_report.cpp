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

// "" when the arguments are good, else the message; *help when --help.
std::string ParseArgs(int argc, char* argv[], Options* options, bool* help) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    const size_t equals = arg.find('=');
    if (arg.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = arg.substr(equals + 1);
      arg = arg.substr(0, equals);
      hasValue = true;
    }
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return "";
    }
    const bool takesValue = arg == "--data" || arg == "--format" || arg == "--output" ||
                            arg == "--section" || arg == "--stale-days";
    if (!takesValue) return "unknown argument \"" + arg + "\"";
    if (!hasValue) {
      if (i + 1 >= argc) return arg + " needs a value";
      value = argv[++i];
    }
    if (value.empty()) return arg + " needs a value";
    if (arg == "--data") {
      options->dataDirs.push_back(value);
    } else if (arg == "--format") {
      if (value != "text" && value != "csv" && value != "json" && value != "html")
        return "unknown format \"" + value + "\" (text, csv, json or html)";
      options->format = value;
    } else if (arg == "--output") {
      options->output = value;
    } else if (arg == "--section") {
      options->section = value;
    } else if (!ParseDays(value, &options->staleDays)) {
      return "--stale-days needs a whole number of days from 0 to " + std::to_string(MAX_STALE_DAYS);
    }
  }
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
  if (!options.output.empty() &&
      !(error = report::CheckOutput(options.output, options.dataDirs)).empty())
    return Usage(error);

  report::Report report;
  report.staleDays = options.staleDays;
  error = ReadAll(options, &report);
  if (!error.empty()) {
    std::fprintf(stderr, "sorvane-report: %s\n", error.c_str());
    return EXIT_NO_STATISTICS;
  }
  report::Summarise(&report);
  for (std::string warning : report.warnings) {
    // Texts from the documents (a path, say) never break the line.
    for (char& c : warning)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    std::fprintf(stderr, "sorvane-report: warning: %s\n", warning.c_str());
  }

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
  const report::OutputResult written =
      report::WriteOutput(options.output, out.str(), options.dataDirs, &error);
  if (written == report::OutputResult::kRefused) return Usage(error);
  if (written == report::OutputResult::kFailed) {
    std::fprintf(stderr, "sorvane-report: %s\n", error.c_str());
    return EXIT_OUTPUT_FAILED;
  }
  return EXIT_OK;
}
