#include "reliability/harness.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>

#include "support/task_runner.h"

namespace reliability {

namespace fs = std::filesystem;

namespace {

// AgeServer writes this into MailServer to take a mail file away. It has to differ from the server
// name in server.json, because HomedKeys tells homed files by comparing those two texts exactly.
constexpr char OTHER_SERVER[] = "CN=Mail02/O=Acme";
// Has to differ from the InfoDate of the document AgeServer copies. The year is part of
// DocumentKey, so an equal year would give the copy and its source one key, and CheckKeys would
// report a double.
constexpr double HISTORIC_YEAR = 1999;

}  // namespace

// A file that cannot be opened reads as an empty text, with no separate error. DescribeServer and
// HomedKeys still notice it, because an empty text does not parse to a JSON object.
std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The extension is compared exactly, so only lower-case ".nsf" counts. Paths come back relative
// with forward slashes, for example "mail/a.nsf".
std::vector<std::string> DatabaseFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = it->path().filename().string();
    if (it->is_directory() && !name.empty() && name[0] == '.') {
      // Must be called while the iterator still stands on the folder: the next increment would
      // otherwise descend into it.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && it->path().extension() == ".nsf")
      files.push_back(fs::relative(it->path(), dir).generic_string());
  }
  // Directory iteration has no defined order; sorting makes two descriptions of the same tree list
  // their databases alike.
  std::sort(files.begin(), files.end());
  return files;
}

// Gathers server.json, notes.ini and a dump of each database into one object. The result is
// assigned only at the end, so *description stays untouched when an error is returned.
std::string DescribeServer(const std::string& dir, Json* description) {
  // With exceptions switched off, malformed text gives a discarded value, which fails the
  // is_object test below just as a JSON array would.
  Json settings = Json::parse(ReadWhole(dir + "/server.json"), nullptr, false);
  if (!settings.is_object()) return "server.json of " + dir + " cannot be read";
  Json server = Json::object();
  server["server"] = settings["server"];
  if (settings.contains("clock")) server["clock"] = settings["clock"];
  Json config = Json::object();
  std::ifstream ini(dir + "/notes.ini");
  for (std::string line; std::getline(ini, line);) {
    // Splits at the first '=' only, so "A=b=c" gives the name "A" and the value "b=c". Lines
    // without '=' are dropped, and of a repeated name the last value stays.
    size_t equals = line.find('=');
    if (equals != std::string::npos) config[line.substr(0, equals)] = line.substr(equals + 1);
  }
  server["config"] = config;
  server["databases"] = Json::array();
  for (const std::string& file : DatabaseFiles(dir)) {
    std::string error;
    Json db = DumpFile(dir + "/" + file, &error);
    if (!error.empty()) return error;
    db["path"] = file;
    server["databases"].push_back(db);
  }
  *description = server;
  return "";
}

namespace {

// The pointer leads into description itself, so edits through it change the description. Adding or
// removing databases would invalidate it.
Json* FindDatabase(Json& description, const std::string& path) {
  for (Json& db : description["databases"])
    if (db["path"] == path) return &db;
  return nullptr;
}

// A dump holds a document's items either as an object or as an array of [name, value] pairs, and
// both forms are handled here. If a name occurs twice in the pair form, the first one is returned.
const Json* Item(const Json& doc, const std::string& name) {
  const Json& items = doc["items"];
  if (items.is_object()) return items.contains(name) ? &items[name] : nullptr;
  for (const Json& pair : items)
    if (pair[0] == name) return &pair[1];
  return nullptr;
}

// False for a missing item and for one that is not a text, so callers can test any document
// without looking at its items first.
bool HasText(const Json& doc, const std::string& name, const std::string& value) {
  const Json* item = Item(doc, name);
  return item != nullptr && item->is_string() && item->get<std::string>() == value;
}

// The changes since the first pass: the first mail file of the statistics
// leaves the server, the second has no statistics yet, the third has those
// of a year it no longer holds documents of.
std::string AgeServer(Json& description) {
  Json* stats = FindDatabase(description, "sorvane.nsf");
  Json* names = FindDatabase(description, "names.nsf");
  if (stats == nullptr || names == nullptr) return "no sorvane.nsf or names.nsf";
  Json& docs = (*stats)["documents"];
  // Copies rather than pointers: docs is erased from below while mains[2] is still to be read, and
  // erasing would shift the elements under a pointer.
  std::vector<Json> mains;
  for (const Json& doc : docs)
    if (HasText(doc, "FORM", "Main")) mains.push_back(doc);
  if (mains.size() < 3) return "the first pass wrote fewer than three Main documents";

  std::string leaving = (*Item(mains[0], "mfPath")).get<std::string>();
  bool moved = false;
  for (Json& doc : (*names)["documents"]) {
    // No break after a hit: each directory document naming this path is moved, since a single one
    // left behind would keep the mail file homed.
    if (HasText(doc, "MailFile", leaving)) {
      doc["items"]["MailServer"] = OTHER_SERVER;
      moved = true;
    }
  }
  if (!moved) return "no directory document names " + leaving;

  std::string fresh = (*Item(mains[1], "RepID")).get<std::string>();
  // Matches on RepID alone, so the Main document and the year documents of this mail file go
  // together.
  docs.erase(std::remove_if(docs.begin(), docs.end(),
                            [&](const Json& doc) { return HasText(doc, "RepID", fresh); }),
             docs.end());

  std::string historic = (*Item(mains[2], "RepID")).get<std::string>();
  for (const Json& doc : docs) {
    if (HasText(doc, "RepID", historic) && !HasText(doc, "FORM", "Main")) {
      // The copy is taken before push_back, which may reallocate the array and leave doc dangling.
      // For the same reason the function returns right after the push instead of continuing the
      // loop. Without its noteId the copy does not claim the identity of its source.
      Json old = doc;
      old.erase("noteId");
      old["items"]["InfoDate"] = HISTORIC_YEAR;
      docs.push_back(old);
      return "";
    }
  }
  return "the third mail file has no year document";
}

// The error comes first because a platform that failed to open leaves status at its initial 0 and
// leaks empty, so the other two tests would let that pass through.
std::string CheckPass(const PassResult& pass, const char* what) {
  if (!pass.error.empty()) return std::string(what) + ": " + pass.error;
  if (pass.status != NOERROR) return std::string(what) + ": TaskMain returned " + std::to_string(pass.status);
  if (!pass.leaks.empty()) return std::string(what) + ": left open: " + pass.leaks;
  return "";
}

// Puts a backslash before characters with a meaning in a regular expression, so a path matches
// only itself: "mail/a.nsf" becomes "mail\/a\.nsf", where the dot no longer stands for any
// character.
std::string EscapeRegex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string("^$\\.*+?()[]{}|/-").find(c) != std::string::npos) out += '\\';
    out += c;
  }
  return out;
}

// Item names of the documents the task writes, each held exactly once.
std::vector<std::string> MainItems() {
  return {"FORM", "mfOwner", "mfPath", "mfServer", "mfTemplateName", "mfOwnerCheck",
          "mfReplication", "mfType", "mfFTIndex", "FTSize", "OooState", "OooSub", "OooBody",
          "OooLeave", "OooReturn", "InetIgnore", "AltSubject", "AltBody", "AltAddText", "AltTo",
          "IgnoreList", "IgnoreSubjectList", "mfSize", "TotItem", "TotOldSize", "TotalAtt",
          "oldCount", "oldMonth", "mfQuota", "RepID", "ItemStatsDate"};
}

// Nine fixed names plus a pair for each k from 1 to 11, "att1" and "attTot1" up to "att11" and
// "attTot11", make 31 names.
std::vector<std::string> YearItems() {
  std::vector<std::string> items = {"FORM", "ItemStatsDate", "RepID", "mfServer", "InfoDate",
                                    "itmTotal", "mfOwner", "AttTotal", "noteTotalSize"};
  for (int k = 1; k <= 11; ++k) {
    items.push_back("att" + std::to_string(k));
    items.push_back("attTot" + std::to_string(k));
  }
  return items;
}

}  // namespace

// An unset or empty TMPDIR falls back to /tmp. An empty return means failure, and the caller owns
// the directory and has to remove it.
std::string MakeTempDir(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp overwrites the six X in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return "";
  return buffer.data();
}

// The error_code form keeps remove_all from throwing on a file system error; a directory that does
// not exist is no error either.
void RemoveTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// The target is deleted first, since a plain recursive copy fails on files that already exist. So
// the target must not be the source or a folder that contains it.
std::string CopyTree(const std::string& from, const std::string& to) {
  RemoveTree(to);
  std::error_code ec;
  fs::copy(from, to, fs::copy_options::recursive, ec);
  return ec ? "cannot copy " + from + " to " + to + ": " + ec.message() : "";
}

// The order matters: the platform is opened before the rules are armed, so they are not in place
// during the opening, and the log is fetched before the shutdown that yields the leak report.
PassResult RunPass(const std::string& dir, const std::vector<emu::FaultRule>& rules,
                   const std::vector<std::string>& args) {
  PassResult result;
  STATUS status = emu::PlatformInit(dir, &result.error);
  if (status != NOERROR) {
    // Callers recognise a failed opening by a non-empty error, so one is made up when PlatformInit
    // gives a status without a text.
    if (result.error.empty()) result.error = "PlatformInit failed with " + std::to_string(status);
    return result;
  }
  emu::SetLogEcho(false);
  for (const emu::FaultRule& rule : rules) emu::AddFault(rule);
  result.status = test::RunTask(args);
  result.log = emu::LogTexts();
  result.leaks = emu::PlatformShutdown().Text();
  return result;
}

// Each step runs only while error is empty, so the first failure is the one returned, and the
// stage directory is removed after success and failure alike. The target directory is written only
// by the last step, from the altered description.
std::string BuildServer(const ServerChoice& choice, const std::string& dir) {
  std::string stage = MakeTempDir("sorvane-stage");
  if (stage.empty()) return "cannot create a temporary directory";
  std::string error = choice.useSample ? emu::WriteSampleServer(choice.sample, stage)
                                       : emu::LoadServerFromFile(choice.fixtureFile, stage);
  if (error.empty()) error = CheckPass(RunPass(stage, {}, {}), "first pass");
  Json description;
  if (error.empty()) error = DescribeServer(stage, &description);
  if (error.empty()) error = AgeServer(description);
  if (error.empty()) error = emu::LoadServerFromJson(description.dump(), dir);
  RemoveTree(stage);
  return error;
}

// *error is overwritten on each call, so a text left from an earlier call does not linger. On a
// dump error the result is a null value, which callers must not use.
Json DumpFile(const std::string& file, std::string* error) {
  std::string text;
  *error = emu::DumpDatabase(file, &text);
  if (!error->empty()) return Json();
  return Json::parse(text);
}

// Turns both item forms into sorted pairs, so {"B":2,"A":1} and [["A",1],["B",2]] come out equal.
// Database fields outside the documents are kept and still take part in a comparison.
Json Comparable(const Json& dump) {
  Json out = dump;
  std::vector<Json> docs;
  for (const Json& doc : dump["documents"]) {
    Json copy = doc;
    copy.erase("noteId");
    std::vector<Json> pairs;
    const Json& items = doc["items"];
    if (items.is_object()) {
      for (auto it = items.begin(); it != items.end(); ++it) pairs.push_back(Json::array({it.key(), it.value()}));
    } else {
      for (const Json& pair : items) pairs.push_back(pair);
    }
    pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                               [](const Json& pair) { return pair[0] == "ItemStatsDate"; }),
                pairs.end());
    // Sorting by the whole JSON text, not just the name, also fixes the order of several items
    // that share a name.
    std::sort(pairs.begin(), pairs.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
    copy["items"] = pairs;
    docs.push_back(copy);
  }
  // Has to follow the removal of noteId and ItemStatsDate and the sorting of the items; otherwise
  // values that are meant to be ignored would decide the order of the documents.
  std::sort(docs.begin(), docs.end(), [](const Json& a, const Json& b) { return a.dump() < b.dump(); });
  out["documents"] = docs;
  return out;
}

// Meant for two dumps already found unequal: when the documents agree it blames the database
// fields, and it would do so for equal dumps too.
std::string Difference(const Json& got, const Json& want) {
  // Multisets keep the number of equal documents. If got holds a document twice and want holds it
  // once, the counts 2 and 1 expose the surplus copy, which plain sets would hide.
  std::multiset<std::string> a, b;
  for (const Json& doc : got["documents"]) a.insert(doc.dump());
  for (const Json& doc : want["documents"]) b.insert(doc.dump());
  std::string text;
  for (const std::string& doc : a)
    if (b.count(doc) < a.count(doc)) {
      text += " unexpected: " + doc.substr(0, 600);
      break;
    }
  for (const std::string& doc : b)
    if (a.count(doc) < b.count(doc)) {
      text += " missing: " + doc.substr(0, 600);
      break;
    }
  return text.empty() ? " (database fields differ)" : text;
}

// Looks only for the required names, so additional items pass. A document with a FORM other than
// the three known ones is itself a failure.
std::string CheckWholeDocuments(const Json& dump) {
  static const std::vector<std::string> mainItems = MainItems();
  static const std::vector<std::string> yearItems = YearItems();
  for (const Json& doc : dump["documents"]) {
    std::map<std::string, int> counts;
    const Json& items = doc["items"];
    if (items.is_object()) {
      for (auto it = items.begin(); it != items.end(); ++it) ++counts[it.key()];
    } else {
      // An object can hold a name only once, so a doubled item can show up only in this pair form.
      for (const Json& pair : items) ++counts[pair[0].get<std::string>()];
    }
    const std::vector<std::string>* required = nullptr;
    if (HasText(doc, "FORM", "Main")) required = &mainItems;
    if (HasText(doc, "FORM", "mailStats") || HasText(doc, "FORM", "calStats")) required = &yearItems;
    std::string which = "document " + doc.value("noteId", Json()).dump();
    if (required == nullptr) return which + " is neither a Main nor a year document";
    for (const std::string& name : *required) {
      // Indexing the map creates a missing name with count 0, so an absent item is reported as
      // "holds 0 items" by the same test that catches a count of 2.
      if (counts[name] != 1)
        return which + " holds " + std::to_string(counts[name]) + " items \"" + name + "\"";
    }
  }
  return "";
}

namespace {

// An item's value as the key shows it: a text as it is, anything else in its
// JSON form, "?" when the document has no such item.
std::string KeyPart(const Json& doc, const std::string& name) {
  const Json* item = Item(doc, name);
  if (item == nullptr) return "?";
  return item->is_string() ? item->get<std::string>() : item->dump();
}

}  // namespace

// Gives "Main <RepID>" or, for example, "mailStats <RepID> <InfoDate>". The year enters in its
// JSON form, where 1999 and 1999.0 are different texts, so keys should be compared only between
// dumps made the same way.
std::string DocumentKey(const Json& doc) {
  std::string key = KeyPart(doc, "FORM") + " " + KeyPart(doc, "RepID");
  return HasText(doc, "FORM", "Main") ? key : key + " " + KeyPart(doc, "InfoDate");
}

// Goes from directory to statistics in two steps: paths whose MailServer equals this server, then
// the replica IDs of the Main documents with those paths. *keys is replaced on success and left
// alone on an error.
std::string HomedKeys(const std::string& dir, std::set<std::string>* keys) {
  Json settings = Json::parse(ReadWhole(dir + "/server.json"), nullptr, false);
  if (!settings.is_object() || !settings["server"].is_string()) return "server.json of " + dir + " cannot be read";
  const std::string server = settings["server"].get<std::string>();
  std::string error;
  Json names = DumpFile(dir + "/names.nsf", &error);
  Json stats;
  if (error.empty()) stats = DumpFile(dir + "/sorvane.nsf", &error);
  if (!error.empty()) return error;
  // Main documents record the mail file path as the directory gives it.
  std::set<std::string> homedPaths;
  for (const Json& doc : names["documents"]) {
    const Json* mailFile = Item(doc, "MailFile");
    if (HasText(doc, "MailServer", server) && mailFile != nullptr && mailFile->is_string())
      homedPaths.insert(mailFile->get<std::string>());
  }
  // The detour over the replica ID is needed because mfPath is not among the year items; RepID is
  // what ties a year document to its Main document.
  std::set<std::string> homedReplicas;
  for (const Json& doc : stats["documents"])
    if (HasText(doc, "FORM", "Main") && homedPaths.count(KeyPart(doc, "mfPath")) != 0)
      homedReplicas.insert(KeyPart(doc, "RepID"));
  keys->clear();
  for (const Json& doc : stats["documents"])
    if (homedReplicas.count(KeyPart(doc, "RepID")) != 0) keys->insert(DocumentKey(doc));
  return "";
}

// Doubles are looked for among all documents of the dump, but losses only among the kept keys.
// Keys that are new in the dump are accepted.
std::string CheckKeys(const Json& dump, const std::set<std::string>& kept) {
  std::set<std::string> present;
  for (const Json& doc : dump["documents"]) {
    std::string key = DocumentKey(doc);
    if (!present.insert(key).second) return "a second document of " + key;
  }
  for (const std::string& key : kept)
    if (present.count(key) == 0) return "the document of " + key + " is gone";
  return "";
}

std::string CheckIntegrity(const std::string& file) {
  sqlite3* db = nullptr;
  // Opened read-only and without the create flag, so a missing file is an error instead of
  // becoming a new, empty database that would pass.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the close. SQLite usually
    // hands out a handle even when opening fails, and that one has to be closed as well.
    std::string error = "cannot open " + file + ": " + sqlite3_errmsg(db);
    sqlite3_close(db);
    return error;
  }
  std::string result;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK) {
    // A sound database gives the single row "ok", a damaged one a row for each problem found;
    // those are joined with "; ".
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* row = sqlite3_column_text(statement, 0);
      if (!result.empty()) result += "; ";
      result += row != nullptr ? reinterpret_cast<const char*>(row) : "";
    }
  } else {
    result = sqlite3_errmsg(db);
  }
  // The statement must be finalized before the close, which SQLite refuses while one is
  // outstanding. After a failed prepare it is null and finalizing does nothing.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  // Only the exact text "ok" passes, so a check that ended without giving a row counts as a
  // failure too.
  return result == "ok" ? "" : file + ": " + result;
}

LogForms::LogForms(const Json& directoryDump) {
  std::vector<std::string> paths;
  for (const Json& doc : directoryDump["documents"]) {
    const Json* mailFile = Item(doc, "MailFile");
    if (mailFile != nullptr && mailFile->is_string()) paths.push_back(EscapeRegex(mailFile->get<std::string>()));
  }
  std::string path = "(?:";
  for (size_t i = 0; i < paths.size(); ++i) path += (i ? "|" : "") + paths[i];
  path += ")";
  const std::string hex = "[0-9A-F]+";

  const std::vector<std::string> plain = {
      "Sorvane: Version 1\\.2\\.4, Scanning\\.\\.\\.",
      "Sorvane: Shutdown",
      "Sorvane: Instance already running, terminating\\.\\.\\.",
      "Sorvane: ERROR unable to generate work queue from Domino Directory",
      "Sorvane: SORVANE_DEBUG = 1",
      "Sorvane: Item scan disabled",
      "Sorvane: (?:Opened|Closed) sorvane\\.nsf",
      "Sorvane: Terminating\\.\\.\\.",
      "Sorvane: ERROR processing " + path,
      "Sorvane: Design of sorvane\\.nsf is incompatable with the Sorvane add-in\\. Replace design "
      "with a valid template",
      "Sorvane: Design of sorvane\\.nsf is incompatable with this version of Sorvane\\. Upgrade to "
      "version 1\\.2\\.3",
      "Sorvane: ERROR Work queue full, unable to add more 10,000 items\\.",
      "Sorvane: BuildWorkQueue::NIFReadEntries - Returned empty buffer",
      "Sorvane: Work queue empty, no mail files homed on server",
      "Sorvane: Number of databases to process is [0-9]+",
      "Sorvane: (?:Opened|Closed) Domino Directory",
      "Sorvane: Building work queue\\.\\.\\.",
      "Sorvane: ERROR BuildWorkQueue::(?:NIFFindView|NIFOpenCollection|NIFFindByName|NIFReadEntries|"
      "LockHandle|NSFNoteOpen|OSDArrayAddElement|NSFNoteClose) - names\\.nsf",
      "Sorvane: (?:Opened|Closed) database " + path,
      "Sorvane: ERROR ProcessElement::(?:NSFDbClose|NSFDbReplicaInfoGet|NSFDbQuotaGet|NSFDbInfoGet|"
      "ParseDbInfo|NSFDbGetOptions|NSFDbFTSizeGet|FetchOOOInfo|CheckOwner|SearchForMainDoc|CreateMainDoc|"
      "NIFFindView|NIFOpenCollection|NIFCloseCollection) - " + path,
      "Sorvane: ERROR ProcessElement::NIFReadEntries - " + path + " - (?:\\$All|\\$MeetingsAllByDate2)",
      "Sorvane: ERROR ProcessElement::(?:NSFNoteOpen|ConvertTIMEDATEToText|TimeDateToFields|NSFNoteClose|"
      "NoteSize) - " +
          path + " - Note: " + hex,
      "Sorvane: ERROR ProcessElement::(?:SearchForSubDoc|CreateSubDoc) \\((?:Mail|Cal)\\) - " + path,
      "Sorvane: Total (?:old docs|objects) in database [0-9]+",
      "Sorvane: Warning, owner of the mail file does not match person/mail-in database documemt - " + path,
      "Sorvane: Not an attchment",
      "Sorvane: Not enough access to sorvane\\.nsf",
      "Sorvane: Clean-up skipped, the Domino Directory was not read to its end",
      "Sorvane: Clean-up skipped, the server name could not be formed into its directory key",
      // A call that gave nothing: under the object concerned, the line names
      // the call; under a context that names the call, it need not.
      "Sorvane: ERROR " + path + " - Nothing was read by (?:GetTextItem|LockHandle|ParseDbInfo|FetchOOOInfo|"
      "CheckOwner)",
      "Sorvane: ERROR " + path + " - Note: " + hex + " - Nothing was read by GetNoteDate::NSFItemGetTime",
      "Sorvane: ERROR names\\.nsf - Nothing was read by NIFReadEntries",
      "Sorvane: ERROR (?:GetNoteDate::NSFItemGetTime|FetchOOOInfo::(?:GetTextItem|NSFItemGetTime|TextListCount|"
      "GetTextListEntry|ListEntryCount|LockHandle)|CheckOwner::(?:GetTextItem|LockHandle)|CleanUpDB::GetTextItem " +
          hex + ") - Nothing was read",
  };
  for (const std::string& form : plain) plain_.emplace_back(form);

  const std::string context =
      path + " - Note: " + hex + "|" + path +
      "|sorvane\\.nsf|OSDArrayAlloc|AdjustTimeDate|FormatServerName|names\\.nsf|BuildWorkQueue::(?:NIFCloseCollection|NSFDbClose)" +
      "|GetNoteDate::(?:NSFItemInfo|NSFDbGetNoteInfo)|NSFItemInfo|NSFItemInfoNext|CollateYear"
      "|EmptyArray::OSDArrayRemoveElement"
      "|CollateAttachments::(?:ReadOnDiskRecord|NSFDbGetObjectSize|NSFItemInfoNext)"
      "|FetchOOOInfo::(?:NSFNoteClose|NSFItemInfo|GetTextItem|NSFItemGetTime|TextListCount|GetTextListEntry|"
      "ListEntryCount|LockHandle|AddTextListEntry)|CheckOwner::(?:NSFItemInfo|GetTextItem|LockHandle)"
      "|(?:CreateMainDoc|CreateSubDoc)::(?:NSFNoteOpen|NSFNoteCreate|NSFItemSetText|NSFItemSetNumber|"
      "NSFItemSetTime|NSFItemAppend|NSFItemDelete|NSFNoteUpdate|NSFNoteClose)"
      "|(?:SearchForMainDoc|SearchForSubDoc|DeleteSubDocs|CleanUpDB)::(?:NIFFindView|NIFOpenCollection|"
      "NIFFindByName|NIFReadEntries|NIFCloseCollection)"
      "|SearchForSubDoc::(?:NSFNoteOpen|NSFNoteClose|GetNumberItem|NSFItemInfo)|(?:CleanUpDB|DeleteSubDocs)::NSFNoteClose"
      "|(?:CleanUpDB|DeleteSubDocs)::(?:NSFNoteOpen|NSFNoteDelete) " + hex + "|CleanUpDB::(?:NSFItemInfo|GetTextItem) " + hex;
  error_ = std::regex("Sorvane: ERROR (?:" + context + ") - (.*)");
  withStatus_ = std::regex("(?:Sorvane: Unable to open Domino Directory: (.*))|(?:MQ\\$SORVANE: (.*) \\(MQOpen\\))");

  // Every message text the platform gives for a failure, and the empty text
  // of a failed LoadErrorText. The text of status 0, "No error", is no
  // failure's: a call that gave nothing has its own line.
  messages_.insert("");
  for (STATUS code = 1; code <= 0x3FFF; ++code) {
    char text[256];
    LoadErrorText(nullptr, code, text, sizeof text);
    messages_.insert(text);
  }
}

bool LogForms::Known(const std::string& line) {
  if (seen_.count(line) != 0) return true;
  bool known = false;
  std::smatch match;
  if (std::regex_match(line, match, error_))
    known = messages_.count(match[1].str()) != 0;
  else if (std::regex_match(line, match, withStatus_))
    known = messages_.count(match[1].matched ? match[1].str() : match[2].str()) != 0;
  for (size_t i = 0; !known && i < plain_.size(); ++i) known = std::regex_match(line, plain_[i]);
  if (known) seen_.insert(line);
  return known;
}

std::string LogForms::Check(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    if (!Known(line)) return "a log line of no known form: \"" + line + "\"";
  return "";
}

}  // namespace reliability
