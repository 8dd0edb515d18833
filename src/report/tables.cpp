// The report's sections as tables, and the helpers every format shares.
#include "report/tables.h"

#include <chrono>
#include <cmath>
#include <cstdio>

#include "report/value.h"

namespace report {
namespace {

constexpr double KB = 1024.0;
constexpr char ALL_SERVERS[] = "(all servers)";

std::string Integer(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// A hierarchical name as people write it: "CN=Jane Doe/O=Acme" reads
// "Jane Doe/Acme". Other texts stay as they are.
}  // namespace

std::string Abbreviated(const std::string& name) {
  if (name.rfind("CN=", 0) != 0) return name;
  std::string out;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    const size_t equals = part.find('=');
    if (equals != std::string::npos && equals <= 2) part = part.substr(equals + 1);
    out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}


namespace {

Cell NameCell(const std::string& name) {
  Cell cell = Cell::Of(name);
  cell.text = Abbreviated(name);
  return cell;
}

// The columns that name a mail file, first in every per-file table.
void AddFileColumns(Table* table) {
  for (const char* header : {"Server", "Owner", "Path"}) table->columns.push_back({header});
}

// A server, with its data directory when another server of its name is
// shown apart from it.
Cell ServerCell(const std::string& name, const std::string& apart) {
  Cell cell = NameCell(name);
  if (!apart.empty()) {
    cell.text += " (" + apart + ")";
    cell.raw += " (" + apart + ")";
  }
  return cell;
}

std::vector<Cell> FileCells(const MailFile& file) {
  return {ServerCell(file.server, file.apart), NameCell(file.owner), Cell::Of(file.path)};
}

void Append(std::vector<Cell>* row, std::vector<Cell> more) {
  for (Cell& cell : more) row->push_back(std::move(cell));
}

Table MailFiles(const Report& report) {
  Table table{"mailfiles", "Mail files", "", {}, {}};
  AddFileColumns(&table);
  for (const char* header :
       {"Kind", "Template", "Size", "Quota", "Quota use %", "Documents", "Attachments",
        "Old documents", "Old size", "Last analysed", "Stale", "Replica ID"})
    table.columns.push_back({header});
  for (const MailFile& file : report.mailFiles) {
    std::vector<Cell> row = FileCells(file);
    Append(&row, {Cell::Of(KindName(file)), Cell::Of(file.templateName), Cell::Bytes(file.size),
                  file.quota > 0 || IsInvalid(file.quota) ? Cell::Bytes(file.quota) : Cell::Of(""),
                  Cell::Percent(file.QuotaUse()), Cell::Count(file.documents),
                  Cell::Bytes(file.attachmentBytes), Cell::Count(file.oldDocuments),
                  Cell::Bytes(file.oldBytes), Cell::Date(file.analysed),
                  Cell::Flag(file.stale, "STALE", ""), Cell::Of(file.replicaId)});
    table.rows.push_back(std::move(row));
  }
  return table;
}

Table Settings(const Report& report) {
  Table table{"settings", "Mail file settings", "", {}, {}};
  AddFileColumns(&table);
  for (const char* header : {"Full-text index", "Index size", "Replication", "Out of office",
                             "Leave", "Return", "Owner check"})
    table.columns.push_back({header});
  for (const MailFile& file : report.mailFiles) {
    std::vector<Cell> row = FileCells(file);
    Append(&row, {Cell::Of(file.ftIndexed ? "yes" : "no"), Cell::Bytes(file.ftBytes),
                  Cell::Of(file.replication ? "on" : "off"), Cell::Of(OooText(file, report.asOf)),
                  Cell::Date(file.ooo.leave), Cell::Date(file.ooo.back),
                  Cell::Flag(file.ownerMismatch, "MISMATCH", "ok")});
    table.rows.push_back(std::move(row));
  }
  return table;
}

void AddClassColumns(Table* table) {
  for (int k = 0; k < SIZE_CLASSES; ++k)
    table->columns.push_back({"Att " + SizeClassLabel(k)});
  for (int k = 0; k < SIZE_CLASSES; ++k)
    table->columns.push_back({"Bytes " + SizeClassLabel(k), true});
}

void AppendClassCells(std::vector<Cell>* row, const SizeClasses& classes) {
  for (int k = 0; k < SIZE_CLASSES; ++k) row->push_back(Cell::Count(classes.count[k]));
  for (int k = 0; k < SIZE_CLASSES; ++k) row->push_back(Cell::Bytes(classes.bytes[k]));
}

void AddYearColumns(Table* table) {
  for (const char* header : {"Year", "Mail documents", "Mail size", "Calendar documents",
                             "Calendar size", "Attachments"})
    table->columns.push_back({header});
}

void AppendYearCells(std::vector<Cell>* row, const YearStats& year) {
  Append(row, {Cell::Year(year.year), Cell::Count(year.mail.documents), Cell::Bytes(year.mail.size),
               Cell::Count(year.calendar.documents), Cell::Bytes(year.calendar.size),
               Cell::Bytes(year.mail.attachmentBytes + year.calendar.attachmentBytes)});
}

Table Years(const Report& report) {
  Table table{"years", "Mail files by year",
              "Attachment counts per size class; CSV adds their bytes.", {}, {}};
  AddFileColumns(&table);
  AddYearColumns(&table);
  AddClassColumns(&table);
  for (const MailFile& file : report.mailFiles) {
    for (const YearStats& year : file.years) {
      std::vector<Cell> row = FileCells(file);
      AppendYearCells(&row, year);
      SizeClasses classes = year.mail.classes;
      classes.Add(year.calendar.classes);
      AppendClassCells(&row, classes);
      table.rows.push_back(std::move(row));
    }
  }
  return table;
}

// One row of totals for a server, or for all of them.
std::vector<Cell> TotalCells(const Cell& name, std::optional<Seconds> asOf, const Totals& totals) {
  return {name,
          Cell::Date(asOf),
          Cell::Count(static_cast<double>(totals.mailFiles)),
          Cell::Count(static_cast<double>(totals.persons)),
          Cell::Count(static_cast<double>(totals.mailIns)),
          Cell::Bytes(totals.size),
          Cell::Bytes(totals.quota),
          Cell::Count(totals.documents),
          Cell::Bytes(totals.attachmentBytes),
          Cell::Count(totals.oldDocuments),
          Cell::Bytes(totals.oldBytes),
          Cell::Bytes(totals.ftBytes)};
}

Table Servers(const Report& report) {
  Table table{"servers", "Servers", "", {}, {}};
  for (const char* header : {"Server", "Latest pass", "Mail files", "Persons", "Mail-in",
                             "Size", "Quota", "Documents", "Attachments", "Old documents",
                             "Old size", "Index size"})
    table.columns.push_back({header});
  for (const Server& server : report.servers)
    table.rows.push_back(TotalCells(ServerCell(server.name, server.apart), server.asOf, server.totals));
  if (report.servers.size() > 1)
    table.rows.push_back(TotalCells(NameCell(ALL_SERVERS), report.asOf, report.domain));
  return table;
}

// Per-server rows of something, then the domain's when there are several.
template <typename Rows>
void ForServersAndDomain(const Report& report, Rows rows) {
  for (const Server& server : report.servers) rows(ServerCell(server.name, server.apart), server.totals);
  if (report.servers.size() > 1) rows(NameCell(ALL_SERVERS), report.domain);
}

Table ServerYears(const Report& report) {
  Table table{"serveryears", "Documents and size per year", "", {{"Server"}}, {}};
  AddYearColumns(&table);
  ForServersAndDomain(report, [&](const Cell& name, const Totals& totals) {
    for (const YearStats& year : totals.years) {
      std::vector<Cell> row{name};
      AppendYearCells(&row, year);
      table.rows.push_back(std::move(row));
    }
  });
  return table;
}

Table Attachments(const Report& report) {
  Table table{"attachments", "Attachment size classes", "", {}, {}};
  for (const char* header : {"Server", "Class", "Attachment size", "Attachments", "Bytes"})
    table.columns.push_back({header});
  ForServersAndDomain(report, [&](const Cell& name, const Totals& totals) {
    for (int k = 0; k < SIZE_CLASSES; ++k)
      table.rows.push_back({name, Cell::Count(k + 1), Cell::Of(SizeClassLabel(k)),
                            Cell::Count(totals.classes.count[k]),
                            Cell::Bytes(totals.classes.bytes[k])});
  });
  return table;
}

Table FileList(const Report& report, const std::vector<size_t>& list, const char* id,
               const char* title, const std::string& note, std::vector<const char*> headers,
               std::vector<Cell> (*cells)(const Report&, const MailFile&)) {
  Table table{id, title, note, {}, {}};
  AddFileColumns(&table);
  for (const char* header : headers) table.columns.push_back({header});
  for (size_t i : list) {
    std::vector<Cell> row = FileCells(report.mailFiles[i]);
    Append(&row, cells(report, report.mailFiles[i]));
    table.rows.push_back(std::move(row));
  }
  return table;
}

Table Forecasts(const Report& report) {
  Table table{"forecast", "Quota forecast",
              "Mail files that reach their quota within two years at the growth of their last two "
              "complete years.",
              {}, {}};
  AddFileColumns(&table);
  for (const char* header : {"Size", "Quota", "Quota use %", "Growth per year", "Measured years",
                             "Reaches quota", "Archiving frees", "Use after archiving %"})
    table.columns.push_back({header});
  for (const Forecast& forecast : report.forecast) {
    const MailFile& file = report.mailFiles[forecast.mailFile];
    std::vector<Cell> row = FileCells(file);
    Cell reaches = Cell::Date(forecast.reachDate);
    if (forecast.reached) reaches.text = "already";
    Append(&row, {Cell::Bytes(file.size), Cell::Bytes(file.quota), Cell::Percent(file.QuotaUse()),
                  Cell::Bytes(forecast.growthPerYear),
                  Cell::Of(std::to_string(forecast.fromYears[0]) + "-" +
                           std::to_string(forecast.fromYears[1])),
                  reaches, Cell::Bytes(forecast.archivable),
                  Cell::Percent((file.size - forecast.archivable) / file.quota * 100.0)});
    table.rows.push_back(std::move(row));
  }
  return table;
}

}  // namespace

Cell Cell::Of(const std::string& text) { return Cell{text, text, false}; }

Cell Cell::Flag(bool on, const std::string& warning, const std::string& otherwise) {
  Cell cell = Cell::Of(on ? warning : otherwise);
  cell.flag = on;
  return cell;
}

Cell Cell::Count(double value) {
  if (IsInvalid(value)) return Cell::Invalid();
  return Cell{GroupedCount(value), Integer(value), true};
}

Cell Cell::Bytes(double bytes) {
  if (IsInvalid(bytes)) return Cell::Invalid();
  return Cell{HumanSize(bytes), Integer(bytes), true};
}

// Shown as a warning, in spreadsheets too.
Cell Cell::Invalid() { return Cell{INVALID_TEXT, INVALID_TEXT, true, true}; }

Cell Cell::Percent(std::optional<double> value) {
  if (!value) return Cell{"", "", true};
  if (IsInvalid(*value)) return Cell::Invalid();
  return Cell{Fixed(*value, 1), Fixed(*value, 2), true};
}

Cell Cell::Date(std::optional<Seconds> when) {
  if (!when) return Cell::Of("");
  return Cell{IsoDate(*when), IsoTime(*when), false};
}

Cell Cell::Year(int year) { return Cell{std::to_string(year), std::to_string(year), true}; }

std::string GroupedCount(double value) {
  if (IsInvalid(value)) return INVALID_TEXT;
  std::string digits = Integer(std::fabs(value));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

std::string IsoDate(Seconds when) { return IsoTime(when).substr(0, 10); }

std::string IsoTime(Seconds when) {
  using namespace std::chrono;
  const Seconds dayNumber = when >= 0 ? when / SECONDS_PER_DAY
                                      : (when - SECONDS_PER_DAY + 1) / SECONDS_PER_DAY;
  const year_month_day date{sys_days{days{dayNumber}}};
  const Seconds inDay = when - dayNumber * SECONDS_PER_DAY;
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(inDay / 3600), static_cast<int>(inDay / 60 % 60),
                static_cast<int>(inDay % 60));
  return text;
}

std::string HumanSize(double bytes) {
  if (IsInvalid(bytes)) return INVALID_TEXT;
  static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  double value = bytes;
  size_t unit = 0;
  while (std::fabs(value) >= KB && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
    value /= KB;
    ++unit;
  }
  if (unit == 0) return Integer(value) + " B";
  return Fixed(value, 1) + " " + UNITS[unit];
}

std::string SizeClassLabel(int index) {
  if (index == 0) return "<= 1 MB";
  if (index == SIZE_CLASSES - 1) return "> 10 MB";
  return std::to_string(index) + "-" + std::to_string(index + 1) + " MB";
}

std::string KindName(const MailFile& file) { return file.mailIn ? "mail-in" : "person"; }

std::string OooText(const MailFile& file, std::optional<Seconds> asOf) {
  const OutOfOffice& ooo = file.ooo;
  if (!ooo.enabled) return "off";
  if (!asOf || ooo.AwayAt(*asOf)) return "away";
  if (ooo.leave && *asOf < *ooo.leave) return "from " + IsoDate(*ooo.leave);
  return "on, period ended";
}

std::vector<Table> BuildTables(const Report& report) {
  std::vector<Table> tables;
  tables.push_back(Servers(report));
  tables.push_back(MailFiles(report));
  tables.push_back(Settings(report));
  tables.push_back(Years(report));
  tables.push_back(ServerYears(report));
  tables.push_back(Attachments(report));
  tables.push_back(FileList(
      report, report.nearestQuota, "nearestquota", "Nearest their quota", "",
      {"Size", "Quota", "Quota use %"}, [](const Report&, const MailFile& file) {
        return std::vector<Cell>{Cell::Bytes(file.size), Cell::Bytes(file.quota),
                                 Cell::Percent(file.QuotaUse())};
      }));
  tables.push_back(Forecasts(report));
  tables.push_back(FileList(
      report, report.largest, "largest", "Largest mail files", "",
      {"Size", "Documents", "Attachments", "Old size"}, [](const Report&, const MailFile& file) {
        return std::vector<Cell>{Cell::Bytes(file.size), Cell::Count(file.documents),
                                 Cell::Bytes(file.attachmentBytes), Cell::Bytes(file.oldBytes)};
      }));
  tables.push_back(FileList(
      report, report.ownerMismatches, "ownermismatch", "Owner mismatches",
      "The owner named in the mail file's calendar profile differs from the directory's.",
      {"Kind", "Last analysed"}, [](const Report&, const MailFile& file) {
        return std::vector<Cell>{Cell::Of(KindName(file)), Cell::Date(file.analysed)};
      }));
  tables.push_back(FileList(
      report, report.outOfOffice, "outofoffice", "Out of office",
      "Mail files whose out-of-office agent is on, as of the latest pass.",
      {"Now", "Leave", "Return", "Subject"}, [](const Report& r, const MailFile& file) {
        return std::vector<Cell>{Cell::Of(OooText(file, r.asOf)), Cell::Date(file.ooo.leave),
                                 Cell::Date(file.ooo.back), Cell::Of(file.ooo.subject)};
      }));
  tables.push_back(FileList(
      report, report.stale, "stale", "Stale entries",
      "Last analysed more than " + std::to_string(report.staleDays) +
          " days before the latest pass of their server.",
      {"Last analysed", "Server's latest pass"}, [](const Report& r, const MailFile& file) {
        std::optional<Seconds> latest;
        for (const Server& server : r.servers)
          if (server.name == file.server && server.apart == file.apart) latest = server.asOf;
        return std::vector<Cell>{Cell::Date(file.analysed), Cell::Date(latest)};
      }));
  return tables;
}

const std::vector<std::string>& CsvSections() {
  static const std::vector<std::string> sections = [] {
    std::vector<std::string> ids;
    for (const Table& table : BuildTables(Report{})) ids.push_back(table.id);
    return ids;
  }();
  return sections;
}

}  // namespace report
