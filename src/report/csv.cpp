// The report as CSV: one table per section, each with its header row, raw
// values (bytes, ISO 8601 times) so that spreadsheets compute with them.
// Sections are separated by one empty line; one section alone is a plain
// CSV file.
#include <ostream>

#include "report/tables.h"

namespace report {
namespace {

// RFC 4180: a field with a comma, quote or line break is quoted, quotes
// doubled. A field that a spreadsheet would take for a formula gets a
// leading apostrophe, so that no text from a mail file runs as one.
std::string Field(const std::string& value, bool number) {
  std::string text = value;
  if (!number && !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' ||
                                   text[0] == '@' || text[0] == '\t' || text[0] == '\r'))
    text = "'" + text;
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

void WriteTable(const Table& table, std::ostream& out) {
  for (size_t c = 0; c < table.columns.size(); ++c)
    out << (c > 0 ? "," : "") << Field(table.columns[c].header, false);
  out << "\r\n";
  table.ForEachRow([&](const Row& row) {
    for (size_t c = 0; c < row.size(); ++c)
      out << (c > 0 ? "," : "") << Field(row[c].raw, row[c].number);
    out << "\r\n";
  });
}

}  // namespace

void WriteCsv(const Report& report, std::ostream& out, const std::string& section) {
  bool first = true;
  for (const Table& table : SectionTables(report, section)) {
    if (!first) out << "\r\n";
    first = false;
    WriteTable(table, out);
  }
}

}  // namespace report
