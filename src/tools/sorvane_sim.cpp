// sorvane-sim: builds emulated servers from descriptions, dumps their
// databases, and writes synthetic sample servers.
//
// Exit codes: 0 done, 2 refused (bad arguments or invalid input; nothing was
// written).
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "tools/cli.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 2;
// As many mail files as one run of the add-in takes on.
constexpr uint64_t kMaxSampleMailFiles = 10000;
// The help text in kSampleUsage repeats these limits as plain numbers, so a limit changed here has
// to be changed there too.
constexpr uint64_t kMaxSampleDocs = 100000;
constexpr uint64_t kMaxSampleYears = 60;

// main prints this text in two ways: to stderr with kExitRefused when no argument is given, and to
// stdout with kExitOk when help was asked for without a command.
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

// The ranges named here are enforced by AddSampleOptions. The defaults come from
// emu::SampleOptions, because main passes a default-constructed one and an option that is not
// given leaves its field alone.
const char kSampleUsage[] =
    "usage: sorvane-sim sample DIR [--mail-files N] [--docs N] [--years N] [--seed N]\n"
    "                          [--server NAME] [--near-quota N] [--over-quota N]\n"
    "\n"
    "Writes a synthetic server into DIR (replacing the server it holds): a directory\n"
    "with persons and mail-in databases, mail files with documents, attachments and\n"
    "profiles, and the statistics database. The same options give the same server.\n"
    "\n"
    "  --mail-files N  mail files (1 to 10000, default 20)\n"
    "  --docs N        about N documents per mail file (0 to 100000, default 200)\n"
    "  --years N       documents spread over N years before the clock (1 to 60, default 8)\n"
    "  --seed N        seed of the generator (default 1)\n"
    "  --server NAME   the server's name (default CN=Mail01/O=Acme); the colleagues\n"
    "                  elsewhere are homed on CN=Mail02/O=Acme, or on CN=Mail01/O=Acme\n"
    "                  when NAME is that; another name is mixed into the seed, so\n"
    "                  servers of one domain differ even under one seed\n"
    "  --near-quota N  N of the analysed mail files at 90 to 99 % of their quota\n"
    "                  (default 0)\n"
    "  --over-quota N  N of the analysed mail files at 100 to 320 % of their quota\n"
    "                  (default 0); the two together at most as many as are analysed\n"
    "                  (every mail file but the foreign mail-in database)\n"
    "\n"
    "examples:\n"
    "  two servers of one domain, for a report over both:\n"
    "    sorvane-sim sample /tmp/s1 --server CN=Mail01/O=Acme --seed 1\n"
    "    sorvane-sim sample /tmp/s2 --server CN=Mail02/O=Acme --seed 2\n"
    "  quota levels to see: 3 mail files over their quota, 5 near it:\n"
    "    sorvane-sim sample /tmp/quota --mail-files 40 --over-quota 3 --near-quota 5\n";

// Returns the exit code so that a caller can report and leave in one statement. The message goes
// to stderr, which keeps it out of a file that `dump` is redirected into.
int Refuse(const std::string& message) {
  std::fprintf(stderr, "sorvane-sim: %s\n", emu::OneLine(message).c_str());
  return kExitRefused;
}

// The number of arguments is checked here because main declares them as one open-ended list, which
// CLI11 accepts at any length. An empty error string means success, here as in Dump and Sample.
int Load(const std::vector<std::string>& args) {
  if (args.size() != 2) return Refuse("load: expects FILE.json DIR (see sorvane-sim load --help)");
  std::string error = emu::LoadServerFromFile(args[0], args[1]);
  if (!error.empty()) return Refuse(error);
  return kExitOk;
}

int Dump(const std::vector<std::string>& args) {
  if (args.size() != 1) return Refuse("dump: expects DB, the path of one database file");
  bool written = true;
  std::string error = emu::DumpDatabase(args[0], [&written](std::string_view text) {
    written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return written;
  });
  if (written && std::fflush(stdout) != 0) written = false;
  if (!written) return Refuse("dump: cannot write the output");
  if (!error.empty()) return Refuse(error);
  return kExitOk;
}

// The options of `sample`: numbers in their ranges and the server's name. A
// repeated option takes its last value, as it always has.
void AddSampleOptions(CLI::App* sample, emu::SampleOptions* options, std::string* dir) {
  // DIR is not marked as required, so leaving it out keeps `dir` empty and Sample refuses with its
  // own message. It takes a single value; a second directory ends up in remaining().
  sample->add_option("DIR", *dir);
  // The pointer is generic so that each option is converted to the type of its own field, while
  // the limits are uint64_t throughout.
  auto number = [sample](const char* name, auto* value, uint64_t min, uint64_t max) {
    // CLI11 by default rejects a single-value option given twice. TakeLast turns that into an
    // override: `--seed 1 --seed 2` gives 2.
    sample->add_option(name, *value)
        ->check(cli::WholeNumber(min, max))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  };
  number("--mail-files", &options->mailFiles, 1, kMaxSampleMailFiles);
  number("--docs", &options->docsPerMailFile, 0, kMaxSampleDocs);
  number("--years", &options->years, 1, kMaxSampleYears);
  number("--seed", &options->seed, 0, UINT64_MAX);
  // Each quota count is only held against the largest number of mail files. How the two relate to
  // --mail-files cannot be checked per option: `--mail-files 5 --over-quota 10` passes here and
  // goes on to WriteSampleServer.
  number("--near-quota", &options->nearQuota, 0, kMaxSampleMailFiles);
  number("--over-quota", &options->overQuota, 0, kMaxSampleMailFiles);
  sample->add_option("--server", options->server)
      ->check(cli::NonEmpty("server name"))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

// Unknown options are looked for first because their values disturb the positionals. In `sample
// --docz 3 /tmp/x` the 3 is taken as DIR and /tmp/x is left over, so checking the directories
// first would blame a second directory instead of the misspelt option.
int Sample(const emu::SampleOptions& options, const std::string& dir,
           const std::vector<std::string>& extras) {
  std::string unknown = cli::UnknownOptionText(extras);
  if (!unknown.empty()) return Refuse("sample: " + unknown + " (see sorvane-sim sample --help)");
  if (!extras.empty()) return Refuse("sample: more than one directory given: " + extras[0]);
  if (dir.empty()) return Refuse("sample: expects DIR (see sorvane-sim sample --help)");
  std::string error = emu::WriteSampleServer(options, dir);
  if (!error.empty()) return Refuse(error);
  return kExitOk;
}

// The arguments of load and dump as given: what CLI11 took as positionals,
// then whatever it left unclaimed (an option those commands do not have).
std::vector<std::string> GivenArgs(const CLI::App& command, std::vector<std::string> positionals) {
  // An unclaimed option counts as one more argument: `dump a.nsf --raw` becomes two, and the count
  // check in Dump refuses it.
  for (const std::string& extra : command.remaining()) positionals.push_back(extra);
  return positionals;
}

}  // namespace

// Declares the commands, lets CLI11 fill the variables bound to them, and only then runs the one
// command that was parsed. CLI11 keeps references to loadArgs, dumpArgs, options and dir, so they
// have to outlive the parse.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return kExitRefused;
  }
  CLI::App app("sorvane-sim", "sorvane-sim");
  app.set_help_flag("-h,--help");
  // A word that is no command is kept in app.remaining() instead of raising a parse error; the end
  // of main relies on it for `help` and for the unknown command message.
  app.allow_extras();
  // Zero commands must be allowed for the same reason. With the maximum of one, a later word that
  // happens to be a command name is an argument: in `load dump /tmp/s`, dump is the file.
  app.require_subcommand(0, 1);
  std::vector<std::string> loadArgs, dumpArgs;
  CLI::App* load = app.add_subcommand("load");
  load->add_option("ARGS", loadArgs);
  CLI::App* dump = app.add_subcommand("dump");
  dump->add_option("ARGS", dumpArgs);
  CLI::App* sample = app.add_subcommand("sample");
  emu::SampleOptions options;
  std::string dir;
  AddSampleOptions(sample, &options, &dir);
  for (CLI::App* command : {load, dump, sample}) {
    command->set_help_flag("-h,--help");
    command->allow_extras();
  }

  try {
    // CallForHelp derives from ParseError, so its handler has to come first; otherwise a request
    // for help would end as a refusal with exit code 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // parsed() is already set when the help exception arrives, so `load --help` selects kLoadUsage
    // and a bare `--help` falls through to kUsage.
    const char* usage = load->parsed()     ? kLoadUsage
                        : dump->parsed()   ? kDumpUsage
                        : sample->parsed() ? kSampleUsage
                                           : kUsage;
    std::fputs(usage, stdout);
    return kExitOk;
  } catch (const CLI::ParseError& error) {
    // Only sample has options with value checks, so only its errors get the command's name in
    // front.
    std::string command = sample->parsed() ? "sample: " : "";
    return Refuse(command + cli::ErrorText(error));
  }

  // At most one command can be parsed, so the order of these three tests does not matter.
  if (load->parsed()) return Load(GivenArgs(*load, loadArgs));
  if (dump->parsed()) return Dump(GivenArgs(*dump, dumpArgs));
  if (sample->parsed()) return Sample(options, dir, sample->remaining());
  // Reached when no command was parsed. The list of leftovers is tested first because element 0 of
  // an empty vector must not be read.
  std::string command = app.remaining().empty() ? "" : app.remaining()[0];
  if (command == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  return Refuse("unknown command \"" + command + "\" (see sorvane-sim --help)");
}
