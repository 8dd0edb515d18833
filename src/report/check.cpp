// The report as a monitoring check, in the convention of the monitoring
// plugins that Nagios, Icinga and their kin run: one line of state and
// summary with performance data after "|", a few lines naming the worst
// cases, and the state as the exit code.
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "report/tables.h"

namespace report {
namespace {

constexpr double SECONDS_PER_HOUR = 3600;
// Lines after the first: the worst cases, enough to act on, few enough for
// a monitoring system's status page.
constexpr size_t MAX_DETAIL_LINES = 5;
constexpr char PLUGIN_NAME[] = "SORVANE";

const char* StateName(CheckState state) {
  switch (state) {
    case CheckState::kOk: return "OK";
    case CheckState::kWarning: return "WARNING";
    case CheckState::kCritical: return "CRITICAL";
    case CheckState::kUnknown: break;
  }
  return "UNKNOWN";
}

constexpr char BROKEN_BAR[] = "\u00A6";

// A text of the plugin's output: one line, and no "|", which would start
// performance data there; a name that holds one shows a broken bar instead.
std::string PluginText(const std::string& text) {
  std::string out;
  for (char c : Printable(text)) {
    if (c == '|') out += BROKEN_BAR;
    else out += c;
  }
  return out;
}

// A performance data label: any text but "=" and "'", which end it; quoted.
std::string Label(const std::string& text) {
  std::string label = PluginText(text);
  for (char& c : label)
    if (c == '=' || c == '\'') c = '_';
  return "'" + label + "'";
}

// 'label'=value;warn;crit;min: a count, with the threshold that applies to
// it as the warning or the critical one.
std::string CountData(const char* label, size_t value, size_t limit, bool critical) {
  const std::string threshold = std::to_string(limit);
  return Label(label) + "=" + std::to_string(value) + ";" + (critical ? "" : threshold) + ";" +
         (critical ? threshold : "") + ";0";
}

std::string Plural(size_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A mail file as a line names it: owner, path and server.
std::string FileName(const MailFile& file) {
  const std::string owner = Abbreviated(file.owner);
  return (owner.empty() ? file.path : owner + " (" + file.path + ")") + " on " +
         ServerCell(file.server, file.apart).text;
}

std::string UseText(const MailFile& file) {
  const std::optional<double> use = file.QuotaUse();
  return Fixed(use.value_or(0), 1) + " % of " + HumanSize(file.quota);
}

// A server's latest pass and how long ago it was; none when it has none.
std::optional<double> PassAgeHours(const Server& server) {
  if (!server.asOf || !server.now) return std::nullopt;
  return static_cast<double>(*server.now - *server.asOf) / SECONDS_PER_HOUR;
}

}  // namespace

std::string CheckUnknownLine(const std::string& why) {
  return std::string(PLUGIN_NAME) + " UNKNOWN - " + PluginText(why);
}

CheckState WriteCheck(const Report& report, const CheckLimits& limits, std::ostream& out) {
  std::vector<std::string> problems, details;
  CheckState state = CheckState::kOk;
  auto raise = [&](CheckState to) {
    if (static_cast<int>(to) > static_cast<int>(state)) state = to;
  };
  auto detail = [&](const std::string& line) {
    if (details.size() < MAX_DETAIL_LINES) details.push_back(PluginText(line));
  };

  // A server without a pass in time: no picture of its mail files is new.
  std::vector<const Server*> late;
  for (const Server& server : report.servers) {
    const std::optional<double> age = PassAgeHours(server);
    if (!server.asOf || (age && *age > limits.maxPassAgeHours)) late.push_back(&server);
  }
  const size_t over = report.overQuota.size(), near = report.quotaWarning.size();
  const size_t stale = report.stale.size(), notAnalysed = report.notAnalysed.size();
  const std::string maxAge = Fixed(limits.maxPassAgeHours, limits.maxPassAgeHours ==
                                                               std::floor(limits.maxPassAgeHours) ? 0 : 1);
  if (!late.empty()) {
    raise(CheckState::kCritical);
    problems.push_back(Plural(late.size(), "server", "servers") + " without a pass in " + maxAge +
                       " hours");
    for (const Server* server : late) {
      const std::optional<double> age = PassAgeHours(*server);
      const std::string name = ServerCell(server->name, server->apart).text;
      detail(!server->asOf ? name + ": no pass recorded"
                           : name + ": latest pass " + IsoTime(*server->asOf) + ", " +
                                 Fixed(*age, 1) + " hours ago");
    }
  }
  if (over > limits.criticalOver) {
    raise(CheckState::kCritical);
    problems.push_back(Plural(over, "mail file", "mail files") + (over == 1 ? " over its quota"
                                                                            : " over their quota"));
    for (size_t i : report.overQuota) detail("over quota: " + FileName(report.mailFiles[i]) + ", " +
                                             UseText(report.mailFiles[i]));
  }
  if (near > limits.warningNear) {
    raise(CheckState::kWarning);
    problems.push_back(Plural(near, "mail file", "mail files") + " at the quota warning level");
    for (size_t i : report.quotaWarning)
      detail("near quota: " + FileName(report.mailFiles[i]) + ", " + UseText(report.mailFiles[i]));
  }
  if (notAnalysed > limits.warningNotAnalysed) {
    raise(CheckState::kWarning);
    problems.push_back(Plural(notAnalysed, "mail file", "mail files") +
                       " not analysed by the latest pass");
    for (size_t i : report.notAnalysed) {
      const MailFile& file = report.mailFiles[i];
      detail("not analysed: " + FileName(file) + ", last analysed " +
             (file.analysed ? IsoTime(*file.analysed) : std::string("never")));
    }
  }
  if (stale > limits.warningStale) {
    raise(CheckState::kWarning);
    problems.push_back(Plural(stale, "stale entry", "stale entries"));
  }

  std::string summary;
  for (const std::string& problem : problems) summary += (summary.empty() ? "" : ", ") + problem;
  if (summary.empty())
    summary = Plural(report.mailFiles.size(), "mail file", "mail files") + " on " +
              Plural(report.servers.size(), "server", "servers") +
              ", none over or near their quota, every one analysed by the latest pass";

  std::string data = CountData("over_quota", over, limits.criticalOver, true) + " " +
                     CountData("quota_warning", near, limits.warningNear, false) + " " +
                     CountData("stale", stale, limits.warningStale, false) + " " +
                     CountData("not_analysed", notAnalysed, limits.warningNotAnalysed, false);
  for (const Server& server : report.servers)
    if (const std::optional<double> age = PassAgeHours(server))
      data += " " + Label("pass_age_hours " + ServerCell(server.name, server.apart).text) + "=" +
              Fixed(*age, 2) + ";;" + maxAge + ";0";

  out << PLUGIN_NAME << " " << StateName(state) << " - " << PluginText(summary) << " | " << data
      << "\n";
  for (const std::string& line : details) out << line << "\n";
  return state;
}

}  // namespace report
