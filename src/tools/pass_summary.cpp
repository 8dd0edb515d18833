#include "tools/pass_summary.h"

#include <cstdio>

namespace {

constexpr char kErrorPrefix[] = "Sorvane: ERROR ";
constexpr char kTerminatingLine[] = "Sorvane: Terminating...";

// True when the log text names the path as a word of its own: the task's
// error lines end with it or go on after a blank ("... mail/jdoe.nsf - Note:
// 20FA"), so a longer path that ends with it is not taken for it.
bool Names(const std::string& text, const std::string& path) {
  if (path.empty()) return false;
  for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at + 1)) {
    size_t end = at + path.size();
    if (at > 0 && text[at - 1] == ' ' && (end == text.size() || text[end] == ' ')) return true;
  }
  return false;
}

}  // namespace

std::string PassSummary(const emu::ConsoleRun& run, const std::vector<std::string>& logTexts) {
  size_t done = 0, failed = 0;
  for (size_t i = 0; i < run.entries.size(); ++i) {
    const emu::ListEntryShown& entry = run.entries[i];
    size_t end = i + 1 < run.entries.size() ? run.entries[i + 1].firstLogLine : logTexts.size();
    bool hasError = false, left = false;
    for (size_t line = entry.firstLogLine; line < end && line < logTexts.size(); ++line) {
      const std::string& text = logTexts[line];
      hasError = hasError || (text.starts_with(kErrorPrefix) && Names(text, entry.text));
      left = left || text == kTerminatingLine;
    }
    if (hasError) ++failed;
    else if (!left) ++done;
  }
  std::string line = "[" + run.task + " " + run.elapsed + "] ";
  if (run.stopped) line += "stopped: ";
  if (run.entries.empty()) return line + "no mail file analysed";
  return line + emu::GroupedCount(done) + " of " + emu::GroupedCount(run.listSize) +
         (run.listSize == 1 ? " mail file" : " mail files") + " done, " + emu::GroupedCount(failed) +
         " failed";
}

void WritePassSummary() {
  emu::ConsoleRun run = emu::ConsoleRunSoFar();
  if (!run.live) return;
  std::string line = PassSummary(run, emu::LogTexts()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}
