// The crash test: `sorvane` killed (SIGKILL) at random moments of a pass over
// a sample server, and `sorvane-sim load` killed while it replaces a server.
// After every kill each database passes SQLite's integrity check; after a
// killed pass the statistics database holds only whole documents, none of a
// mail file still homed here is gone, and the next clean pass gives the
// statistics of a pass that was never killed;
// after a killed load the data directory is the old server or the whole new
// one, never a mix. The moments come from a seeded generator; the seed is
// printed, and --seed gives the same moments again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "reliability/harness.h"
#include "support/process_runner.h"

namespace {

using reliability::Json;
using Clock = std::chrono::steady_clock;

struct Options {
  int passKills = 50;
  int loadKills = 25;
  uint64_t seed = 0;
  bool seedGiven = false;
  std::string bin = SORVANE_BIN_DIR;
  emu::SampleOptions sample{8, 40, 6, 1};
};

const char kUsage[] =
    "usage: crash_test [--kills N] [--load-kills N] [--seed N] [--mail-files N] [--docs N] [--bin DIR]\n";

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    std::string value = argv[++i];
    char* end = nullptr;
    unsigned long long number = strtoull(value.c_str(), &end, 10);
    bool numeric = !value.empty() && *end == '\0';
    if (arg == "--bin") {
      options->bin = value;
    } else if (!numeric) {
      return false;
    } else if (arg == "--kills") {
      options->passKills = static_cast<int>(number);
    } else if (arg == "--load-kills") {
      options->loadKills = static_cast<int>(number);
    } else if (arg == "--seed") {
      options->seed = number;
      options->seedGiven = true;
    } else if (arg == "--mail-files" && number > 0) {
      options->sample.mailFiles = static_cast<int>(number);
    } else if (arg == "--docs") {
      options->sample.docsPerMailFile = static_cast<int>(number);
    } else {
      return false;
    }
  }
  return true;
}

// Starts the program with its output discarded.
pid_t Start(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  for (std::string& arg : argv) pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(127);
    execv(program.c_str(), pointers.data());
    _exit(127);
  }
  return child;
}

// Runs the program to its end; the microseconds it took, or -1 when it did
// not exit with 0.
long RunTimed(const std::string& program, const std::vector<std::string>& args) {
  auto started = Clock::now();
  pid_t child = Start(program, args);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count());
}

// Starts the program, kills it after delay microseconds; true when the kill
// landed while it ran.
bool KillAfter(const std::string& program, const std::vector<std::string>& args, long delay) {
  pid_t child = Start(program, args);
  if (child < 0) return false;
  std::this_thread::sleep_for(std::chrono::microseconds(delay));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string CheckDatabases(const std::string& dir) {
  for (const std::string& file : reliability::DatabaseFiles(dir)) {
    std::string error = reliability::CheckIntegrity(dir + "/" + file);
    if (!error.empty()) return error;
  }
  return "";
}

// Every database of the server, and its settings, as comparable text.
std::string ServerPicture(const std::string& dir, std::string* error) {
  std::string picture = reliability::ReadWhole(dir + "/server.json") + "\n" +
                        reliability::ReadWhole(dir + "/notes.ini") + "\n";
  for (const std::string& file : reliability::DatabaseFiles(dir)) {
    Json dump = reliability::DumpFile(dir + "/" + file, error);
    if (!error->empty()) return "";
    picture += file + "\n" + dump.dump() + "\n";
  }
  return picture;
}

// A moment up to a tenth past the program's usual end, from the generator's
// raw output, which the standard fixes (distributions differ by library).
long Moment(std::mt19937_64& random, long duration) {
  return static_cast<long>(random() % static_cast<uint64_t>(duration + duration / 10 + 1));
}

// The program's usual end after a kill at delay came too late: the timed
// run may have met a busier machine than the kills do, and moments past the
// end land nothing, so the moments are drawn from a shorter span from then on.
long ShorterEnd(long duration, long delay) {
  return delay > 0 && delay < duration ? delay : duration;
}

struct Tally {
  int kills = 0;
  int landed = 0;  // the program was still running when killed
  std::vector<std::string> failures;
};

void KillPasses(const Options& options, std::mt19937_64& random, const std::string& root, Tally* tally) {
  reliability::ServerChoice choice;
  choice.useSample = true;
  choice.sample = options.sample;
  const std::string pristine = root + "/pass-server";
  std::string error = reliability::BuildServer(choice, pristine);
  std::set<std::string> homedKeys;  // documents no killed pass may lose
  if (error.empty()) error = reliability::HomedKeys(pristine, &homedKeys);
  if (!error.empty()) {
    tally->failures.push_back("cannot build the server: " + error);
    return;
  }
  const std::string sorvane = options.bin + "/sorvane";
  const std::string work = root + "/pass-work";
  long duration = -1;
  for (int run = 0; run < 2; ++run) {  // the second, with warm caches, is timed
    reliability::CopyTree(pristine, work);
    duration = RunTimed(sorvane, {"--data", work});
  }
  Json reference = reliability::DumpFile(work + "/sorvane.nsf", &error);
  if (duration < 0 || !error.empty()) {
    tally->failures.push_back("the clean pass failed " + error);
    return;
  }
  reference = reliability::Comparable(reference);
  printf("crash_test: a clean pass takes %.1f ms\n", duration / 1000.0);

  // Kills that come after the program's end do not count: the kills go on
  // until the asked number landed while it ran (within three times as many).
  for (int k = 0; tally->landed < options.passKills && k < 3 * options.passKills; ++k) {
    long delay = Moment(random, duration);
    std::string what = "pass killed after " + std::to_string(delay) + " us: ";
    reliability::CopyTree(pristine, work);
    ++tally->kills;
    if (KillAfter(sorvane, {"--data", work}, delay)) ++tally->landed;
    else duration = ShorterEnd(duration, delay);
    error = CheckDatabases(work);
    Json stats;
    if (error.empty()) stats = reliability::DumpFile(work + "/sorvane.nsf", &error);
    if (error.empty()) error = reliability::CheckWholeDocuments(stats);
    if (error.empty()) error = reliability::CheckKeys(stats, homedKeys);
    if (error.empty()) {
      test::ProcessResult next = test::RunProgram(sorvane, {"--data", work});
      if (next.exitCode != 0) error = "the next pass exits with " + std::to_string(next.exitCode) + ": " + next.out;
      else if (next.out.find("Instance already running") != std::string::npos) error = "the next pass finds the instance queue taken";
    }
    if (error.empty()) stats = reliability::DumpFile(work + "/sorvane.nsf", &error);
    if (error.empty() && reliability::Comparable(stats) != reference)
      error = "the next pass does not converge:" + reliability::Difference(reliability::Comparable(stats), reference);
    if (!error.empty()) {
      tally->failures.push_back(what + error);
      printf("FAILED %s%s\n", what.c_str(), error.c_str());
      fflush(stdout);
    }
  }
}

void KillLoads(const Options& options, std::mt19937_64& random, const std::string& root, Tally* tally) {
  // The old server: a small one; the new: a sample server, as a description.
  const std::string oldServer = root + "/load-old";
  const std::string newServer = root + "/load-new";
  std::string error = emu::LoadServerFromFile(SORVANE_SOURCE_DIR "/tests/reliability/sweep-server.json", oldServer);
  emu::SampleOptions sample = options.sample;
  sample.seed += 1;
  if (error.empty()) error = emu::WriteSampleServer(sample, newServer);
  Json description;
  if (error.empty()) error = reliability::DescribeServer(newServer, &description);
  const std::string descriptionFile = root + "/new-server.json";
  if (error.empty()) {
    FILE* out = fopen(descriptionFile.c_str(), "w");
    std::string text = description.dump();
    if (out == nullptr || fwrite(text.data(), 1, text.size(), out) != text.size()) error = "cannot write " + descriptionFile;
    if (out != nullptr) fclose(out);
  }
  const std::string sim = options.bin + "/sorvane-sim";
  const std::string work = root + "/load-work";
  long duration = -1;
  std::string oldPicture, newPicture;
  if (error.empty()) oldPicture = ServerPicture(oldServer, &error);
  if (error.empty()) {
    // The first load warms the caches; the second is the one timed.
    for (int run = 0; run < 2 && error.empty(); ++run) {
      reliability::CopyTree(oldServer, work);
      duration = RunTimed(sim, {"load", descriptionFile, work});
      if (duration < 0) error = "a load that is not killed fails";
    }
  }
  if (error.empty()) newPicture = ServerPicture(work, &error);
  if (!error.empty()) {
    tally->failures.push_back("load: " + error);
    return;
  }
  printf("crash_test: a load takes %.1f ms\n", duration / 1000.0);

  for (int k = 0; tally->landed < options.loadKills && k < 3 * options.loadKills; ++k) {
    long delay = Moment(random, duration);
    std::string what = "load killed after " + std::to_string(delay) + " us: ";
    reliability::CopyTree(oldServer, work);
    ++tally->kills;
    if (KillAfter(sim, {"load", descriptionFile, work}, delay)) ++tally->landed;
    else duration = ShorterEnd(duration, delay);
    error = CheckDatabases(work);
    std::string picture;
    if (error.empty()) picture = ServerPicture(work, &error);
    if (error.empty() && picture != oldPicture && picture != newPicture)
      error = "the data directory is neither the old server nor the new one";
    if (!error.empty()) {
      tally->failures.push_back(what + error);
      printf("FAILED %s%s\n", what.c_str(), error.c_str());
      fflush(stdout);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fputs(kUsage, stderr);
    return 2;
  }
  if (!options.seedGiven) options.seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  printf("crash_test: seed %llu (--seed %llu repeats these kills)\n", static_cast<unsigned long long>(options.seed),
         static_cast<unsigned long long>(options.seed));
  fflush(stdout);
  std::mt19937_64 random(options.seed);
  auto started = Clock::now();

  const std::string root = reliability::MakeTempDir("sorvane-crash");
  Tally passes, loads;
  if (options.passKills > 0) KillPasses(options, random, root, &passes);
  if (options.loadKills > 0) KillLoads(options, random, root, &loads);
  reliability::RemoveTree(root);

  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  printf("crash_test: %d passes killed (%d while running), %d loads killed (%d while running), %zu failed, %.1f s\n",
         passes.kills, passes.landed, loads.kills, loads.landed, passes.failures.size() + loads.failures.size(),
         seconds);
  bool enough = passes.landed >= options.passKills && loads.landed >= options.loadKills;
  if (!enough) printf("crash_test: fewer kills landed while the programs ran than asked for\n");
  return passes.failures.empty() && loads.failures.empty() && enough ? 0 : 1;
}
