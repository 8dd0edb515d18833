// The report as JSON, in the schema docs/report.md describes: sizes in
// bytes, times as ISO 8601 UTC texts, lists as indexes into "mailFiles".
#include <cmath>
#include <nlohmann/json.hpp>
#include <ostream>

#include "report/report.h"
#include "report/value.h"

namespace report {
namespace {

using Json = nlohmann::ordered_json;

constexpr char SCHEMA[] = "sorvane-report/1";

Json Whole(double value) {
  if (IsInvalid(value)) return nullptr;
  return static_cast<int64_t>(std::llround(value));
}

Json TimeOrNull(std::optional<Seconds> when) {
  return when ? Json(IsoTime(*when)) : Json(nullptr);
}

Json Classes(const SizeClasses& classes) {
  Json list = Json::array();
  for (int k = 0; k < SIZE_CLASSES; ++k)
    list.push_back(Json{{"class", k + 1},
                        {"range", SizeClassLabel(k)},
                        {"count", Whole(classes.count[k])},
                        {"bytes", Whole(classes.bytes[k])}});
  return list;
}

Json Kind(const KindYear& kind) {
  return Json{{"documents", Whole(kind.documents)},
              {"size", Whole(kind.size)},
              {"attachmentBytes", Whole(kind.attachmentBytes)},
              {"attachmentClasses", Classes(kind.classes)}};
}

Json Years(const std::vector<YearStats>& years) {
  Json list = Json::array();
  for (const YearStats& year : years)
    list.push_back(Json{{"year", year.year}, {"mail", Kind(year.mail)}, {"calendar", Kind(year.calendar)}});
  return list;
}

Json OutOfOfficeJson(const MailFile& file, std::optional<Seconds> asOf) {
  return Json{{"enabled", file.ooo.enabled},
              {"now", OooText(file, asOf)},
              {"subject", file.ooo.subject},
              {"leave", TimeOrNull(file.ooo.leave)},
              {"return", TimeOrNull(file.ooo.back)}};
}

Json MailFileJson(const MailFile& file, std::optional<Seconds> asOf) {
  std::optional<double> use = file.QuotaUse();
  return Json{{"server", file.server},
              {"owner", file.owner},
              {"path", file.path},
              {"replicaId", file.replicaId},
              {"kind", KindName(file)},
              {"template", file.templateName},
              {"size", Whole(file.size)},
              {"quota", file.quota > 0 ? Whole(file.quota) : Json(nullptr)},
              {"quotaUse", use && !IsInvalid(*use) ? Json(*use) : Json(nullptr)},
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
              {"source", file.source},
              {"years", Years(file.years)}};
}

Json TotalsJson(const Totals& totals) {
  return Json{{"mailFiles", totals.mailFiles},
              {"persons", totals.persons},
              {"mailIns", totals.mailIns},
              {"size", Whole(totals.size)},
              {"quota", Whole(totals.quota)},
              {"documents", Whole(totals.documents)},
              {"attachmentBytes", Whole(totals.attachmentBytes)},
              {"oldDocuments", Whole(totals.oldDocuments)},
              {"oldBytes", Whole(totals.oldBytes)},
              {"ftBytes", Whole(totals.ftBytes)},
              {"attachmentClasses", Classes(totals.classes)},
              {"years", Years(totals.years)}};
}

Json Indexes(const std::vector<size_t>& list) {
  Json out = Json::array();
  for (size_t i : list) out.push_back(i);
  return out;
}

// The document is written key by key and element by element, each element
// one compact line, so that memory stays that of one element however many
// mail files there are.
class Writer {
 public:
  explicit Writer(std::ostream& out) : out_(out) { out_ << "{"; }
  ~Writer() { out_ << "\n}\n"; }
  void Key(const char* key, const Json& value) { Start(key) << value.dump(); }
  template <typename Items, typename ToJson>
  void List(const char* key, const Items& items, ToJson toJson) {
    Start(key) << "[";
    bool first = true;
    for (const auto& item : items) {
      out_ << (first ? "\n    " : ",\n    ") << toJson(item).dump();
      first = false;
    }
    out_ << (first ? "]" : "\n  ]");
  }

 private:
  std::ostream& Start(const char* key) {
    out_ << (first_ ? "\n  " : ",\n  ") << Json(key).dump() << ": ";
    first_ = false;
    return out_;
  }
  std::ostream& out_;
  bool first_ = true;
};

}  // namespace

void WriteJson(const Report& report, std::ostream& out) {
  Writer json(out);
  json.Key("schema", SCHEMA);
  json.Key("asOf", TimeOrNull(report.asOf));
  json.Key("staleDays", report.staleDays);
  json.Key("sources", report.sources);
  json.Key("documentsRead", Json{{"main", report.mainDocsRead}, {"year", report.yearDocsRead}});
  json.Key("orphanYearDocuments", report.orphanYearDocs);
  json.List("servers", report.servers, [](const Server& server) {
    return Json{{"name", server.name},
                {"dataDirectory", server.apart.empty() ? Json(nullptr) : Json(server.apart)},
                {"asOf", TimeOrNull(server.asOf)},
                {"mailFiles", Indexes(server.mailFiles)},
                {"totals", TotalsJson(server.totals)}};
  });
  json.Key("domain", TotalsJson(report.domain));
  json.List("mailFiles", report.mailFiles,
            [&](const MailFile& file) { return MailFileJson(file, report.asOf); });
  json.Key("nearestQuota", Indexes(report.nearestQuota));
  json.Key("largest", Indexes(report.largest));
  json.Key("ownerMismatches", Indexes(report.ownerMismatches));
  json.Key("outOfOffice", Indexes(report.outOfOffice));
  json.Key("stale", Indexes(report.stale));
  json.List("forecast", report.forecast, [&](const Forecast& forecast) {
    const MailFile& file = report.mailFiles[forecast.mailFile];
    return Json{{"mailFile", forecast.mailFile},
                {"growthPerYear", Whole(forecast.growthPerYear)},
                {"measuredYears", forecast.fromYears},
                {"reached", forecast.reached},
                {"reachDate", TimeOrNull(forecast.reachDate)},
                {"archivable", Whole(forecast.archivable)},
                {"sizeAfterArchiving", Whole(file.size - forecast.archivable)}};
  });
}

}  // namespace report
