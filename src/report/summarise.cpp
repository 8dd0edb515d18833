// The report's sums and lists: per server and domain totals, stale entries,
// the mail files nearest their quota, the largest ones, owner mismatches,
// out-of-office, and the quota forecast.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <tuple>

#include "report/report.h"
#include "report/value.h"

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
// complete years before the year it was analysed in. A mail file whose size
// or quota is invalid has no forecast; one whose growth is invalid has one
// only when it is at its quota already.
std::optional<Forecast> ForecastOf(const MailFile& file, size_t index) {
  if (IsInvalid(file.size) || IsInvalid(file.quota) || file.quota <= 0 || !file.analysed)
    return std::nullopt;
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
  if (IsInvalid(forecast.growthPerYear)) return std::nullopt;
  if (forecast.growthPerYear <= 0) return std::nullopt;  // it does not grow: never
  const double days = (file.quota - file.size) / forecast.growthPerYear * DAYS_PER_YEAR;
  if (days > FORECAST_HORIZON_DAYS) return std::nullopt;
  forecast.reachDate = *file.analysed + static_cast<Seconds>(days * SECONDS_PER_DAY);
  return forecast;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

// Data directories whose own servers carry one name are either copies of
// one server (their mail files of that name share replica IDs: one server,
// each replica counted once) or different servers that happen to share the
// name (no replica ID in common: kept apart, each with its data directory).
// Either way one warning says which.
void SeparateNamesakes(Report* report) {
  std::map<std::string, std::vector<std::string>> dirsOfName;
  for (size_t i = 0; i < report->sources.size() && i < report->sourceServers.size(); ++i)
    if (!report->sourceServers[i].empty())
      dirsOfName[report->sourceServers[i]].push_back(report->sources[i]);
  for (const auto& [name, dirs] : dirsOfName) {
    if (dirs.size() < 2) continue;
    auto ownDir = [&](const std::string& source) {
      return std::find(dirs.begin(), dirs.end(), source) != dirs.end();
    };
    std::map<std::string, std::set<std::string>> replicasOf;  // data directory -> replica IDs
    for (const MailFile& file : report->mailFiles)
      if (file.server == name && ownDir(file.source)) replicasOf[file.source].insert(file.replicaId);
    if (replicasOf.size() < 2) continue;  // only one of them holds that server's mail files
    std::set<std::string> seen, shared;
    for (const auto& [dir, replicas] : replicasOf)
      for (const std::string& replica : replicas)
        if (!seen.insert(replica).second) shared.insert(replica);
    if (!shared.empty()) {
      report->warnings.push_back(Listed(dirs) + " each hold a server named " + name + ", sharing " +
                                 std::to_string(shared.size()) +
                                 " replica IDs: shown as one server, each replica ID counted once "
                                 "with its newest picture");
      continue;
    }
    for (MailFile& file : report->mailFiles) {
      if (file.server != name) continue;
      file.apart = file.source;
      // Read from a database that another server shares: it goes with the
      // namesake that holds its replica.
      if (!ownDir(file.source))
        for (const auto& [dir, replicas] : replicasOf)
          if (replicas.count(file.replicaId) != 0) file.apart = dir;
    }
    report->warnings.push_back(Listed(dirs) + " each hold a server named " + name +
                               ", with no replica ID in common: shown as separate servers, each "
                               "with its data directory");
  }
}

// Same server and replica ID from two data directories: one mail file read
// twice (two copies of one statistics database); the newest picture stays.
// Within one database every Main document counts, as it stands there.
void DropDuplicates(Report* report) {
  std::map<std::tuple<std::string, std::string, std::string>, size_t> kept;
  std::vector<MailFile> unique;
  for (MailFile& file : report->mailFiles) {
    auto key = std::make_tuple(file.server, file.apart, file.replicaId);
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
  if (IsInvalid(*use)) return QuotaLevel::kInvalid;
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

// The top lists over the mail files `among`. An invalid size, quota use or
// old size ranks nowhere.
TopLists TopListsOf(const std::vector<MailFile>& files, const std::vector<size_t>& among, size_t top) {
  std::vector<size_t> withQuota, sized, old;
  for (size_t i : among) {
    if (!IsInvalid(files[i].size)) sized.push_back(i);
    if (files[i].quotaLevel != QuotaLevel::kNoQuota && files[i].quotaLevel != QuotaLevel::kInvalid)
      withQuota.push_back(i);
    if (files[i].oldBytes > 0) old.push_back(i);  // false for an invalid one
  }
  TopLists lists;
  lists.nearestQuota = Top(withQuota, top, [&](size_t a, size_t b) {
    return *files[a].QuotaUse() > *files[b].QuotaUse();
  });
  lists.largest = Top(sized, top, [&](size_t a, size_t b) { return files[a].size > files[b].size; });
  lists.archiving =
      Top(old, top, [&](size_t a, size_t b) { return files[a].oldBytes > files[b].oldBytes; });
  return lists;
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
  auto fastest = [&](const std::string* server, const std::string* apart) {
    std::vector<size_t> growing;
    for (size_t g = 0; g < comparison.growth.size(); ++g) {
      const MailFile& file = report->mailFiles[comparison.growth[g].mailFile];
      if (comparison.growth[g].size > 0 &&
          (server == nullptr || (file.server == *server && file.apart == *apart)))
        growing.push_back(g);
    }
    return Top(growing, report->top, [&](size_t a, size_t b) {
      return comparison.growth[a].size > comparison.growth[b].size;
    });
  };
  comparison.fastest = fastest(nullptr, nullptr);
  // Growth means something only against an earlier picture of these servers.
  std::set<std::string> earlierServers;
  for (const EarlierFile& file : comparison.files) earlierServers.insert(file.server);
  const bool shared = std::any_of(report->servers.begin(), report->servers.end(),
                                  [&](const Server& s) { return earlierServers.count(s.name) != 0; });
  if (!shared && !earlierServers.empty()) {
    std::vector<std::string> names(earlierServers.begin(), earlierServers.end());
    report->warnings.push_back(comparison.source + " names none of the servers read (it holds " +
                               Listed(names) + "): every mail file shows as appeared, every one of "
                               "it as gone");
  }
  if (comparison.asOf && report->asOf && *comparison.asOf >= *report->asOf) {
    const bool same = *comparison.asOf == *report->asOf;
    report->warnings.push_back(comparison.source + " is not an earlier report: its latest pass (" +
                               IsoTime(*comparison.asOf) + ") is " +
                               (same ? "the same as" : "later than") + " this report's (" +
                               IsoTime(*report->asOf) + "), so " +
                               (same ? "no growth shows" : "the growth shown runs backwards"));
  }
  for (Server& server : report->servers) server.top.fastest = fastest(&server.name, &server.apart);
}

}  // namespace

int YearOf(Seconds when) {
  using namespace std::chrono;
  const sys_days day{days{when >= 0 ? when / SECONDS_PER_DAY
                                    : (when - SECONDS_PER_DAY + 1) / SECONDS_PER_DAY}};
  return static_cast<int>(year_month_day{day}.year());
}

std::optional<Seconds> SecondsAt(int year, unsigned month, unsigned day, int hour, int minute,
                                 int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year} / std::chrono::month{month} /
                            std::chrono::day{day}};
  if (!date.ok()) return std::nullopt;
  return static_cast<Seconds>(sys_days{date}.time_since_epoch().count()) * SECONDS_PER_DAY +
         hour * 3600 + minute * 60 + second;
}

const char* QuotaLevelName(QuotaLevel level) {
  switch (level) {
    case QuotaLevel::kOver: return "over";
    case QuotaLevel::kWarning: return "warning";
    case QuotaLevel::kOk: return "ok";
    case QuotaLevel::kInvalid: return INVALID_TEXT;
    case QuotaLevel::kNoQuota: break;
  }
  return "no quota";
}

void SizeClasses::Add(const SizeClasses& other) {
  for (int k = 0; k < SIZE_CLASSES; ++k) {
    AddValid(&count[k], other.count[k]);
    AddValid(&bytes[k], other.bytes[k]);
  }
}

void KindYear::Add(const KindYear& other) {
  AddValid(&documents, other.documents);
  AddValid(&size, other.size);
  AddValid(&attachmentBytes, other.attachmentBytes);
  classes.Add(other.classes);
}

bool OutOfOffice::AwayAt(Seconds when) const {
  if (!enabled) return false;
  if (leave && when < *leave) return false;
  if (back && when >= *back) return false;
  return true;
}

std::optional<double> MailFile::QuotaUse() const {
  if (IsInvalid(quota)) return INVALID;
  if (quota <= 0) return std::nullopt;
  return IsInvalid(size) ? INVALID : size / quota * 100.0;
}

void Totals::Add(const MailFile& file) {
  ++mailFiles;
  ++(file.mailIn ? mailIns : persons);
  AddValid(&size, file.size);
  // A mail file whose size or quota is invalid is counted with neither
  // those that have a quota nor those that have none.
  if (file.quotaLevel != QuotaLevel::kNoQuota && file.quotaLevel != QuotaLevel::kInvalid) {
    ++withQuota;
    sizeWithQuota += file.size;
    quota += file.quota;
  }
  overQuota += file.quotaLevel == QuotaLevel::kOver;
  quotaWarning += file.quotaLevel == QuotaLevel::kWarning;
  AddValid(&documents, file.documents);
  AddValid(&attachmentBytes, file.attachmentBytes);
  AddValid(&oldDocuments, file.oldDocuments);
  AddValid(&oldBytes, file.oldBytes);
  AddValid(&ftBytes, file.ftBytes);
  for (const YearStats& year : file.years) {
    classes.Add(year.mail.classes);
    classes.Add(year.calendar.classes);
  }
  AddYears(file.years, &years);
}

void Summarise(Report* report) {
  SeparateNamesakes(report);
  DropDuplicates(report);
  std::vector<MailFile>& files = report->mailFiles;
  std::stable_sort(files.begin(), files.end(), [](const MailFile& a, const MailFile& b) {
    return std::tie(a.server, a.apart, a.owner, a.path) < std::tie(b.server, b.apart, b.owner, b.path);
  });

  for (MailFile& file : files) file.quotaLevel = LevelOf(file, report->warnPercent);
  report->servers.clear();
  for (size_t i = 0; i < files.size(); ++i) {
    if (report->servers.empty() || report->servers.back().name != files[i].server ||
        report->servers.back().apart != files[i].apart)
    {
      Server server;
      server.name = files[i].server;
      server.apart = files[i].apart;
      report->servers.push_back(std::move(server));
    }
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
  for (Server& server : report->servers) {
    for (size_t i : server.mailFiles) {
      MailFile& file = files[i];
      file.stale = server.asOf && (!file.analysed || *file.analysed < *server.asOf - staleBy);
      if (file.stale) report->stale.push_back(i);
      // A pass gives every mail file it analyses the same time.
      file.analysedByLatest = server.asOf && file.analysed == server.asOf;
      if (!file.analysedByLatest) {
        ++server.notAnalysed;
        report->notAnalysed.push_back(i);
      }
      for (size_t s = 0; s < report->sources.size() && s < report->sourceNow.size(); ++s)
        if (report->sources[s] == file.source)
          server.now = std::max(server.now.value_or(report->sourceNow[s]), report->sourceNow[s]);
    }
  }

  if (report->asOf) report->partYear = YearOf(*report->asOf);

  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].quotaLevel == QuotaLevel::kNoQuota) report->noQuota.push_back(i);
    if (files[i].quotaLevel == QuotaLevel::kOver) report->overQuota.push_back(i);
    if (files[i].quotaLevel == QuotaLevel::kWarning) report->quotaWarning.push_back(i);
    if (files[i].ownerMismatch) report->ownerMismatches.push_back(i);
    if (files[i].ooo.enabled) report->outOfOffice.push_back(i);
    if (auto forecast = ForecastOf(files[i], i)) report->forecast.push_back(*forecast);
  }
  auto byUse = [&](size_t a, size_t b) { return *files[a].QuotaUse() > *files[b].QuotaUse(); };
  // Mail files without a quota are listed whole, an invalid size last.
  auto bySize = [&](size_t a, size_t b) {
    return !IsInvalid(files[a].size) && (IsInvalid(files[b].size) || files[a].size > files[b].size);
  };
  report->overQuota = Top(report->overQuota, report->overQuota.size(), byUse);
  report->quotaWarning = Top(report->quotaWarning, report->quotaWarning.size(), byUse);
  report->noQuota = Top(report->noQuota, report->noQuota.size(), bySize);
  std::vector<size_t> everyFile(files.size());
  for (size_t i = 0; i < files.size(); ++i) everyFile[i] = i;
  const TopLists domainTop = TopListsOf(files, everyFile, report->top);
  report->nearestQuota = domainTop.nearestQuota;
  report->largest = domainTop.largest;
  report->archiving = domainTop.archiving;
  for (Server& server : report->servers) server.top = TopListsOf(files, server.mailFiles, report->top);
  if (report->comparison) Compare(report);
  std::stable_sort(report->forecast.begin(), report->forecast.end(),
                   [](const Forecast& a, const Forecast& b) { return *a.reachDate < *b.reachDate; });
}

}  // namespace report
