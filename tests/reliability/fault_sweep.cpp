// The fault sweep: one clean pass over a small but complete server records
// every platform call it makes, those that return a status and those that
// give a value (a failing one gives nothing: no text, no number, no pointer);
// then, for every operation and every occurrence of it, the pass runs again
// with that one call failing, and again with it failing from then on, and
// with seeded random pairs of such faults in one run. After each run, the
// failing one and a following clean one: TaskMain returned 0, the run ended
// through its normal way out, no handle was left open, every log line has a
// form the task writes, the statistics database holds only whole documents,
// none of the documents of a mail file still homed here is gone and no key
// has two documents; and the clean run yields the statistics of a run that
// never failed.
//
// The runs are shared out to worker processes, so that a crash or a pass that
// never ends is reported with the faults that caused it and the sweep goes
// on after it.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "reliability/harness.h"

namespace {

using reliability::Json;

using Clock = std::chrono::steady_clock;

struct Options {
  reliability::ServerChoice server;
  int every = 1;
  int jobs = 2;
  STATUS status = ERR_NO_MEMORY;
  bool once = true;
  bool always = true;
  bool singles = true;
  long pairs = 0;
  uint64_t pairSeed = 0;
  bool pairSeedGiven = false;
  long caseSeconds = 60;
  bool facts = false;
  bool verbose = false;
  std::string only;  // one operation only
  std::string keepServer;  // where a copy of the swept server is left
  std::vector<std::string> taskArgs;
};

// The operations that give a value rather than a status. A failing call of
// one gives nothing; the sweep must see them, so a clean pass over the
// bundled server that makes none of them is an error of the sweep.
const char* const kValueOperations[] = {"GetTextItem",    "GetTextListEntry", "TextListCount",
                                        "GetNumberItem",  "NSFItemGetTime",   "NoteHasObjects",
                                        "LockHandle",     "ListEntryCount"};

// Operations whose "nothing" is an ordinary answer rather than a failure:
// ReadConfigInt gives 0 for a key that is not set. A fault there runs the
// pass over another configuration, whose statistics (a new Main document's
// "oldMonth" under -s) rightly differ from the reference; a server without
// the keys is a case of its own in the task's tests.
const char* const kNotFailures[] = {"ReadConfigInt"};

struct Fault {
  std::string op;
  uint32_t nth = 1;
  bool always = false;  // failing from then on
  std::string db;       // the database the nth call acts on, for the reader
  std::string Text() const {
    return "{\"op\":\"" + op + "\",\"nth\":" + std::to_string(nth) + (always ? ",\"times\":\"all\"" : "") +
           "}" + (db.empty() ? "" : " (" + db + ")");
  }
};

// One run: one fault, or a pair of them armed together.
struct Case {
  std::vector<Fault> faults;
  std::string Text() const {
    std::string text;
    for (const Fault& fault : faults) text += (text.empty() ? "" : " + ") + fault.Text();
    return text;
  }
};

// What every run is compared with.
struct Reference {
  std::string pristine;  // the server before the pass
  Json pristineStats;    // its statistics database
  Json cleanStats;       // after a clean pass
  Json cleanComparable;
  std::set<std::string> homedKeys;  // documents no run may lose
  // The facts of each Main document before the pass and after a clean one.
  std::map<std::string, Json> pristineFacts, cleanFacts;
  reliability::LogForms* forms = nullptr;
};

const char kUsage[] =
    "usage: fault_sweep [options]\n"
    "  --mail-files N --docs N --years N --seed N\n"
    "                  sweep a sample server of that size instead of the small bundled one\n"
    "  --fixture FILE  the server description of the small server\n"
    "  --every N       only every Nth occurrence of each operation (1, 1+N, ...; default 1)\n"
    "  --jobs N        worker processes (default 2)\n"
    "  --status N      the status a failing call returns (default 7)\n"
    "  --once-only | --from-then-on-only\n"
    "  --op NAME       fail only this operation\n"
    "  --pairs N       also N runs with a seeded random pair of faults each (default 0)\n"
    "  --pair-seed N   the seed of the pairs (default: from the clock; it is printed)\n"
    "  --pairs-only    only the pairs, not every fault on its own\n"
    "  --case-seconds N  a run and its clean run after it that take longer fail (default 60)\n"
    "  --switch        run the task with -s, over the statistics of an earlier full pass\n"
    "  --keep-server DIR  leave a copy of the swept server in DIR, to repeat a case by hand\n"
    "                  (its server.json takes the case's rules under \"faults\")\n"
    "  --facts         also fail a run that writes facts of a Main document (all but its\n"
    "                  totals) that neither the earlier nor a clean pass recorded\n"
    "  --verbose       a line for every run\n";

const char kBundledServer[] = SORVANE_SOURCE_DIR "/tests/reliability/sweep-server.json";

bool ParseOptions(int argc, char** argv, Options* options) {
  options->server.fixtureFile = kBundledServer;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto number = [&](long low, long* out) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      long value = strtol(argv[++i], &end, 10);
      if (*end != '\0' || value < low) return false;
      *out = value;
      return true;
    };
    long value = 0;
    if (arg == "--mail-files" || arg == "--docs" || arg == "--years" || arg == "--seed") {
      if (!number(arg == "--docs" ? 0 : 1, &value)) return false;
      options->server.useSample = true;
      if (arg == "--mail-files") options->server.sample.mailFiles = static_cast<int>(value);
      if (arg == "--docs") options->server.sample.docsPerMailFile = static_cast<int>(value);
      if (arg == "--years") options->server.sample.years = static_cast<int>(value);
      if (arg == "--seed") options->server.sample.seed = static_cast<uint64_t>(value);
    } else if (arg == "--fixture" && i + 1 < argc) {
      options->server.fixtureFile = argv[++i];
    } else if (arg == "--every") {
      if (!number(1, &value)) return false;
      options->every = static_cast<int>(value);
    } else if (arg == "--jobs") {
      if (!number(1, &value)) return false;
      options->jobs = static_cast<int>(value);
    } else if (arg == "--status") {
      if (!number(0, &value) || value > 0xFFFF) return false;
      options->status = static_cast<STATUS>(value);
    } else if (arg == "--once-only") {
      options->always = false;
    } else if (arg == "--from-then-on-only") {
      options->once = false;
    } else if (arg == "--op" && i + 1 < argc) {
      options->only = argv[++i];
    } else if (arg == "--pairs") {
      if (!number(1, &value)) return false;
      options->pairs = value;
    } else if (arg == "--pair-seed") {
      if (!number(0, &value)) return false;
      options->pairSeed = static_cast<uint64_t>(value);
      options->pairSeedGiven = true;
    } else if (arg == "--pairs-only") {
      options->singles = false;
    } else if (arg == "--case-seconds") {
      if (!number(1, &value)) return false;
      options->caseSeconds = value;
    } else if (arg == "--switch") {
      options->taskArgs = {"-s"};
    } else if (arg == "--keep-server" && i + 1 < argc) {
      options->keepServer = argv[++i];
    } else if (arg == "--facts") {
      options->facts = true;
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else {
      return false;
    }
  }
  return options->singles || options->pairs > 0;
}

// The facts of every Main document of a statistics dump by its key: its
// items but the totals, which a run that skips an unreadable document
// rightly counts without it.
std::map<std::string, Json> MainFacts(const Json& dump) {
  static const std::set<std::string> totals = {"TotItem", "TotOldSize", "TotalAtt", "oldCount", "oldMonth"};
  std::map<std::string, Json> facts;
  // Only the Main documents are made comparable: the year documents are most
  // of a dump.
  Json mains = Json::object();
  mains["documents"] = Json::array();
  for (const Json& doc : dump["documents"])
    if (reliability::DocumentKey(doc).rfind("Main ", 0) == 0) mains["documents"].push_back(doc);
  const Json comparable = reliability::Comparable(mains);
  for (const Json& doc : comparable["documents"]) {
    Json pairs = Json::array();
    for (const Json& pair : doc["items"])
      if (totals.count(pair[0].get<std::string>()) == 0) pairs.push_back(pair);
    facts[reliability::DocumentKey(doc)] = pairs;
  }
  return facts;
}

// "" when every Main document holds the facts it held before the run or
// those a clean pass gives it, else the first item that holds neither.
std::string CheckFacts(const Json& stats, const Reference& reference) {
  for (const auto& [key, facts] : MainFacts(stats)) {
    auto before = reference.pristineFacts.find(key);
    auto clean = reference.cleanFacts.find(key);
    if (before != reference.pristineFacts.end() && facts == before->second) continue;
    if (clean != reference.cleanFacts.end() && facts == clean->second) continue;
    const Json& want = clean != reference.cleanFacts.end() ? clean->second : before->second;
    for (const Json& pair : facts)
      if (std::find(want.begin(), want.end(), pair) == want.end())
        return "the " + key + " document records " + pair.dump() + ", which no clean pass records";
    return "the " + key + " document lacks facts a clean pass records";
  }
  return "";
}

// The checks every run must pass; "" or the first that fails.
std::string CheckRun(const reliability::PassResult& pass, const Reference& reference, const char* what) {
  if (!pass.error.empty()) return std::string(what) + ": " + pass.error;
  if (pass.status != NOERROR) return std::string(what) + ": TaskMain returned " + std::to_string(pass.status);
  if (pass.log.empty() || pass.log.back() != reliability::SHUTDOWN_LINE)
    return std::string(what) + ": the log does not end with \"Sorvane: Shutdown\"";
  if (!pass.leaks.empty()) return std::string(what) + ": left open: " + pass.leaks;
  std::string error = reference.forms->Check(pass.log);
  if (!error.empty()) return std::string(what) + ": " + error;
  return "";
}

// Runs one case; *passes counts the passes of the task it made.
std::string RunCase(const Case& c, const Options& options, const Reference& reference, const std::string& work,
                    int* passes) {
  std::string error = reliability::CopyTree(reference.pristine, work);
  if (!error.empty()) return error;
  std::vector<emu::FaultRule> faults;
  for (const Fault& fault : c.faults) {
    emu::FaultRule rule;
    rule.op = fault.op;
    rule.nth = fault.nth;
    rule.times = fault.always ? 0 : 1;
    rule.status = options.status;  // a call that gives a value gives nothing
    faults.push_back(rule);
  }

  const std::string statsFile = work + "/sorvane.nsf";
  for (int run = 0; run < 2; ++run) {
    const char* what = run == 0 ? "the failing run" : "the clean run after it";
    ++*passes;
    reliability::PassResult pass =
        reliability::RunPass(work, run == 0 ? faults : std::vector<emu::FaultRule>{}, options.taskArgs);
    error = CheckRun(pass, reference, what);
    if (!error.empty()) return error;
    Json stats = reliability::DumpFile(statsFile, &error);
    if (!error.empty()) return std::string(what) + ": " + error;
    error = reliability::CheckWholeDocuments(stats);
    if (error.empty()) error = reliability::CheckKeys(stats, reference.homedKeys);
    if (!error.empty()) return std::string(what) + ": " + error;
    // A run that left the statistics as they were, or as a clean pass makes
    // them, needs no second run: both are known to converge, and their facts
    // are those of the references.
    bool known = stats == reference.pristineStats || stats == reference.cleanStats;
    if (!known && options.facts) error = CheckFacts(stats, reference);
    if (!error.empty()) return std::string(what) + ": " + error;
    if (run == 0 && known) return "";
    if (run == 1) {
      Json comparable = reliability::Comparable(stats);
      if (comparable != reference.cleanComparable)
        return "the clean run after it does not converge:" +
               reliability::Difference(comparable, reference.cleanComparable);
    }
  }
  return "";
}

// Runs cases first, first + step, ... in work and reports each on fd: "S i"
// before a case, "R i passes" and the failure (or nothing) after it.
void Worker(const std::vector<Case>& cases, size_t first, size_t step, const Options& options,
            const Reference& reference, const std::string& work, int fd) {
  for (size_t i = first; i < cases.size(); i += step) {
    std::string line = "S " + std::to_string(i) + "\n";
    if (write(fd, line.data(), line.size()) < 0) break;
    int passes = 0;
    std::string error = RunCase(cases[i], options, reference, work, &passes);
    for (char& ch : error)
      if (ch == '\n') ch = ' ';
    if (error.size() > 1500) error = error.substr(0, 1500) + "...";
    line = "R " + std::to_string(i) + " " + std::to_string(passes) + " " + error + "\n";
    if (write(fd, line.data(), line.size()) < 0) break;
  }
  reliability::RemoveTree(work);
}

struct Running {
  pid_t pid = -1;
  int fd = -1;
  size_t step = 1;
  long current = -1;  // case started and not yet reported
  Clock::time_point caseStarted;
  bool timedOut = false;  // killed for taking too long
  std::string pending;
};

// A worker runs in its own folder below sweepDir, so that one killed in the
// middle of a case leaves nothing behind once the sweep removes sweepDir.
Running Spawn(const std::vector<Case>& cases, size_t first, size_t step, const Options& options,
              const Reference& reference, const std::string& sweepDir) {
  static int spawned = 0;
  const std::string work = sweepDir + "/worker-" + std::to_string(++spawned);
  int fds[2];
  Running running;
  running.step = step;
  if (pipe(fds) != 0) return running;
  fflush(stdout);
  fflush(stderr);
  const pid_t sweep = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A worker goes with the sweep: one caught in a pass that never ends
    // would otherwise run on (it takes SIGTERM as a stop request) when the
    // sweep itself is ended from outside.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != sweep) _exit(1);
    close(fds[0]);
    Worker(cases, first, step, options, reference, work, fds[1]);
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  running.pid = pid;
  running.fd = fds[0];
  return running;
}

// The cases of the sweep: every candidate call failing once and from then on
// (as the options choose), then the seeded random pairs of two of them.
std::vector<Case> MakeCases(const std::vector<Fault>& candidates, const Options& options, uint64_t seed) {
  std::vector<Case> cases;
  if (options.singles) {
    for (const Fault& call : candidates) {
      for (bool always : {false, true}) {
        if (always ? !options.always : !options.once) continue;
        Fault fault = call;
        fault.always = always;
        cases.push_back(Case{{fault}});
      }
    }
  }
  if (options.pairs == 0 || candidates.size() < 2) return cases;
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
  for (long k = 0; k < options.pairs; ++k) {
    size_t a = pick(random), b = pick(random);
    while (b == a) b = pick(random);
    if (b < a) std::swap(a, b);
    Case pair{{candidates[a], candidates[b]}};
    for (Fault& fault : pair.faults)
      fault.always = options.once && options.always ? (random() & 1) != 0 : options.always && !options.once;
    cases.push_back(pair);
  }
  return cases;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fputs(kUsage, stderr);
    return 2;
  }
  auto started = Clock::now();

  Reference reference;
  const std::string sweepDir = reliability::MakeTempDir("sorvane-sweep");
  reference.pristine = sweepDir + "/server";
  // Every way out before the sweep proper: the reason, and nothing left behind.
  auto giveUp = [&sweepDir](const std::string& reason) {
    fprintf(stderr, "fault_sweep: %s\n", reason.c_str());
    reliability::RemoveTree(sweepDir);
    return 1;
  };
  std::string error = reliability::BuildServer(options.server, reference.pristine);
  if (!error.empty()) return giveUp("cannot build the server: " + error);
  Json names = reliability::DumpFile(reference.pristine + "/names.nsf", &error);
  if (error.empty()) reference.pristineStats = reliability::DumpFile(reference.pristine + "/sorvane.nsf", &error);
  if (error.empty()) error = reliability::HomedKeys(reference.pristine, &reference.homedKeys);
  if (error.empty() && !options.keepServer.empty()) error = reliability::CopyTree(reference.pristine, options.keepServer);
  if (!error.empty()) return giveUp(error);
  reliability::LogForms forms(names);
  reference.forms = &forms;

  // The clean pass: its calls, its statistics, that it keeps every document
  // of a mail file still homed here, and that a second clean pass keeps them.
  std::string work = sweepDir + "/clean";
  error = reliability::CopyTree(reference.pristine, work);
  emu::StartCallRecording();
  reliability::PassResult clean = reliability::RunPass(work, {}, options.taskArgs);
  std::vector<emu::RecordedCall> calls = emu::StopCallRecording();
  if (error.empty()) error = CheckRun(clean, reference, "the clean pass");
  if (error.empty()) reference.cleanStats = reliability::DumpFile(work + "/sorvane.nsf", &error);
  if (error.empty()) error = reliability::CheckWholeDocuments(reference.cleanStats);
  if (error.empty()) error = reliability::CheckKeys(reference.cleanStats, reference.homedKeys);
  reference.pristineFacts = MainFacts(reference.pristineStats);
  reference.cleanFacts = MainFacts(reference.cleanStats);
  if (error.empty()) {
    reference.cleanComparable = reliability::Comparable(reference.cleanStats);
    reliability::PassResult again = reliability::RunPass(work, {}, options.taskArgs);
    error = CheckRun(again, reference, "a second clean pass");
    Json stats;
    if (error.empty()) stats = reliability::DumpFile(work + "/sorvane.nsf", &error);
    if (error.empty() && reliability::Comparable(stats) != reference.cleanComparable)
      error = "a second clean pass changes the statistics:" +
              reliability::Difference(reliability::Comparable(stats), reference.cleanComparable);
  }
  reliability::RemoveTree(work);
  if (!error.empty()) return giveUp(error);

  std::map<std::string, uint32_t> perOperation;
  std::vector<Fault> candidates;
  for (const emu::RecordedCall& call : calls) {
    uint32_t nth = ++perOperation[call.op];
    if (!options.only.empty() && call.op != options.only) continue;
    if (std::find(std::begin(kNotFailures), std::end(kNotFailures), call.op) != std::end(kNotFailures)) continue;
    if ((nth - 1) % static_cast<uint32_t>(options.every) != 0) continue;
    candidates.push_back(Fault{call.op, nth, false, call.db});
  }
  size_t valueCalls = 0;
  std::string unseen;
  for (const char* op : kValueOperations) {
    valueCalls += perOperation[op];
    if (perOperation[op] == 0) unseen += std::string(unseen.empty() ? "" : ", ") + op;
  }
  printf("fault_sweep: a clean pass%s makes %zu platform calls of %zu operations, %zu of them calls that give a "
         "value\n",
         options.taskArgs.empty() ? "" : " with -s", calls.size(), perOperation.size(), valueCalls);
  if (options.pairs > 0) {
    if (!options.pairSeedGiven) options.pairSeed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    printf("fault_sweep: pairs seeded with %llu (--pair-seed %llu repeats them)\n",
           static_cast<unsigned long long>(options.pairSeed), static_cast<unsigned long long>(options.pairSeed));
  }
  fflush(stdout);
  // The bundled server is made so that a full pass calls every operation
  // that gives a value; one that is never called would go unswept.
  bool bundled = !options.server.useSample && options.server.fixtureFile == kBundledServer;
  if (bundled && options.only.empty() && options.taskArgs.empty() && !unseen.empty())
    return giveUp("the clean pass makes no call of " + unseen);
  std::vector<Case> cases = MakeCases(candidates, options, options.pairSeed);
  // A sweep that injects nothing proves nothing: an --op naming an operation
  // the pass never calls must not read as a pass.
  if (cases.empty())
    return giveUp("no call to inject a fault into" + (options.only.empty() ? "" : " for --op " + options.only));

  size_t jobs = static_cast<size_t>(options.jobs);
  std::vector<Running> workers;
  for (size_t w = 0; w < jobs && w < cases.size(); ++w)
    workers.push_back(Spawn(cases, w, jobs, options, reference, sweepDir));

  const auto limit = std::chrono::seconds(options.caseSeconds);
  size_t held = 0, done = 0;
  long passes = 0;
  std::vector<std::string> failures;
  auto fail = [&](const Case& c, const std::string& failure) {
    failures.push_back(c.Text() + ": " + failure);
    printf("FAILED %s: %s\n", c.Text().c_str(), failure.c_str());
    fflush(stdout);
  };
  while (!workers.empty()) {
    std::vector<pollfd> fds;
    for (const Running& r : workers) fds.push_back(pollfd{r.fd, POLLIN, 0});
    // Wakes at least once a second to see whether a case has run too long.
    if (poll(fds.data(), fds.size(), 1000) < 0) continue;
    for (Running& r : workers) {
      if (r.current >= 0 && !r.timedOut && Clock::now() - r.caseStarted > limit) {
        r.timedOut = true;
        kill(r.pid, SIGKILL);  // its pipe then ends, and the case is reported below
      }
    }
    for (size_t k = 0; k < workers.size(); ++k) {
      if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Running& r = workers[k];
      char buffer[4096];
      ssize_t got = read(r.fd, buffer, sizeof buffer);
      if (got > 0) {
        r.pending.append(buffer, static_cast<size_t>(got));
        size_t end;
        while ((end = r.pending.find('\n')) != std::string::npos) {
          std::string line = r.pending.substr(0, end);
          r.pending.erase(0, end + 1);
          char* rest = nullptr;
          long index = strtol(line.c_str() + 2, &rest, 10);
          if (line[0] == 'S') {
            r.current = index;
            r.caseStarted = Clock::now();
            continue;
          }
          r.current = -1;
          ++done;
          passes += strtol(rest, &rest, 10);
          std::string failure = *rest == ' ' ? rest + 1 : rest;
          const Case& c = cases[static_cast<size_t>(index)];
          if (failure.empty()) {
            ++held;
            if (options.verbose) printf("held %s\n", c.Text().c_str());
            fflush(stdout);
          } else {
            fail(c, failure);
          }
        }
        continue;
      }
      // The worker has ended: normally, or in the middle of a case.
      close(r.fd);
      int status = 0;
      waitpid(r.pid, &status, 0);
      long crashed = r.current;
      size_t step = r.step;
      bool timedOut = r.timedOut;
      workers.erase(workers.begin() + static_cast<long>(k));
      if (crashed >= 0) {
        ++done;
        std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "exit code " + std::to_string(WEXITSTATUS(status));
        const Case& c = cases[static_cast<size_t>(crashed)];
        fail(c, timedOut ? "did not end within " + std::to_string(options.caseSeconds) + " s"
                         : "crashed (" + how + ")");
        if (static_cast<size_t>(crashed) + step < cases.size())
          workers.push_back(Spawn(cases, static_cast<size_t>(crashed) + step, step, options, reference, sweepDir));
      }
      break;  // the poll set has changed
    }
  }
  reliability::RemoveTree(sweepDir);

  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  size_t pairs = static_cast<size_t>(
      std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.faults.size() > 1; }));
  std::string made = std::to_string(pairs) + " pairs";
  if (options.singles)
    made = std::to_string(cases.size() - pairs) + " faults on their own, " +
           (options.once && options.always ? "each call once and from then on"
                                           : (options.once ? "each call once" : "each call from then on")) +
           "; " + made;
  printf("fault_sweep: %zu runs (%s), %ld passes, %zu held, %zu failed, %zu not run, %.1f s on %d jobs\n",
         cases.size(), made.c_str(), passes, held, failures.size(), cases.size() - done, seconds, options.jobs);
  return failures.empty() && done == cases.size() ? 0 : 1;
}
