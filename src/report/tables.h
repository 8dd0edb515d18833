// The report's sections as tables, shared by the text, CSV and HTML formats:
// each cell carries the text people read (human sizes, dates) and the raw
// value spreadsheets and sorting take (bytes, ISO times, plain numbers).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/report.h"

namespace report {

struct Cell {
  std::string text;     // for people
  std::string raw;      // for spreadsheets and sorting
  bool number = false;  // right-aligned, sorted as a number
  bool flag = false;    // a warning that should stand out (stale, owner mismatch)

  static Cell Of(const std::string& text);
  // A warning when `on`, else `otherwise`.
  static Cell Flag(bool on, const std::string& warning, const std::string& otherwise);
  static Cell Count(double value);
  static Cell Bytes(double bytes);
  static Cell Percent(std::optional<double> value);
  static Cell Date(std::optional<Seconds> when);
  static Cell Year(int year);
  static Cell Invalid();  // a number that cannot be right
};

struct Column {
  std::string header;
  bool csvOnly = false;  // too detailed for a screen; spreadsheets get it
};

struct Table {
  std::string id;     // the CSV section name
  std::string title;
  std::string note;   // one line under the title, may be empty
  std::vector<Column> columns;
  std::vector<std::vector<Cell>> rows;
};

// Every section of the report, in the order the formats show them.
std::vector<Table> BuildTables(const Report& report);

// A hierarchical name as people write it: "CN=Jane Doe/O=Acme" reads
// "Jane Doe/Acme"; other texts stay as they are.
std::string Abbreviated(const std::string& name);

// Thousands separated with commas: "12,345".
std::string GroupedCount(double value);

}  // namespace report
