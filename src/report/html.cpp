// The report as one self-contained HTML page: inline style, inline script
// (table sorting, and a self-check opened with #selftest), charts drawn as
// inline SVG. The page loads nothing: no script, style, font or image from
// anywhere else.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <sstream>

#include "report/tables.h"

namespace report {
namespace {

constexpr char MAIL_COLOUR[] = "#3a6ea5";
constexpr char CALENDAR_COLOUR[] = "#e0893b";
constexpr char BAR_COLOUR[] = "#4a8f7b";
constexpr int MAX_FILLED_YEARS = 100;

std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

const char STYLE[] = R"css(
:root { --ink: #1f2328; --muted: #5c6470; --line: #d8dce1; --paper: #ffffff; --ground: #f4f5f7;
        --accent: #3a6ea5; --warn: #b3261e; --warnbg: #fdecea; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--ground); color: var(--ink);
       font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
header { background: var(--paper); border-bottom: 1px solid var(--line); padding: 24px 32px 16px; }
h1 { margin: 0 0 4px; font-size: 26px; font-weight: 650; letter-spacing: -0.01em; }
h2 { margin: 0 0 4px; font-size: 18px; font-weight: 620; }
.meta { color: var(--muted); font-size: 13px; }
main { padding: 24px 32px 48px; max-width: 1600px; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(170px, 1fr)); gap: 12px; margin-bottom: 24px; }
.card { background: var(--paper); border: 1px solid var(--line); border-radius: 10px; padding: 14px 16px; }
.card b { display: block; font-size: 22px; font-weight: 650; font-variant-numeric: tabular-nums; }
.card span { color: var(--muted); font-size: 13px; }
.charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(460px, 1fr)); gap: 16px; margin-bottom: 24px; }
section { background: var(--paper); border: 1px solid var(--line); border-radius: 10px; padding: 16px 18px; margin-bottom: 20px; }
section p { margin: 0 0 10px; color: var(--muted); font-size: 13px; }
.scroll { overflow-x: auto; }
svg { width: 100%; height: auto; display: block; }
svg text { font: 11px system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif; fill: var(--muted); }
table { border-collapse: collapse; width: 100%; font-size: 13px; font-variant-numeric: tabular-nums; }
th, td { padding: 5px 10px; border-bottom: 1px solid var(--line); text-align: left; white-space: nowrap; }
th { position: sticky; top: 0; background: #eef1f4; font-weight: 600; cursor: pointer; user-select: none; }
th:hover { background: #e2e7ec; }
th[aria-sort="ascending"]::after { content: " \25B2"; font-size: 10px; }
th[aria-sort="descending"]::after { content: " \25BC"; font-size: 10px; }
td.num, th.num { text-align: right; }
tbody tr:nth-child(even) { background: #fafbfc; }
tr.flagged td { background: var(--warnbg); }
td.flag { color: var(--warn); font-weight: 600; }
.empty { color: var(--muted); font-style: italic; }
.legend span { display: inline-block; margin-right: 14px; font-size: 12px; color: var(--muted); }
.legend i { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 5px; vertical-align: -1px; }
#selftest { display: none; }
)css";

// Sorting: a click on a header sorts by that column, a second click turns
// the order round. Numbers sort by their raw value; empty cells go last.
// With #selftest the page checks itself and writes the result into
// #selftest, so a headless browser can read it from the DOM.
const char SCRIPT[] = R"js(
(function () {
  function cellValue(row, index, numeric) {
    var cell = row.cells[index];
    var raw = cell ? cell.getAttribute('data-sort') : '';
    if (raw === null) raw = cell.textContent;
    if (raw === '') return null;
    if (!numeric) return raw.toLowerCase();
    var value = parseFloat(raw);
    return isNaN(value) ? null : value;  // "invalid" sorts with the empty cells
  }
  function sortTable(table, index, descending) {
    var header = table.tHead.rows[0].cells[index];
    var numeric = header.classList.contains('num');
    var body = table.tBodies[0];
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = cellValue(a, index, numeric), y = cellValue(b, index, numeric);
      if (x === null && y === null) return 0;
      if (x === null) return 1;
      if (y === null) return -1;
      var order = x < y ? -1 : x > y ? 1 : 0;
      return descending ? -order : order;
    });
    rows.forEach(function (row) { body.appendChild(row); });
    Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th) { th.removeAttribute('aria-sort'); });
    header.setAttribute('aria-sort', descending ? 'descending' : 'ascending');
  }
  Array.prototype.forEach.call(document.querySelectorAll('table.sortable'), function (table) {
    Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th, index) {
      th.addEventListener('click', function () {
        sortTable(table, index, th.getAttribute('aria-sort') === 'ascending');
      });
    });
  });

  function selfTest() {
    var results = [];
    function check(name, ok) { results.push((ok ? 'ok ' : 'FAILED ') + name); return ok; }
    var tables = document.querySelectorAll('table.sortable');
    check('tables=' + tables.length, tables.length >= 10);
    ['chart-years', 'chart-classes', 'chart-largest'].forEach(function (id) {
      var chart = document.getElementById(id);
      check(id, chart !== null && chart.tagName.toLowerCase() === 'svg' && chart.querySelectorAll('rect').length > 0);
    });
    var table = document.getElementById('table-mailfiles');
    var index = -1;
    Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th, i) { if (th.textContent === 'Size') index = i; });
    function column() {
      return Array.prototype.map.call(table.tBodies[0].rows, function (row) { return cellValue(row, index, true); });
    }
    function ordered(values, descending) {
      for (var i = 1; i < values.length; ++i)
        if (descending ? values[i - 1] < values[i] : values[i - 1] > values[i]) return false;
      return true;
    }
    var header = index >= 0 ? table.tHead.rows[0].cells[index] : null;
    if (check('size-column', header !== null && table.tBodies[0].rows.length >= 2)) {
      header.click();
      check('sort-ascending', ordered(column(), false) && header.getAttribute('aria-sort') === 'ascending');
      header.click();
      check('sort-descending', ordered(column(), true) && header.getAttribute('aria-sort') === 'descending');
      var owner = table.tHead.rows[0].cells[1];
      owner.click();
      var names = Array.prototype.map.call(table.tBodies[0].rows, function (row) { return cellValue(row, 1, false); });
      check('sort-text', ordered(names, false));
    }
    var outside = Array.prototype.filter.call(document.querySelectorAll('[src],[href],link,object,iframe,embed'), function (element) {
      var target = element.getAttribute('src') || element.getAttribute('href') || element.getAttribute('data') || '';
      return target !== '' && target.charAt(0) !== '#';
    });
    check('no-outside-references', outside.length === 0);
    var loaded = window.performance && performance.getEntriesByType ? performance.getEntriesByType('resource') : [];
    check('no-requests', loaded.length === 0);
    var failed = results.filter(function (r) { return r.indexOf('FAILED') === 0; }).length;
    var out = document.getElementById('selftest');
    out.textContent = (failed === 0 ? 'SELFTEST PASS' : 'SELFTEST FAIL') + ': ' + results.join('; ');
  }
  if (location.hash === '#selftest') selfTest();
})();
)js";

// A size axis for a chart: a round step in the binary unit of the largest
// value (1, 2, 2.5 or 5 times a power of ten KB, MB ...), so that the
// gridlines read well.
double NiceStep(double maximum, int lines) {
  if (maximum <= 0) return 1;
  double binary = 1;
  while (maximum / binary >= 1024) binary *= 1024;
  const double raw = maximum / binary / lines;
  double decade = 1;
  while (decade * 10 <= raw) decade *= 10;
  while (decade > raw && decade > 1e-3) decade /= 10;
  for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (decade * factor >= raw) return decade * factor * binary;
  return decade * 10 * binary;
}

// An axis label: a round size without its ".0" ("400 MB").
std::string AxisLabel(double bytes) {
  std::string label = HumanSize(bytes);
  const size_t zero = label.find(".0 ");
  if (zero != std::string::npos) label.erase(zero, 2);
  return label;
}

struct Bar {
  std::string label;
  std::vector<double> parts;  // stacked, bottom first
  std::string tip;
};

// A vertical bar chart with stacked parts and a size axis.
void ColumnChart(std::ostream& out, const char* id, const char* title, const std::vector<Bar>& bars,
                 const std::vector<const char*>& colours) {
  const double width = 640, height = 280, left = 64, right = 12, top = 14, bottom = 40;
  double maximum = 0;
  for (const Bar& bar : bars) {
    double total = 0;
    for (double part : bar.parts) total += part;
    maximum = std::max(maximum, total);
  }
  const double step = NiceStep(maximum, 4);
  const double scaleTop = std::max(step, step * static_cast<int>((maximum + step - 1e-9) / step));
  const double plotWidth = width - left - right, plotHeight = height - top - bottom;
  out << "<svg id=\"" << id << "\" viewBox=\"0 0 " << width << " " << height
      << "\" role=\"img\" aria-label=\"" << Escape(title) << "\">\n";
  for (double value = 0; value <= scaleTop + 1e-9; value += step) {
    const double y = top + plotHeight - value / scaleTop * plotHeight;
    out << "<line x1=\"" << left << "\" x2=\"" << width - right << "\" y1=\"" << Num(y) << "\" y2=\""
        << Num(y) << "\" stroke=\"#e3e6ea\"/>";
    out << "<text x=\"" << left - 6 << "\" y=\"" << Num(y + 4) << "\" text-anchor=\"end\">"
        << Escape(AxisLabel(value)) << "</text>\n";
  }
  const double slot = bars.empty() ? plotWidth : plotWidth / bars.size();
  const double barWidth = std::max(2.0, std::min(48.0, slot * 0.7));
  const size_t labelEvery = bars.size() > 16 ? (bars.size() + 15) / 16 : 1;
  for (size_t i = 0; i < bars.size(); ++i) {
    const double x = left + slot * i + (slot - barWidth) / 2;
    double base = top + plotHeight;
    out << "<g><title>" << Escape(bars[i].tip) << "</title>";
    for (size_t p = 0; p < bars[i].parts.size(); ++p) {
      const double h = bars[i].parts[p] / scaleTop * plotHeight;
      base -= h;
      out << "<rect x=\"" << Num(x) << "\" y=\"" << Num(base) << "\" width=\"" << Num(barWidth)
          << "\" height=\"" << Num(std::max(h, 0.0)) << "\" rx=\"2\" fill=\"" << colours[p % colours.size()]
          << "\"/>";
    }
    out << "</g>";
    if (i % labelEvery == 0)
      out << "<text x=\"" << Num(x + barWidth / 2) << "\" y=\"" << height - bottom + 16
          << "\" text-anchor=\"middle\">" << Escape(bars[i].label) << "</text>";
    out << "\n";
  }
  out << "</svg>\n";
}

// A horizontal bar chart: one labelled bar per entry.
void RowChart(std::ostream& out, const char* id, const char* title, const std::vector<Bar>& bars) {
  const double width = 640, labelWidth = 200, valueWidth = 80, rowHeight = 24, top = 6;
  const double height = top * 2 + rowHeight * std::max<size_t>(bars.size(), 1);
  double maximum = 0;
  for (const Bar& bar : bars) maximum = std::max(maximum, bar.parts.front());
  const double plotWidth = width - labelWidth - valueWidth;
  out << "<svg id=\"" << id << "\" viewBox=\"0 0 " << width << " " << height
      << "\" role=\"img\" aria-label=\"" << Escape(title) << "\">\n";
  for (size_t i = 0; i < bars.size(); ++i) {
    const double y = top + rowHeight * i;
    const double w = maximum > 0 ? bars[i].parts.front() / maximum * plotWidth : 0;
    std::string label = bars[i].label;
    if (label.size() > 30) label = label.substr(0, 29) + "...";
    out << "<g><title>" << Escape(bars[i].tip) << "</title>";
    out << "<text x=\"" << labelWidth - 8 << "\" y=\"" << Num(y + 16) << "\" text-anchor=\"end\">"
        << Escape(label) << "</text>";
    out << "<rect x=\"" << labelWidth << "\" y=\"" << Num(y + 4) << "\" width=\"" << Num(std::max(w, 1.0))
        << "\" height=\"" << rowHeight - 8 << "\" rx=\"2\" fill=\"" << BAR_COLOUR << "\"/>";
    out << "<text x=\"" << Num(labelWidth + w + 6) << "\" y=\"" << Num(y + 16) << "\">"
        << Escape(HumanSize(bars[i].parts.front())) << "</text></g>\n";
  }
  out << "</svg>\n";
}

void Charts(const Report& report, std::ostream& out) {
  out << "<div class=\"charts\">\n";

  // Every year from the first to the last, so that a year without documents
  // shows as a gap rather than vanishing from the axis (unless a stray date
  // far off would make the axis centuries long).
  const std::vector<YearStats>& known = report.domain.years;
  const bool fill = !known.empty() && known.back().year - known.front().year <= MAX_FILLED_YEARS;
  std::vector<YearStats> span;
  for (const YearStats& year : known) {
    while (fill && !span.empty() && span.back().year + 1 < year.year)
      span.push_back(YearStats{span.back().year + 1, {}, {}});
    span.push_back(year);
  }
  std::vector<Bar> years;
  for (const YearStats& year : span)
    years.push_back(Bar{std::to_string(year.year), {year.mail.size, year.calendar.size},
                        std::to_string(year.year) + ": mail " + HumanSize(year.mail.size) + " (" +
                            GroupedCount(year.mail.documents) + " documents), calendar " +
                            HumanSize(year.calendar.size) + " (" +
                            GroupedCount(year.calendar.documents) + " documents)"});
  out << "<section><h2>Size per year</h2><p class=\"legend\"><span><i style=\"background:"
      << MAIL_COLOUR << "\"></i>mail</span><span><i style=\"background:" << CALENDAR_COLOUR
      << "\"></i>calendar</span></p>\n";
  ColumnChart(out, "chart-years", "Size per year", years, {MAIL_COLOUR, CALENDAR_COLOUR});
  out << "</section>\n";

  std::vector<Bar> classes;
  for (int k = 0; k < SIZE_CLASSES; ++k)
    classes.push_back(Bar{SizeClassLabel(k), {report.domain.classes.bytes[k]},
                          SizeClassLabel(k) + ": " + GroupedCount(report.domain.classes.count[k]) +
                              " attachments, " + HumanSize(report.domain.classes.bytes[k])});
  out << "<section><h2>Attachment size classes</h2><p>Bytes held by attachments of each size.</p>\n";
  ColumnChart(out, "chart-classes", "Attachment size classes", classes, {BAR_COLOUR});
  out << "</section>\n";

  std::vector<Bar> largest;
  for (size_t i : report.largest) {
    const MailFile& file = report.mailFiles[i];
    largest.push_back(Bar{file.owner.empty() ? file.path : Abbreviated(file.owner), {file.size},
                          Abbreviated(file.owner) + " (" + file.path + ", " + Abbreviated(file.server) + "): " +
                              HumanSize(file.size)});
  }
  out << "<section><h2>Largest mail files</h2><p>By size on disk.</p>\n";
  RowChart(out, "chart-largest", "Largest mail files", largest);
  out << "</section>\n</div>\n";
}

void Cards(const Report& report, std::ostream& out) {
  const Totals& d = report.domain;
  const std::pair<std::string, std::string> cards[] = {
      {GroupedCount(static_cast<double>(d.mailFiles)), "mail files on " +
           std::to_string(report.servers.size()) + (report.servers.size() == 1 ? " server" : " servers")},
      {HumanSize(d.size), "in all"},
      {GroupedCount(d.documents), "documents"},
      {HumanSize(d.attachmentBytes), "in attachments"},
      {HumanSize(d.oldBytes), "in old documents (archivable)"},
      {GroupedCount(static_cast<double>(report.forecast.size())), "reach their quota within two years"},
      {GroupedCount(static_cast<double>(report.stale.size())), "stale entries"},
  };
  out << "<div class=\"cards\">\n";
  for (const auto& [value, label] : cards)
    out << "<div class=\"card\"><b>" << Escape(value) << "</b><span>" << Escape(label) << "</span></div>\n";
  out << "</div>\n";
}

void WriteTable(const Table& table, std::ostream& out) {
  out << "<section id=\"" << table.id << "\"><h2>" << Escape(table.title) << "</h2>\n";
  if (!table.note.empty()) out << "<p>" << Escape(table.note) << "</p>\n";
  std::vector<bool> numeric(table.columns.size(), !table.rows.empty());
  for (const auto& row : table.rows)
    for (size_t c = 0; c < row.size(); ++c)
      if (!row[c].number) numeric[c] = false;
  out << "<div class=\"scroll\"><table class=\"sortable\" id=\"table-" << table.id << "\"><thead><tr>";
  for (size_t c = 0; c < table.columns.size(); ++c) {
    if (table.columns[c].csvOnly) continue;
    out << "<th" << (numeric[c] ? " class=\"num\"" : "") << ">" << Escape(table.columns[c].header) << "</th>";
  }
  out << "</tr></thead>\n<tbody>\n";
  for (const auto& row : table.rows) {
    bool flagged = false;
    for (const Cell& cell : row) flagged = flagged || cell.flag;
    out << (flagged ? "<tr class=\"flagged\">" : "<tr>");
    for (size_t c = 0; c < row.size(); ++c) {
      if (table.columns[c].csvOnly) continue;
      const Cell& cell = row[c];
      out << "<td" << (numeric[c] ? " class=\"num\"" : cell.flag ? " class=\"flag\"" : "");
      if (cell.raw != cell.text) out << " data-sort=\"" << Escape(cell.raw) << "\"";
      out << ">" << Escape(cell.text) << "</td>";
    }
    out << "</tr>\n";
  }
  out << "</tbody></table></div>\n";
  if (table.rows.empty()) out << "<p class=\"empty\">None.</p>\n";
  out << "</section>\n";
}

}  // namespace

void WriteHtml(const Report& report, std::ostream& out) {
  out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<title>Sorvane statistics report</title>\n<style>"
      << STYLE << "</style>\n</head>\n<body>\n<header><h1>Sorvane statistics report</h1>\n<div class=\"meta\">";
  if (report.asOf) out << "Latest pass " << Escape(IsoTime(*report.asOf)) << " &middot; ";
  out << "read from";
  for (const std::string& source : report.sources) out << " " << Escape(source);
  out << " &middot; sizes in binary units (1 KB = 1,024 bytes) &middot; stale: last analysed more than "
      << report.staleDays << " days before its server's latest pass";
  if (report.orphanYearDocs > 0)
    out << " &middot; year documents without a Main document (not counted): " << report.orphanYearDocs;
  out << "</div></header>\n<main>\n";
  Cards(report, out);
  Charts(report, out);
  for (const Table& table : BuildTables(report)) WriteTable(table, out);
  out << "<pre id=\"selftest\"></pre>\n</main>\n<script>" << SCRIPT << "</script>\n</body>\n</html>\n";
}

}  // namespace report
