// The statistics report: what the statistics databases of one or more servers
// hold, read into plain records through the platform's views and documents,
// then summed up per server and for the domain, with the quota forecast.
// Each output format is a function of the finished Report.
//
// Reading never writes: documents are opened, read and closed; nothing is
// updated, created or deleted.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace report {

constexpr int SIZE_CLASSES = 11;
constexpr int64_t SECONDS_PER_DAY = 86400;
constexpr int DEFAULT_STALE_DAYS = 7;
// The forecast lists a mail file when it reaches its quota within this time.
constexpr int FORECAST_HORIZON_DAYS = 730;
// The top lists (largest, archiving candidates, fastest growing, nearest
// their quota) hold this many mail files unless --top says otherwise.
constexpr size_t DEFAULT_TOP = 10;
// A mail file at or above this share of its quota is at the warning level.
constexpr double DEFAULT_WARN_PERCENT = 90;
// The schema the JSON report names, and the one --compare reads.
constexpr char JSON_SCHEMA[] = "sorvane-report/1";

// A point in time, seconds since 1970-01-01 UTC.
using Seconds = int64_t;

// Attachment counts and bytes per size class (index 0 is class 1).
struct SizeClasses {
  std::array<double, SIZE_CLASSES> count{};
  std::array<double, SIZE_CLASSES> bytes{};
  void Add(const SizeClasses& other);
};

// One year document: one kind ("mailStats" or "calStats") and year of one
// mail file.
struct KindYear {
  double documents = 0;        // "itmTotal"
  double size = 0;             // "noteTotalSize": documents and attachments
  double attachmentBytes = 0;  // "AttTotal"
  SizeClasses classes;         // "att1".."att11", "attTot1".."attTot11"
  void Add(const KindYear& other);
};

struct YearStats {
  int year = 0;
  KindYear mail;
  KindYear calendar;
  double Size() const { return mail.size + calendar.size; }
  double Documents() const { return mail.documents + calendar.documents; }
};

struct OutOfOffice {
  bool enabled = false;           // "OooState" "1"
  std::string subject;            // "OooSub"
  std::optional<Seconds> leave;   // "OooLeave"; none for the zero date
  std::optional<Seconds> back;    // "OooReturn"
  // Away at the given time: enabled, and the time lies in the period.
  bool AwayAt(Seconds when) const;
};

// Where a mail file stands against its quota; kInvalid when its size or
// quota is invalid, so that where it stands is not known.
enum class QuotaLevel { kNoQuota, kOk, kWarning, kOver, kInvalid };
// "no quota", "ok", "warning", "over", "invalid".
const char* QuotaLevelName(QuotaLevel level);

// One Main document with the year documents of its replica ID.
struct MailFile {
  std::string source;          // the data directory it was read from
  std::string server;          // "mfServer"
  // The data directory of its server when another data directory's server
  // carries the same name and the two are kept apart; "" otherwise.
  std::string apart;
  std::string owner;           // "mfOwner"
  std::string path;            // "mfPath"
  std::string replicaId;       // "RepID"
  bool mailIn = false;         // "mfType" "1"
  std::string templateName;    // "mfTemplateName"
  double size = 0;             // "mfSize", bytes
  double quota = 0;            // "mfQuota" (kept in KB) as bytes; 0: no quota
  double documents = 0;        // "TotItem"
  double attachmentBytes = 0;  // "TotalAtt"
  double oldDocuments = 0;     // "oldCount"
  double oldBytes = 0;         // "TotOldSize"
  double oldMonths = 0;        // "oldMonth"
  bool ftIndexed = false;      // "mfFTIndex" "1"
  double ftBytes = 0;          // "FTSize"
  bool replication = false;    // "mfReplication" "1"
  bool ownerMismatch = false;  // "mfOwnerCheck" "1"
  OutOfOffice ooo;
  std::optional<Seconds> analysed;  // "ItemStatsDate"
  std::vector<YearStats> years;     // ascending by year

  bool stale = false;  // set by Summarise
  // Analysed by the latest pass of its server (its "ItemStatsDate" is that
  // pass's time, which a pass gives every mail file it analyses); set by
  // Summarise.
  bool analysedByLatest = false;
  QuotaLevel quotaLevel = QuotaLevel::kNoQuota;  // set by Summarise
  // Quota use in percent; none without a quota, INVALID when the size or
  // quota is.
  std::optional<double> QuotaUse() const;
};

// Totals over a set of mail files (one server's, or the domain's).
struct Totals {
  size_t mailFiles = 0;
  size_t persons = 0;
  size_t mailIns = 0;
  double size = 0;
  size_t withQuota = 0;      // mail files that have a quota
  double sizeWithQuota = 0;  // the size of those
  double quota = 0;          // the quotas of those
  size_t overQuota = 0;
  size_t quotaWarning = 0;
  double documents = 0;
  double attachmentBytes = 0;
  double oldDocuments = 0;
  double oldBytes = 0;
  double ftBytes = 0;
  SizeClasses classes;           // over every year document
  std::vector<YearStats> years;  // ascending by year
  void Add(const MailFile& file);
};

struct Forecast {
  size_t mailFile = 0;               // index into Report::mailFiles
  double growthPerYear = 0;          // bytes
  std::array<int, 2> fromYears{};    // the two complete years measured
  bool reached = false;              // the size already is at or above the quota
  std::optional<Seconds> reachDate;  // when the quota is (or was) reached
  double archivable = 0;             // bytes that archiving the old documents frees
};

// The lists that hold the first --top mail files of an order, for the
// domain or one server (indexes into Report::mailFiles).
struct TopLists {
  std::vector<size_t> nearestQuota;  // by quota use, highest first
  std::vector<size_t> largest;       // by size, largest first
  std::vector<size_t> archiving;     // by old documents' size
  std::vector<size_t> fastest;       // with --compare: indexes into Comparison::growth
};

struct Server {
  std::string name;
  std::string apart;  // as MailFile::apart
  std::optional<Seconds> asOf;  // newest "ItemStatsDate" of its mail files
  // The server's present time when the report read it: the clock of the
  // data directory its statistics came from (the newest, when several).
  std::optional<Seconds> now;
  Totals totals;
  std::vector<size_t> mailFiles;  // indexes into Report::mailFiles
  size_t notAnalysed = 0;  // its mail files the latest pass did not analyse
  TopLists top;            // its own top lists
};

// A mail file of an earlier report (--compare), as its JSON holds it.
struct EarlierFile {
  std::string server;
  std::string apart;  // its data directory, where that report kept its server apart
  std::string owner;
  std::string path;
  std::string replicaId;
  double size = 0;
  double documents = 0;
  std::optional<Seconds> analysed;
};

// A mail file of this report that the earlier one holds too.
struct Growth {
  size_t mailFile = 0;  // index into Report::mailFiles
  size_t earlier = 0;   // index into Comparison::files
  double size = 0;      // bytes gained since (negative: shrunk); INVALID when either is
  double documents = 0;
  std::optional<double> days;  // between the two analyses
};

// What changed since an earlier report.
struct Comparison {
  std::string source;              // the file given to --compare
  std::optional<Seconds> asOf;     // its latest pass
  std::vector<EarlierFile> files;
  std::vector<Growth> growth;      // in the order of Report::mailFiles
  std::vector<size_t> fastest;     // indexes into growth, most bytes gained first
  std::vector<size_t> appeared;    // indexes into Report::mailFiles
  std::vector<size_t> gone;        // indexes into files
};

struct Report {
  std::vector<std::string> sources;  // data directories read, in order
  std::vector<std::string> sourceServers;  // the server of each of them, as its platform names it
  std::vector<Seconds> sourceNow;  // the present time of each of them, as its platform tells it
  int staleDays = DEFAULT_STALE_DAYS;
  double warnPercent = DEFAULT_WARN_PERCENT;
  size_t top = DEFAULT_TOP;
  std::optional<int> partYear;       // the year of the latest pass, not yet complete
  std::vector<MailFile> mailFiles;   // by server, then owner, then path
  std::vector<Server> servers;       // by name
  Totals domain;
  std::optional<Seconds> asOf;       // newest "ItemStatsDate" of all
  std::vector<Forecast> forecast;    // the listed ones, soonest first
  std::vector<size_t> nearestQuota;  // by quota use, highest first; the top ones
  std::vector<size_t> overQuota;     // every one at or over its quota, highest use first
  std::vector<size_t> quotaWarning;  // every one at the warning level, highest use first
  std::vector<size_t> noQuota;       // every one without a quota, largest first
  std::vector<size_t> archiving;     // the top ones by old documents' size
  std::vector<size_t> largest;       // by size, largest first; the top ones
  std::vector<size_t> ownerMismatches;
  std::vector<size_t> outOfOffice;   // enabled out-of-office
  std::vector<size_t> stale;
  std::vector<size_t> notAnalysed;   // every one the latest pass of its server did not analyse
  size_t duplicatesDropped = 0;
  // Year documents without a Main document of their replica ID (left by a
  // clean-up that did not finish); counted, not shown.
  size_t orphanYearDocs = 0;
  // Documents read from the databases, before duplicates are dropped.
  size_t mainDocsRead = 0;
  size_t yearDocsRead = 0;
  std::optional<Comparison> comparison;  // with --compare
  // Lines for the person running the report about what it read: documents
  // whose numbers cannot be right, servers of one name read from several
  // data directories.
  std::vector<std::string> warnings;
};

// Reads the statistics database (sorvane.nsf) of the server that is open in
// this process and appends its Main documents, with their year documents, to
// report->mailFiles, marked with `source`. "" on success, else a one-line
// message that says what is wrong (missing, not a statistics database,
// unreadable, or holding no statistics).
std::string ReadStatistics(const std::string& source, Report* report);

// The largest report --compare reads: 1 GB. A JSON report of 10,000 mail
// files with eight years each is about 100 MB.
constexpr uint64_t MAX_EARLIER_REPORT_BYTES = uint64_t{1} << 30;

// Reads a JSON report written earlier into report->comparison, for
// Summarise to compare with. "" on success, else a one-line message (the file
// cannot be read, is a directory, is larger than MAX_EARLIER_REPORT_BYTES,
// is no JSON (naming the byte where it stops being JSON), is no JSON report,
// or one of another schema).
std::string ReadEarlierReport(const std::string& file, Report* report);

// Drops duplicates (the same server and replica ID read from two copies of
// one database: the newest stays), sorts the mail files and computes the
// servers, the domain totals, the stale marks, the lists and the forecast.
void Summarise(Report* report);

// The output formats. `section` names the one section to write; empty: all.
// CheckSection has accepted it.
void WriteText(const Report& report, std::ostream& out, const std::string& section);
void WriteCsv(const Report& report, std::ostream& out, const std::string& section);
void WriteJson(const Report& report, std::ostream& out, const std::string& section);
void WriteHtml(const Report& report, std::ostream& out, const std::string& section);
void WriteOpenMetrics(const Report& report, std::ostream& out, const std::string& section);

// What --check holds for a problem: the count of mail files that may be at
// a level before the check reports it, and the age of a server's latest pass
// that is still in time.
struct CheckLimits {
  double maxPassAgeHours = 26;
  size_t criticalOver = 0;        // mail files over their quota
  size_t warningNear = 0;         // mail files at the warning level
  size_t warningStale = 0;        // stale entries
  size_t warningNotAnalysed = 0;  // mail files the latest pass did not analyse
};

// The monitoring plugin states and their exit codes.
enum class CheckState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// The report as a monitoring plugin's output: one line "SORVANE STATE -
// what needs attention | performance data", then at most a few lines naming
// the worst cases. Returns the state, whose value is the exit code.
CheckState WriteCheck(const Report& report, const CheckLimits& limits, std::ostream& out);
// The one line of a check that could not be made ("SORVANE UNKNOWN - why").
std::string CheckUnknownLine(const std::string& why);

// The sections, in the order the formats write them.
const std::vector<std::string>& Sections();
// "" when `section` can be written in `format`, else the message saying why
// not; `compared`: an earlier report is given (--compare).
std::string CheckSection(const std::string& format, const std::string& section, bool compared);

// Shared helpers of the formats.
std::string IsoDate(Seconds when);    // "2026-06-30"
std::string IsoTime(Seconds when);    // "2026-06-30T08:00:00Z"
std::string HumanSize(double bytes);  // "1.5 MB" (binary units: 1 KB = 1,024 bytes)
std::string SizeClassLabel(int index);  // "<= 1 MB", "1-2 MB" ... "> 10 MB"
std::string KindName(const MailFile& file);  // "person" or "mail-in"
int YearOf(Seconds when);
// A date and time of day in UTC as a point in time; none when the date does
// not exist ("2026-02-30").
std::optional<Seconds> SecondsAt(int year, unsigned month, unsigned day, int hour, int minute,
                                 int second);
// The out-of-office state in words, at the time of the report.
std::string OooText(const MailFile& file, std::optional<Seconds> asOf);
// Texts from mail files may hold line breaks or terminal control sequences;
// on a terminal each control character shows as one blank, so that no text
// can break a table or a line, or steer the terminal.
std::string Printable(const std::string& text);

}  // namespace report
