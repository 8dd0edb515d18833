// A synthetic, realistic server for trying the add-in out: a directory with
// persons and mail-in databases, mail files full of memos, replies, tasks,
// notices and appointments over the years, profiles, and the statistics
// database of a first run.
//
// The server is given to the description code one database and one document
// at a time, so it is validated like any description and appears in its
// directory whole or not at all, and memory does not grow with its size:
// the documents of a mail file wait for their date order in a scratch file.
// Everything comes from one seeded
// std::mt19937_64 (whose output the standard fixes) through mappings of our
// own, never through std:: distributions, whose results differ between
// library versions: the same options give the same server everywhere.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "emulator/descriptions/description.h"
#include "emulator/storage/storage.h"

namespace emu {

namespace {

using Json = nlohmann::ordered_json;

// Colleagues elsewhere are homed on the other server, or on the default
// one when the sample server takes the other's name.
constexpr const char* kDefaultServer = "CN=Mail01/O=Acme";
constexpr const char* kOtherServer = "CN=Mail02/O=Acme";
constexpr const char* kClock = "2026-06-30T08:00:00Z";
constexpr uint32_t kHundredthsPerDay = 8640000;
constexpr int kDaysPerYear = 365;
constexpr uint64_t kKB = 1024;
constexpr uint64_t kMB = 1024 * 1024;

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  // Uniform in [0, n); n > 0.
  uint64_t Below(uint64_t n) { return engine_() % n; }
  // Uniform in [low, high].
  uint64_t Between(uint64_t low, uint64_t high) { return low + Below(high - low + 1); }
  // Uniform in [0, 1).
  double Unit() { return static_cast<double>(engine_() >> 11) * (1.0 / 9007199254740992.0); }
  bool Chance(double p) { return Unit() < p; }
  template <typename T>
  const T& Pick(const std::vector<T>& list) { return list[Below(list.size())]; }
  uint64_t Raw() { return engine_(); }

 private:
  std::mt19937_64 engine_;
};

const std::vector<std::string> kFirstNames = {
    "Jane", "John", "Maria", "Peter", "Anna", "Lukas", "Sofia", "David", "Elena", "Thomas",
    "Laura", "Michael", "Sarah", "Daniel", "Julia", "Martin", "Eva", "Paul", "Clara", "Jonas",
    "Nina", "Felix", "Hanna", "Oliver", "Lea", "Simon", "Mia", "Stefan", "Emma", "Robert"};
const std::vector<std::string> kLastNames = {
    "Doe", "Miller", "Schmidt", "Rossi", "Novak", "Berger", "Keller", "Fischer", "Weber",
    "Meyer", "Wagner", "Becker", "Hoffmann", "Schulz", "Koch", "Richter", "Klein", "Wolf",
    "Neumann", "Schwarz", "Braun", "Zimmermann", "Hartmann", "Lange", "Werner", "Krause"};
const std::vector<std::string> kMailInNames = {"Helpdesk", "Sales", "Invoices", "Jobs",
                                               "Press", "Support", "Orders", "Info"};
const std::vector<std::string> kWords = {
    "project", "meeting", "report", "budget", "review", "draft", "plan", "customer", "offer",
    "invoice", "schedule", "update", "minutes", "contract", "team", "quarter", "release",
    "server", "travel", "training", "proposal", "status", "feedback", "agenda", "order"};
const std::vector<std::string> kExtensions = {".pdf", ".docx", ".xlsx", ".pptx", ".zip",
                                              ".jpg", ".png", ".txt", ".msg", ".csv"};
const std::vector<std::string> kPhrases = {"Newsletter", "Automatic reply", "Unsubscribe",
                                           "Delivery Status Notification", "Out of Office"};

struct Person {
  std::string first, last;
  std::string FullName() const { return "CN=" + first + " " + last + "/O=Acme"; }
  std::string CommonName() const { return first + " " + last; }
};

std::string Sentence(Random& random, int words) {
  std::string text;
  for (int i = 0; i < words; ++i) {
    if (i > 0) text += ' ';
    text += random.Pick(kWords);
  }
  if (!text.empty()) text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

// A body text of a realistic length: mostly short, a few long.
std::string Body(Random& random) {
  uint64_t words = random.Chance(0.9) ? random.Between(10, 300) : random.Between(300, 4000);
  std::string text;
  for (uint64_t i = 0; i < words; ++i) {
    text += random.Pick(kWords);
    text += (i % 17 == 16) ? ".\n" : " ";
  }
  return text;
}

std::string HexId(Random& random) {
  char text[17];
  uint64_t value = random.Raw();
  std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(value >> 32),
                static_cast<unsigned>(value & 0xFFFFFFFFu));
  return text;
}

std::string Iso(const TIMEDATE& time) { return IsoFromTime(time); }

Json Time(const TIMEDATE& time) { return Json{{"time", Iso(time)}}; }

TIMEDATE Plus(TIMEDATE time, uint64_t hundredths) {
  uint64_t total = time.Innards[0] + hundredths;
  time.Innards[1] += static_cast<DWORD>(total / kHundredthsPerDay);
  time.Innards[0] = static_cast<DWORD>(total % kHundredthsPerDay);
  return time;
}

// A moment within `years` years before now; recent dates are more common, as
// mail grows over time.
TIMEDATE Before(Random& random, const TIMEDATE& now, int years) {
  uint64_t span = static_cast<uint64_t>(years) * kDaysPerYear;
  double u = random.Unit();
  uint64_t daysBack = static_cast<uint64_t>(span * u * u);
  if (daysBack >= span) daysBack = span - 1;
  TIMEDATE time = now;
  time.Innards[1] -= static_cast<DWORD>(daysBack + 1);
  // Working hours, whole seconds.
  time.Innards[0] = static_cast<DWORD>(random.Between(6 * 3600, 19 * 3600) * 100);
  return time;
}

// Attachment sizes: mostly small, some large, a few above 10 MB.
uint64_t AttachmentSize(Random& random) {
  double u = random.Unit();
  if (u < 0.60) return random.Between(200, 100 * kKB);
  if (u < 0.85) return random.Between(100 * kKB, kMB);
  if (u < 0.95) return random.Between(kMB, 10 * kMB);
  return random.Between(10 * kMB + 1, 60 * kMB);
}

struct MailFile {
  enum class Kind { kPerson, kMailIn, kMailInForeign };
  Kind kind = Kind::kPerson;
  Person owner;
  std::string mailInName;
  std::string path;      // as the directory gives it
  std::string dbPath;    // in the description
  std::string templateName;
  std::string templateVersion;
  bool ownerDiffers = false;
  bool documentWithoutForm = false;
  // A quota the documents nearly fill or exceed, instead of one of the usual
  // limits.
  enum class QuotaFill { kAsDrawn, kNear, kOver };
  QuotaFill quotaFill = QuotaFill::kAsDrawn;
};

// A quota limit that a mail file of sizeKB fills to 90 to 99 % (near) or to
// 100 to 320 % (over). The size is at least 1 MB, so that the near limit,
// rounded down, stays above it.
uint64_t FilledLimit(Random& random, MailFile::QuotaFill fill, uint64_t sizeKB) {
  constexpr uint64_t kPermille = 1000;
  uint64_t use = fill == MailFile::QuotaFill::kNear ? random.Between(900, 990) : random.Between(1000, 3200);
  uint64_t limit = sizeKB * kPermille / use;
  return limit == 0 ? 1 : limit;
}

// Marks `near` and `over` of the mail files the add-in analyses (every one but
// a foreign mail-in database), spread evenly over them and the two kinds
// interleaved. "" or the refusal when there are not enough.
std::string MarkQuotaFills(std::vector<MailFile>* files, int near, int over) {
  std::vector<MailFile*> analysed;
  for (MailFile& file : *files)
    if (file.kind != MailFile::Kind::kMailInForeign) analysed.push_back(&file);
  size_t picks = static_cast<size_t>(near) + static_cast<size_t>(over);
  if (picks > analysed.size())
    return "sample: --near-quota and --over-quota: " + std::to_string(picks) +
           " mail files asked for, but only " + std::to_string(analysed.size()) + " of the " +
           std::to_string(files->size()) + " are analysed";
  for (size_t j = 0; j < picks; ++j) {
    bool isOver = (j + 1) * static_cast<size_t>(over) / picks > j * static_cast<size_t>(over) / picks;
    analysed[j * analysed.size() / picks]->quotaFill = isOver ? MailFile::QuotaFill::kOver
                                                             : MailFile::QuotaFill::kNear;
  }
  return "";
}

Json PersonDoc(const Person& person, const std::string& server, const std::string& mailFile) {
  Json items = Json::object();
  items["Form"] = "Person";
  items["Type"] = "Person";
  items["FirstName"] = person.first;
  items["LastName"] = person.last;
  items["FullName"] = Json::array({person.FullName(), person.CommonName()});
  items["MailServer"] = server;
  if (!mailFile.empty()) items["MailFile"] = mailFile;
  items["InternetAddress"] = LowerAscii(person.first + "." + person.last) + "@acme.example";
  return Json{{"items", items}};
}

Json MailInDoc(const std::string& name, const std::string& server, const std::string& mailFile) {
  Json items = Json::object();
  items["Form"] = "Database";
  items["Type"] = "Database";
  items["FullName"] = Json::array({name});
  items["MailServer"] = server;
  items["MailFile"] = mailFile;
  items["InternetAddress"] = LowerAscii(name) + "@acme.example";
  return Json{{"items", items}};
}

Json OutOfOffice(Random& random, const TIMEDATE& now, const std::vector<Person>& people) {
  Json items = Json::object();
  bool on = random.Chance(0.5);
  items["CurrentStatus"] = on ? "1" : "0";
  TIMEDATE leave = now;
  leave.Innards[1] = leave.Innards[1] - 10 + static_cast<DWORD>(random.Below(20));
  leave.Innards[0] = 0;
  TIMEDATE back = leave;
  back.Innards[1] += static_cast<DWORD>(random.Between(3, 21));
  items["GeneralSubject"] = "Out of office: " + Sentence(random, 3);
  items["GeneralMessage"] = "I am away and will read my mail when I return. " + Sentence(random, 12);
  items["FirstDayOut"] = Time(leave);
  items["FirstDayBack"] = Time(back);
  if (random.Chance(0.5)) {
    items["SpecialSubject"] = "Back on " + Iso(back).substr(0, 10);
    items["SpecialBody"] = Sentence(random, 15);
    items["SpecialMessage"] = Sentence(random, 8);
    Json special = Json::array();
    for (uint64_t i = random.Between(1, 3); i > 0; --i) special.push_back(random.Pick(people).FullName());
    items["SpecialPeople"] = special;
  }
  items["ExcludeInternetEmail"] = random.Chance(0.5) ? "1" : "0";
  Json ignoreFrom = Json::array();
  for (uint64_t i = random.Below(3); i > 0; --i)
    ignoreFrom.push_back(LowerAscii(random.Pick(kWords)) + "@lists.example");
  items["IgnoreFromList"] = ignoreFrom;
  Json phrases = Json::array();
  for (uint64_t i = random.Below(3); i > 0; --i) phrases.push_back(random.Pick(kPhrases));
  items["IgnoreSubjectPhrase"] = phrases;
  return items;
}

Json Attachments(Random& random) {
  Json list = Json::array();
  uint64_t count = random.Chance(0.8) ? 1 : random.Between(2, 4);
  for (uint64_t i = 0; i < count; ++i) {
    std::string name = random.Pick(kWords) + "_" + std::to_string(random.Between(1, 999)) +
                       random.Pick(kExtensions);
    list.push_back(Json{{"name", name}, {"size", AttachmentSize(random)}});
  }
  return list;
}

// One document of a mail file as first drawn, before it knows its place.
Json DraftDocument(Random& random, const MailFile& file, const TIMEDATE& now, int years,
                   const std::vector<Person>& people, TIMEDATE* when, bool* memo) {
  std::string self = file.kind == MailFile::Kind::kPerson ? file.owner.FullName() : file.mailInName;
  *when = Before(random, now, years);
  *memo = false;
  Json items = Json::object();
  double kind = random.Unit();
  const Person& other = random.Pick(people);
  std::string subject = Sentence(random, static_cast<int>(random.Between(2, 7)));
  if (kind < 0.62) {
    *memo = true;
    bool received = random.Chance(0.7);
    items["Form"] = "Memo";
    items["From"] = received ? other.FullName() : self;
    items["SendTo"] = Json::array({received ? self : other.FullName()});
    if (random.Chance(0.3)) items["CopyTo"] = Json::array({random.Pick(people).FullName()});
    items["Subject"] = subject;
    items["PostedDate"] = Time(*when);
    if (received) items["DeliveredDate"] = Time(Plus(*when, random.Between(100, 30000)));
    items["Body"] = Body(random);
  } else if (kind < 0.72) {
    items["Form"] = "Task";
    items["Subject"] = "To do: " + subject;
    items["DueDateTime"] = Time(Plus(*when, random.Between(1, 30) * kHundredthsPerDay));
    items["Body"] = Body(random);
  } else if (kind < 0.84) {
    items["Form"] = "Appointment";
    items["AppointmentType"] = "3";
    items["Subject"] = subject;
    items["StartDateTime"] = Time(*when);
    items["EndDateTime"] = Time(Plus(*when, random.Between(1, 8) * 180000));
    items["Chair"] = self;
    items["RequiredAttendees"] = Json::array({other.FullName()});
  } else if (kind < 0.96) {
    items["Form"] = "Notice";
    static const std::vector<std::string> kNoticeTypes = {"I", "A", "R", "C"};
    items["NoticeType"] = random.Pick(kNoticeTypes);
    items["Subject"] = "Invitation: " + subject;
    items["From"] = other.FullName();
    items["StartDateTime"] = Time(Plus(*when, random.Between(1, 14) * kHundredthsPerDay));
    items["PostedDate"] = Time(*when);
    items["DeliveredDate"] = Time(Plus(*when, random.Between(100, 30000)));
  } else {
    // Forms the scan does not count.
    items["Form"] = random.Chance(0.5) ? "NonDelivery Report" : "(Return Receipt)";
    items["Subject"] = "Delivery report: " + subject;
    items["PostedDate"] = Time(*when);
  }
  Json doc = Json::object();
  doc["created"] = Iso(*when);
  doc["items"] = items;
  if (*memo && random.Chance(0.18)) doc["attachments"] = Attachments(random);
  return doc;
}

// The drafts of one mail file at a time, kept in an unnamed scratch file
// inside the server being built (it goes when the file is closed, or with
// the build when the process dies), so that memory holds a few words per
// document.
class Drafts {
 public:
  struct Entry {
    TIMEDATE when{};
    uint64_t offset = 0;
    uint32_t length = 0;
    bool memo = false;
    bool reply = false;
    uint32_t parent = 0;  // position of the memo answered, for a reply
  };

  Drafts() = default;
  Drafts(const Drafts&) = delete;
  Drafts& operator=(const Drafts&) = delete;
  ~Drafts() {
    if (fd_ >= 0) close(fd_);
  }

  std::string Open(const std::string& dir) {
    std::string pattern = dir + "/.drafts-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fd_ = mkstemp(name.data());
    if (fd_ < 0) return "sample: cannot create a scratch file: " + std::string(std::strerror(errno));
    unlink(name.data());
    return "";
  }

  // False (errno set) when the scratch file cannot be written.
  bool Add(const Json& doc, const TIMEDATE& when, bool memo) {
    std::vector<uint8_t> bytes = Json::to_cbor(doc);
    Entry entry;
    entry.when = when;
    entry.offset = written_ + pending_.size();
    entry.length = static_cast<uint32_t>(bytes.size());
    entry.memo = memo;
    entries_.push_back(entry);
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    return pending_.size() < kFlushAt || Flush();
  }

  // Starts over for the next mail file, in the same file.
  void Clear() {
    written_ = 0;
    pending_.clear();
    entries_.clear();
  }

  std::vector<Entry>& Entries() { return entries_; }

  // False (errno set) when the draft cannot be read back.
  bool Read(const Entry& entry, Json* doc) {
    if (!pending_.empty() && !Flush()) return false;
    std::vector<uint8_t> bytes(entry.length);
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = pread(fd_, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(entry.offset + done));
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    *doc = Json::from_cbor(bytes);
    return true;
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;

  bool Flush() {
    size_t done = 0;
    while (done < pending_.size()) {
      ssize_t n = pwrite(fd_, pending_.data() + done, pending_.size() - done,
                       static_cast<off_t>(written_ + done));
      if (n < 0) return false;
      done += static_cast<size_t>(n);
    }
    written_ += pending_.size();
    pending_.clear();
    return true;
  }

  int fd_ = -1;
  uint64_t written_ = 0;          // bytes in the file
  std::vector<uint8_t> pending_;  // bytes still to be written after them
  std::vector<Entry> entries_;
};

// The bytes a document takes in the file's size: its body and attachments.
uint64_t DocumentBytes(const Json& doc) {
  uint64_t bytes = 2000;
  if (doc["items"].contains("Body")) bytes += doc["items"]["Body"].get_ref<const std::string&>().size();
  if (doc.contains("attachments"))
    for (const Json& attachment : doc["attachments"]) bytes += attachment["size"].get<uint64_t>();
  return bytes;
}

// Draws the documents of one mail file into drafts, in date order, replies
// marked, and gives the bytes they take.
std::string DraftMailDocuments(Random& random, const MailFile& file, const TIMEDATE& now, int docs,
                               int years, const std::vector<Person>& people, Drafts* drafts,
                               uint64_t* bytes) {
  auto add = [drafts, bytes](const Json& doc, const TIMEDATE& when, bool memo) {
    *bytes += DocumentBytes(doc);
    return drafts->Add(doc, when, memo);
  };
  const std::string kWriteFailed = "sample: cannot write a scratch file: ";
  for (int i = 0; i < docs; ++i) {
    TIMEDATE when{};
    bool memo = false;
    Json doc = DraftDocument(random, file, now, years, people, &when, &memo);
    if (!add(doc, when, memo)) return kWriteFailed + std::strerror(errno);
  }
  if (file.documentWithoutForm) {
    TIMEDATE when = Before(random, now, years);
    Json doc = Json::object();
    doc["created"] = Iso(when);
    doc["items"] = Json{{"Subject", "A note without a form"}, {"Body", Body(random)}};
    if (!add(doc, when, false)) return kWriteFailed + std::strerror(errno);
  }
  // Creation order is date order, as in a real mail file; a stable sort's
  // result does not depend on the library.
  std::vector<Drafts::Entry>& entries = drafts->Entries();
  std::stable_sort(entries.begin(), entries.end(), [](const Drafts::Entry& a, const Drafts::Entry& b) {
    if (a.when.Innards[1] != b.when.Innards[1]) return a.when.Innards[1] < b.when.Innards[1];
    return a.when.Innards[0] < b.when.Innards[0];
  });
  // Replies answer one of the last 20 memos before them: a response document
  // under it.
  constexpr size_t kReplyReach = 20;
  std::vector<uint32_t> memos;
  for (size_t i = 0; i < entries.size(); ++i) {
    Drafts::Entry& entry = entries[i];
    if (entry.memo && !memos.empty() && random.Chance(0.2)) {
      entry.reply = true;
      entry.parent = memos[memos.size() - 1 - random.Below(std::min(memos.size(), kReplyReach))];
    } else if (entry.memo) {
      memos.push_back(static_cast<uint32_t>(i));
    }
  }
  return "";
}

// Writes one mail file: its facts and profiles, then its documents.
std::string WriteMailDatabase(ServerStream& stream, Drafts& drafts, Random& random, const MailFile& file,
                              const TIMEDATE& now, const SampleOptions& options,
                              const std::vector<Person>& people, Random& quotaRandom) {
  Json db = Json::object();
  db["path"] = file.dbPath;
  db["design"] = file.kind == MailFile::Kind::kMailInForeign ? "none" : "mail";
  db["title"] = file.kind == MailFile::Kind::kPerson ? file.owner.CommonName() : file.mailInName;
  db["replicaId"] = HexId(random);
  db["inheritsFrom"] = file.templateName;
  db["templateBuild"] = Json{{"name", file.templateName},
                             {"version", file.templateVersion},
                             {"date", "2011-09-01T00:00:00Z"}};
  uint64_t limits[] = {0, 512 * kKB, kMB, 2 * kMB, 4 * kMB};
  uint64_t limit = limits[random.Below(5)];
  uint64_t docs = options.docsPerMailFile == 0
                      ? 0
                      : random.Between(options.docsPerMailFile / 2 + 1,
                                       options.docsPerMailFile + options.docsPerMailFile / 2);
  drafts.Clear();
  // The file's size: what its documents and attachments take, and some room.
  uint64_t bytes = 1 * kMB;
  std::string error = DraftMailDocuments(random, file, now, static_cast<int>(docs), options.years,
                                         people, &drafts, &bytes);
  if (!error.empty()) return error;
  uint64_t sizeKB = bytes / kKB;
  if (sizeKB > 0xFFFFFFFFull) sizeKB = 0xFFFFFFFFull;
  if (file.quotaFill != MailFile::QuotaFill::kAsDrawn) limit = FilledLimit(quotaRandom, file.quotaFill, sizeKB);
  db["quota"] = Json{{"warningKB", limit ? limit * 9 / 10 : 0},
                     {"limitKB", limit},
                     {"sizeKB", sizeKB},
                     {"maxKB", 4 * kMB}};
  if (random.Chance(0.4)) db["fullTextIndex"] = Json{{"size", random.Between(kMB, 200 * kMB)}};
  db["replicationDisabled"] = random.Chance(0.1);

  if (file.kind != MailFile::Kind::kMailInForeign) {
    Json profiles = Json::object();
    std::string owner = file.kind == MailFile::Kind::kPerson ? file.owner.FullName() : file.mailInName;
    if (file.ownerDiffers) owner = random.Pick(people).FullName() + " ";
    profiles["CalendarProfile"] = Json{{"Owner", owner}, {"AutoProcessMeetings", "1"}};
    if (random.Chance(0.35)) profiles["outofofficeprofile"] = OutOfOffice(random, now, people);
    db["profiles"] = profiles;
  }
  error = stream.BeginDatabase(db);
  for (const Drafts::Entry& entry : drafts.Entries()) {
    if (!error.empty()) return error;
    Json doc;
    if (!drafts.Read(entry, &doc)) return "sample: cannot read a scratch file: " + std::string(std::strerror(errno));
    if (entry.reply) {
      Json& items = doc["items"];
      items["Form"] = "Reply";
      items["Subject"] = "Re: " + items["Subject"].get<std::string>();
      doc["parent"] = entry.parent;
    }
    error = stream.AddDocument(doc);
  }
  return error.empty() ? stream.EndDatabase() : error;
}

// The statistics database of an earlier run: one Main document and one year
// document of a mail file that has since left the server.
Json StatisticsDatabase(const TIMEDATE& now, const std::string& serverName) {
  TIMEDATE lastRun = now;
  lastRun.Innards[1] -= 30;
  std::string repId = "C1257A2B00000001";
  Json main = Json::object();
  main["FORM"] = "Main";
  main["mfOwner"] = "CN=Former Employee/O=Acme";
  main["mfPath"] = "mail\\former.nsf";
  main["mfServer"] = serverName;
  main["RepID"] = repId;
  main["ItemStatsDate"] = Time(lastRun);
  Json year = Json::object();
  year["FORM"] = "mailStats";
  year["ItemStatsDate"] = Time(lastRun);
  year["RepID"] = repId;
  year["mfServer"] = serverName;
  year["InfoDate"] = 2024;
  year["itmTotal"] = 42;
  year["mfOwner"] = "CN=Former Employee/O=Acme";
  Json documents = Json::array({Json{{"created", Iso(lastRun)}, {"items", main}},
                                Json{{"created", Iso(lastRun)}, {"items", year}}});
  return Json{{"path", "sorvane.nsf"}, {"design", "statistics"}, {"title", "Sorvane Statistics"},
              {"documents", documents}};
}

// The seed the server is drawn from: the option's, mixed with the server's
// name (FNV-1a) when that is not the default, so that samples of several
// servers under one seed are different mail files, not copies with the same
// replica IDs.
uint64_t DrawingSeed(const SampleOptions& options) {
  if (options.server == kDefaultServer) return options.seed;
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : options.server) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return options.seed ^ hash;
}

}  // namespace

std::string WriteSampleServer(const SampleOptions& options, const std::string& dataDir) {
  if (options.mailFiles < 1 || options.docsPerMailFile < 0 || options.years < 1 ||
      options.nearQuota < 0 || options.overQuota < 0)
    return "sample: the options must be positive";
  const std::string& serverName = options.server;
  const std::string otherServer =
      LowerAscii(AbbreviateName(serverName)) == LowerAscii(AbbreviateName(kOtherServer)) ? kDefaultServer
                                                                                         : kOtherServer;
  Random random(DrawingSeed(options));
  TIMEDATE now{};
  TimeFromIso(kClock, &now);

  // People: owners of the mail files, and colleagues homed on another server.
  std::vector<MailFile> files;
  std::vector<Person> people;
  std::set<std::string> usedShort;
  int mailIns = 0;
  for (int i = 0; i < options.mailFiles; ++i) {
    MailFile file;
    bool last = i == options.mailFiles - 1, secondLast = i == options.mailFiles - 2;
    if (options.mailFiles >= 4 && last) {
      file.kind = MailFile::Kind::kMailInForeign;
    } else if ((options.mailFiles >= 4 && secondLast) || (i > 2 && i % 7 == 0)) {
      file.kind = MailFile::Kind::kMailIn;
    }
    std::string shortName;
    if (file.kind == MailFile::Kind::kPerson) {
      file.owner = Person{random.Pick(kFirstNames), random.Pick(kLastNames)};
      people.push_back(file.owner);
      shortName = LowerAscii(file.owner.first.substr(0, 1) + file.owner.last);
      file.templateName = random.Chance(0.8) ? "StdR85Mail" : (random.Chance(0.5) ? "StdR8Mail" : "StdR7Mail");
      file.templateVersion = file.templateName == "StdR85Mail" ? "8.5.3"
                             : file.templateName == "StdR8Mail" ? "8.0.2" : "7.0.4";
    } else {
      file.mailInName = kMailInNames[static_cast<size_t>(mailIns) % kMailInNames.size()];
      if (mailIns >= static_cast<int>(kMailInNames.size()))
        file.mailInName += " " + std::to_string(mailIns / kMailInNames.size() + 1);
      ++mailIns;
      shortName = LowerAscii(file.mailInName);
      for (char& c : shortName)
        if (c == ' ') c = '_';
      if (file.kind == MailFile::Kind::kMailInForeign) {
        file.templateName = "StdR85Disc";
        file.templateVersion = "8.5.3";
      } else {
        // Accepted whatever the letter case.
        file.templateName = random.Chance(0.5) ? "StdR85Mail" : "stdr8mail";
        file.templateVersion = file.templateName == "StdR85Mail" ? "8.5.3" : "8.0.2";
      }
    }
    std::string unique = shortName;
    for (int n = 2; usedShort.count(unique); ++n) unique = shortName + std::to_string(n);
    usedShort.insert(unique);
    // Directories write paths either way.
    file.path = (i % 3 == 0 ? "mail\\" : "mail/") + unique + (i % 2 == 0 ? "" : ".nsf");
    file.dbPath = "mail/" + unique + ".nsf";
    file.ownerDiffers = i == 1 && file.kind == MailFile::Kind::kPerson;
    file.documentWithoutForm = i == 0;
    files.push_back(file);
  }
  std::string error = MarkQuotaFills(&files, options.nearQuota, options.overQuota);
  if (!error.empty()) return error;
  std::vector<Person> elsewhere;
  for (int i = 0; i < 2 + options.mailFiles / 5; ++i)
    elsewhere.push_back(Person{random.Pick(kFirstNames), random.Pick(kLastNames)});
  std::vector<Person> everyone = people;
  everyone.insert(everyone.end(), elsewhere.begin(), elsewhere.end());

  // Each database is written as it is drawn; the server appears in dataDir
  // only when the last one is done.
  ServerStream stream;
  Json server = Json::object();
  server["server"] = serverName;
  server["clock"] = kClock;
  server["config"] = Json{{"SORVANE_OLD_DOCS", "18"}, {"SORVANE_DEBUG", "0"}};
  error = stream.Begin(server, dataDir);
  // The name is the one part of the server that comes as it is given.
  if (error.rfind("server: ", 0) == 0) return "sample: --" + error;
  if (error.empty())
    error = stream.BeginDatabase(
        Json{{"path", "names.nsf"}, {"design", "directory"}, {"title", "Acme's Directory"}});
  for (size_t i = 0; i < files.size() && error.empty(); ++i)
    error = stream.AddDocument(files[i].kind == MailFile::Kind::kPerson
                                   ? PersonDoc(files[i].owner, serverName, files[i].path)
                                   : MailInDoc(files[i].mailInName, serverName, files[i].path));
  for (size_t i = 0; i < elsewhere.size() && error.empty(); ++i)
    error = stream.AddDocument(PersonDoc(elsewhere[i], otherServer,
                                         "mail/" + LowerAscii(elsewhere[i].first.substr(0, 1) + elsewhere[i].last)));
  if (error.empty()) error = stream.AddDocument(MailInDoc("Archive", otherServer, "mail/archive.nsf"));
  // A person without a mail file, and a group: the scan passes both by.
  if (error.empty()) error = stream.AddDocument(PersonDoc(Person{"Guest", "User"}, serverName, ""));
  if (error.empty())
    error = stream.AddDocument(Json{{"items", Json{{"Form", "Group"},
                                                   {"ListName", "All Staff"},
                                                   {"Members", Json::array({everyone[0].FullName()})}}}});
  if (error.empty()) error = stream.EndDatabase();
  Drafts drafts;
  if (error.empty()) error = drafts.Open(stream.BuildDir());
  // The filled quotas draw from a generator of their own, so that every
  // other part of the server stays what the same options gave without them.
  Random quotaRandom(DrawingSeed(options) ^ 0x51A7E5C0FFEEull);
  for (size_t i = 0; i < files.size() && error.empty(); ++i)
    error = WriteMailDatabase(stream, drafts, random, files[i], now, options, everyone, quotaRandom);
  if (error.empty()) error = stream.BeginDatabase(StatisticsDatabase(now, serverName));
  if (error.empty()) error = stream.EndDatabase();
  if (error.empty()) error = stream.Finish();
  return error;
}

}  // namespace emu
