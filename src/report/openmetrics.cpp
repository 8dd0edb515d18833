// The report as OpenMetrics text (the Prometheus exposition format), for a
// node exporter's textfile collector: one gauge family per figure, per mail
// file (labelled by server, owner and path) and per server, ended by "# EOF".
// A server kept apart from a namesake of another data directory carries that
// directory as the label data_directory, so that the two never share a
// series, and two Main documents of one server, owner and path (a mail file
// replaced by a new replica before a complete pass removed the old one's)
// carry their replica_id. A number that cannot be right gives no sample.
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <set>

#include "report/tables.h"
#include "report/value.h"

namespace report {
namespace {

constexpr char PREFIX[] = "sorvane_";

// A label value as the format requires it: valid UTF-8, with backslash,
// double quote and line feed escaped.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (char c : ValidUtf8(text)) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

std::string Value(double value) {
  char text[40];
  if (value == std::floor(value) && std::fabs(value) < 1e15)
    std::snprintf(text, sizeof text, "%.0f", value);
  else
    std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// One gauge family: the samples `samples` writes through `sample`.
using Sample = std::function<void(const std::string& labels, double value)>;
void Family(std::ostream& out, const std::string& name, const char* unit, const char* help,
            const std::function<void(const Sample&)>& samples) {
  const std::string metric = PREFIX + name;
  out << "# TYPE " << metric << " gauge\n";
  if (unit[0] != '\0') out << "# UNIT " << metric << " " << unit << "\n";
  out << "# HELP " << metric << " " << help << "\n";
  samples([&](const std::string& labels, double value) {
    out << metric << "{" << labels << "} " << Value(value) << "\n";
  });
}

std::string ServerLabel(const std::string& name, const std::string& apart) {
  std::string labels = "server=\"" + LabelValue(name) + "\"";
  if (!apart.empty()) labels += ",data_directory=\"" + LabelValue(apart) + "\"";
  return labels;
}

std::string FileLabels(const MailFile& file) {
  return ServerLabel(file.server, file.apart) + ",owner=\"" + LabelValue(file.owner) +
         "\",path=\"" + LabelValue(file.path) + "\"";
}

// The labels of each mail file, one series each. Of the documents of one
// replica that a database holds twice, the first alone has a series ("").
std::vector<std::string> FileLabelList(const std::vector<MailFile>& files) {
  std::vector<std::string> labels;
  std::map<std::string, size_t> uses;
  for (const MailFile& file : files) ++uses[labels.emplace_back(FileLabels(file))];
  for (size_t i = 0; i < files.size(); ++i)
    if (uses[labels[i]] > 1) labels[i] += ",replica_id=\"" + LabelValue(files[i].replicaId) + "\"";
  std::set<std::string> seen;
  for (std::string& label : labels)
    if (!seen.insert(label).second) label.clear();
  return labels;
}

// Servers are told apart by name and data directory already.
std::vector<std::string> ServerLabelList(const std::vector<Server>& servers) {
  std::vector<std::string> labels;
  for (const Server& server : servers) labels.push_back(ServerLabel(server.name, server.apart));
  return labels;
}

// A family with one sample per item (mail file or server), labelled by
// `labels` (an item without labels has none); `has` leaves out the items
// without the figure, and an invalid value is left out too.
template <typename Item>
struct PerItem {
  std::ostream& out;
  const std::vector<Item>& items;
  std::vector<std::string> labels;
  void operator()(const char* name, const char* unit, const char* help,
                  double (*value)(const Item&), bool (*has)(const Item&)) const {
    Family(out, name, unit, help, [&](const Sample& sample) {
      for (size_t i = 0; i < items.size(); ++i)
        if (!labels[i].empty() && has(items[i]) && !IsInvalid(value(items[i])))
          sample(labels[i], value(items[i]));
    });
  }
};

// Every quota level, in the order the family lists them.
constexpr QuotaLevel QUOTA_LEVELS[] = {QuotaLevel::kNoQuota, QuotaLevel::kOk, QuotaLevel::kWarning,
                                       QuotaLevel::kOver, QuotaLevel::kInvalid};

void MailFileFamilies(const Report& report, std::ostream& out) {
  const PerItem<MailFile> perFile{out, report.mailFiles, FileLabelList(report.mailFiles)};
  // The quota level as a state set: one sample per level, 1 for the level
  // the mail file is at, 0 for the others.
  Family(out, "mailfile_quota_level", "",
         "Quota level of the mail file: 1 for the level it is at (label level), 0 for the others.",
         [&](const Sample& sample) {
           for (size_t i = 0; i < report.mailFiles.size(); ++i) {
             if (perFile.labels[i].empty()) continue;
             for (QuotaLevel level : QUOTA_LEVELS)
               sample(perFile.labels[i] + ",level=\"" + QuotaLevelName(level) + "\"",
                      report.mailFiles[i].quotaLevel == level ? 1 : 0);
           }
         });
  std::vector<std::optional<Seconds>> reaches(report.mailFiles.size());
  for (const Forecast& forecast : report.forecast) reaches[forecast.mailFile] = forecast.reachDate;
  Family(out, "mailfile_quota_reach_timestamp_seconds", "seconds",
         "When the forecast has the mail file reach its quota (mail files it lists).",
         [&](const Sample& sample) {
           for (size_t i = 0; i < report.mailFiles.size(); ++i)
             if (!perFile.labels[i].empty() && reaches[i])
               sample(perFile.labels[i], static_cast<double>(*reaches[i]));
         });
  auto always = [](const MailFile&) { return true; };
  auto withQuota = [](const MailFile& f) { return f.quotaLevel != QuotaLevel::kNoQuota; };
  perFile("mailfile_size_bytes", "bytes", "Size of the mail file.",
          [](const MailFile& f) { return f.size; }, always);
  perFile("mailfile_quota_bytes", "bytes", "Quota of the mail file (mail files with a quota).",
          [](const MailFile& f) { return f.quota; }, withQuota);
  perFile("mailfile_quota_use_ratio", "ratio", "Size of the mail file divided by its quota.",
          [](const MailFile& f) { return f.size / f.quota; }, withQuota);
  perFile("mailfile_documents", "", "Documents of the mail file counted by the last analysis.",
          [](const MailFile& f) { return f.documents; }, always);
  perFile("mailfile_old_bytes", "bytes", "Size of the old documents, what archiving them frees.",
          [](const MailFile& f) { return f.oldBytes; }, always);
  perFile("mailfile_last_analysed_timestamp_seconds", "seconds",
          "Time of the last analysis of the mail file.",
          [](const MailFile& f) { return static_cast<double>(*f.analysed); },
          [](const MailFile& f) { return f.analysed.has_value(); });
  perFile("mailfile_stale", "",
          "1 when the mail file was last analysed more than the stale days before its server's "
          "latest pass.",
          [](const MailFile& f) { return f.stale ? 1.0 : 0.0; }, always);
  perFile("mailfile_analysed_by_latest_pass", "",
          "1 when the latest pass of the mail file's server analysed it.",
          [](const MailFile& f) { return f.analysedByLatest ? 1.0 : 0.0; }, always);
}

void ServerFamilies(const Report& report, std::ostream& out) {
  const PerItem<Server> perServer{out, report.servers, ServerLabelList(report.servers)};
  auto always = [](const Server&) { return true; };
  perServer("server_mailfiles", "", "Mail files of the server.",
            [](const Server& s) { return static_cast<double>(s.totals.mailFiles); }, always);
  perServer("server_size_bytes", "bytes", "Size of all mail files of the server.",
            [](const Server& s) { return s.totals.size; }, always);
  perServer("server_quota_mailfiles", "", "Mail files of the server that have a quota.",
            [](const Server& s) { return static_cast<double>(s.totals.withQuota); }, always);
  perServer("server_quota_size_bytes", "bytes", "Size of the mail files that have a quota.",
            [](const Server& s) { return s.totals.sizeWithQuota; }, always);
  perServer("server_quota_bytes", "bytes", "Sum of the quotas of the mail files that have one.",
            [](const Server& s) { return s.totals.quota; }, always);
  perServer("server_over_quota_mailfiles", "", "Mail files at or above their quota.",
            [](const Server& s) { return static_cast<double>(s.totals.overQuota); }, always);
  perServer("server_quota_warning_mailfiles", "", "Mail files at the quota warning level.",
            [](const Server& s) { return static_cast<double>(s.totals.quotaWarning); }, always);
  perServer("server_not_analysed_mailfiles", "",
            "Mail files of the server that its latest pass did not analyse.",
            [](const Server& s) { return static_cast<double>(s.notAnalysed); }, always);
  perServer("server_documents", "", "Documents of all mail files of the server.",
            [](const Server& s) { return s.totals.documents; }, always);
  perServer("server_old_bytes", "bytes", "Size of the old documents of the server's mail files.",
            [](const Server& s) { return s.totals.oldBytes; }, always);
  perServer("server_latest_pass_timestamp_seconds", "seconds",
            "Time of the latest analysis of a mail file of the server.",
            [](const Server& s) { return static_cast<double>(*s.asOf); },
            [](const Server& s) { return s.asOf.has_value(); });
}

}  // namespace

void WriteOpenMetrics(const Report& report, std::ostream& out, const std::string& section) {
  if (section.empty() || section == "mailfiles") MailFileFamilies(report, out);
  if (section.empty() || section == "servers") ServerFamilies(report, out);
  out << "# EOF\n";
}

}  // namespace report
