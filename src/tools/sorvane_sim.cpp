// sorvane-sim: builds emulated servers from descriptions, dumps their
// databases, and writes synthetic sample servers.
//
// Exit codes: 0 done, 2 refused (bad arguments or invalid input; nothing was
// written).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/emulator.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 2;
// As many mail files as one run of the add-in takes on.
constexpr uint64_t kMaxSampleMailFiles = 10000;

const char kUsage[] =
    "usage: sorvane-sim COMMAND ARGS\n"
    "\n"
    "commands:\n"
    "  load FILE.json DIR   create (or replace) the server in DIR from a server description\n"
    "  dump DB              print one database file as a database object of the description\n"
    "  sample DIR [OPTIONS] write a synthetic server into DIR\n"
    "\n"
    "`sorvane-sim COMMAND --help` describes a command. docs/server-description.md\n"
    "describes the description format.\n"
    "\n"
    "exit status: 0 done; 2 refused (bad arguments or invalid input; nothing was\n"
    "written).\n"
    "\n"
    "examples:\n"
    "  a server from a description, a pass of the task on it, its statistics as JSON:\n"
    "    sorvane-sim load examples/small-server.json /tmp/srv\n"
    "    sorvane --data /tmp/srv\n"
    "    sorvane-sim dump /tmp/srv/sorvane.nsf > stats.json\n"
    "  a synthetic server of 200 mail files with about 500 documents each:\n"
    "    sorvane-sim sample /tmp/big --mail-files 200 --docs 500\n";

const char kLoadUsage[] =
    "usage: sorvane-sim load FILE.json DIR\n"
    "\n"
    "Creates the server in DIR from the description in FILE.json, replacing the\n"
    "server that DIR holds (a directory that holds something else is refused).\n"
    "Invalid input is refused with the JSON path of the fault and exit code 2;\n"
    "DIR is then unchanged.\n"
    "\n"
    "example:\n"
    "  sorvane-sim load examples/small-server.json /tmp/srv\n";

const char kDumpUsage[] =
    "usage: sorvane-sim dump DB\n"
    "\n"
    "Prints the database file DB (e.g. DIR/mail/jdoe.nsf) as a database object of\n"
    "the description format: deterministic, and loadable back to the same database.\n"
    "\n"
    "examples:\n"
    "  sorvane-sim dump /tmp/srv/sorvane.nsf          the statistics database\n"
    "  sorvane-sim dump /tmp/srv/mail/jdoe.nsf > jdoe.json\n";

const char kSampleUsage[] =
    "usage: sorvane-sim sample DIR [--mail-files N] [--docs N] [--years N] [--seed N]\n"
    "\n"
    "Writes a synthetic server into DIR (replacing the server it holds): a directory\n"
    "with persons and mail-in databases, mail files with documents, attachments and\n"
    "profiles, and the statistics database. The same options give the same server.\n"
    "\n"
    "  --mail-files N  mail files (1 to 10000, default 20)\n"
    "  --docs N        about N documents per mail file (0 to 100000, default 200)\n"
    "  --years N       documents spread over N years before the clock (1 to 60, default 8)\n"
    "  --seed N        seed of the generator (default 1)\n";

int Refuse(const std::string& message) {
  std::fprintf(stderr, "sorvane-sim: %s\n", emu::OneLine(message).c_str());
  return kExitRefused;
}

bool WantsHelp(const std::vector<std::string>& args) {
  for (const std::string& arg : args)
    if (arg == "--help" || arg == "-h") return true;
  return false;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || parsed > max) return false;
  *value = parsed;
  return true;
}

int Load(const std::vector<std::string>& args) {
  if (WantsHelp(args)) {
    std::fputs(kLoadUsage, stdout);
    return kExitOk;
  }
  if (args.size() != 2) return Refuse("load: expects FILE.json DIR (see sorvane-sim load --help)");
  std::string error = emu::LoadServerFromFile(args[0], args[1]);
  if (!error.empty()) return Refuse(error);
  return kExitOk;
}

int Dump(const std::vector<std::string>& args) {
  if (WantsHelp(args)) {
    std::fputs(kDumpUsage, stdout);
    return kExitOk;
  }
  if (args.size() != 1) return Refuse("dump: expects DB, the path of one database file");
  std::string json;
  std::string error = emu::DumpDatabase(args[0], &json);
  if (!error.empty()) return Refuse(error);
  if (std::fwrite(json.data(), 1, json.size(), stdout) != json.size() || std::fflush(stdout) != 0)
    return Refuse("dump: cannot write the output");
  return kExitOk;
}

int Sample(const std::vector<std::string>& args) {
  if (WantsHelp(args)) {
    std::fputs(kSampleUsage, stdout);
    return kExitOk;
  }
  emu::SampleOptions options;
  std::string dir;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg.rfind("--", 0) != 0) {
      if (!dir.empty()) return Refuse("sample: more than one directory given: " + arg);
      dir = arg;
      continue;
    }
    std::string name = arg, value;
    size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else {
      if (i + 1 >= args.size()) return Refuse("sample: " + name + " needs a value");
      value = args[++i];
    }
    uint64_t number = 0;
    if (name == "--mail-files") {
      if (!ParseNumber(value, kMaxSampleMailFiles, &number) || number < 1)
        return Refuse("sample: --mail-files: a number from 1 to " + std::to_string(kMaxSampleMailFiles) +
                      " is expected, not \"" + value + "\"");
      options.mailFiles = static_cast<int>(number);
    } else if (name == "--docs") {
      if (!ParseNumber(value, 100000, &number))
        return Refuse("sample: --docs: a number from 0 to 100000 is expected, not \"" + value + "\"");
      options.docsPerMailFile = static_cast<int>(number);
    } else if (name == "--years") {
      if (!ParseNumber(value, 60, &number) || number < 1)
        return Refuse("sample: --years: a number from 1 to 60 is expected, not \"" + value + "\"");
      options.years = static_cast<int>(number);
    } else if (name == "--seed") {
      if (!ParseNumber(value, UINT64_MAX, &number))
        return Refuse("sample: --seed: a non-negative integer is expected, not \"" + value + "\"");
      options.seed = number;
    } else {
      return Refuse("sample: unknown option " + name + " (see sorvane-sim sample --help)");
    }
  }
  if (dir.empty()) return Refuse("sample: expects DIR (see sorvane-sim sample --help)");
  std::string error = emu::WriteSampleServer(options, dir);
  if (!error.empty()) return Refuse(error);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) {
    std::fputs(kUsage, stderr);
    return kExitRefused;
  }
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  if (command == "load") return Load(args);
  if (command == "dump") return Dump(args);
  if (command == "sample") return Sample(args);
  return Refuse("unknown command \"" + command + "\" (see sorvane-sim --help)");
}
