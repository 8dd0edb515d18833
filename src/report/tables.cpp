// The report's sections as tables, and the helpers every format shares.
#include "report/tables.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "report/value.h"

namespace report {

// As printf's "%.*f" writes it (std::to_chars promises the same text),
// without the cost of printf: a report formats millions of numbers.
std::string Fixed(double value, int decimals) {
  char text[400];  // the longest double in fixed notation, with its decimals
  const auto [end, error] =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) {
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
  }
  return std::string(text, end);
}

namespace {

// Sizes step by 1024 although the units read KB and MB, so HumanSize shows 1536 bytes as "1.5 KB"
// and 1000 bytes still as "1000 B".
constexpr double KB = 1024.0;
// The name of the total row. It passes through NameCell like a server's name; as it does not start
// with "CN=", Abbreviated leaves it as it stands.
constexpr char ALL_SERVERS[] = "(all servers)";

std::string Integer(double value) { return Fixed(value, 0); }

// The warning level as people read it: "90", "92.5".
std::string WarnAt(const Report& report) {
  // A whole level gets no decimals. One with a finer fraction is rounded to one decimal, so 92.46
  // reads as "92.5" in the notes, while LevelOf compares with the exact value.
  return Fixed(report.warnPercent, report.warnPercent == std::floor(report.warnPercent) ? 0 : 1);
}

// Code point ranges a terminal shows in two columns (East Asian wide and
// full-width characters, the wide emoji), and those it shows in none
// (combining marks, zero-width characters).
constexpr std::pair<char32_t, char32_t> WIDE[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xA960, 0xA97F},   {0xAC00, 0xD7A3},
    {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
    {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD},
    {0x30000, 0x3FFFD}};
// No range here overlaps one in WIDE, so the order in which DisplayWidth asks the two tables does
// not matter. A new range should keep them apart. Both ends of a range belong to it.
constexpr std::pair<char32_t, char32_t> ZERO_WIDTH[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}};

// Taking the array by reference lets the compiler deduce its length N, so the one search serves
// both tables. It is a linear scan and does not rely on the ranges being sorted.
template <size_t N>
bool InRanges(char32_t c, const std::pair<char32_t, char32_t> (&ranges)[N]) {
  for (const auto& [first, last] : ranges)
    if (c >= first && c <= last) return true;
  return false;
}

}  // namespace

// Decodes the UTF-8 character that starts at *at and moves *at past it. It returns false, with
// U+FFFD in *c, when the bytes there form no character. Either way *at grows by at least one,
// which is what ends the loops in DisplayWidth and ValidUtf8. The caller keeps *at below
// text.size().
bool NextCodePoint(const std::string& text, size_t* at, char32_t* c) {
  const unsigned char lead = static_cast<unsigned char>(text[*at]);
  // The leading bits of the first byte give the length: 0xxxxxxx is one byte, 110xxxxx two,
  // 1110xxxx three, 11110xxx four. A continuation byte (10xxxxxx) or 0xF8 and above cannot start a
  // character and gets 0.
  const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                        : (lead >> 3) == 0x1E ? 4 : 0;
  // Keeps the payload bits of the first byte. For length 0 the value means nothing, but `valid` is
  // false then and it is not used.
  char32_t value = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  // Checked before the loop reads on, so a character cut off by the end of the text is refused
  // instead of read past the end.
  bool valid = length > 0 && *at + length <= text.size();
  // Each continuation byte must look like 10xxxxxx and adds six bits. For the bytes C3 A9 the lead
  // leaves 3, then 3 * 64 + 0x29 makes 0xE9. The loop stops at the first byte that does not fit.
  for (size_t k = 1; valid && k < length; ++k) {
    const unsigned char next = static_cast<unsigned char>(text[*at + k]);
    valid = (next & 0xC0) == 0x80;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are no characters.
  static const char32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};
  // LEAST is indexed by the length: a value below its entry would have fitted in fewer bytes. C0
  // 80, for instance, decodes to 0, which is below 0x80, and is refused.
  valid = valid && value >= LEAST[length] && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
  if (!valid) {
    *c = 0xFFFD;
    // Skips one byte and not the length the lead byte announced, so a good character right after a
    // broken one survives: in E2 41 the E2 is refused and the "A" is still read.
    ++*at;
    return false;
  }
  *c = value;
  *at += length;
  return true;
}

size_t DisplayWidth(const std::string& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {  // ASCII: one column each
      ++width;
      ++i;
      continue;
    }
    char32_t c = 0;
    NextCodePoint(text, &i, &c);  // a byte that starts no character: one column, as U+FFFD
    width += InRanges(c, ZERO_WIDTH) ? 0 : InRanges(c, WIDE) ? 2 : 1;
  }
  return width;
}

std::string ValidUtf8(const std::string& text) {
  std::string out;
  // A lower bound for valid text. The result grows beyond it when bytes are replaced, as one bad
  // byte becomes three.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    // NextCodePoint moves `i`, so the start is kept to copy the original bytes of the character.
    // Valid text thus comes back byte for byte, without being encoded again.
    const size_t start = i;
    char32_t c = 0;
    if (NextCodePoint(text, &i, &c)) out.append(text, start, i - start);
    else out += "\xEF\xBF\xBD";  // U+FFFD
  }
  return out;
}

// Shortens a hierarchical name by dropping the tags of its parts: "CN=mail1/OU=East/O=Org" becomes
// "mail1/East/Org". A name that does not begin with "CN=" is returned unchanged, so a plain name
// with a slash or an equals sign in it is not touched.
std::string Abbreviated(const std::string& name) {
  if (name.rfind("CN=", 0) != 0) return name;
  std::string out;
  size_t start = 0;
  // `<=` lets the loop handle an empty last part, so "CN=a/" keeps its trailing slash as "a/". For
  // the last part `end` is the size, so `start` becomes one more than the size and the loop ends.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string part = name.substr(start, end - start);
    const size_t equals = part.find('=');
    // A tag is at most two characters before the first "=", as in "CN=", "OU=", "O=" or "C=". A
    // part with a longer word before its "=" is kept whole.
    if (equals != std::string::npos && equals <= 2) part = part.substr(equals + 1);
    out += (out.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return out;
}


namespace {

// The two faces of a name: the shown text is abbreviated, while the raw value keeps the full name,
// so that data output can still be matched with the source.
Cell NameCell(const std::string& name) {
  Cell cell = Cell::Of(name);
  cell.text = Abbreviated(name);
  return cell;
}

}  // namespace

// `apart` is the data directory that SeparateNamesakes sets when different servers share one name,
// and is empty otherwise. It is added to the raw value as well as to the text, or the rows of two
// namesakes could not be told apart in data output.
Cell ServerCell(const std::string& name, const std::string& apart) {
  Cell cell = NameCell(name);
  if (!apart.empty()) {
    cell.text += " (" + apart + ")";
    cell.raw += " (" + apart + ")";
  }
  return cell;
}

namespace {

// The columns that name a mail file, first in every per-file table.
void AddFileColumns(Table* table) {
  // These three headers and the three cells of FileCells belong together. Cells are matched to
  // columns by position, so a change to one needs the same change in the other.
  for (const char* header : {"Server", "Owner", "Path"}) table->columns.push_back({header});
}

std::vector<Cell> FileCells(const MailFile& file) {
  return {ServerCell(file.server, file.apart), NameCell(file.owner), Cell::Of(file.path)};
}

// Takes `more` by value so that its cells can be moved out. Callers build the list in place, and a
// braced list is copied once into the vector, not again into the row.
void Append(std::vector<Cell>* row, std::vector<Cell> more) {
  for (Cell& cell : more) row->push_back(std::move(cell));
}

// The table's rows are made by `made`, `count` of them, when it is written.
void MadeRows(Table* table, size_t count, std::function<void(const RowVisit&)> made) {
  table->madeCount = count;
  table->made = std::move(made);
}

Table MailFiles(const Report& report) {
  Table table{"mailfiles", "Mail files", "", {}, {}};
  AddFileColumns(&table);
  for (const char* header :
       {"Kind", "Template", "Size", "Quota", "Quota use %", "Quota level", "Documents", "Attachments",
        "Old documents", "Old size", "Last analysed", "Stale", "Replica ID"})
    table.columns.push_back({header});
  MadeRows(&table, report.mailFiles.size(), [&report](const RowVisit& visit) {
    for (const MailFile& file : report.mailFiles) {
      Row row = FileCells(file);
      Append(&row, {Cell::Of(KindName(file)), Cell::Of(file.templateName), Cell::Bytes(file.size),
                    file.quota > 0 || IsInvalid(file.quota) ? Cell::Bytes(file.quota)
                                                            : Cell::Empty(Cell::Kind::kBytes),
                    Cell::Percent(file.QuotaUse()), Cell::Level(file.quotaLevel),
                    Cell::Count(file.documents),
                    Cell::Bytes(file.attachmentBytes), Cell::Count(file.oldDocuments),
                    Cell::Bytes(file.oldBytes), Cell::Date(file.analysed),
                    Cell::Flag(file.stale, "STALE", ""), Cell::Of(file.replicaId)});
      visit(row);
    }
  });
  return table;
}

Table Settings(const Report& report) {
  Table table{"settings", "Mail file settings", "", {}, {}};
  AddFileColumns(&table);
  for (const char* header : {"Full-text index", "Index size", "Replication", "Out of office",
                             "Leave", "Return", "Owner check"})
    table.columns.push_back({header});
  MadeRows(&table, report.mailFiles.size(), [&report](const RowVisit& visit) {
    for (const MailFile& file : report.mailFiles) {
      Row row = FileCells(file);
      Append(&row, {Cell::Of(file.ftIndexed ? "yes" : "no"), Cell::Bytes(file.ftBytes),
                    Cell::Of(file.replication ? "on" : "off"), Cell::Of(OooText(file, report.asOf)),
                    Cell::Date(file.ooo.leave), Cell::Date(file.ooo.back),
                    Cell::Flag(file.ownerMismatch, "MISMATCH", "ok")});
      visit(row);
    }
  });
  return table;
}

// Adds the count columns of all classes first, then their byte columns. The `true` marks the
// latter as csvOnly, which keeps them out of ShownColumns: a wide table stays readable and CSV
// still carries the bytes.
void AddClassColumns(Table* table) {
  for (int k = 0; k < SIZE_CLASSES; ++k)
    table->columns.push_back({"Att " + SizeClassLabel(k)});
  for (int k = 0; k < SIZE_CLASSES; ++k)
    table->columns.push_back({"Bytes " + SizeClassLabel(k), true});
}

// Same order as AddClassColumns. The byte cells are pushed even though their columns may be
// hidden, because ShownColumns hands out column indexes and a row must have a cell at each of
// them.
void AppendClassCells(std::vector<Cell>* row, const SizeClasses& classes) {
  for (int k = 0; k < SIZE_CLASSES; ++k) row->push_back(Cell::Count(classes.count[k]));
  for (int k = 0; k < SIZE_CLASSES; ++k) row->push_back(Cell::Bytes(classes.bytes[k]));
}

void AddYearColumns(Table* table) {
  for (const char* header : {"Year", "Mail documents", "Mail size", "Calendar documents",
                             "Calendar size", "Attachments"})
    table->columns.push_back({header});
}

// Whether `year` is the year of `asOf`, a year whose documents are not all in yet.
bool PartYear(int year, std::optional<Seconds> asOf) { return asOf && YearOf(*asOf) == year; }

// Explains the "(part)" that Cell::Year adds. Both tables with a year column carry it.
constexpr char PART_YEAR_NOTE[] = "(part): the year of the latest pass, not yet complete.";

// Fills the columns of AddYearColumns. Documents and sizes are split into mail and calendar; the
// attachment bytes are one sum of both.
void AppendYearCells(std::vector<Cell>* row, const YearStats& year, bool part) {
  Append(row, {Cell::Year(year.year, part), Cell::Count(year.mail.documents), Cell::Bytes(year.mail.size),
               Cell::Count(year.calendar.documents), Cell::Bytes(year.calendar.size),
               Cell::Bytes(year.mail.attachmentBytes + year.calendar.attachmentBytes)});
}

Table Years(const Report& report) {
  Table table{"years", "Mail files by year",
              std::string("Attachment counts per size class; CSV adds their bytes. ") + PART_YEAR_NOTE,
              {}, {}};
  AddFileColumns(&table);
  AddYearColumns(&table);
  AddClassColumns(&table);
  size_t count = 0;
  for (const MailFile& file : report.mailFiles) count += file.years.size();
  MadeRows(&table, count, [&report](const RowVisit& visit) {
    for (const MailFile& file : report.mailFiles) {
      // The mail file's cells are made once and kept for each of its years.
      Row row = FileCells(file);
      const size_t fileColumns = row.size();
      for (const YearStats& year : file.years) {
        row.resize(fileColumns);
        AppendYearCells(&row, year, PartYear(year.year, file.analysed));
        SizeClasses classes = year.mail.classes;
        classes.Add(year.calendar.classes);
        AppendClassCells(&row, classes);
        visit(row);
      }
    }
  });
  return table;
}

// One row of totals for a server, or for all of them.
std::vector<Cell> TotalCells(const Cell& name, std::optional<Seconds> asOf, const Totals& totals) {
  // The cells follow the sixteen headers in Servers by position. The counters are cast because
  // Cell::Count takes a double.
  return {name,
          Cell::Date(asOf),
          Cell::Count(static_cast<double>(totals.mailFiles)),
          Cell::Count(static_cast<double>(totals.persons)),
          Cell::Count(static_cast<double>(totals.mailIns)),
          Cell::Bytes(totals.size),
          Cell::Count(static_cast<double>(totals.withQuota)),
          Cell::Bytes(totals.sizeWithQuota),
          Cell::Bytes(totals.quota),
          Cell::Count(static_cast<double>(totals.overQuota)),
          Cell::Count(static_cast<double>(totals.quotaWarning)),
          Cell::Count(totals.documents),
          Cell::Bytes(totals.attachmentBytes),
          Cell::Count(totals.oldDocuments),
          Cell::Bytes(totals.oldBytes),
          Cell::Bytes(totals.ftBytes)};
}

// One row per server and a total row. LevelOf gives a mail file a single level, so one at 100 % of
// its quota counts under Over and not under Warning as well, and the two columns can be added up.
Table Servers(const Report& report) {
  Table table{"servers", "Servers",
              "Quota sums the quotas of the mail files that have one; Size with quota is their "
              "size. Over: at or above the quota; Warning: at or above " + WarnAt(report) +
                  " % of it.",
              {}, {}};
  for (const char* header : {"Server", "Latest pass", "Mail files", "Persons", "Mail-in",
                             "Size", "With quota", "Size with quota", "Quota", "Over", "Warning",
                             "Documents", "Attachments", "Old documents", "Old size", "Index size"})
    table.columns.push_back({header});
  for (const Server& server : report.servers)
    table.rows.push_back(TotalCells(ServerCell(server.name, server.apart), server.asOf, server.totals));
  // With a single server the total row would repeat the row above it.
  if (report.servers.size() > 1)
    table.rows.push_back(TotalCells(NameCell(ALL_SERVERS), report.asOf, report.domain));
  return table;
}

// Per-server rows of something, then the domain's when there are several.
template <typename Rows>
void ForServersAndDomain(const Report& report, Rows rows) {
  // Calls `rows` with the name cell, the totals and the latest pass of a server, then once more
  // for the domain. Tables that need several rows per server use it, so that the rule for the
  // total row stays in one place.
  for (const Server& server : report.servers)
    rows(ServerCell(server.name, server.apart), server.totals, server.asOf);
  if (report.servers.size() > 1) rows(NameCell(ALL_SERVERS), report.domain, report.asOf);
}

Table ServerYears(const Report& report) {
  Table table{"serveryears", "Documents and size per year", PART_YEAR_NOTE, {{"Server"}}, {}};
  AddYearColumns(&table);
  // The part year follows the row's own latest pass. A server last seen in 2023 has 2023 marked,
  // while the domain rows, with a pass in 2024 on another server, mark 2024.
  ForServersAndDomain(report, [&](const Cell& name, const Totals& totals,
                                  std::optional<Seconds> asOf) {
    for (const YearStats& year : totals.years) {
      std::vector<Cell> row{name};
      AppendYearCells(&row, year, PartYear(year.year, asOf));
      table.rows.push_back(std::move(row));
    }
  });
  return table;
}

Table Attachments(const Report& report) {
  Table table{"attachments", "Attachment size classes", "", {}, {}};
  for (const char* header : {"Server", "Class", "Attachment size", "Attachments", "Bytes"})
    table.columns.push_back({header});
  ForServersAndDomain(report, [&](const Cell& name, const Totals& totals,
                                  std::optional<Seconds>) {
    // A row for each class, even when it holds nothing, so servers can be compared line by line.
    // The class number is shown counting from 1, while the arrays count from 0.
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
  // The list is one the report holds (its own or a server's), as the report
  // outlives its tables.
  MadeRows(&table, list.size(), [&report, &list, cells](const RowVisit& visit) {
    for (size_t i : list) {
      Row row = FileCells(report.mailFiles[i]);
      Append(&row, cells(report, report.mailFiles[i]));
      visit(row);
    }
  });
  return table;
}

// The share of the quota left in use if the old documents went: size 95, old 20 and quota 100 give
// 75.0. Without a quota the cell is empty, which also avoids dividing by zero.
Cell UseAfterArchiving(const MailFile& file) {
  if (file.quota <= 0) return Cell::Percent(std::nullopt);
  return Cell::Percent((file.size - file.oldBytes) / file.quota * 100.0);
}

// The cells for QUOTA_HEADERS, in the same order. The over and the warning lists share both, so
// the two sections have the same columns.
std::vector<Cell> QuotaCells(const Report&, const MailFile& file) {
  return {Cell::Bytes(file.size), Cell::Bytes(file.quota), Cell::Percent(file.QuotaUse()),
          Cell::Level(file.quotaLevel), Cell::Bytes(file.oldBytes), UseAfterArchiving(file)};
}

const std::vector<const char*> QUOTA_HEADERS = {"Size",         "Quota",    "Quota use %",
                                                "Quota level",  "Old size", "Use after archiving %"};

// The sections of the comparison with an earlier report.
std::string SinceNote(const Comparison& comparison) {
  return "Since the report of " +
         (comparison.asOf ? IsoDate(*comparison.asOf) : std::string("an unknown date")) + " (" +
         comparison.source + ").";
}

std::vector<Cell> GrowthCells(const Report& report, const Growth& growth) {
  const MailFile& file = report.mailFiles[growth.mailFile];
  const EarlierFile& before = report.comparison->files[growth.earlier];
  std::vector<Cell> row = FileCells(file);
  const Cell days = growth.days ? Cell::Count(*growth.days) : Cell::Empty(Cell::Kind::kCount);
  Append(&row, {Cell::Bytes(before.size), Cell::Bytes(file.size), Cell::Bytes(growth.size),
                Cell::Count(before.documents), Cell::Count(file.documents),
                Cell::Count(growth.documents), days});
  return row;
}

// The growth of the mail files that both reports hold: the listed ones
// (indexes into the growth list), or all when `only` is null.
Table GrowthTable(const Report& report, const char* id, const char* title,
                  const std::string& note, const std::vector<size_t>* only) {
  const Comparison& comparison = *report.comparison;
  Table table{id, title, note, {}, {}};
  AddFileColumns(&table);
  for (const char* header : {"Size then", "Size now", "Size growth", "Documents then",
                             "Documents now", "Document growth", "Days between"})
    table.columns.push_back({header});
  if (only != nullptr)
    for (size_t g : *only) table.rows.push_back(GrowthCells(report, comparison.growth[g]));
  else
    MadeRows(&table, comparison.growth.size(), [&report](const RowVisit& visit) {
      for (const Growth& growth : report.comparison->growth) visit(GrowthCells(report, growth));
    });
  return table;
}

// These mail files are no longer in report.mailFiles, so FileList cannot build this table. The
// name cells are made here from the earlier report's own entries, in the order AddFileColumns
// expects.
Table Gone(const Report& report) {
  const Comparison& comparison = *report.comparison;
  Table table{"gone", "Gone", SinceNote(comparison) + " In the earlier report, not in this one.",
              {}, {}};
  AddFileColumns(&table);
  for (const char* header : {"Size then", "Documents then", "Last analysed then"})
    table.columns.push_back({header});
  for (size_t e : comparison.gone) {
    const EarlierFile& file = comparison.files[e];
    table.rows.push_back({ServerCell(file.server, file.apart), NameCell(file.owner), Cell::Of(file.path),
                          Cell::Bytes(file.size), Cell::Count(file.documents),
                          Cell::Date(file.analysed)});
  }
  return table;
}

// The rows come in the order Summarise sorted them, the earliest date first. For a mail file
// analysed in 2024 the measured years read "2022-2023".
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
    // Replaces the shown text and leaves the raw value, which for a quota already reached is the
    // date of the analysis. Data output thus keeps a date in this column throughout.
    if (forecast.reached) reaches.text = "already";
    Append(&row, {Cell::Bytes(file.size), Cell::Bytes(file.quota), Cell::Percent(file.QuotaUse()),
                  Cell::Bytes(forecast.growthPerYear),
                  Cell::Of(std::to_string(forecast.fromYears[0]) + "-" +
                           std::to_string(forecast.fromYears[1])),
                  reaches, Cell::Bytes(forecast.archivable), UseAfterArchiving(file)});
    table.rows.push_back(std::move(row));
  }
  return table;
}

// The table of the fastest growing given (the domain's, or one server's).
Table FastestGrowing(const Report& report, const std::vector<size_t>& fastest) {
  return GrowthTable(report, "fastestgrowing", "Fastest growing",
                     SinceNote(*report.comparison) + " The mail files that gained most.", &fastest);
}

// The tables of the top lists given (the domain's, or one server's) but the
// fastest growing.
void TopTables(const Report& report, const std::vector<size_t>& nearestQuota,
               const std::vector<size_t>& largest, const std::vector<size_t>& archiving,
               std::vector<Table>* tables) {
  // The ten (--top) of highest quota use, as the report listed them before
  // the complete over and warning lists: for callers that ask for it.
  tables->push_back(FileList(
      report, nearestQuota, "nearestquota", "Nearest their quota",
      "The mail files of highest quota use.", {"Size", "Quota", "Quota use %"},
      [](const Report&, const MailFile& file) {
        return std::vector<Cell>{Cell::Bytes(file.size), Cell::Bytes(file.quota),
                                 Cell::Percent(file.QuotaUse())};
      }));
  tables->back().onRequest = true;
  tables->push_back(FileList(
      report, largest, "largest", "Largest mail files", "",
      {"Size", "Documents", "Attachments", "Old size"}, [](const Report&, const MailFile& file) {
        return std::vector<Cell>{Cell::Bytes(file.size), Cell::Count(file.documents),
                                 Cell::Bytes(file.attachmentBytes), Cell::Bytes(file.oldBytes)};
      }));
  tables->push_back(FileList(
      report, archiving, "archiving", "Archiving candidates",
      "The mail files with the most in old documents: what archiving them frees, and the quota "
      "use it leaves.",
      {"Size", "Old documents", "Archiving frees", "Share of size %", "Quota use %",
       "Use after archiving %"},
      [](const Report&, const MailFile& file) {
        return std::vector<Cell>{
            Cell::Bytes(file.size), Cell::Count(file.oldDocuments), Cell::Bytes(file.oldBytes),
            // invalid when the size or old size is
            Cell::Percent(file.size > 0 || IsInvalid(file.size)
                              ? std::optional<double>(file.oldBytes / file.size * 100.0)
                              : std::nullopt),
            Cell::Percent(file.QuotaUse()), UseAfterArchiving(file)};
      }));
}

}  // namespace

Cell Cell::Of(const std::string& text) { return Cell{text, text, false}; }

// The flag follows `on` and not the text, so a format can mark the cell without comparing words.
Cell Cell::Flag(bool on, const std::string& warning, const std::string& otherwise) {
  Cell cell = Cell::Of(on ? warning : otherwise);
  cell.flag = on;
  return cell;
}

// Text for people and raw value for programs: 1234.6 gives "1,235" and "1235". The check for an
// invalid value comes first so that Integer is not asked to print one.
Cell Cell::Count(double value) {
  if (IsInvalid(value)) return Cell::Invalid(Kind::kCount);
  return Cell{GroupedCount(value), Integer(value), true, false, false, Kind::kCount};
}

// The raw value keeps whole bytes beside the rounded text: 1536 gives "1.5 KB" and "1536". Sorting
// or summing should use the raw value.
Cell Cell::Bytes(double bytes) {
  if (IsInvalid(bytes)) return Cell::Invalid(Kind::kBytes);
  return Cell{HumanSize(bytes), Integer(bytes), true, false, false, Kind::kBytes};
}

// Shown as a warning, in spreadsheets too; it keeps the kind of the column
// it stands in, and its raw value is no number.
Cell Cell::Invalid(Kind kind) { return Cell{INVALID_TEXT, INVALID_TEXT, true, true, false, kind}; }

Cell Cell::Empty(Kind kind) { return Cell{"", "", true, false, false, kind}; }

Cell Cell::Percent(std::optional<double> value) {
  if (!value) return Cell::Empty(Kind::kPercent);
  if (IsInvalid(*value)) return Cell::Invalid(Kind::kPercent);
  return Cell{Fixed(*value, 1), Fixed(*value, 2), true, false, false, Kind::kPercent};
}

// Shows the day and keeps the full time in the raw value. A missing date is an empty cell of the
// same kind, so the column stays a date column.
Cell Cell::Date(std::optional<Seconds> when) {
  if (!when) return Cell{"", "", false, false, false, Kind::kDate};
  return Cell{IsoDate(*when), IsoTime(*when), false, false, false, Kind::kDate};
}

// The "(part)" mark is in the text alone. The raw value stays a bare number that can be sorted and
// computed with.
Cell Cell::Year(int year, bool part) {
  const std::string number = std::to_string(year);
  return Cell{part ? number + " (part)" : number, number, true, false, false, Kind::kYear};
}

// Over and invalid get the strong mark, warning the milder one, and the other two levels neither,
// so no cell carries both.
Cell Cell::Level(QuotaLevel level) {
  Cell cell = Cell::Of(QuotaLevelName(level));
  cell.flag = level == QuotaLevel::kOver || level == QuotaLevel::kInvalid;
  cell.caution = level == QuotaLevel::kWarning;
  return cell;
}

// Rebuilds the usual text of a cell from its raw value and kind: "1235" as a count gives "1,235",
// and a date gives its first ten characters. Comparing it with the cell's text shows where that
// says more than the value, as with "already" or "2024 (part)". Text cells have no standard form
// and give an empty string. The numeric kinds expect a number, since strtod returns 0 for a text
// that holds none.
std::string StandardText(Cell::Kind kind, const std::string& raw) {
  if (raw.empty()) return "";
  switch (kind) {
    case Cell::Kind::kCount: return GroupedCount(std::strtod(raw.c_str(), nullptr));
    case Cell::Kind::kBytes: return HumanSize(std::strtod(raw.c_str(), nullptr));
    case Cell::Kind::kPercent: return Fixed(std::strtod(raw.c_str(), nullptr), 1);
    case Cell::Kind::kDate: return raw.substr(0, 10);
    case Cell::Kind::kYear: return raw;
    case Cell::Kind::kText: break;
  }
  return "";
}

std::string GroupedCount(double value) {
  if (IsInvalid(value)) return INVALID_TEXT;
  // Groups the digits without the sign, which is put back at the end. Otherwise it would count as
  // a digit and -123456 would come out as "-,123,456".
  std::string digits = Integer(std::fabs(value));
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes where the digits still to come are a multiple of three: in 1234567 that is
    // before the 2 (six left) and before the 5 (three left).
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return value < 0 ? "-" + out : out;
}

// The first ten characters of IsoTime are the date as long as the year has four digits.
std::string IsoDate(Seconds when) { return IsoTime(when).substr(0, 10); }

std::string IsoTime(Seconds when) {
  using namespace std::chrono;
  // Rounds down for times before 1970 too, where plain division would round towards zero. For -1
  // it gives day -1, and the time in that day is 86399 seconds, so the result is
  // 1969-12-31T23:59:59Z. YearOf uses the same formula, and the two must agree on the day.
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
  // Uses the absolute value because a growth can be negative: -1536 becomes "-1.5 KB", where a
  // plain comparison would leave it in bytes. The second condition stops at the last unit, so
  // larger values stay in PB with a longer number.
  while (std::fabs(value) >= KB && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
    value /= KB;
    ++unit;
  }
  // Bytes are whole, so they get no decimal, unlike the larger units.
  if (unit == 0) return Integer(value) + " B";
  return Fixed(value, 1) + " " + UNITS[unit];
}

// Takes an index from 0 to SIZE_CLASSES - 1. The first and the last class are open-ended, and
// those between are one megabyte wide: index 1 gives "1-2 MB". The last label is fixed text, so it
// follows on from the others only when the class before it is "9-10 MB".
std::string SizeClassLabel(int index) {
  if (index == 0) return "<= 1 MB";
  if (index == SIZE_CLASSES - 1) return "> 10 MB";
  return std::to_string(index) + "-" + std::to_string(index + 1) + " MB";
}

std::string KindName(const MailFile& file) { return file.mailIn ? "mail-in" : "person"; }

// Puts the state at `asOf` into words. With leave on 1 June and return on 10 June, 30 May gives
// "from" and the leave date, 5 June gives "away", and 10 June itself gives "on, period ended",
// since AwayAt no longer counts the return as away.
std::string OooText(const MailFile& file, std::optional<Seconds> asOf) {
  const OutOfOffice& ooo = file.ooo;
  if (!ooo.enabled) return "off";
  // Without a time to judge by, an enabled agent counts as away. Past this line AwayAt has said
  // no, so the time is either before the leave or at or after the return, and the next line tells
  // which.
  if (!asOf || ooo.AwayAt(*asOf)) return "away";
  if (ooo.leave && *asOf < *ooo.leave) return "from " + IsoDate(*ooo.leave);
  return "on, period ended";
}

std::vector<Table> BuildTables(const Report& report) {
  std::vector<Table> tables;
  tables.push_back(Servers(report));
  tables.push_back(FileList(report, report.overQuota, "overquota", "Over their quota",
                            "Every mail file at or above its quota, highest use first.",
                            QUOTA_HEADERS, QuotaCells));
  tables.push_back(FileList(report, report.quotaWarning, "quotawarning", "Near their quota",
                            "Every mail file at or above " + WarnAt(report) +
                                " % of its quota and below it, highest use first.",
                            QUOTA_HEADERS, QuotaCells));
  tables.push_back(Forecasts(report));
  TopTables(report, report.nearestQuota, report.largest, report.archiving, &tables);
  tables.push_back(FileList(
      report, report.noQuota, "noquota", "Mail files without a quota", "Largest first.",
      {"Kind", "Size", "Documents", "Last analysed"}, [](const Report&, const MailFile& file) {
        return std::vector<Cell>{Cell::Of(KindName(file)), Cell::Bytes(file.size),
                                 Cell::Count(file.documents), Cell::Date(file.analysed)};
      }));
  if (report.comparison) {
    const std::string since = SinceNote(*report.comparison);
    tables.push_back(FastestGrowing(report, report.comparison->fastest));
    tables.push_back(FileList(report, report.comparison->appeared, "appeared", "Appeared",
                              since + " In this report, not in the earlier one.",
                              {"Size", "Documents", "Last analysed"},
                              [](const Report&, const MailFile& file) {
                                return std::vector<Cell>{Cell::Bytes(file.size),
                                                         Cell::Count(file.documents),
                                                         Cell::Date(file.analysed)};
                              }));
    tables.push_back(Gone(report));
  }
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
  tables.push_back(ServerYears(report));
  tables.push_back(Attachments(report));
  tables.push_back(MailFiles(report));
  tables.push_back(Settings(report));
  if (report.comparison)
    tables.push_back(GrowthTable(report, "growth", "Growth per mail file",
                                 SinceNote(*report.comparison), nullptr));
  tables.push_back(Years(report));
  return tables;
}

std::vector<Table> ServerTopTables(const Report& report, const Server& server) {
  std::vector<Table> tables;
  TopTables(report, server.top.nearestQuota, server.top.largest, server.top.archiving, &tables);
  if (report.comparison) tables.push_back(FastestGrowing(report, server.top.fastest));
  return tables;
}

void Table::ForEachRow(const RowVisit& visit) const {
  for (const Row& row : rows) visit(row);
  if (made) made(visit);
}

void Table::Hold() {
  if (made) made([&](const Row& row) { rows.push_back(row); });
  made = nullptr;
  madeCount = 0;
}

// Returns positions and not the columns themselves, so that a format can pick the matching cells
// out of each row as well.
std::vector<size_t> ShownColumns(const Table& table) {
  std::vector<size_t> shown;
  for (size_t c = 0; c < table.columns.size(); ++c)
    if (!table.columns[c].csvOnly) shown.push_back(c);
  return shown;
}

// With an empty section it gives the whole report without the tables that are on request; with an
// id it gives that one table, on request or not. An unknown id, or a comparison section without a
// comparison, leaves an empty list; CheckSection is there to report both beforehand.
std::vector<Table> SectionTables(const Report& report, const std::string& section) {
  std::vector<Table> tables = BuildTables(report);
  tables.erase(std::remove_if(tables.begin(), tables.end(),
                              [&](const Table& table) {
                                return section.empty() ? table.onRequest : table.id != section;
                              }),
               tables.end());
  return tables;
}

// The ids of all sections, in report order, collected on the first call and kept. They are read
// from BuildTables rather than from a second list that could fall behind it.
const std::vector<std::string>& Sections() {
  static const std::vector<std::string> sections = [] {
    Report report;
    // An empty comparison is enough to bring in the sections that depend on one. The tables have
    // no rows here, but their ids are set regardless.
    report.comparison = Comparison{};
    std::vector<std::string> ids;
    for (const Table& table : BuildTables(report)) ids.push_back(table.id);
    return ids;
  }();
  return sections;
}

namespace {

// The sections that exist only when an earlier report is compared.
bool ComparisonSection(const std::string& section) {
  // Builds the tables of a report without a comparison: a section missing there needs one. An
  // unknown id is missing as well and would give true, so CheckSection rules that out first.
  Report report;
  for (const Table& table : BuildTables(report))
    if (table.id == section) return false;
  return true;
}

}  // namespace

// Returns the message for the user, or an empty string when the section can be produced.
// `compared` says whether an earlier report is given. An empty section stands for the whole report
// and fits each format.
std::string CheckSection(const std::string& format, const std::string& section, bool compared) {
  if (section.empty()) return "";
  const std::vector<std::string>& known = Sections();
  if (std::find(known.begin(), known.end(), section) == known.end()) {
    std::string list;
    for (const std::string& id : known) list += (list.empty() ? "" : ", ") + id;
    return "unknown section \"" + section + "\" (sections: " + list + ")";
  }
  // Comes before the comparison test, so "growth" with openmetrics is told about the format and
  // not asked for an earlier report that would not help.
  if (format == "openmetrics" && section != "servers" && section != "mailfiles")
    return "--format openmetrics has the sections servers and mailfiles";
  if (!compared && ComparisonSection(section))
    return "the section " + section + " needs --compare EARLIER.json";
  return "";
}

}  // namespace report
