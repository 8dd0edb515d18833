// The report as JSON, in the schema docs/report.md describes: sizes in
// bytes, times as ISO 8601 UTC texts, lists as indexes into "mailFiles".
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "report/tables.h"
#include "report/value.h"

namespace report {
namespace {

using Json = nlohmann::ordered_json;

// Rounds to the nearest whole number, halves away from zero (2.5 becomes 3, -2.5 becomes -3). The
// integer type makes the library write 3 rather than 3.0. The invalid test has to come first,
// because llround has no defined result for a NaN or a value outside its range.
Json Whole(double value) {
  if (IsInvalid(value)) return nullptr;
  return static_cast<int64_t>(std::llround(value));
}

Json TimeOrNull(std::optional<Seconds> when) {
  // Both branches are wrapped in Json because the conditional needs one common type.
  return when ? Json(IsoTime(*when)) : Json(nullptr);
}

// The years and size classes are written as text, as Dump would write them
// as values: a report holds about ten year documents per mail file, and
// building each as a JSON value took longer than all the rest of the report.
void AppendWhole(std::string* out, double value) {
  if (IsInvalid(value)) *out += "null";
  else *out += std::to_string(static_cast<int64_t>(std::llround(value)));
}

// One size class's object without its braces, so that it can follow other keys.
void AppendClassKeys(std::string* out, const SizeClasses& classes, int k) {
  *out += "\"class\":" + std::to_string(k + 1) + ",\"range\":\"" + SizeClassLabel(k) +
          "\",\"count\":";
  AppendWhole(out, classes.count[k]);
  *out += ",\"bytes\":";
  AppendWhole(out, classes.bytes[k]);
}

void AppendClasses(std::string* out, const SizeClasses& classes) {
  *out += "[";
  for (int k = 0; k < SIZE_CLASSES; ++k) {
    *out += k > 0 ? ",{" : "{";
    AppendClassKeys(out, classes, k);
    *out += "}";
  }
  *out += "]";
}

void AppendKind(std::string* out, const KindYear& kind) {
  *out += "{\"documents\":";
  AppendWhole(out, kind.documents);
  *out += ",\"size\":";
  AppendWhole(out, kind.size);
  *out += ",\"attachmentBytes\":";
  AppendWhole(out, kind.attachmentBytes);
  *out += ",\"attachmentClasses\":";
  AppendClasses(out, kind.classes);
  *out += "}";
}

// One year's object without its braces, so that it can follow other keys.
// `asOf`: the time of the pass the years were counted at; its year is a
// part year.
void AppendYearKeys(std::string* out, const YearStats& year, std::optional<Seconds> asOf) {
  *out += "\"year\":" + std::to_string(year.year) + ",\"part\":" +
          (asOf.has_value() && YearOf(*asOf) == year.year ? "true" : "false") + ",\"mail\":";
  AppendKind(out, year.mail);
  *out += ",\"calendar\":";
  AppendKind(out, year.calendar);
}

std::string YearsText(const std::vector<YearStats>& years, std::optional<Seconds> asOf) {
  std::string text = "[";
  for (size_t y = 0; y < years.size(); ++y) {
    text += y > 0 ? ",{" : "{";
    AppendYearKeys(&text, years[y], asOf);
    text += "}";
  }
  return text + "]";
}

// The same as values, for the few objects built as such (the totals).
Json Classes(const SizeClasses& classes) {
  std::string text;
  AppendClasses(&text, classes);
  return Json::parse(text);
}

Json Years(const std::vector<YearStats>& years, std::optional<Seconds> asOf) {
  return Json::parse(YearsText(years, asOf));
}

// An object's text with more keys after its own.
std::string WithKeys(const std::string& object, const std::string& keys) {
  std::string out = object.substr(0, object.size() - 1);
  return out + (out.size() > 1 ? "," : "") + keys + "}";
}

// "enabled" is the stored flag alone, whereas "now" is worked out from the file together with
// `asOf`, so it speaks for the time of the report and not for the moment of writing.
Json OutOfOfficeJson(const MailFile& file, std::optional<Seconds> asOf) {
  return Json{{"enabled", file.ooo.enabled},
              {"now", OooText(file, asOf)},
              {"subject", file.ooo.subject},
              {"leave", TimeOrNull(file.ooo.leave)},
              {"return", TimeOrNull(file.ooo.back)}};
}

std::string Dump(const Json& value);

std::string MailFileText(const MailFile& file, std::optional<Seconds> asOf) {
  std::optional<double> use = file.QuotaUse();
  const Json object{{"server", file.server},
              {"owner", file.owner},
              {"path", file.path},
              {"replicaId", file.replicaId},
              {"kind", KindName(file)},
              {"template", file.templateName},
              {"size", Whole(file.size)},
              {"quota", file.quota > 0 ? Whole(file.quota) : Json(nullptr)},
              {"quotaUse", use && !IsInvalid(*use) ? Json(*use) : Json(nullptr)},
              {"quotaLevel", QuotaLevelName(file.quotaLevel)},
              {"documents", Whole(file.documents)},
              {"attachmentBytes", Whole(file.attachmentBytes)},
              {"oldDocuments", Whole(file.oldDocuments)},
              {"oldBytes", Whole(file.oldBytes)},
              {"oldMonths", Whole(file.oldMonths)},
              {"fullTextIndex", Json{{"indexed", file.ftIndexed}, {"bytes", Whole(file.ftBytes)}}},
              {"replication", file.replication},
              {"outOfOffice", OutOfOfficeJson(file, asOf)},
              {"ownerMismatch", file.ownerMismatch},
              {"analysed", TimeOrNull(file.analysed)},
              {"stale", file.stale},
              {"analysedByLatestPass", file.analysedByLatest},
              {"source", file.source}};
  return WithKeys(Dump(object), "\"years\":" + YearsText(file.years, file.analysed));
}

// Serves each server as well as the domain, so both have the same keys. The caller passes the time
// that belongs to the totals, which decides only the part year.
Json TotalsJson(const Totals& totals, std::optional<Seconds> asOf) {
  return Json{{"mailFiles", totals.mailFiles},
              {"persons", totals.persons},
              {"mailIns", totals.mailIns},
              {"size", Whole(totals.size)},
              {"quota", Whole(totals.quota)},
              {"withQuota", totals.withQuota},
              {"sizeWithQuota", Whole(totals.sizeWithQuota)},
              {"overQuota", totals.overQuota},
              {"quotaWarning", totals.quotaWarning},
              {"documents", Whole(totals.documents)},
              {"attachmentBytes", Whole(totals.attachmentBytes)},
              {"oldDocuments", Whole(totals.oldDocuments)},
              {"oldBytes", Whole(totals.oldBytes)},
              {"ftBytes", Whole(totals.ftBytes)},
              {"attachmentClasses", Classes(totals.classes)},
              {"years", Years(totals.years, asOf)}};
}

Json Indexes(const std::vector<size_t>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json out = Json::array();
  for (size_t i : list) out.push_back(i);
  return out;
}

// Texts come from mail files and may hold bytes that are not UTF-8 (a text
// the task cut inside a character): they are written with U+FFFD in their
// place rather than ending the report.
std::string Dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Text(const Json& value) { return Dump(value); }
const std::string& Text(const std::string& text) { return text; }

// The document is written key by key and element by element, each element
// one compact line, so that memory stays that of one element however many
// mail files there are.

class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) { out_ << "{"; }
  ~Writer() { out_ << "\n}\n"; }
  void Key(const char* key, const Json& value) { Start(key) << Dump(value); }
  // `toJson` gives each item's JSON value, or its text.
  template <typename Items, typename ToJson>
  void List(const char* key, const Items& items, ToJson toJson) {
    Start(key) << "[";
    bool first = true;
    for (const auto& item : items) {
      out_ << (first ? "\n    " : ",\n    ") << Text(toJson(item));
      first = false;
    }
    out_ << (first ? "]" : "\n  ]");
  }

 private:
  // Writes the separator and the key, and leaves the stream ready for the value, which the caller
  // must write before the next key starts.
  std::ostream& Start(const char* key) {
    out_ << (first_ ? "\n  " : ",\n  ") << Json(key).dump() << ": ";
    first_ = false;
    return out_;
  }
  // Held by reference: the stream must outlive the writer, whose destructor still writes to it.
  std::ostream& out_;
  bool first_ = true;
};

Json ServerJson(const Server& server) {
  return Json{{"name", server.name},
              {"dataDirectory", server.apart.empty() ? Json(nullptr) : Json(server.apart)},
              {"asOf", TimeOrNull(server.asOf)},
              {"mailFiles", Indexes(server.mailFiles)},
              {"notAnalysed", server.notAnalysed},
              {"totals", TotalsJson(server.totals, server.asOf)}};
}

Json ForecastJson(const Report& report, const Forecast& forecast) {
  const MailFile& file = report.mailFiles[forecast.mailFile];
  return Json{{"mailFile", forecast.mailFile},
              {"growthPerYear", Whole(forecast.growthPerYear)},
              {"measuredYears", forecast.fromYears},
              {"reached", forecast.reached},
              {"reachDate", TimeOrNull(forecast.reachDate)},
              {"archivable", Whole(forecast.archivable)},
              {"sizeAfterArchiving", Whole(file.size - forecast.archivable)}};
}

Json GrowthJson(const Comparison& comparison, const Growth& g) {
  return Json{{"mailFile", g.mailFile},
              {"sizeThen", Whole(comparison.files[g.earlier].size)},
              {"size", Whole(g.size)},
              {"documents", Whole(g.documents)},
              {"days", g.days ? Json(*g.days) : Json(nullptr)}};
}

Json GoneJson(const EarlierFile& file) {
  return Json{{"server", file.server},
              {"dataDirectory", file.apart.empty() ? Json(nullptr) : Json(file.apart)},
              {"owner", file.owner},
              {"path", file.path},
              {"replicaId", file.replicaId},
              {"size", Whole(file.size)},
              {"documents", Whole(file.documents)},
              {"analysed", TimeOrNull(file.analysed)}};
}

// An object of the whole report that a section row stands alone in, with
// the keys first that say whose it is.
Json Owned(Json whose, const Json& object) {
  for (const auto& [key, value] : object.items()) whose[key] = value;
  return whose;
}

Json FileKeys(const MailFile& file) {
  return Json{{"server", file.server}, {"owner", file.owner}, {"path", file.path},
              {"replicaId", file.replicaId}};
}

// A server's keys; for the domain (null) the server is null.
Json ServerKeys(const Server* server) {
  if (server == nullptr) return Json{{"server", nullptr}, {"dataDirectory", nullptr}};
  return Json{{"server", server->name},
              {"dataDirectory", server->apart.empty() ? Json(nullptr) : Json(server->apart)}};
}

// The rows of one section: the objects the whole report holds for it (a
// list of mail files as their MailFile objects), each one line. Rows that
// the whole report keeps inside another object (a server's years, a mail
// file's forecast) carry the keys of whose they are.
void SectionRows(const Report& report, const std::string& section, Writer* json) {
  auto files = [&](const std::vector<size_t>& list) {
    json->List("rows", list, [&](size_t i) { return MailFileText(report.mailFiles[i], report.asOf); });
  };
  // Per server, then the domain when there are several, as the tables list them.
  std::vector<const Server*> servers;
  for (const Server& server : report.servers) servers.push_back(&server);
  if (report.servers.size() > 1) servers.push_back(nullptr);
  auto totalsOf = [&](const Server* server) -> const Totals& {
    return server != nullptr ? server->totals : report.domain;
  };
  const std::pair<const char*, const std::vector<size_t>*> lists[] = {
      {"overquota", &report.overQuota},     {"quotawarning", &report.quotaWarning},
      {"nearestquota", &report.nearestQuota}, {"largest", &report.largest},
      {"archiving", &report.archiving},     {"noquota", &report.noQuota},
      {"ownermismatch", &report.ownerMismatches}, {"outofoffice", &report.outOfOffice},
      {"stale", &report.stale}};
  for (const auto& [id, list] : lists)
    if (section == id) return files(*list);
  if (section == "mailfiles" || section == "settings") {
    std::vector<size_t> all(report.mailFiles.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return files(all);
  }
  if (section == "servers") {
    json->List("rows", report.servers, ServerJson);
    json->Key("domain", TotalsJson(report.domain, report.asOf));
    return;
  }
  if (section == "forecast")
    return json->List("rows", report.forecast, [&](const Forecast& forecast) {
      return Owned(FileKeys(report.mailFiles[forecast.mailFile]), ForecastJson(report, forecast));
    });
  if (section == "serveryears" || section == "attachments") {
    std::vector<std::pair<const Server*, size_t>> rows;
    for (const Server* server : servers) {
      const size_t count = section == "attachments" ? SIZE_CLASSES : totalsOf(server).years.size();
      for (size_t k = 0; k < count; ++k) rows.emplace_back(server, k);
    }
    return json->List("rows", rows, [&](const std::pair<const Server*, size_t>& row) {
      const Totals& totals = totalsOf(row.first);
      const std::optional<Seconds> asOf = row.first != nullptr ? row.first->asOf : report.asOf;
      std::string keys;
      if (section == "attachments") AppendClassKeys(&keys, totals.classes, static_cast<int>(row.second));
      else AppendYearKeys(&keys, totals.years[row.second], asOf);
      return WithKeys(Dump(ServerKeys(row.first)), keys);
    });
  }
  if (section == "years") {
    std::vector<std::pair<size_t, size_t>> rows;
    for (size_t i = 0; i < report.mailFiles.size(); ++i)
      for (size_t y = 0; y < report.mailFiles[i].years.size(); ++y) rows.emplace_back(i, y);
    return json->List("rows", rows, [&](const std::pair<size_t, size_t>& row) {
      const MailFile& file = report.mailFiles[row.first];
      std::string year;
      AppendYearKeys(&year, file.years[row.second], file.analysed);
      return WithKeys(Dump(FileKeys(file)), year);
    });
  }
  if (!report.comparison) return;
  const Comparison& comparison = *report.comparison;
  auto growth = [&](size_t g) {
    const Growth& grown = comparison.growth[g];
    return Owned(FileKeys(report.mailFiles[grown.mailFile]), GrowthJson(comparison, grown));
  };
  if (section == "appeared") return files(comparison.appeared);
  if (section == "fastestgrowing") return json->List("rows", comparison.fastest, growth);
  if (section == "growth") {
    std::vector<size_t> all(comparison.growth.size());
    for (size_t g = 0; g < all.size(); ++g) all[g] = g;
    return json->List("rows", all, growth);
  }
  if (section == "gone")
    return json->List("rows", comparison.gone,
                      [&](size_t e) { return GoneJson(comparison.files[e]); });
}

}  // namespace

void WriteJson(const Report& report, std::ostream& out, const std::string& section) {
  Writer json(out);
  json.Key("schema", JSON_SCHEMA);
  if (!section.empty()) {
    for (const Table& table : SectionTables(report, section)) {
      json.Key("section", table.id);
      json.Key("title", table.title);
      SectionRows(report, section, &json);
    }
    return;
  }
  json.Key("asOf", TimeOrNull(report.asOf));
  json.Key("staleDays", report.staleDays);
  json.Key("warnPercent", report.warnPercent);
  json.Key("top", report.top);
  json.Key("partYear", report.partYear ? Json(*report.partYear) : Json(nullptr));
  json.Key("sources", report.sources);
  json.Key("documentsRead", Json{{"main", report.mainDocsRead}, {"year", report.yearDocsRead}});
  json.Key("orphanYearDocuments", report.orphanYearDocs);
  json.List("servers", report.servers, ServerJson);
  json.Key("domain", TotalsJson(report.domain, report.asOf));
  json.List("mailFiles", report.mailFiles,
            [&](const MailFile& file) { return MailFileText(file, report.asOf); });
  json.Key("nearestQuota", Indexes(report.nearestQuota));
  json.Key("overQuota", Indexes(report.overQuota));
  json.Key("quotaWarning", Indexes(report.quotaWarning));
  json.Key("noQuota", Indexes(report.noQuota));
  json.Key("archiving", Indexes(report.archiving));
  json.Key("largest", Indexes(report.largest));
  json.Key("ownerMismatches", Indexes(report.ownerMismatches));
  json.Key("outOfOffice", Indexes(report.outOfOffice));
  json.Key("stale", Indexes(report.stale));
  json.List("forecast", report.forecast,
            [&](const Forecast& forecast) { return ForecastJson(report, forecast); });
  if (!report.comparison) {
    json.Key("comparison", nullptr);
    return;
  }
  const Comparison& comparison = *report.comparison;
  Json growth = Json::array();
  for (const Growth& g : comparison.growth) growth.push_back(GrowthJson(comparison, g));
  Json gone = Json::array();
  for (size_t e : comparison.gone) gone.push_back(GoneJson(comparison.files[e]));
  json.Key("comparison", Json{{"source", comparison.source},
                              {"asOf", TimeOrNull(comparison.asOf)},
                              {"growth", growth},
                              {"fastest", Indexes(comparison.fastest)},
                              {"appeared", Indexes(comparison.appeared)},
                              {"gone", gone}});
}

}  // namespace report
