// The report's sums and lists: per server and domain totals, stale entries,
// the mail files nearest their quota, the largest ones, owner mismatches,
// out-of-office, and the quota forecast.
#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include "report/report.h"

namespace report {
namespace {

constexpr double DAYS_PER_YEAR = 365.25;

void AddYears(const std::vector<YearStats>& from, std::vector<YearStats>* into) {
  for (const YearStats& year : from) {
    auto at = std::lower_bound(into->begin(), into->end(), year.year,
                               [](const YearStats& y, int value) { return y.year < value; });
    if (at == into->end() || at->year != year.year) at = into->insert(at, YearStats{year.year, {}, {}});
    at->mail.Add(year.mail);
    at->calendar.Add(year.calendar);
  }
}

double SizeOfYear(const MailFile& file, int year) {
  for (const YearStats& y : file.years)
    if (y.year == year) return y.Size();
  return 0;
}

// The forecast of one mail file with a quota: it grows each year by what the
// documents of a complete year hold, measured as the mean of the last two
// complete years before the year it was analysed in.
std::optional<Forecast> ForecastOf(const MailFile& file, size_t index) {
  if (file.quota <= 0 || !file.analysed) return std::nullopt;
  Forecast forecast;
  forecast.mailFile = index;
  const int runYear = YearOf(*file.analysed);
  forecast.fromYears = {runYear - 2, runYear - 1};
  forecast.growthPerYear = (SizeOfYear(file, runYear - 2) + SizeOfYear(file, runYear - 1)) / 2;
  forecast.archivable = file.oldBytes;
  if (file.size >= file.quota) {
    forecast.reached = true;
    forecast.reachDate = *file.analysed;
    return forecast;
  }
  if (forecast.growthPerYear <= 0) return std::nullopt;  // it does not grow: never
  const double days = (file.quota - file.size) / forecast.growthPerYear * DAYS_PER_YEAR;
  if (days > FORECAST_HORIZON_DAYS) return std::nullopt;
  forecast.reachDate = *file.analysed + static_cast<Seconds>(days * SECONDS_PER_DAY);
  return forecast;
}

// Same server and replica ID from two data directories: one mail file read
// twice (two copies of one statistics database); the newest picture stays.
// Within one database every Main document counts, as it stands there.
void DropDuplicates(Report* report) {
  std::map<std::pair<std::string, std::string>, size_t> kept;
  std::vector<MailFile> unique;
  for (MailFile& file : report->mailFiles) {
    auto key = std::make_pair(file.server, file.replicaId);
    auto it = kept.find(key);
    if (it == kept.end() || unique[it->second].source == file.source) {
      kept.emplace(key, unique.size());
      unique.push_back(std::move(file));
      continue;
    }
    ++report->duplicatesDropped;
    if (file.analysed.value_or(0) > unique[it->second].analysed.value_or(0))
      unique[it->second] = std::move(file);
  }
  report->mailFiles = std::move(unique);
}

QuotaLevel LevelOf(const MailFile& file, double warnPercent) {
  const std::optional<double> use = file.QuotaUse();
  if (!use) return QuotaLevel::kNoQuota;
  if (file.size >= file.quota) return QuotaLevel::kOver;
  return *use >= warnPercent ? QuotaLevel::kWarning : QuotaLevel::kOk;
}

// The first `top` of `list` after ordering it by `before`.
template <typename Before>
std::vector<size_t> Top(std::vector<size_t> list, size_t top, Before before) {
  std::stable_sort(list.begin(), list.end(), before);
  list.resize(std::min(list.size(), top));
  return list;
}

// Matches the mail files with those of the earlier report by server and
// replica ID, as duplicates are matched.
void Compare(Report* report) {
  Comparison& comparison = *report->comparison;
  std::map<std::pair<std::string, std::string>, size_t> earlier;
  for (size_t e = 0; e < comparison.files.size(); ++e)
    earlier.emplace(std::make_pair(comparison.files[e].server, comparison.files[e].replicaId), e);
  std::vector<bool> matched(comparison.files.size(), false);
  for (size_t i = 0; i < report->mailFiles.size(); ++i) {
    const MailFile& file = report->mailFiles[i];
    auto it = earlier.find(std::make_pair(file.server, file.replicaId));
    if (it == earlier.end()) {
      comparison.appeared.push_back(i);
      continue;
    }
    matched[it->second] = true;
    const EarlierFile& before = comparison.files[it->second];
    Growth growth{i, it->second, file.size - before.size, file.documents - before.documents, {}};
    if (file.analysed && before.analysed)
      growth.days = static_cast<double>(*file.analysed - *before.analysed) / SECONDS_PER_DAY;
    comparison.growth.push_back(growth);
  }
  for (size_t e = 0; e < comparison.files.size(); ++e)
    if (!matched[e]) comparison.gone.push_back(e);
  std::vector<size_t> growing;
  for (size_t g = 0; g < comparison.growth.size(); ++g)
    if (comparison.growth[g].size > 0) growing.push_back(g);
  comparison.fastest = Top(growing, report->top, [&](size_t a, size_t b) {
    return comparison.growth[a].size > comparison.growth[b].size;
  });
}

}  // namespace

int YearOf(Seconds when) {
  using namespace std::chrono;
  const sys_days day{days{when >= 0 ? when / SECONDS_PER_DAY
                                    : (when - SECONDS_PER_DAY + 1) / SECONDS_PER_DAY}};
  return static_cast<int>(year_month_day{day}.year());
}

const char* QuotaLevelName(QuotaLevel level) {
  switch (level) {
    case QuotaLevel::kOver: return "over";
    case QuotaLevel::kWarning: return "warning";
    case QuotaLevel::kOk: return "ok";
    case QuotaLevel::kNoQuota: break;
  }
  return "no quota";
}

void SizeClasses::Add(const SizeClasses& other) {
  for (int k = 0; k < SIZE_CLASSES; ++k) {
    count[k] += other.count[k];
    bytes[k] += other.bytes[k];
  }
}

void KindYear::Add(const KindYear& other) {
  documents += other.documents;
  size += other.size;
  attachmentBytes += other.attachmentBytes;
  classes.Add(other.classes);
}

bool OutOfOffice::AwayAt(Seconds when) const {
  if (!enabled) return false;
  if (leave && when < *leave) return false;
  if (back && when >= *back) return false;
  return true;
}

std::optional<double> MailFile::QuotaUse() const {
  if (quota <= 0) return std::nullopt;
  return size / quota * 100.0;
}

void Totals::Add(const MailFile& file) {
  ++mailFiles;
  ++(file.mailIn ? mailIns : persons);
  size += file.size;
  if (file.quotaLevel != QuotaLevel::kNoQuota) {
    ++withQuota;
    sizeWithQuota += file.size;
    quota += file.quota;
  }
  overQuota += file.quotaLevel == QuotaLevel::kOver;
  quotaWarning += file.quotaLevel == QuotaLevel::kWarning;
  documents += file.documents;
  attachmentBytes += file.attachmentBytes;
  oldDocuments += file.oldDocuments;
  oldBytes += file.oldBytes;
  ftBytes += file.ftBytes;
  for (const YearStats& year : file.years) {
    classes.Add(year.mail.classes);
    classes.Add(year.calendar.classes);
  }
  AddYears(file.years, &years);
}

void Summarise(Report* report) {
  DropDuplicates(report);
  std::vector<MailFile>& files = report->mailFiles;
  std::stable_sort(files.begin(), files.end(), [](const MailFile& a, const MailFile& b) {
    return std::tie(a.server, a.owner, a.path) < std::tie(b.server, b.owner, b.path);
  });

  for (MailFile& file : files) file.quotaLevel = LevelOf(file, report->warnPercent);
  report->servers.clear();
  for (size_t i = 0; i < files.size(); ++i) {
    if (report->servers.empty() || report->servers.back().name != files[i].server)
      report->servers.push_back(Server{files[i].server, std::nullopt, {}, {}});
    Server& server = report->servers.back();
    server.mailFiles.push_back(i);
    server.totals.Add(files[i]);
    report->domain.Add(files[i]);
    if (files[i].analysed) {
      server.asOf = std::max(server.asOf.value_or(*files[i].analysed), *files[i].analysed);
      report->asOf = std::max(report->asOf.value_or(*files[i].analysed), *files[i].analysed);
    }
  }

  const Seconds staleBy = static_cast<Seconds>(report->staleDays) * SECONDS_PER_DAY;
  for (const Server& server : report->servers) {
    for (size_t i : server.mailFiles) {
      MailFile& file = files[i];
      file.stale = server.asOf && (!file.analysed || *file.analysed < *server.asOf - staleBy);
      if (file.stale) report->stale.push_back(i);
    }
  }

  if (report->asOf) report->partYear = YearOf(*report->asOf);

  std::vector<size_t> withQuota, all, old;
  for (size_t i = 0; i < files.size(); ++i) {
    all.push_back(i);
    if (files[i].QuotaUse()) withQuota.push_back(i);
    else report->noQuota.push_back(i);
    if (files[i].quotaLevel == QuotaLevel::kOver) report->overQuota.push_back(i);
    if (files[i].quotaLevel == QuotaLevel::kWarning) report->quotaWarning.push_back(i);
    if (files[i].oldBytes > 0) old.push_back(i);
    if (files[i].ownerMismatch) report->ownerMismatches.push_back(i);
    if (files[i].ooo.enabled) report->outOfOffice.push_back(i);
    if (auto forecast = ForecastOf(files[i], i)) report->forecast.push_back(*forecast);
  }
  auto byUse = [&](size_t a, size_t b) { return *files[a].QuotaUse() > *files[b].QuotaUse(); };
  auto bySize = [&](size_t a, size_t b) { return files[a].size > files[b].size; };
  report->nearestQuota = Top(withQuota, report->top, byUse);
  report->overQuota = Top(report->overQuota, report->overQuota.size(), byUse);
  report->quotaWarning = Top(report->quotaWarning, report->quotaWarning.size(), byUse);
  report->noQuota = Top(report->noQuota, report->noQuota.size(), bySize);
  report->largest = Top(all, report->top, bySize);
  report->archiving = Top(old, report->top,
                          [&](size_t a, size_t b) { return files[a].oldBytes > files[b].oldBytes; });
  if (report->comparison) Compare(report);
  std::stable_sort(report->forecast.begin(), report->forecast.end(),
                   [](const Forecast& a, const Forecast& b) { return *a.reachDate < *b.reachDate; });
}

}  // namespace report
