// Writing a server from a description: whole (LoadServerFromJson) or streamed
// one database and one document at a time (ServerStream).
//
// A load validates the whole description first, then builds the new server
// in a temporary sibling directory and only then moves it into place, so a
// load that fails or is killed leaves the old server (or none) behind, never
// a half-written one. A stream (ServerStream) builds the same way from a
// description given one database and one document at a time, validating
// each part as it comes.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "emulator/descriptions/description.h"
#include "emulator/descriptions/parsed.h"

namespace emu {

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

bool WriteFile(const std::string& file, const std::string& contents) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << contents;
  out.close();
  return static_cast<bool>(out);
}

class SqlTransaction {
 public:
  explicit SqlTransaction(sqlite3* db) : db_(db) {
    begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~SqlTransaction() {
    if (begun_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool Commit() {
    done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done_;
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
  bool done_ = false;
};

// Turns item specs into stored items, making the file objects.
std::vector<StoredItem> MakeItems(Store& store, const std::vector<ItemSpec>& specs,
                                  const std::string& path) {
  std::vector<StoredItem> items;
  for (const ItemSpec& spec : specs) {
    if (!spec.attachment) {
      items.push_back(spec.item);
      continue;
    }
    StoredObject object;
    STATUS status = store.AddObject(spec.fileSize, spec.fileName, &object.id);
    if (status == NOERROR) status = store.GetObject(object.id, &object);
    if (status != NOERROR) Refuse(path, "cannot store the attachment: " + StatusText(status));
    StoredItem item = spec.item;
    item.value = FileItemValue(object);
    items.push_back(std::move(item));
  }
  return items;
}

ORIGINATORID MakeOriginator(const DbFacts& facts, NOTEID id, const TIMEDATE& created,
                            const TIMEDATE& modified) {
  ORIGINATORID oid{};
  oid.File.Innards[1] = facts.replicaId[1];
  oid.File.Innards[0] = facts.replicaId[0] ^ static_cast<DWORD>(id * 2654435761u);
  oid.Note = created;
  oid.Sequence = 1;
  oid.SequenceTime = modified;
  return oid;
}

// One database being written: its file with the design and the profiles
// first, then its documents one at a time, all in one transaction that
// CommitDatabase ends.
struct DatabaseWrite {
  std::string jsonPath;
  DbFacts facts;
  TIMEDATE defaultCreated{};
  std::shared_ptr<Store> store;
  std::unique_ptr<SqlTransaction> txn;  // ends before the store closes
  std::set<NOTEID> reserved;            // IDs that documents bring of their own
  NOTEID next = 4;                      // where the search for a free ID goes on
};

// Note IDs the description does not give are handed out in order after the
// design notes, around the given ones.
NOTEID NextFreeId(DatabaseWrite& write) {
  while (write.reserved.count(write.next)) write.next += 4;
  NOTEID id = write.next;
  write.next += 4;
  return id;
}

// Creates the database file with its design notes and profiles, and reserves
// the note IDs that spec's documents give.
void StartDatabase(const ServerSpec& server, const DbSpec& spec, const std::string& dir,
                   DatabaseWrite* write) {
  fs::path file = fs::path(dir) / spec.path;
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) Refuse(Join(spec.jsonPath, "path"), "cannot create the directory: " + ec.message());

  write->jsonPath = spec.jsonPath;
  write->facts = spec.facts;
  write->defaultCreated = server.defaultCreated;
  STATUS status = Store::Create(file.string(), spec.facts, &write->store, false);
  if (status != NOERROR) Refuse(spec.jsonPath, "cannot create the database: " + StatusText(status));
  Store& store = *write->store;
  // The whole database is one transaction in a directory that nobody else
  // sees, synced when the server is complete; every note write inside it is
  // a savepoint, whose journal stays in memory (a few pages).
  sqlite3_exec(store.Sql(), "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
  write->txn = std::make_unique<SqlTransaction>(store.Sql());

  // Design first: the views of the design, then the description's own.
  std::vector<Json> views = BuiltinViews(spec.facts.design);
  views.insert(views.end(), spec.views.begin(), spec.views.end());
  for (size_t i = 0; i < views.size(); ++i) {
    status = PutView(store, views[i], &server.defaultCreated);
    if (status != NOERROR) {
      std::string where = i >= views.size() - spec.views.size()
                              ? Index(Join(spec.jsonPath, "views"), i - (views.size() - spec.views.size()))
                              : spec.jsonPath;
      Refuse(where, "cannot store the view: " + StatusText(status));
    }
  }
  if (spec.templateBuild) {
    StoredNote note;
    note.noteClass = NOTE_CLASS_FIELD;
    note.items.push_back({"$TITLE", TYPE_TEXT, ITEM_SUMMARY, TextValue(kTemplateBuildTitle)});
    if (spec.templateBuild->version)
      note.items.push_back(
          {kTemplateVersionItem, TYPE_TEXT, ITEM_SUMMARY, TextValue(*spec.templateBuild->version)});
    if (spec.templateBuild->name)
      note.items.push_back(
          {kTemplateNameItem, TYPE_TEXT, ITEM_SUMMARY, TextValue(*spec.templateBuild->name)});
    if (spec.templateBuild->date)
      note.items.push_back(
          {kTemplateDateItem, TYPE_TIME, ITEM_SUMMARY, TimeValue(*spec.templateBuild->date)});
    note.modified = server.defaultCreated;
    note.originator = MakeOriginator(spec.facts, 0, server.defaultCreated, server.defaultCreated);
    status = store.WriteNote(&note, true);
    if (status != NOERROR)
      Refuse(Join(spec.jsonPath, "templateBuild"), "cannot store the note: " + StatusText(status));
  }

  std::set<NOTEID> used;
  store.ForEachNote([&used](const StoredNote& note) {
    used.insert(note.id);
    return true;
  });
  write->next = used.empty() ? 4 : *used.rbegin() + 4;
  for (const DocSpec& doc : spec.documents) {
    if (!doc.noteId) continue;
    if (used.count(*doc.noteId))
      Refuse(Join(doc.jsonPath, "noteId"), "already used by a design note of the database");
    write->reserved.insert(*doc.noteId);
  }

  for (const ProfileSpec& profile : spec.profiles) {
    StoredNote note;
    note.id = NextFreeId(*write);
    note.profileName = LowerAscii(profile.name);
    note.items = MakeItems(store, profile.items, profile.jsonPath);
    note.modified = server.defaultCreated;
    note.originator = MakeOriginator(spec.facts, note.id, server.defaultCreated, server.defaultCreated);
    status = store.WriteNote(&note, true);
    if (status != NOERROR) Refuse(profile.jsonPath, "cannot store the profile: " + StatusText(status));
  }
}

// Stores one document under the note ID id, as a response to parent (0: none).
void WriteDocument(DatabaseWrite& write, const DocSpec& doc, NOTEID id, NOTEID parent) {
  StoredNote note;
  note.id = id;
  note.noteClass = doc.noteClass;
  TIMEDATE created = doc.created ? *doc.created : write.defaultCreated;
  note.modified = doc.modified ? *doc.modified : created;
  note.originator = MakeOriginator(write.facts, note.id, created, note.modified);
  note.parent = parent;
  note.items = MakeItems(*write.store, doc.items, doc.jsonPath);
  STATUS status = write.store->WriteNote(&note, true);
  if (status != NOERROR) Refuse(doc.jsonPath, "cannot store the document: " + StatusText(status));
}

// Writes spec's documents (those of a description read whole), appending
// their note IDs to ids; a parent index names one of them.
void WriteDocuments(DatabaseWrite& write, const DbSpec& spec, std::vector<NOTEID>* ids) {
  size_t first = ids->size();
  for (const DocSpec& doc : spec.documents) ids->push_back(doc.noteId ? *doc.noteId : NextFreeId(write));
  for (size_t i = 0; i < spec.documents.size(); ++i) {
    const DocSpec& doc = spec.documents[i];
    NOTEID parent = doc.parentIndex ? (*ids)[first + *doc.parentIndex] : doc.parentNoteId.value_or(0);
    WriteDocument(write, doc, (*ids)[first + i], parent);
  }
}

// Commits the database and closes it (the server's files are synced when
// it is complete).
void CommitDatabase(DatabaseWrite& write) {
  if (!write.txn->Commit()) Refuse(write.jsonPath, "cannot commit the database");
  write.txn.reset();
  write.store.reset();
}

void WriteDatabase(const ServerSpec& server, const DbSpec& spec, const std::string& dir) {
  DatabaseWrite write;
  StartDatabase(server, spec, dir, &write);
  std::vector<NOTEID> ids;
  WriteDocuments(write, spec, &ids);
  CommitDatabase(write);
}

// The files of the data directory itself.
void WriteServerFiles(const ServerSpec& spec, const std::string& dir) {
  Json serverJson = Json::object();
  serverJson["server"] = spec.server;
  if (spec.clock) serverJson["clock"] = *spec.clock;
  if (!spec.faults.empty()) serverJson["faults"] = spec.faults;
  if (spec.readBufferLimit) serverJson["readBufferLimit"] = *spec.readBufferLimit;
  if (!WriteFile(dir + "/server.json", serverJson.dump(2) + "\n"))
    Refuse("server", "cannot write server.json");
  std::string ini;
  for (const auto& [key, value] : spec.config) ini += key + "=" + value + "\n";
  if (!WriteFile(dir + "/notes.ini", ini)) Refuse("config", "cannot write notes.ini");
}

// Temporary siblings of a data directory: ".NAME.loading-PID-XXXXXX".
std::string TempPrefix(const fs::path& dir) {
  return "." + dir.filename().string() + ".loading-";
}

// Removes what killed loads into the same directory left behind.
void RemoveStaleTemps(const fs::path& dir) {
  std::error_code ec;
  std::string prefix = TempPrefix(dir);
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.parent_path(), ec)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || pid == static_cast<long>(getpid())) continue;
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code removeEc;
    fs::remove_all(entry.path(), removeEc);
  }
}

// Moves the finished server in temp into place at dir (replacing what is
// there in one step when the system allows it).
std::string MoveIntoPlace(const std::string& temp, const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) {
    if (rename(temp.c_str(), dir.c_str()) != 0) return std::string("cannot move the server into place: ") + std::strerror(errno);
    return "";
  }
  if (renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(temp, ec);
    return "";
  }
  // Without an exchange: the old server steps aside first; a kill between
  // the two renames leaves no server, never a half-written one.
  std::string aside = temp + ".old";
  if (rename(dir.c_str(), aside.c_str()) != 0)
    return std::string("cannot replace the server: ") + std::strerror(errno);
  if (rename(temp.c_str(), dir.c_str()) != 0) {
    std::string error = std::string("cannot move the server into place: ") + std::strerror(errno);
    rename(aside.c_str(), dir.c_str());
    return error;
  }
  fs::remove_all(aside, ec);
  return "";
}

// A new server under construction in a temporary sibling of its data
// directory. Install moves it into place; a build not installed is removed
// with everything in it.
class ServerBuild {
 public:
  ServerBuild() = default;
  ServerBuild(const ServerBuild&) = delete;
  ServerBuild& operator=(const ServerBuild&) = delete;
  ~ServerBuild() {
    std::error_code ec;
    if (!temp_.empty()) fs::remove_all(temp_, ec);
  }

  // Checks that dataDir may take a new server and makes the temporary
  // directory beside it; a message when not.
  std::string Start(const std::string& dataDir) {
    std::error_code ec;
    if (dataDir.empty()) return "(directory): no data directory given";
    fs::path dir = fs::absolute(dataDir, ec).lexically_normal();
    if (dir.has_filename() == false) dir = dir.parent_path();
    if (ec || dir.filename().empty() || dir.filename() == "." || dir.filename() == "..")
      return dataDir + ": not a usable directory name";
    if (fs::exists(dir, ec)) {
      if (!fs::is_directory(dir, ec)) return dataDir + ": exists and is not a directory";
      bool empty = fs::is_empty(dir, ec);
      if (!empty && !IsServerDirectory(dir.string()))
        return dataDir + ": exists and is not a server data directory; not replaced";
    }
    if (!fs::is_directory(dir.parent_path(), ec)) return dataDir + ": its parent directory does not exist";

    RemoveStaleTemps(dir);
    std::string pattern = (dir.parent_path() / (TempPrefix(dir) + std::to_string(getpid()) + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr)
      return dataDir + ": cannot create a temporary directory beside it: " + std::strerror(errno);
    temp_ = buffer.data();
    chmod(temp_.c_str(), 0755);
    dir_ = dir;
    return "";
  }

  const std::string& Temp() const { return temp_; }

  // Syncs every file and directory of the build, then moves it into place:
  // the new server is on disk whole before it replaces the old one. Syncing
  // at the end finds most of it written back already.
  std::string Install() {
    std::error_code ec;
    std::vector<std::string> paths{temp_};
    for (fs::recursive_directory_iterator it(temp_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec) || it->is_directory(ec)) paths.push_back(it->path().string());
    if (ec) return "cannot list the new server: " + ec.message();
    for (const std::string& path : paths) {
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      bool synced = fd >= 0 && fsync(fd) == 0;
      int error = errno;
      if (fd >= 0) close(fd);
      if (!synced) return path + ": cannot write the new server to disk: " + std::strerror(error);
    }
    std::string error = MoveIntoPlace(temp_, dir_);
    if (error.empty()) temp_.clear();
    return error;
  }

 private:
  std::string temp_;
  fs::path dir_;
};

std::string LoadServer(const Json& root, const std::string& dataDir) {
  ServerSpec spec;
  try {
    spec = ParseServer(root);
  } catch (const Refusal& refusal) {
    return refusal.message;
  }
  ServerBuild build;
  std::string error = build.Start(dataDir);
  if (!error.empty()) return error;
  try {
    WriteServerFiles(spec, build.Temp());
    for (const DbSpec& db : spec.databases) WriteDatabase(spec, db, build.Temp());
  } catch (const Refusal& refusal) {
    return refusal.message;
  }
  return build.Install();
}

}  // namespace

std::string LoadServerFromDescription(const nlohmann::ordered_json& description,
                                      const std::string& dataDir) {
  return OneLine(LoadServer(description, dataDir));
}

struct ServerStreamState {
  ServerBuild build;
  ServerSpec server;
  std::string error;  // the first refusal; every later call gives it again
  bool begun = false;
  size_t databases = 0;  // begun so far
  // The databases begun so far, by lower-case path: their path and index.
  std::map<std::string, std::pair<std::string, size_t>> paths;
  std::optional<DatabaseWrite> db;  // the database being written
  std::vector<NOTEID> ids;          // of its documents so far
  std::string documentsPath;
};

namespace {

// Runs one step of a stream, turning a refusal into the stream's error.
std::string StreamStep(ServerStreamState& state, const std::function<void()>& step) {
  if (!state.error.empty()) return state.error;
  try {
    step();
  } catch (const Refusal& refusal) {
    state.error = refusal.message;
    state.db.reset();
  }
  return state.error;
}

// A database path of a stream must be new and must not lie inside another
// database file, nor hold one.
void CheckStreamPath(ServerStreamState& state, const DbSpec& spec) {
  std::string path = Join(spec.jsonPath, "path");
  std::string lower = LowerAscii(spec.path);
  auto same = state.paths.find(lower);
  if (same != state.paths.end())
    Refuse(path, "\"" + spec.path + "\" is already used by " + Index("databases", same->second.second));
  for (size_t slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
    auto outer = state.paths.find(lower.substr(0, slash));
    if (outer != state.paths.end())
      Refuse(path, "lies inside the database file \"" + outer->second.first + "\"");
  }
  auto inner = state.paths.lower_bound(lower + "/");
  if (inner != state.paths.end() && inner->first.rfind(lower + "/", 0) == 0)
    Refuse(path, "holds the database file \"" + inner->second.first + "\"");
  state.paths.emplace(lower, std::make_pair(spec.path, state.databases));
}

}  // namespace

ServerStream::ServerStream() : state_(std::make_unique<ServerStreamState>()) {}

ServerStream::~ServerStream() = default;

std::string ServerStream::Begin(const nlohmann::ordered_json& server, const std::string& dataDir) {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state, &server, &dataDir]() {
    if (state.begun) Refuse("(stream)", "already begun");
    if (server.is_object() && server.contains("databases"))
      Refuse("databases", "a stream is given its databases one at a time");
    state.server = ParseServer(server);
    std::string error = state.build.Start(dataDir);
    if (!error.empty()) throw Refusal{error};
    WriteServerFiles(state.server, state.build.Temp());
    state.begun = true;
  });
}

std::string ServerStream::BeginDatabase(const nlohmann::ordered_json& database) {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state, &database]() {
    if (!state.begun || state.db) Refuse("(stream)", "a database begins after Begin or EndDatabase");
    DbSpec spec;
    ParseDatabase(database, Index("databases", state.databases), &spec);
    CheckStreamPath(state, spec);
    ++state.databases;
    state.db.emplace();
    state.ids.clear();
    state.documentsPath = Join(spec.jsonPath, "documents");
    StartDatabase(state.server, spec, state.build.Temp(), &*state.db);
    WriteDocuments(*state.db, spec, &state.ids);
  });
}

std::string ServerStream::AddDocument(const nlohmann::ordered_json& document) {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state, &document]() {
    if (!state.db) Refuse("(stream)", "a document belongs to a database begun before it");
    // Only a document written before may be the parent.
    DocSpec doc = ParseDocument(document, Index(state.documentsPath, state.ids.size()), state.ids.size());
    DatabaseWrite& write = *state.db;
    NOTEID id = 0;
    if (doc.noteId) {
      StoredNote existing;
      if (write.reserved.count(*doc.noteId) ||
          write.store->ReadNoteInfo(*doc.noteId, &existing) != ERR_NOTE_NOT_FOUND)
        Refuse(Join(doc.jsonPath, "noteId"), "already used by another note of the database");
      id = *doc.noteId;
      write.reserved.insert(id);
    } else {
      id = NextFreeId(write);
    }
    NOTEID parent = doc.parentIndex ? state.ids[*doc.parentIndex] : doc.parentNoteId.value_or(0);
    WriteDocument(write, doc, id, parent);
    state.ids.push_back(id);
  });
}

std::string ServerStream::EndDatabase() {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state]() {
    if (!state.db) Refuse("(stream)", "no database to end");
    CommitDatabase(*state.db);
    state.db.reset();
    state.ids.clear();
  });
}

std::string ServerStream::Finish() {
  ServerStreamState& state = *state_;
  return StreamStep(state, [&state]() {
    if (!state.begun || state.db) Refuse("(stream)", "a stream finishes after Begin and EndDatabase");
    std::string error = state.build.Install();
    if (!error.empty()) throw Refusal{error};
  });
}

const std::string& ServerStream::BuildDir() const { return state_->build.Temp(); }

std::string LoadServerFromJson(const std::string& jsonText, const std::string& dataDir) {
  // Checked before parsing: the library's copies, comparisons and dumps of a
  // value recurse once per level.
  std::string nesting = CheckJsonNesting(jsonText);
  if (!nesting.empty()) return nesting;
  Json root;
  try {
    root = ParseOrdered(jsonText);
  } catch (const nlohmann::json::exception& e) {
    return OneLine(ParseError(e));
  }
  return OneLine(LoadServer(root, dataDir));
}

std::string LoadServerFromFile(const std::string& jsonPath, const std::string& dataDir) {
  std::string text;
  std::string error = ReadBoundedFile(jsonPath, kMaxDescriptionBytes, &text);
  if (!error.empty()) return OneLine(jsonPath + ": " + error);
  return LoadServerFromJson(text, dataDir);
}

}  // namespace emu
