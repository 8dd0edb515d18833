// The report's sections as tables, shared by the text, CSV and HTML formats:
// each cell carries the text people read (human sizes, dates) and the raw
// value spreadsheets and sorting take (bytes, ISO times, plain numbers).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "report/report.h"

namespace report {

struct Cell {
  // What the raw value is, so that a format can show it again from it.
  enum class Kind { kText, kCount, kBytes, kPercent, kDate, kYear };

  std::string text;     // for people
  std::string raw;      // for spreadsheets and sorting
  bool number = false;  // right-aligned, sorted as a number
  bool flag = false;    // a warning that should stand out (stale, owner mismatch, over quota)
  bool caution = false; // worth a look, less than a flag (the quota warning level)
  Kind kind = Kind::kText;

  static Cell Of(const std::string& text);
  // A warning when `on`, else `otherwise`.
  static Cell Flag(bool on, const std::string& warning, const std::string& otherwise);
  static Cell Count(double value);
  static Cell Bytes(double bytes);
  static Cell Percent(std::optional<double> value);
  static Cell Date(std::optional<Seconds> when);
  // A year; a part year (the year of the pass, not yet complete) reads
  // "2026 (part)".
  static Cell Year(int year, bool part = false);
  static Cell Level(QuotaLevel level);
  static Cell Invalid(Kind kind = Kind::kText);  // a number that cannot be right
  // No number in a column of numbers (no quota, say): blank, sorted last.
  static Cell Empty(Kind kind);
};

struct Column {
  std::string header;
  bool csvOnly = false;  // too detailed for a screen; spreadsheets get it
};

using Row = std::vector<Cell>;
using RowVisit = std::function<void(const Row&)>;

struct Table {
  std::string id;     // the CSV section name
  std::string title;
  std::string note;   // one line under the title, may be empty
  std::vector<Column> columns;
  std::vector<Row> rows;   // the rows held
  bool onRequest = false;  // written only when --section names it
  // The rows of a table of one row per mail file, or per year of one: made
  // one at a time, each time a format goes through them, so that a report
  // of many mail files never holds them all. They follow the held ones.
  std::function<void(const RowVisit&)> made = nullptr;
  size_t madeCount = 0;

  size_t RowCount() const { return rows.size() + madeCount; }
  // Every row in order: the held ones, then the made ones.
  void ForEachRow(const RowVisit& visit) const;
  // Makes the made rows held ones, for a format that adds rows to them.
  void Hold();
};

// The indexes of the columns a screen shows: all but the CSV-only ones.
std::vector<size_t> ShownColumns(const Table& table);

// Every section of the report, in the order the formats show them.
std::vector<Table> BuildTables(const Report& report);

// The top lists of one server as its own tables (nearestquota, largest,
// archiving, and fastestgrowing with a comparison), each with the id of the
// report's table of that list.
std::vector<Table> ServerTopTables(const Report& report, const Server& server);

// The tables a format writes: the one `section` names, or, when it is
// empty, every table but those written on request only.
std::vector<Table> SectionTables(const Report& report, const std::string& section);

// A server as the tables name it: its name abbreviated, with its data
// directory when another server of its name is shown apart from it.
Cell ServerCell(const std::string& name, const std::string& apart);

// The text a cell of this kind shows for its raw value, as the Cell
// constructors make it; "" for texts.
std::string StandardText(Cell::Kind kind, const std::string& raw);

// The columns a terminal needs for a UTF-8 text: wide (East Asian) characters
// take two, combining marks none, every other character one.
size_t DisplayWidth(const std::string& text);

// The UTF-8 character that starts at *at: stores it in *c, moves *at past it
// and returns true; for a byte that starts no character (not UTF-8, cut,
// overlong) stores U+FFFD, moves one byte and returns false.
bool NextCodePoint(const std::string& text, size_t* at, char32_t* c);

// The text with every byte that is not part of a UTF-8 character replaced
// by U+FFFD.
std::string ValidUtf8(const std::string& text);

// A hierarchical name as people write it: "CN=Jane Doe/O=Acme" reads
// "Jane Doe/Acme"; other texts stay as they are.
std::string Abbreviated(const std::string& name);

// A number with `decimals` decimals, as printf's "%.*f" writes it: "92.50".
std::string Fixed(double value, int decimals);

// Thousands separated with commas: "12,345".
std::string GroupedCount(double value);

}  // namespace report
