// The report as aligned tables for a terminal, sizes in binary units.
#include <algorithm>
#include <ostream>

#include "report/tables.h"

namespace report {

// Swaps control bytes for blanks one for one, so a line break or tab inside a value cannot split a
// row or shift its columns. The bytes of multi-byte UTF-8 characters are all 0x80 or above and
// pass through.
std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return out;
}

namespace {

void Pad(std::ostream& out, const std::string& text, size_t width, bool right) {
  const size_t shown = DisplayWidth(text);
  const std::string fill(width > shown ? width - shown : 0, ' ');
  if (right) out << fill << text;
  else out << text << fill;
}

void WriteTable(const Table& table, std::ostream& out) {
  out << table.title << "\n" << std::string(DisplayWidth(table.title), '=') << "\n";
  if (!table.note.empty()) out << table.note << "\n";
  if (table.RowCount() == 0) {
    out << "(none)\n\n";
    return;
  }
  const std::vector<size_t> shown = ShownColumns(table);
  std::vector<size_t> widths(table.columns.size(), 0);
  std::vector<bool> numeric(table.columns.size(), true);
  for (size_t c : shown) widths[c] = DisplayWidth(table.columns[c].header);
  // The rows are gone through twice: for the widths, then to write them.
  table.ForEachRow([&](const Row& row) {
    for (size_t c : shown) {
      widths[c] = std::max(widths[c], DisplayWidth(row[c].text));
      if (!row[c].number) numeric[c] = false;
    }
  });
  auto line = [&](auto cellText) {
    for (size_t i = 0; i < shown.size(); ++i) {
      const size_t c = shown[i];
      if (i > 0) out << "  ";
      const std::string text = cellText(c);
      // The last column is not padded on the right: no trailing blanks.
      if (i + 1 == shown.size() && (!numeric[c] || text.empty())) out << text;
      else Pad(out, text, widths[c], numeric[c]);
    }
    out << "\n";
  };
  line([&](size_t c) { return table.columns[c].header; });
  line([&](size_t c) { return std::string(widths[c], '-'); });
  table.ForEachRow([&](const Row& row) { line([&](size_t c) { return Printable(row[c].text); }); });
  out << "\n";
}

}  // namespace

// A named section prints its tables alone, without the preamble, and is the way to get a table
// marked `onRequest`.
void WriteText(const Report& report, std::ostream& out, const std::string& section) {
  if (!section.empty()) {
    for (const Table& table : SectionTables(report, section)) WriteTable(table, out);
    return;
  }
  out << "Sorvane statistics report\n";
  out << "Servers: " << report.servers.size() << ", mail files: " << report.mailFiles.size();
  if (report.asOf) out << ", latest pass: " << IsoTime(*report.asOf);
  out << "\nRead from:";
  for (const std::string& source : report.sources) out << " " << source;
  out << "\nStatistics documents read: " << report.mainDocsRead << " Main, " << report.yearDocsRead
      << " year";
  out << "\nSizes in binary units: 1 KB = 1,024 bytes, 1 MB = 1,024 KB, 1 GB = 1,024 MB.\n";
  out << "Stale: last analysed more than " << report.staleDays
      << " days before the latest pass of its server.\n";
  if (report.duplicatesDropped > 0)
    out << "Mail files found in two of the databases, counted once: " << report.duplicatesDropped
        << "\n";
  if (report.orphanYearDocs > 0)
    out << "Year documents without a Main document (not counted): " << report.orphanYearDocs << "\n";
  out << "\n";
  for (const Table& table : SectionTables(report, "")) WriteTable(table, out);
}

}  // namespace report
