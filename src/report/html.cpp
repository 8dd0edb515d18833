// The report as one self-contained HTML page: inline style, inline script
// (table sorting, and a self-check opened with #selftest), charts drawn as
// inline SVG. The page loads nothing: no script, style, font or image from
// anywhere else.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>

#include "report/tables.h"

namespace report {
namespace {

// The page uses each colour twice: as a swatch in the legend and as the fill of the bars it
// explains. Both places name the constant, so a change here keeps the two in step.
constexpr char MAIL_COLOUR[] = "#3a6ea5";
constexpr char CALENDAR_COLOUR[] = "#e0893b";
constexpr char BAR_COLOUR[] = "#4a8f7b";
// The largest distance between the first and the last year at which the years chart still fills
// its gaps. A distance of exactly 100 is filled, which makes 101 bars.
constexpr int MAX_FILLED_YEARS = 100;

// Makes text fit for element content and for attribute values in either kind of quotes. It works
// byte by byte; the bytes of a multi-byte UTF-8 character match none of the cases and pass
// unchanged. Apply it once, where the text is written: a second pass would turn "&amp;" into
// "&amp;amp;" and show the entity to the reader.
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

// A chart coordinate with one decimal, 12.34 as "12.3", which keeps the SVG short and never falls
// into the exponent notation a stream may choose for a double.
std::string Num(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Many of these class names are set elsewhere: render() in the script sets flagged, caution, flag
// and num, Cards() sets alert and caution, ColumnChart() sets part. A class renamed here must be
// renamed there. The text goes into the style element as it stands, so it must not hold the
// closing tag of that element. #selftest is hidden, but its text can still be read from the DOM.
const char STYLE[] = R"css(
:root { --ink: #1f2328; --muted: #5c6470; --line: #d8dce1; --paper: #ffffff; --ground: #f4f5f7;
        --accent: #3a6ea5; --warn: #b3261e; --warnbg: #fdecea; --caution: #8a5a00; --cautionbg: #fff4d6; }
* { box-sizing: border-box; }
html { scroll-padding-top: 64px; }
body { margin: 0; background: var(--ground); color: var(--ink);
       font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
header { background: var(--paper); border-bottom: 1px solid var(--line); padding: 24px 32px 16px; }
h1 { margin: 0 0 4px; font-size: 26px; font-weight: 650; letter-spacing: -0.01em; }
h2 { margin: 0 0 4px; font-size: 18px; font-weight: 620; }
h2 .count { color: var(--muted); font-size: 13px; font-weight: 400; margin-left: 8px; }
.meta { color: var(--muted); font-size: 13px; }
#toolbar { position: sticky; top: 0; z-index: 5; background: var(--paper); border-bottom: 1px solid var(--line);
           padding: 10px 32px; display: flex; gap: 12px; align-items: center; flex-wrap: wrap; }
#toolbar input, #toolbar select { font: inherit; font-size: 14px; padding: 5px 9px; border: 1px solid var(--line); border-radius: 6px; }
#toolbar input { width: 22em; }
#toolbar .shown { color: var(--muted); font-size: 13px; }
main { padding: 24px 32px 48px; max-width: 1600px; }
nav#toc { background: var(--paper); border: 1px solid var(--line); border-radius: 10px; padding: 12px 18px; margin-bottom: 20px;
          columns: 3 240px; font-size: 14px; }
nav#toc a { display: block; color: var(--accent); text-decoration: none; padding: 1px 0; }
nav#toc a:hover { text-decoration: underline; }
nav#toc .count { color: var(--muted); font-size: 12px; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(170px, 1fr)); gap: 12px; margin-bottom: 24px; }
.card { background: var(--paper); border: 1px solid var(--line); border-radius: 10px; padding: 14px 16px; }
.card b { display: block; font-size: 22px; font-weight: 650; font-variant-numeric: tabular-nums; }
.card span { color: var(--muted); font-size: 13px; }
.card.alert b { color: var(--warn); }
.card.caution b { color: var(--caution); }
.charts { display: grid; grid-template-columns: repeat(auto-fit, minmax(460px, 1fr)); gap: 16px; margin-bottom: 24px; }
section { background: var(--paper); border: 1px solid var(--line); border-radius: 10px; padding: 16px 18px; margin-bottom: 20px; }
section p { margin: 0 0 10px; color: var(--muted); font-size: 13px; }
/* The table scrolls inside its box both ways, so the sticky header row
   stays in view while its rows scroll. */
.scroll { overflow: auto; max-height: 75vh; border: 1px solid var(--line); border-radius: 6px; }
svg { width: 100%; height: auto; display: block; }
svg text { font: 11px system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif; fill: var(--muted); }
svg .part { opacity: 0.45; }
table { border-collapse: separate; border-spacing: 0; width: 100%; font-size: 13px; font-variant-numeric: tabular-nums; }
th, td { padding: 5px 10px; border-bottom: 1px solid var(--line); text-align: left; white-space: nowrap; }
td { max-width: 22em; overflow: hidden; text-overflow: ellipsis; }
th { position: sticky; top: 0; z-index: 1; background: #eef1f4; font-weight: 600; cursor: pointer; user-select: none; }
th:hover { background: #e2e7ec; }
th[aria-sort="ascending"]::after { content: " \25B2"; font-size: 10px; }
th[aria-sort="descending"]::after { content: " \25BC"; font-size: 10px; }
td.num, th.num { text-align: right; }
tbody tr:nth-child(even) { background: #fafbfc; }
tr.flagged td { background: var(--warnbg); }
tr.caution td { background: var(--cautionbg); }
td.flag { color: var(--warn); font-weight: 600; }
td.caution { color: var(--caution); font-weight: 600; }
.pager { margin-top: 8px; font-size: 13px; color: var(--muted); display: flex; gap: 8px; align-items: center; }
.pager button { font: inherit; font-size: 13px; padding: 2px 10px; border: 1px solid var(--line); border-radius: 5px; background: var(--paper); cursor: pointer; }
.pager button:disabled { opacity: 0.4; cursor: default; }
.empty { color: var(--muted); font-style: italic; }
.legend span { display: inline-block; margin-right: 14px; font-size: 12px; color: var(--muted); }
.legend i { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 5px; vertical-align: -1px; }
#selftest { display: none; }
)css";

// The tables are drawn from the data in #report-data, one page of rows at a
// time, so that a page of a whole domain opens quickly: a column's cells are
// numbers (shown in the report's units), ISO times, texts, or indexes into
// the column's list of texts; a cell [raw, text] shows a text of its own.
// The search box and the server filter apply to every table; a click on a
// header sorts by that column, a second click turns the order round.
// With #selftest the page checks itself and writes the result into
// #selftest, so a headless browser can read it from the DOM; with #timing it
// writes the time its load event came.
const char SCRIPT[] = R"js(
(function () {
  var PAGE = 100;
  var data = JSON.parse(document.getElementById('report-data').textContent);
  var UNITS = ['B', 'KB', 'MB', 'GB', 'TB', 'PB'];
  function humanSize(bytes) {
    var value = bytes, unit = 0;
    while (Math.abs(value) >= 1024 && unit + 1 < UNITS.length) { value /= 1024; ++unit; }
    return unit === 0 ? value.toFixed(0) + ' B' : value.toFixed(1) + ' ' + UNITS[unit];
  }
  function grouped(value) {
    var digits = Math.abs(value).toFixed(0), out = '';
    for (var i = 0; i < digits.length; ++i) {
      if (i > 0 && (digits.length - i) % 3 === 0) out += ',';
      out += digits.charAt(i);
    }
    return value < 0 ? '-' + out : out;
  }
  var FORMAT = {
    count: grouped, bytes: humanSize, year: String,
    percent: function (v) { return v.toFixed(1); },
    date: function (v) { return v.substring(0, 10); },
    text: String
  };
  function escapeHtml(text) {
    return text.replace(/[&<>"']/g, function (c) {
      return { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c];
    });
  }
  function fmt(n) { return grouped(n); }

  var tables = [];
  Array.prototype.forEach.call(document.querySelectorAll('table.sortable'), function (element) {
    var spec = data.tables[element.id.substring(6)];
    var t = { element: element, spec: spec, order: null, shown: [], page: 0, texts: null,
              total: spec.rows.length };
    t.section = element.closest('section');
    t.pager = t.section.querySelector('.pager');
    t.count = t.section.querySelector('h2 .count');
    t.serverColumn = spec.columns.length > 0 && spec.columns[0].h === 'Server' ? 0 : -1;
    // The raw value and the text of each cell, decoded once.
    t.raw = function (r, c) {
      var v = spec.rows[r][c], col = spec.columns[c];
      if (v !== null && typeof v === 'object') v = v[0];
      if (col.dict && v !== null) v = col.dict[v];
      return v;
    };
    t.text = function (r, c) {
      var v = spec.rows[r][c], col = spec.columns[c];
      if (v === null) return '';
      if (typeof v === 'object') return v[1];
      if (col.dict) return col.dict[v];
      return FORMAT[col.kind](v);
    };
    var header = '<tr>';
    spec.columns.forEach(function (col) {
      header += '<th' + (col.num ? ' class="num"' : '') + '>' + escapeHtml(col.h) + '</th>';
    });
    element.tHead.innerHTML = header + '</tr>';
    Array.prototype.forEach.call(element.tHead.rows[0].cells, function (th, index) {
      th.addEventListener('click', function () {
        sortTable(t, index, th.getAttribute('aria-sort') === 'ascending');
      });
    });
    t.pager.querySelector('.prev').addEventListener('click', function () { t.page--; render(t); });
    t.pager.querySelector('.next').addEventListener('click', function () { t.page++; render(t); });
    tables.push(t);
  });

  function render(t) {
    var spec = t.spec, total = t.total, rows = t.shown;
    var pages = Math.max(1, Math.ceil(rows.length / PAGE));
    t.page = Math.min(Math.max(t.page, 0), pages - 1);
    var html = '';
    var first = t.page * PAGE, last = Math.min(rows.length, first + PAGE);
    for (var i = first; i < last; ++i) {
      var r = rows[i], tone = spec.tones.charAt(r);
      html += tone === '2' ? '<tr class="flagged">' : tone === '1' ? '<tr class="caution">' : '<tr>';
      for (var c = 0; c < spec.columns.length; ++c) {
        var col = spec.columns[c], text = t.text(r, c), classes = col.num ? 'num' : '';
        if (col.flags && col.flags.indexOf(text) >= 0) classes = 'flag';
        else if (col.cautions && col.cautions.indexOf(text) >= 0) classes = 'caution';
        html += '<td' + (classes ? ' class="' + classes + '"' : '') +
                (!col.num && text.length > 24 ? ' title="' + escapeHtml(text) + '"' : '') + '>' +
                escapeHtml(text) + '</td>';
      }
      html += '</tr>';
    }
    t.element.tBodies[0].innerHTML = html;
    var counted = rows.length === total ? fmt(total) : fmt(rows.length) + ' of ' + fmt(total);
    t.count.textContent = counted + (total === 1 ? ' row' : ' rows');
    var toc = document.querySelector('#toc a[href="#' + t.section.id + '"] .count');
    if (toc) toc.textContent = ' (' + counted + ')';
    t.pager.style.display = rows.length > PAGE ? '' : 'none';
    t.pager.querySelector('.where').textContent = 'rows ' + fmt(first + 1) + '\u2013' + fmt(last) + ' of ' + fmt(rows.length);
    t.pager.querySelector('.prev').disabled = t.page === 0;
    t.pager.querySelector('.next').disabled = t.page + 1 >= pages;
    t.section.querySelector('.empty').style.display = rows.length === 0 ? '' : 'none';
  }

  function compareRows(t, index, descending) {
    var numeric = t.spec.columns[index].num;
    return function (a, b) {
      var x = t.raw(a, index), y = t.raw(b, index);
      if (x === null || x === '') return y === null || y === '' ? 0 : 1;
      if (y === null || y === '') return -1;
      if (!numeric) { x = String(x).toLowerCase(); y = String(y).toLowerCase(); }
      var order = x < y ? -1 : x > y ? 1 : 0;
      return descending ? -order : order;
    };
  }
  function sortTable(t, index, descending) {
    t.order = { index: index, descending: descending };
    t.shown.sort(compareRows(t, index, descending));
    Array.prototype.forEach.call(t.element.tHead.rows[0].cells, function (th) { th.removeAttribute('aria-sort'); });
    t.element.tHead.rows[0].cells[index].setAttribute('aria-sort', descending ? 'descending' : 'ascending');
    t.page = 0;
    render(t);
  }

  var search = document.getElementById('search'), server = document.getElementById('server');
  var scopes = document.querySelectorAll('.scope');
  // Paths are written with either separator: the search finds them with either.
  function searchable(text) { return text.toLowerCase().replace(/\\/g, '/'); }
  function filter() {
    var query = searchable(search.value.trim()), only = server.value;
    var shownRows = 0;
    // The figures and charts of the chosen server (the domain's for all,
    // or where the page has none of its own).
    var scoped = Array.prototype.some.call(scopes, function (s) { return s.getAttribute('data-server') === only; });
    Array.prototype.forEach.call(scopes, function (s) {
      s.hidden = s.getAttribute('data-server') !== (scoped ? only : '');
    });
    tables.forEach(function (t) {
      var spec = t.spec, rows = [];
      if (query !== '' && t.texts === null) {
        t.texts = [];
        for (var r = 0; r < spec.rows.length; ++r) {
          var parts = [];
          for (var c = 0; c < spec.columns.length; ++c) parts.push(t.text(r, c));
          t.texts.push(searchable(parts.join('\u0001')));
        }
      }
      // A table with views (a top list) shows the chosen server's own rows.
      var view = spec.views ? spec.views[only] || spec.views[''] : [0, spec.rows.length];
      t.total = view[1];
      for (var r2 = view[0]; r2 < view[0] + view[1]; ++r2) {
        if (!spec.views && only !== '' && t.serverColumn >= 0 && t.text(r2, t.serverColumn) !== only) continue;
        if (query !== '' && t.texts[r2].indexOf(query) < 0) continue;
        rows.push(r2);
      }
      t.shown = rows;
      if (t.order) rows.sort(compareRows(t, t.order.index, t.order.descending));
      t.page = 0;
      shownRows += rows.length;
      render(t);
    });
    document.getElementById('shown').textContent =
        query === '' && only === '' ? '' : fmt(shownRows) + ' matching rows in all tables';
  }
  var pending = null;
  search.addEventListener('input', function () {
    clearTimeout(pending);
    pending = setTimeout(filter, 150);
  });
  server.addEventListener('change', filter);
  filter();

  function selfTest() {
    var results = [];
    function check(name, ok) { results.push((ok ? 'ok ' : 'FAILED ') + name); return ok; }
    var all = document.querySelectorAll('table.sortable');
    check('tables=' + all.length, all.length >= 10);
    ['chart-years', 'chart-classes', 'chart-largest'].forEach(function (id) {
      var chart = document.getElementById(id);
      check(id, chart !== null && chart.tagName.toLowerCase() === 'svg' && chart.querySelectorAll('rect').length > 0);
    });
    var toc = document.querySelectorAll('#toc a');
    check('toc', toc.length === all.length + 1 && Array.prototype.every.call(toc, function (a) {
      return document.getElementById(a.getAttribute('href').substring(1)) !== null;
    }));
    var files = tables.filter(function (t) { return t.element.id === 'table-mailfiles'; })[0];
    var table = files.element;
    function columnIndex(name) {
      return files.spec.columns.map(function (c) { return c.h; }).indexOf(name);
    }
    function shownColumn(index) {
      return Array.prototype.map.call(table.tBodies[0].rows, function (row) { return row.cells[index].textContent; });
    }
    // Empty and invalid cells (null) go last in either order.
    function ordered(values, descending) {
      var known = values.filter(function (v) { return v !== null; });
      if (values.slice(known.length).some(function (v) { return v !== null; })) return false;
      for (var i = 1; i < known.length; ++i)
        if (descending ? known[i - 1] < known[i] : known[i - 1] > known[i]) return false;
      return true;
    }
    var size = columnIndex('Size');
    var header = size >= 0 ? table.tHead.rows[0].cells[size] : null;
    if (check('size-column', header !== null && files.spec.rows.length >= 2)) {
      header.click();
      check('sort-ascending', ordered(files.shown.map(function (r) { return files.raw(r, size); }), false) &&
            header.getAttribute('aria-sort') === 'ascending');
      header.click();
      check('sort-descending', ordered(files.shown.map(function (r) { return files.raw(r, size); }), true) &&
            header.getAttribute('aria-sort') === 'descending');
      table.tHead.rows[0].cells[1].click();
      check('sort-text', ordered(shownColumn(1).map(function (s) { return s.toLowerCase(); }), false));
    }
    // The search: the path of the last mail file finds its rows, and only
    // rows that hold it, in every table.
    var last = files.spec.rows.length - 1, path = files.text(last, columnIndex('Path'));
    search.value = path;
    filter();
    check('search', files.shown.length >= 1 && tables.every(function (t) {
      return t.shown.every(function (r) { return t.texts[r].indexOf(searchable(path)) >= 0; });
    }) && document.getElementById('shown').textContent !== '');
    // Either separator finds the path.
    var found = files.shown.length;
    search.value = path.indexOf('/') >= 0 ? path.replace(/\//g, '\\') : path.replace(/\\/g, '/');
    filter();
    check('search-separators', files.shown.length === found);
    search.value = '';
    // The server filter: the last server's rows alone, in every table with a
    // server column.
    var name = server.options[server.options.length - 1].value;
    server.value = name;
    filter();
    var expected = files.spec.rows.filter(function (row, r) { return files.text(r, 0) === name; }).length;
    check('server-filter', expected >= 1 && files.shown.length === expected && tables.every(function (t) {
      return t.serverColumn < 0 || t.shown.every(function (r) { return t.text(r, 0) === name; });
    }));
    // The figures and charts are the server's own, and so are its top lists.
    var visible = Array.prototype.filter.call(scopes, function (s) { return !s.hidden; });
    check('server-figures', visible.length === 1 && (scopes.length === 1 ||
          (visible[0].getAttribute('data-server') === name &&
           visible[0].querySelector('.card span').textContent === 'mail files on ' + name &&
           visible[0].querySelector('.card b').textContent === grouped(expected))));
    check('server-top-lists', tables.every(function (t) {
      var view = t.spec.views && t.spec.views[name];
      return !t.spec.views || (view && t.shown.length === view[1] &&
                               t.shown.every(function (r) { return r >= view[0] && r < view[0] + view[1]; }));
    }));
    server.value = '';
    filter();
    var th = table.tHead.rows[0].cells[0];
    check('sticky-header', getComputedStyle(th).position === 'sticky' &&
          getComputedStyle(table.closest('.scroll')).overflowY === 'auto');
    // A long text is cut, and its whole text is its title.
    var cut = Array.prototype.filter.call(document.querySelectorAll('td[title]'), function (td) {
      return td.textContent.length > 60;
    });
    check('long-text' + (cut.length === 0 ? ' (none)' : ''), cut.every(function (td) {
      return td.scrollWidth > td.clientWidth && td.title === td.textContent;
    }));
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
  if (location.hash === '#timing')
    window.addEventListener('load', function () {
      document.getElementById('selftest').textContent = 'load ' + Math.round(performance.now()) + ' ms';
    });
})();
)js";

// A size axis for a chart: a round step in the binary unit of the largest
// value (1, 2, 2.5 or 5 times a power of ten KB, MB ...), so that the
// gridlines read well.
double NiceStep(double maximum, int lines) {
  // The step must be above zero: ColumnChart() divides by it and adds it up in a loop that would
  // otherwise not end. A chart of nothing but zeros gets a step of one byte.
  if (maximum <= 0) return 1;
  // Finds the unit in which the maximum is below 1024. 1,500 MB gives a binary of one GB, because
  // 1,500 is still 1024 or more in MB and becomes about 1.46 in GB.
  double binary = 1;
  while (maximum / binary >= 1024) binary *= 1024;
  // The smallest step that covers the maximum in the given number of lines, in the unit just
  // found. For 1.46 GB and 4 lines it is about 0.37.
  const double raw = maximum / binary / lines;
  // Brings decade to the power of ten at or just below raw. Only one of the two loops does any
  // work: the first climbs for a raw of 10 or more, the second descends for a raw below 1. For
  // 0.37 the decade becomes 0.1.
  double decade = 1;
  while (decade * 10 <= raw) decade *= 10;
  while (decade > raw && decade > 1e-3) decade /= 10;
  // Takes the first round factor that reaches raw, so the step is never too small for the number
  // of lines. With a decade of 0.1 and a raw of 0.37, the candidates 0.1, 0.2 and 0.25 fall short
  // and 0.5 is taken: a step of 0.5 GB. The 10 is needed for a raw between 5 and 10 decades. The
  // factors must stay in rising order.
  for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0})
    if (decade * factor >= raw) return decade * factor * binary;
  return decade * 10 * binary;
}

// An axis label: a round size without its ".0" ("400 MB").
std::string AxisLabel(double bytes) {
  std::string label = HumanSize(bytes);
  // The space belongs to the search: it ties the match to the end of the number, right before the
  // unit. Only the two characters ".0" are erased, so the space stays. A label such as "2.5 GB"
  // has no match and is returned as it is.
  const size_t zero = label.find(".0 ");
  if (zero != std::string::npos) label.erase(zero, 2);
  return label;
}

// One bar of either chart. ColumnChart() stacks all the parts, while RowChart() reads only the
// first and so needs at least one. Label and tip are plain text here; the chart functions escape
// them when they write them.
struct Bar {
  std::string label;
  std::vector<double> parts;  // stacked, bottom first
  // Written as the title element of the bar's group, which browsers show when the pointer rests on
  // the bar.
  std::string tip;
  bool part = false;  // a part year: drawn lighter
};

// A vertical bar chart with stacked parts and a size axis.
void ColumnChart(std::ostream& out, const char* id, const char* title, const std::vector<Bar>& bars,
                 const std::vector<const char*>& colours) {
  // Measured in the units of the viewBox; the style stretches the drawing to the width of its box.
  // The left margin holds the size labels and the bottom one the bar labels, which leaves a plot
  // of 564 by 226.
  const double width = 640, height = 280, left = 64, right = 12, top = 14, bottom = 40;
  // The axis has to hold the tallest whole stack, so the parts of each bar are added up before
  // they are compared.
  double maximum = 0;
  for (const Bar& bar : bars) {
    double total = 0;
    for (double part : bar.parts) total += part;
    maximum = std::max(maximum, total);
  }
  const double step = NiceStep(maximum, 4);
  // Rounds the axis up to a whole number of steps. A maximum of 350 MB with a step of 100 MB gives
  // 4.5, cut to 4, so the axis ends at 400 MB. When all bars are zero the cut gives 0, and the
  // outer max keeps one step so that the divisions by scaleTop below stay valid.
  const double scaleTop = std::max(step, step * static_cast<int>((maximum + step - 1e-9) / step));
  const double plotWidth = width - left - right, plotHeight = height - top - bottom;
  out << "<svg id=\"" << id << "\" viewBox=\"0 0 " << width << " " << height
      << "\" role=\"img\" aria-label=\"" << Escape(title) << "\">\n";
  // One gridline with its label for each step, both ends included; the small tolerance keeps
  // rounding in the repeated addition from losing the top line. SVG counts y downwards, so a
  // larger value gets a smaller y: with an axis of 400 MB, 0 lies at 240, 100 MB at 183.5 and 400
  // MB at 14.
  for (double value = 0; value <= scaleTop + 1e-9; value += step) {
    const double y = top + plotHeight - value / scaleTop * plotHeight;
    out << "<line x1=\"" << left << "\" x2=\"" << width - right << "\" y1=\"" << Num(y) << "\" y2=\""
        << Num(y) << "\" stroke=\"#e3e6ea\"/>";
    out << "<text x=\"" << left - 6 << "\" y=\"" << Num(y + 4) << "\" text-anchor=\"end\">"
        << Escape(AxisLabel(value)) << "</text>\n";
  }
  // Each bar gets an equal share of the plot. The check for an empty list avoids a division by
  // zero; the axis is then drawn without bars.
  const double slot = bars.empty() ? plotWidth : plotWidth / bars.size();
  // A bar fills 70% of its slot within limits: 12 bars have slots of 47 and a width of 32.9, 3
  // bars would come to 131.6 and are held to 48, and a crowded chart keeps at least 2 so that its
  // bars can be seen.
  const double barWidth = std::max(2.0, std::min(48.0, slot * 0.7));
  // Above 16 bars only every n-th is labelled, with n rounded up so that at most 16 labels share
  // the axis. 40 bars give 55 / 16 = 3, so bars 0, 3, 6 and so on to 39 carry the 14 labels.
  const size_t labelEvery = bars.size() > 16 ? (bars.size() + 15) / 16 : 1;
  for (size_t i = 0; i < bars.size(); ++i) {
    const double x = left + slot * i + (slot - barWidth) / 2;
    // The upper edge of what is stacked so far. It starts on the axis and each part moves it up by
    // its own height before its rectangle is drawn from there.
    double base = top + plotHeight;
    out << (bars[i].part ? "<g class=\"part\"><title>" : "<g><title>") << Escape(bars[i].tip) << "</title>";
    for (size_t p = 0; p < bars[i].parts.size(); ++p) {
      // The height is held at zero or more when it is written, since SVG does not allow a negative
      // one. Colours are taken by position and start again after the last, so part 0 has the same
      // colour in every bar. The list of colours must not be empty.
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

// A chart label of at most 30 characters: a longer one keeps its first 29
// and "...", cut between characters, never inside one.
std::string CutLabel(const std::string& label) {
  // Counts code points rather than bytes, so an accented letter counts as one. The loop relies on
  // NextCodePoint() to move at past the character it read.
  constexpr size_t MAX_CHARACTERS = 30;
  size_t at = 0, characters = 0, cut = 0;
  while (at < label.size()) {
    char32_t c = 0;
    NextCodePoint(label, &at, &c);
    // Remembers the byte position just after the 29th character, but does not cut yet, because the
    // label may still end in time. Only a 31st character proves it too long. A label of exactly 30
    // characters therefore comes back whole.
    if (++characters == MAX_CHARACTERS - 1) cut = at;
    if (characters > MAX_CHARACTERS) return label.substr(0, cut) + "...";
  }
  return label;
}

// A horizontal bar chart: one labelled bar per entry.
void RowChart(std::ostream& out, const char* id, const char* title, const std::vector<Bar>& bars) {
  const double width = 640, labelWidth = 200, valueWidth = 80, rowHeight = 24, top = 6;
  // Grows by 24 for each bar: 10 bars make 252. An empty list still gets the height of one row, so
  // the drawing never shrinks to its margins.
  const double height = top * 2 + rowHeight * std::max<size_t>(bars.size(), 1);
  double maximum = 0;
  // All bars are scaled to the largest, wherever it stands in the list. Every entry must have at
  // least one part, since front() of an empty vector is undefined.
  for (const Bar& bar : bars) maximum = std::max(maximum, bar.parts.front());
  const double plotWidth = width - labelWidth - valueWidth;
  out << "<svg id=\"" << id << "\" viewBox=\"0 0 " << width << " " << height
      << "\" role=\"img\" aria-label=\"" << Escape(title) << "\">\n";
  for (size_t i = 0; i < bars.size(); ++i) {
    const double y = top + rowHeight * i;
    // The largest bar takes the full 360 units between the label and value columns, and one of
    // half its size takes 180. When every size is zero the widths are zero as well, rather than
    // the result of 0 / 0.
    const double w = maximum > 0 ? bars[i].parts.front() / maximum * plotWidth : 0;
    // Only the visible label is cut. The tip is written in full, so the whole text can still be
    // read on the bar.
    const std::string label = CutLabel(bars[i].label);
    out << "<g><title>" << Escape(bars[i].tip) << "</title>";
    out << "<text x=\"" << labelWidth - 8 << "\" y=\"" << Num(y + 16) << "\" text-anchor=\"end\">"
        << Escape(label) << "</text>";
    // At least one unit wide, so that a tiny or empty mail file still shows a mark in its row.
    out << "<rect x=\"" << labelWidth << "\" y=\"" << Num(y + 4) << "\" width=\"" << Num(std::max(w, 1.0))
        << "\" height=\"" << rowHeight - 8 << "\" rx=\"2\" fill=\"" << BAR_COLOUR << "\"/>";
    // The size stands just right of its bar and moves with it. Even after the longest bar, which
    // ends at 560, it has the rest of the value column to the edge at 640.
    out << "<text x=\"" << Num(labelWidth + w + 6) << "\" y=\"" << Num(y + 16) << "\">"
        << Escape(HumanSize(bars[i].parts.front())) << "</text></g>\n";
  }
  out << "</svg>\n";
}

// What the figures and charts show: the domain, or the one server the
// page's filter chooses.
struct Scope {
  std::string server;  // the filter's value for it; "" for the domain
  std::string where;   // "on 3 servers", "on Mail02/Acme"
  const Totals* totals = nullptr;
  std::optional<Seconds> asOf;  // its latest pass
  const std::vector<size_t>* largest = nullptr;
  size_t reaching = 0;  // mail files the forecast has reach their quota, not yet there
  size_t noQuota = 0;
  size_t stale = 0;
  std::string idSuffix;  // "" for the domain's charts, "-N" for a server's
};

std::vector<Scope> Scopes(const Report& report) {
  std::vector<Scope> scopes(1);
  Scope& domain = scopes[0];
  domain.where = "on " + std::to_string(report.servers.size()) +
                 (report.servers.size() == 1 ? " server" : " servers");
  domain.totals = &report.domain;
  domain.asOf = report.asOf;
  domain.largest = &report.largest;
  for (const Forecast& forecast : report.forecast) domain.reaching += forecast.reached ? 0 : 1;
  domain.noQuota = report.noQuota.size();
  domain.stale = report.stale.size();
  // One server is the domain: its filter shows the domain's figures.
  if (report.servers.size() < 2) return scopes;
  std::vector<size_t> serverOf(report.mailFiles.size());
  for (size_t s = 0; s < report.servers.size(); ++s)
    for (size_t i : report.servers[s].mailFiles) serverOf[i] = s + 1;
  for (size_t s = 0; s < report.servers.size(); ++s) {
    const Server& server = report.servers[s];
    Scope scope;
    scope.server = ServerCell(server.name, server.apart).text;
    scope.where = "on " + scope.server;
    scope.totals = &server.totals;
    scope.asOf = server.asOf;
    scope.largest = &server.top.largest;
    for (const Forecast& forecast : report.forecast)
      scope.reaching += serverOf[forecast.mailFile] == s + 1 && !forecast.reached;
    for (size_t i : server.mailFiles) {
      scope.noQuota += report.mailFiles[i].quotaLevel == QuotaLevel::kNoQuota;
      scope.stale += report.mailFiles[i].stale;
    }
    scope.idSuffix = "-" + std::to_string(s + 1);
    scopes.push_back(std::move(scope));
  }
  return scopes;
}

void Charts(const Report& report, const Scope& scope, std::ostream& out) {
  out << "<div class=\"charts\">\n";
  const std::string yearsId = "chart-years" + scope.idSuffix;
  const std::string classesId = "chart-classes" + scope.idSuffix;
  const std::string largestId = "chart-largest" + scope.idSuffix;
  const std::optional<int> partYear = scope.asOf ? std::optional<int>(YearOf(*scope.asOf)) : std::nullopt;

  // Every year from the first to the last, so that a year without documents
  // shows as a gap rather than vanishing from the axis (unless a stray date
  // far off would make the axis centuries long).
  const std::vector<YearStats>& known = scope.totals->years;
  const bool fill = !known.empty() && known.back().year - known.front().year <= MAX_FILLED_YEARS;
  std::vector<YearStats> span;
  for (const YearStats& year : known) {
    while (fill && !span.empty() && span.back().year + 1 < year.year)
      span.push_back(YearStats{span.back().year + 1, {}, {}});
    span.push_back(year);
  }
  std::vector<Bar> years;
  for (const YearStats& year : span) {
    const bool part = partYear == year.year;
    years.push_back(Bar{std::to_string(year.year) + (part ? "*" : ""),
                        {year.mail.size, year.calendar.size},
                        std::to_string(year.year) + (part ? " (part year, to " + IsoDate(*scope.asOf) + ")" : "") +
                            ": mail " + HumanSize(year.mail.size) + " (" +
                            GroupedCount(year.mail.documents) + " documents), calendar " +
                            HumanSize(year.calendar.size) + " (" +
                            GroupedCount(year.calendar.documents) + " documents)",
                        part});
  }
  out << "<section><h2>Size per year</h2><p class=\"legend\"><span><i style=\"background:"
      << MAIL_COLOUR << "\"></i>mail</span><span><i style=\"background:" << CALENDAR_COLOUR
      << "\"></i>calendar</span><span>lighter, with *: the year of the latest pass, not yet "
         "complete</span></p>\n";
  ColumnChart(out, yearsId.c_str(), "Size per year", years, {MAIL_COLOUR, CALENDAR_COLOUR});
  out << "</section>\n";

  std::vector<Bar> classes;
  for (int k = 0; k < SIZE_CLASSES; ++k)
    classes.push_back(Bar{SizeClassLabel(k), {scope.totals->classes.bytes[k]},
                          SizeClassLabel(k) + ": " + GroupedCount(scope.totals->classes.count[k]) +
                              " attachments, " + HumanSize(scope.totals->classes.bytes[k])});
  out << "<section><h2>Attachment size classes</h2><p>Bytes held by attachments of each size.</p>\n";
  ColumnChart(out, classesId.c_str(), "Attachment size classes", classes, {BAR_COLOUR});
  out << "</section>\n";

  std::vector<Bar> largest;
  for (size_t i : *scope.largest) {
    const MailFile& file = report.mailFiles[i];
    largest.push_back(Bar{file.owner.empty() ? file.path : Abbreviated(file.owner), {file.size},
                          Abbreviated(file.owner) + " (" + file.path + ", " +
                              ServerCell(file.server, file.apart).text + "): " +
                              HumanSize(file.size)});
  }
  out << "<section><h2>Largest mail files</h2><p>By size on disk.</p>\n";
  RowChart(out, largestId.c_str(), "Largest mail files", largest);
  out << "</section>\n</div>\n";
}

void Cards(const Scope& scope, std::ostream& out) {
  const Totals& d = *scope.totals;
  struct Card {
    std::string value, label;
    const char* tone;
  };
  const Card cards[] = {
      {GroupedCount(static_cast<double>(d.mailFiles)), "mail files " + scope.where, ""},
      {HumanSize(d.size), "in all", ""},
      {GroupedCount(static_cast<double>(d.overQuota)), "over their quota", d.overQuota > 0 ? " alert" : ""},
      {GroupedCount(static_cast<double>(d.quotaWarning)), "near their quota",
       d.quotaWarning > 0 ? " caution" : ""},
      {GroupedCount(static_cast<double>(scope.reaching)), "more reach their quota within two years", ""},
      {GroupedCount(static_cast<double>(scope.noQuota)), "without a quota", ""},
      {GroupedCount(d.documents), "documents", ""},
      {HumanSize(d.attachmentBytes), "in attachments", ""},
      {HumanSize(d.oldBytes), "in old documents (archivable)", ""},
      {GroupedCount(static_cast<double>(scope.stale)), "stale entries", ""},
  };
  out << "<div class=\"cards\">\n";
  for (const Card& card : cards)
    out << "<div class=\"card" << card.tone << "\"><b>" << Escape(card.value) << "</b><span>"
        << Escape(card.label) << "</span></div>\n";
  out << "</div>\n";
}

// A text as a JSON string inside the page's script element: valid UTF-8,
// and "<" escaped so that no text can end the element.
void JsonString(std::ostream& out, const std::string& text) {
  out << '"';
  const std::string valid = ValidUtf8(text);
  // The bytes that need no escape are written in runs.
  size_t run = 0;
  for (size_t i = 0; i < valid.size(); ++i) {
    const char c = valid[i];
    const unsigned char u = static_cast<unsigned char>(c);
    if (c != '"' && c != '\\' && c != '<' && u >= 0x20) continue;
    out.write(valid.data() + run, static_cast<std::streamsize>(i - run));
    run = i + 1;
    if (c == '"') out << "\\\"";
    else if (c == '\\') out << "\\\\";
    else if (c == '<') out << "\\u003c";
    else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
      out << escaped;
    }
  }
  out.write(valid.data() + run, static_cast<std::streamsize>(valid.size() - run));
  out << '"';
}

// A raw value that is a finite JSON number as it stands.
bool IsJsonNumber(const std::string& raw) {
  // strtod() also reads forms that JSON does not have, such as "nan", "inf", "0x1F" or a number
  // after spaces. The list of allowed characters keeps them out before it is called.
  if (raw.empty() || raw.find_first_not_of("-0123456789.") != std::string::npos) return false;
  char* end = nullptr;
  const double value = std::strtod(raw.c_str(), &end);
  // The whole text has to be consumed, which refuses "1.2.3" and a lone "-". A row of digits too
  // long for a double becomes infinite and is refused by the second test.
  return *end == '\0' && std::isfinite(value);
}

// The names are the keys of FORMAT in the script, which picks the function for a cell's text by
// them. A new kind needs an entry in both places, or the script finds no function to call.
const char* KindText(Cell::Kind kind) {
  switch (kind) {
    case Cell::Kind::kCount: return "count";
    case Cell::Kind::kBytes: return "bytes";
    case Cell::Kind::kPercent: return "percent";
    case Cell::Kind::kDate: return "date";
    case Cell::Kind::kYear: return "year";
    case Cell::Kind::kText: break;
  }
  return "text";
}

// The rows of a table that the server filter shows for each of its values
// ("" for all servers): a range [first, first + count) of the table's rows.
// A table without them is filtered by its server column.
using Views = std::vector<std::pair<std::string, std::pair<size_t, size_t>>>;

// One table's data for the page's script: its shown columns (header, kind,
// numeric, the texts that are flags or cautions, the list of texts of a
// column that repeats them), its rows and their tones, and its views.
void TableData(const Table& table, const Views& views, std::ostream& out) {
  const std::vector<size_t> shown = ShownColumns(table);
  out << "{\"columns\":[";
  struct ColumnData {
    Cell::Kind kind = Cell::Kind::kText;
    bool number = true;
    std::vector<std::string> flags, cautions, dict;
    std::map<std::string, size_t> index;
  };
  std::vector<ColumnData> columns(shown.size());
  std::vector<bool> kindSet(shown.size(), false);
  // Texts that repeat (server names, kinds) are listed once: the list is
  // kept while the column can still be one of texts and it holds at most
  // half as many texts as the table has rows.
  std::vector<bool> listing(shown.size(), true);
  const size_t rowCount = table.RowCount();
  auto stopListing = [&](size_t i) {
    listing[i] = false;
    columns[i].dict.clear();
    columns[i].index.clear();
  };
  table.ForEachRow([&](const Row& row) {
    for (size_t i = 0; i < shown.size(); ++i) {
      ColumnData& column = columns[i];
      const Cell& cell = row[shown[i]];
      column.number = column.number && cell.number;
      if (!kindSet[i] && !cell.raw.empty()) {
        column.kind = cell.kind;
        kindSet[i] = true;
        if (column.kind != Cell::Kind::kText) stopListing(i);
      }
      auto note = [&](std::vector<std::string>* list) {
        if (std::find(list->begin(), list->end(), cell.text) == list->end()) list->push_back(cell.text);
      };
      if (cell.flag) note(&column.flags);
      if (cell.caution) note(&column.cautions);
      if (!listing[i]) continue;
      if (column.index.emplace(cell.text, column.dict.size()).second) column.dict.push_back(cell.text);
      if (column.dict.size() * 2 > rowCount) stopListing(i);
    }
  });
  for (size_t i = 0; i < shown.size(); ++i) {
    columns[i].number = columns[i].number && rowCount > 0;
    if (columns[i].number) stopListing(i);
  }
  for (size_t i = 0; i < shown.size(); ++i) {
    const ColumnData& column = columns[i];
    out << (i > 0 ? "," : "") << "{\"h\":";
    JsonString(out, table.columns[shown[i]].header);
    out << ",\"kind\":\"" << KindText(column.kind) << "\",\"num\":" << (column.number ? "true" : "false");
    for (const auto& [key, list] : {std::pair{"flags", &column.flags}, std::pair{"cautions", &column.cautions},
                                    std::pair{"dict", &column.dict}}) {
      if (list->empty()) continue;
      out << ",\"" << key << "\":[";
      for (size_t k = 0; k < list->size(); ++k) {
        if (k > 0) out << ",";
        JsonString(out, (*list)[k]);
      }
      out << "]";
    }
    out << "}";
  }
  out << "],\"rows\":[";
  std::string tones;
  table.ForEachRow([&](const Row& row) {
    out << (tones.empty() ? "\n[" : ",\n[");
    for (size_t i = 0; i < shown.size(); ++i) {
      const Cell& cell = row[shown[i]];
      const ColumnData& column = columns[i];
      if (i > 0) out << ",";
      if (!column.dict.empty()) {
        out << column.index.at(cell.text);
        continue;
      }
      const bool numeric = cell.kind != Cell::Kind::kText && cell.kind != Cell::Kind::kDate;
      const bool standard = column.kind == cell.kind && cell.text == StandardText(cell.kind, cell.raw);
      if (cell.raw.empty() && cell.text.empty()) {
        out << "null";
      } else if (cell.kind == Cell::Kind::kText) {
        JsonString(out, cell.text);
      } else if (standard && (!numeric || IsJsonNumber(cell.raw))) {
        if (numeric) out << cell.raw;
        else JsonString(out, cell.raw);
      } else {
        out << "[";
        if (numeric && IsJsonNumber(cell.raw)) out << cell.raw;
        else if (numeric) out << "null";
        else JsonString(out, cell.raw);
        out << ",";
        JsonString(out, cell.text);
        out << "]";
      }
    }
    out << "]";
    bool flagged = false, caution = false;
    for (const Cell& cell : row) {
      flagged = flagged || cell.flag;
      caution = caution || cell.caution;
    }
    tones += flagged ? '2' : caution ? '1' : '0';
  });
  out << "],\"tones\":\"" << tones << "\"";
  if (!views.empty()) {
    out << ",\"views\":{";
    for (size_t v = 0; v < views.size(); ++v) {
      if (v > 0) out << ",";
      JsonString(out, views[v].first);
      out << ":[" << views[v].second.first << "," << views[v].second.second << "]";
    }
    out << "}";
  }
  out << "}";
}

// A table's place in the page; the script fills it from the data.
void TableSection(const Table& table, std::ostream& out) {
  // The script depends on this skeleton: it cuts the six characters of "table-" from the id to
  // find the table's data, and looks up .count, .pager, .prev, .next, .where and .empty inside the
  // section. The id is written without escaping, here, in the contents and as a JSON key, so it
  // must be a plain word.
  out << "<section id=\"" << table.id << "\"><h2>" << Escape(table.title)
      << "<span class=\"count\"></span></h2>\n";
  if (!table.note.empty()) out << "<p>" << Escape(table.note) << "</p>\n";
  out << "<div class=\"scroll\"><table class=\"sortable\" id=\"table-" << table.id
      << "\"><thead></thead><tbody></tbody></table></div>\n"
         "<div class=\"pager\"><button type=\"button\" class=\"prev\">Previous</button>"
         "<span class=\"where\"></span><button type=\"button\" class=\"next\">Next</button></div>\n"
         "<p class=\"empty\">None.</p>\n</section>\n";
}

}  // namespace

void WriteHtml(const Report& report, std::ostream& out, const std::string& section) {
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
  out << "</div></header>\n";
  out << "<div id=\"toolbar\"><input id=\"search\" type=\"search\" placeholder=\"Search all tables "
         "(owner, path, server ...)\" aria-label=\"Search all tables\">"
         "<select id=\"server\" aria-label=\"Server\"><option value=\"\">All servers</option>";
  for (const Server& server : report.servers) {
    // The filter compares with the server column's text, a namesake's data
    // directory included.
    const std::string name = Escape(ServerCell(server.name, server.apart).text);
    out << "<option value=\"" << name << "\">" << name << "</option>";
  }
  out << "</select><span class=\"shown\" id=\"shown\"></span></div>\n<main>\n";

  std::vector<Table> tables = SectionTables(report, section);
  // A top list filtered to one server is that server's own top list: its
  // rows follow the domain's.
  std::map<std::string, Views> views;
  if (report.servers.size() > 1)
    for (const Server& server : report.servers)
      for (Table& own : ServerTopTables(report, server))
        for (Table& table : tables) {
          if (table.id != own.id) continue;
          Views& of = views[table.id];
          table.Hold();
          own.Hold();
          if (of.empty()) of.push_back({"", {0, table.rows.size()}});
          of.push_back({ServerCell(server.name, server.apart).text, {table.rows.size(), own.rows.size()}});
          for (auto& row : own.rows) table.rows.push_back(std::move(row));
        }
  if (section.empty()) {
    out << "<nav id=\"toc\" aria-label=\"Contents\"><a href=\"#charts\">Charts</a>";
    for (const Table& table : tables)
      out << "<a href=\"#" << table.id << "\">" << Escape(table.title) << "<span class=\"count\"></span></a>";
    out << "</nav>\n";
    // The domain's figures and charts, and each server's, for the filter to
    // show the chosen one's.
    out << "<div id=\"charts\">\n";
    for (const Scope& scope : Scopes(report)) {
      out << "<div class=\"scope\" data-server=\"" << Escape(scope.server) << "\""
          << (scope.server.empty() ? "" : " hidden") << ">\n";
      Cards(scope, out);
      Charts(report, scope, out);
      out << "</div>\n";
    }
    out << "</div>\n";
  }
  for (const Table& table : tables) TableSection(table, out);
  out << "<pre id=\"selftest\"></pre>\n</main>\n<noscript><p>The tables of this page are drawn by "
         "its script; the CSV format holds them without one.</p></noscript>\n"
         "<script type=\"application/json\" id=\"report-data\">{\"tables\":{";
  for (size_t t = 0; t < tables.size(); ++t) {
    out << (t > 0 ? ",\n" : "\n") << "\"" << tables[t].id << "\":";
    TableData(tables[t], views[tables[t].id], out);
  }
  out << "}}</script>\n<script>" << SCRIPT << "</script>\n</body>\n</html>\n";
}

}  // namespace report
