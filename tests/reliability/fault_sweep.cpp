// The fault sweep: one clean pass over a small but complete server records
// every platform call it makes; then, for every operation and every
// occurrence of it, the pass runs again with that one call failing, and again
// with it failing from then on. After each run: TaskMain returned 0, the run
// ended through its normal way out, no handle was left open, every log line
// has a form the task writes, the statistics database holds only whole
// documents, and a following clean run yields the statistics of a run that
// never failed.
//
// The runs are shared out to worker processes, so that a crash is reported
// with the fault that caused it and the sweep goes on after it.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "reliability/harness.h"

namespace {

using reliability::Json;

struct Options {
  reliability::ServerChoice server;
  int every = 1;
  int jobs = 2;
  STATUS status = ERR_NO_MEMORY;
  bool once = true;
  bool always = true;
  bool verbose = false;
  std::string only;  // one operation only
  std::vector<std::string> taskArgs;
};

struct Case {
  std::string op;
  uint32_t nth = 1;
  bool always = false;  // failing from then on
  std::string db;       // the database the nth call acts on, for the reader
  std::string Text() const {
    return "{\"op\":\"" + op + "\",\"nth\":" + std::to_string(nth) + (always ? ",\"times\":\"all\"" : "") +
           "}" + (db.empty() ? "" : " (" + db + ")");
  }
};

// What every run is compared with.
struct Reference {
  std::string pristine;  // the server before the pass
  Json pristineStats;    // its statistics database
  Json cleanStats;       // after a clean pass
  Json cleanComparable;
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
    "  --switch        run the task with -s\n"
    "  --verbose       a line for every run\n";

bool ParseOptions(int argc, char** argv, Options* options) {
  options->server.fixtureFile = SORVANE_SOURCE_DIR "/tests/reliability/sweep-server.json";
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
    } else if (arg == "--switch") {
      options->taskArgs = {"-s"};
    } else if (arg == "--verbose") {
      options->verbose = true;
    } else {
      return false;
    }
  }
  return true;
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

std::string RunCase(const Case& c, const Options& options, const Reference& reference, const std::string& work) {
  std::string error = reliability::CopyTree(reference.pristine, work);
  if (!error.empty()) return error;
  emu::FaultRule rule;
  rule.op = c.op;
  rule.nth = c.nth;
  rule.times = c.always ? 0 : 1;
  rule.status = options.status;

  const std::string statsFile = work + "/sorvane.nsf";
  for (int run = 0; run < 2; ++run) {
    const char* what = run == 0 ? "the failing run" : "the clean run after it";
    std::vector<emu::FaultRule> rules;
    if (run == 0) rules.push_back(rule);
    reliability::PassResult pass = reliability::RunPass(work, rules, options.taskArgs);
    error = CheckRun(pass, reference, what);
    if (!error.empty()) return error;
    Json stats = reliability::DumpFile(statsFile, &error);
    if (!error.empty()) return std::string(what) + ": " + error;
    error = reliability::CheckWholeDocuments(stats);
    if (!error.empty()) return std::string(what) + ": " + error;
    // A run that left the statistics as they were, or as a clean pass makes
    // them, needs no second run: both are known to converge.
    if (run == 0 && (stats == reference.pristineStats || stats == reference.cleanStats)) return "";
    if (run == 1) {
      Json comparable = reliability::Comparable(stats);
      if (comparable != reference.cleanComparable)
        return "the clean run after it does not converge:" +
               reliability::Difference(comparable, reference.cleanComparable);
    }
  }
  return "";
}

// Runs cases first, first + step, ... and reports each on fd: "S i" before a
// case, "R i" and the failure (or nothing) after it.
void Worker(const std::vector<Case>& cases, size_t first, size_t step, const Options& options,
            const Reference& reference, int fd) {
  std::string work = reliability::MakeTempDir("sorvane-sweep-work");
  for (size_t i = first; i < cases.size(); i += step) {
    std::string line = "S " + std::to_string(i) + "\n";
    if (write(fd, line.data(), line.size()) < 0) break;
    std::string error = RunCase(cases[i], options, reference, work + "/server");
    for (char& ch : error)
      if (ch == '\n') ch = ' ';
    if (error.size() > 1500) error = error.substr(0, 1500) + "...";
    line = "R " + std::to_string(i) + " " + error + "\n";
    if (write(fd, line.data(), line.size()) < 0) break;
  }
  reliability::RemoveTree(work);
}

struct Running {
  pid_t pid = -1;
  int fd = -1;
  size_t step = 1;
  long current = -1;  // case started and not yet reported
  std::string pending;
};

Running Spawn(const std::vector<Case>& cases, size_t first, size_t step, const Options& options,
              const Reference& reference) {
  int fds[2];
  Running running;
  running.step = step;
  if (pipe(fds) != 0) return running;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Worker(cases, first, step, options, reference, fds[1]);
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  running.pid = pid;
  running.fd = fds[0];
  return running;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    fputs(kUsage, stderr);
    return 2;
  }
  auto started = std::chrono::steady_clock::now();

  Reference reference;
  const std::string sweepDir = reliability::MakeTempDir("sorvane-sweep");
  reference.pristine = sweepDir + "/server";
  std::string error = reliability::BuildServer(options.server, reference.pristine);
  if (!error.empty()) {
    fprintf(stderr, "fault_sweep: cannot build the server: %s\n", error.c_str());
    return 1;
  }
  Json names = reliability::DumpFile(reference.pristine + "/names.nsf", &error);
  if (error.empty()) reference.pristineStats = reliability::DumpFile(reference.pristine + "/sorvane.nsf", &error);
  if (!error.empty()) {
    fprintf(stderr, "fault_sweep: %s\n", error.c_str());
    return 1;
  }
  reliability::LogForms forms(names);
  reference.forms = &forms;

  // The clean pass: its calls, its statistics, and that a second clean pass
  // keeps them.
  std::string work = sweepDir + "/clean";
  error = reliability::CopyTree(reference.pristine, work);
  emu::StartCallRecording();
  reliability::PassResult clean = reliability::RunPass(work, {}, options.taskArgs);
  std::vector<emu::RecordedCall> calls = emu::StopCallRecording();
  if (error.empty()) error = CheckRun(clean, reference, "the clean pass");
  if (error.empty()) reference.cleanStats = reliability::DumpFile(work + "/sorvane.nsf", &error);
  if (error.empty()) error = reliability::CheckWholeDocuments(reference.cleanStats);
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
  if (!error.empty()) {
    fprintf(stderr, "fault_sweep: %s\n", error.c_str());
    return 1;
  }

  std::map<std::string, uint32_t> perOperation;
  std::vector<Case> cases;
  for (const emu::RecordedCall& call : calls) {
    uint32_t nth = ++perOperation[call.op];
    if (!options.only.empty() && call.op != options.only) continue;
    if ((nth - 1) % static_cast<uint32_t>(options.every) != 0) continue;
    if (options.once) cases.push_back(Case{call.op, nth, false, call.db});
    if (options.always) cases.push_back(Case{call.op, nth, true, call.db});
  }
  printf("fault_sweep: a clean pass makes %zu platform calls of %zu operations\n", calls.size(),
         perOperation.size());
  fflush(stdout);
  if (cases.empty()) {
    // A sweep that injects nothing proves nothing: an --op naming an
    // operation the pass never calls must not read as a pass.
    fprintf(stderr, "fault_sweep: no call to inject a fault into%s%s\n", options.only.empty() ? "" : " for --op ",
            options.only.c_str());
    reliability::RemoveTree(sweepDir);
    return 1;
  }

  size_t jobs = static_cast<size_t>(options.jobs);
  std::vector<Running> workers;
  for (size_t w = 0; w < jobs && w < cases.size(); ++w)
    workers.push_back(Spawn(cases, w, jobs, options, reference));

  size_t held = 0, done = 0;
  std::vector<std::string> failures;
  while (!workers.empty()) {
    std::vector<pollfd> fds;
    for (const Running& r : workers) fds.push_back(pollfd{r.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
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
            continue;
          }
          r.current = -1;
          ++done;
          std::string failure = *rest == ' ' ? rest + 1 : rest;
          const Case& c = cases[static_cast<size_t>(index)];
          if (failure.empty()) {
            ++held;
            if (options.verbose) printf("held %s\n", c.Text().c_str());
          } else {
            failures.push_back(c.Text() + ": " + failure);
            printf("FAILED %s: %s\n", c.Text().c_str(), failure.c_str());
          }
          fflush(stdout);
        }
        continue;
      }
      // The worker has ended: normally, or in the middle of a case.
      close(r.fd);
      int status = 0;
      waitpid(r.pid, &status, 0);
      long crashed = r.current;
      size_t step = r.step;
      workers.erase(workers.begin() + static_cast<long>(k));
      if (crashed >= 0) {
        ++done;
        std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                              : "exit code " + std::to_string(WEXITSTATUS(status));
        const Case& c = cases[static_cast<size_t>(crashed)];
        failures.push_back(c.Text() + ": crashed (" + how + ")");
        printf("FAILED %s: crashed (%s)\n", c.Text().c_str(), how.c_str());
        if (static_cast<size_t>(crashed) + step < cases.size())
          workers.push_back(Spawn(cases, static_cast<size_t>(crashed) + step, step, options, reference));
      }
      break;  // the poll set has changed
    }
  }
  reliability::RemoveTree(sweepDir);

  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printf("fault_sweep: %zu faults injected (%s), %zu runs held, %zu failed, %zu not run, %.1f s\n", cases.size(),
         options.once && options.always ? "each call once and from then on"
                                        : (options.once ? "each call once" : "each call from then on"),
         held, failures.size(), cases.size() - done, seconds);
  return failures.empty() && done == cases.size() ? 0 : 1;
}
