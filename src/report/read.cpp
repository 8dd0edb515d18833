// Reading one server's statistics database into the report's records,
// through its views and documents only: the Main documents as
// "$AllMainByServer" lists them, the year documents as "$AllMailStats" and
// "$AllCalStats" list them. Nothing is ever written.
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/base.h"
#include "report/report.h"
#include "report/value.h"
#include "stats/layout.h"

namespace report {
namespace {

// Texts of the statistics documents are short; this holds the longest one
// the task writes (the out-of-office body) with room to spare.
constexpr WORD TEXT_READ_LEN = 4095;
constexpr DWORD READ_ALL = 0xFFFFFFFF;

std::string StatusText(STATUS status) {
  char text[ERROR_TEXT_SIZE];
  LoadErrorText(nullptr, StatusCode(status), text, sizeof text);
  return text;
}

// The views the report reads, and the two the task needs besides them: a
// database without all five is not one the task has written.
const char* const REQUIRED_VIEWS[] = {VIEW_ALL_MAIN, VIEW_ALL_MAIL_STATS, VIEW_ALL_CAL_STATS,
                                      VIEW_ALL_MAIN_BY_SERVER, VIEW_ALL_SUB_DOCS};

// The note IDs of every entry of a flat view, in view order.
STATUS ReadViewNoteIds(DBHANDLE db, const char* view, std::vector<NOTEID>* ids) {
  NOTEID viewId = 0;
  STATUS status = NIFFindView(db, view, NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0);
  if (status != NOERROR) return status;
  HCOLLECTION collection = 0;
  status = NIFOpenCollection(db, db, viewId, 0, 0, &collection, nullptr, nullptr, nullptr, nullptr);
  if (status != NOERROR) return status;
  COLLECTIONPOSITION position{};
  WORD signal = 0;
  do {
    DHANDLE buffer = 0;
    DWORD returned = 0;
    signal = 0;
    status = NIFReadEntries(collection, &position, NAVIGATE_NEXT, 1, NAVIGATE_NEXT, READ_ALL,
                            READ_MASK_NOTEID, &buffer, nullptr, nullptr, &returned, &signal);
    if (status != NOERROR || buffer == 0) break;
    const auto* entries = static_cast<const NOTEID*>(LockHandle(buffer));
    if (entries == nullptr) {
      status = ERR_INVALID_HANDLE;
    } else {
      for (DWORD i = 0; i < returned; ++i)
        if ((entries[i] & NOTEID_CATEGORY) == 0) ids->push_back(entries[i]);
      UnlockHandle(buffer);
    }
    FreeHandle(buffer);
  } while (status == NOERROR && (signal & SIGNAL_MORE_TO_DO) != 0);
  STATUS closed = NIFCloseCollection(collection);
  return status != NOERROR ? status : closed;
}

std::string Text(NOTEHANDLE note, const char* item) {
  char buffer[TEXT_READ_LEN + 1];
  const WORD length = GetTextItem(note, item, buffer, TEXT_READ_LEN);
  return std::string(buffer, length);
}

// The years a date of the platform can have.
constexpr double FIRST_YEAR = 1;
constexpr double LAST_YEAR = 9999;

// Reads the numbers of one document, each checked once against what it
// measures: a missing item is 0, one that cannot be right is INVALID and
// named in Problems() ("mfSize inf, TotItem -3").
class NumberReader {
 public:
  explicit NumberReader(NOTEHANDLE note) : note_(note) {}
  double Read(const char* item, Measure measure) {
    double value = 0;
    if (!GetNumberItem(note_, item, &value)) return 0;
    if (IsPossible(value, measure)) return value;
    problems_ += (problems_.empty() ? "" : ", ") + std::string(item) + " " + ShownNumber(value);
    return INVALID;
  }
  const std::string& Problems() const { return problems_; }

 private:
  NOTEHANDLE note_;
  std::string problems_;
};

// A platform time as seconds since 1970; none when it is no date.
std::optional<Seconds> SecondsOf(const TIMEDATE& when) {
  TIME fields{};
  fields.GM = when;
  if (TimeDateToFields(&fields) != NOERROR) return std::nullopt;
  return SecondsAt(fields.year, static_cast<unsigned>(fields.month),
                   static_cast<unsigned>(fields.day), fields.hour, fields.minute, fields.second);
}

// A time item as seconds since 1970; none when missing or not a date (the
// zero date the task writes for an unset out-of-office date).
std::optional<Seconds> Time(NOTEHANDLE note, const char* item) {
  TIMEDATE when{};
  if (!NSFItemGetTime(note, item, &when)) return std::nullopt;
  return SecondsOf(when);
}

bool Flag(NOTEHANDLE note, const char* item) { return Text(note, item) == FLAG_YES; }

// The Main document's items and the fields they fill.
const std::pair<const char*, std::string MailFile::*> MAIN_TEXTS[] = {
    {ITEM_MF_SERVER, &MailFile::server},     {ITEM_MF_OWNER, &MailFile::owner},
    {ITEM_MF_PATH, &MailFile::path},         {ITEM_REP_ID, &MailFile::replicaId},
    {ITEM_MF_TEMPLATE_NAME, &MailFile::templateName}};
struct MainNumber {
  const char* item;
  double MailFile::*field;
  Measure measure;
};
const MainNumber MAIN_NUMBERS[] = {
    {ITEM_MF_SIZE, &MailFile::size, Measure::kBytes},
    {ITEM_MF_QUOTA, &MailFile::quota, Measure::kKilobytes},
    {ITEM_TOT_ITEM, &MailFile::documents, Measure::kCount},
    {ITEM_TOTAL_ATT, &MailFile::attachmentBytes, Measure::kBytes},
    {ITEM_OLD_COUNT, &MailFile::oldDocuments, Measure::kCount},
    {ITEM_TOT_OLD_SIZE, &MailFile::oldBytes, Measure::kBytes},
    {ITEM_OLD_MONTH, &MailFile::oldMonths, Measure::kCount},
    {ITEM_FT_SIZE, &MailFile::ftBytes, Measure::kBytes}};
const std::pair<const char*, bool MailFile::*> MAIN_FLAGS[] = {
    {ITEM_MF_TYPE, &MailFile::mailIn},           {ITEM_MF_FT_INDEX, &MailFile::ftIndexed},
    {ITEM_MF_REPLICATION, &MailFile::replication}, {ITEM_MF_OWNER_CHECK, &MailFile::ownerMismatch}};

// *problems: the numbers that cannot be right, "" when none.
MailFile ReadMainDoc(NOTEHANDLE note, const std::string& source, std::string* problems) {
  MailFile file;
  file.source = source;
  for (const auto& [item, field] : MAIN_TEXTS) file.*field = Text(note, item);
  NumberReader numbers(note);
  for (const MainNumber& number : MAIN_NUMBERS)
    file.*number.field = numbers.Read(number.item, number.measure);
  *problems = numbers.Problems();
  for (const auto& [item, field] : MAIN_FLAGS) file.*field = Flag(note, item);
  file.quota *= BYTES_PER_KB;  // the quota is kept in KB
  file.ooo.enabled = Flag(note, ITEM_OOO_STATE);
  file.ooo.subject = Text(note, ITEM_OOO_SUB);
  file.ooo.leave = Time(note, ITEM_OOO_LEAVE);
  file.ooo.back = Time(note, ITEM_OOO_RETURN);
  file.analysed = Time(note, ITEM_ITEM_STATS_DATE);
  return file;
}

// The items of the size classes ("att1", "attTot1" ...), named once.
struct ClassItemNames {
  char count[SIZE_CLASSES][ITEM_NAME_BUFFER_SIZE];
  char bytes[SIZE_CLASSES][ITEM_NAME_BUFFER_SIZE];
};

const ClassItemNames& ClassItems() {
  static const ClassItemNames names = [] {
    ClassItemNames made{};
    for (int k = 0; k < SIZE_CLASSES; ++k) {
      const auto number = static_cast<unsigned long>(k + 1);
      std::snprintf(made.count[k], sizeof made.count[k], ITEM_ATT_COUNT_FORMAT, number);
      std::snprintf(made.bytes[k], sizeof made.bytes[k], ITEM_ATT_SIZE_FORMAT, number);
    }
    return made;
  }();
  return names;
}

KindYear ReadYearDoc(NOTEHANDLE note, std::string* problems) {
  KindYear kind;
  NumberReader numbers(note);
  kind.documents = numbers.Read(ITEM_ITM_TOTAL, Measure::kCount);
  kind.size = numbers.Read(ITEM_NOTE_TOTAL_SIZE, Measure::kBytes);
  kind.attachmentBytes = numbers.Read(ITEM_ATT_TOTAL, Measure::kBytes);
  const ClassItemNames& names = ClassItems();
  for (int k = 0; k < SIZE_CLASSES; ++k) {
    kind.classes.count[k] = numbers.Read(names.count[k], Measure::kCount);
    kind.classes.bytes[k] = numbers.Read(names.bytes[k], Measure::kBytes);
  }
  *problems = numbers.Problems();
  return kind;
}

// A year document as it was read: whose, which year, what it holds.
struct YearDoc {
  std::string replicaId;
  std::string server;
  int year = 0;
  bool mail = true;
  KindYear values;
};

class StatsDatabase {
 public:
  explicit StatsDatabase(const std::string& source) : source_(source) {}
  ~StatsDatabase() {
    if (db_ != 0) NSFDbClose(db_);
  }
  StatsDatabase(const StatsDatabase&) = delete;
  StatsDatabase& operator=(const StatsDatabase&) = delete;

  std::string Open() {
    STATUS status = OpenDatabase(STATS_DB_PATH, &db_);
    if (StatusCode(status) == ERR_FILE_NOT_FOUND)
      return Where() + ": no statistics database (the server has no " + STATS_DB_PATH + ")";
    if (status != NOERROR) return Where() + ": cannot be read: " + StatusText(status);
    TemplateInfo info;
    if (GetTemplateInfo(db_, &info) != 1)
      return Where() + ": not a statistics database (it carries no template information)";
    const std::string templateName = info.templateName;
    LowerAscii(info.templateName);
    if (std::string(info.templateName) != STATS_TEMPLATE_NAME)
      return Where() + ": not a statistics database (its design is \"" + templateName +
             "\", not \"" + STATS_TEMPLATE_NAME + "\")";
    if (std::string(info.version) != STATS_DESIGN_VERSION)
      return Where() + ": design version \"" + info.version + "\"; this report reads version " +
             STATS_DESIGN_VERSION;
    for (const char* view : REQUIRED_VIEWS) {
      NOTEID viewId = 0;
      if (NIFFindView(db_, view, NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &viewId, 0) !=
          NOERROR)
        return Where() + ": not a statistics database (it has no view " + view + ")";
    }
    return "";
  }

  // Each Main document whose numbers cannot all be right adds one line to
  // *warnings.
  std::string ReadMainDocs(std::vector<MailFile>* files, std::vector<std::string>* warnings) {
    return ForEachDocument(VIEW_ALL_MAIN_BY_SERVER, [&](NOTEID id, NOTEHANDLE note) {
      std::string problems;
      files->push_back(ReadMainDoc(note, source_, &problems));
      if (!problems.empty())
        warnings->push_back(Document(id) + " (the Main document of " + files->back().path +
                            ") holds " + problems + ": " + SHOWN_INVALID);
    });
  }

  // Each year document read goes to `take` at once, so that they are never
  // all held.
  template <typename Take>
  std::string ReadYearDocs(const char* view, bool mail, Take take,
                           std::vector<std::string>* warnings) {
    return ForEachDocument(view, [&](NOTEID id, NOTEHANDLE note) {
      const std::string replicaId = Text(note, ITEM_REP_ID);
      const std::string what = std::string(" (a ") + (mail ? FORM_MAIL_STATS : FORM_CAL_STATS) +
                               " document of replica ID " + replicaId;
      double year = 0;
      // A year document without a whole year number belongs to no year.
      if (!GetNumberItem(note, ITEM_INFO_DATE, &year)) return;
      if (!(year >= FIRST_YEAR && year <= LAST_YEAR)) {
        warnings->push_back(Document(id) + what + ") holds " + ITEM_INFO_DATE + " " + ShownNumber(year) +
                            ", which is no year: it is not counted");
        return;
      }
      if (year != static_cast<int>(year)) return;
      std::string problems;
      const YearDoc doc{replicaId, Text(note, ITEM_MF_SERVER), static_cast<int>(year), mail,
                        ReadYearDoc(note, &problems)};
      take(doc);
      if (!problems.empty())
        warnings->push_back(Document(id) + what + ", " + std::to_string(doc.year) + ") holds " +
                            problems + ": " + SHOWN_INVALID);
    });
  }

 private:
  static constexpr char SHOWN_INVALID[] = "shown as invalid and counted in no total";

  std::string Where() const { return source_ + "/" + STATS_DB_PATH; }
  std::string Document(NOTEID id) const {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lX", static_cast<unsigned long>(id));
    return Where() + ": document " + hex;
  }

  template <typename Step>
  std::string ForEachDocument(const char* view, Step step) {
    std::vector<NOTEID> ids;
    STATUS status = ReadViewNoteIds(db_, view, &ids);
    if (status != NOERROR)
      return Where() + ": the view " + view + " cannot be read: " + StatusText(status);
    for (NOTEID id : ids) {
      NOTEHANDLE note = 0;
      status = NSFNoteOpen(db_, id, 0, &note);
      // Deleted since the view was read (a pass cleaning up meanwhile): it is
      // no longer part of the statistics.
      if (StatusCode(status) == ERR_NOTE_NOT_FOUND) continue;
      if (status != NOERROR)
        return Document(id) + " of " + view + " cannot be read: " + StatusText(status);
      step(id, note);
      NSFNoteClose(note);
    }
    return "";
  }

  std::string source_;
  DBHANDLE db_ = 0;
};

// Puts the year documents under the Main documents of their replica ID, in
// the order they are read. The task finds a mail file's documents by
// replica ID alone, so does this; when two Main documents share one (two
// servers' documents of one replica), the one of the year document's server
// takes it.
class YearAttacher {
 public:
  // The Main documents from `first` on are those of this database.
  YearAttacher(std::vector<MailFile>* files, size_t first) : files_(files) {
    for (size_t i = first; i < files->size(); ++i) byReplica_.emplace((*files)[i].replicaId, i);
  }

  void Attach(const YearDoc& doc) {
    ++read_;
    auto [begin, end] = byReplica_.equal_range(doc.replicaId);
    if (begin == end) {  // no Main document: not part of any mail file's picture
      ++orphans_;
      return;
    }
    size_t owner = begin->second;
    for (auto it = begin; it != end; ++it)
      if ((*files_)[it->second].server == doc.server) owner = it->second;
    // The task updates the first year document listed for a kind and year;
    // any later one is a leftover and is not counted again.
    if (!taken_.emplace(owner, doc.year, doc.mail).second) return;
    std::vector<YearStats>& years = (*files_)[owner].years;
    auto at = years.begin();
    while (at != years.end() && at->year < doc.year) ++at;
    if (at == years.end() || at->year != doc.year) at = years.insert(at, YearStats{doc.year, {}, {}});
    (doc.mail ? at->mail : at->calendar) = doc.values;
  }

  size_t Read() const { return read_; }
  // The year documents without a Main document of their replica ID.
  size_t Orphans() const { return orphans_; }

 private:
  std::vector<MailFile>* files_;
  std::multimap<std::string, size_t> byReplica_;
  std::set<std::tuple<size_t, int, bool>> taken_;
  size_t read_ = 0;
  size_t orphans_ = 0;
};

}  // namespace

std::string ReadStatistics(const std::string& source, Report* report) {
  StatsDatabase db(source);
  std::string error = db.Open();
  const size_t first = report->mailFiles.size();
  std::vector<std::string> warnings;
  if (error.empty()) error = db.ReadMainDocs(&report->mailFiles, &warnings);
  YearAttacher years(&report->mailFiles, first);
  auto take = [&](const YearDoc& doc) { years.Attach(doc); };
  if (error.empty()) error = db.ReadYearDocs(VIEW_ALL_MAIL_STATS, true, take, &warnings);
  if (error.empty()) error = db.ReadYearDocs(VIEW_ALL_CAL_STATS, false, take, &warnings);
  if (error.empty() && report->mailFiles.size() == first)
    error = source + "/" + STATS_DB_PATH +
            ": holds no statistics yet (no mail file has been analysed; run sorvane on that "
            "server first)";
  if (!error.empty()) {
    report->mailFiles.resize(first);
    return error;
  }
  report->orphanYearDocs += years.Orphans();
  report->mainDocsRead += report->mailFiles.size() - first;
  report->yearDocsRead += years.Read();
  report->sources.push_back(source);
  char server[MAXUSERNAME + 1] = "";
  if (GetServerName(server) != NOERROR) server[0] = '\0';
  report->sourceServers.push_back(server);
  TIMEDATE now{};
  CurrentTimeDate(&now);
  report->sourceNow.push_back(SecondsOf(now).value_or(0));
  report->warnings.insert(report->warnings.end(), warnings.begin(), warnings.end());
  return "";
}

}  // namespace report
