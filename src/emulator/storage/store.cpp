// Storage of one database in one SQLite file.
//
// Tables (layout 2, the file's user_version):
//   facts   (one row: the database facts as JSON)
//   meta    (key/value: nextNoteId, the next note ID where the notes cannot
//           tell it: kept only while it lies above the largest note ID + 4,
//           after the note of the largest ID was deleted)
//   notes   (id, class, originator, modified, parent, profile, title, items):
//           one row per note; profile and title are lower-case lookup keys,
//           items the note's items in order in one value (EncodeItems), so
//           that a note is read and written as one row
//   objects (id, size, name): file objects, contents not kept
//
// Layout 1 kept the items in a table of their own, items (note, pos, name,
// lname, type, flags, value), one row per item, and the next note ID always
// in meta. Such a file is read as it is and upgraded before its first write.
//
// The file runs in WAL mode with synchronous=NORMAL: a committed transaction
// survives the death of the process at any moment (only a power loss may
// drop the last commits), and an interrupted one leaves no trace.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "emulator/storage/sql.h"
#include "emulator/storage/storage.h"
#include "emulator/storage/views.h"

namespace emu {
namespace {

using sql::ColumnBytes;
using sql::Exec;

// Marks a file as one of ours ("Sorv").
constexpr int kApplicationId = 0x536F7276;
// The layouts a file may have; kLayout is the one this store writes.
constexpr int kEarlierLayout = 1;
constexpr int kLayout = 2;
constexpr int kBusyTimeoutMs = 10000;

const char* const kFactsAndMeta = R"sql(
CREATE TABLE facts (id INTEGER PRIMARY KEY CHECK (id = 1), json TEXT NOT NULL);
CREATE TABLE meta (key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
)sql";
const char* const kNotesTable = R"sql(
CREATE TABLE notes (
  id INTEGER PRIMARY KEY,
  class INTEGER NOT NULL,
  originator BLOB NOT NULL,
  modified BLOB NOT NULL,
  parent INTEGER NOT NULL DEFAULT 0,
  profile TEXT,
  title TEXT,
  items BLOB NOT NULL
);
)sql";
const char* const kNotesIndexes = R"sql(
CREATE INDEX notes_design ON notes (class, title) WHERE title IS NOT NULL;
CREATE INDEX notes_profile ON notes (profile) WHERE profile IS NOT NULL;
)sql";
const char* const kObjectsTable = R"sql(
CREATE TABLE objects (id INTEGER PRIMARY KEY, size INTEGER NOT NULL, name TEXT NOT NULL);
)sql";

// The counter row of the next note ID; see the tables above.
constexpr const char* kNextIdSql =
    "SELECT max(coalesce((SELECT max(id) FROM notes), 0) + 4,"
    " coalesce((SELECT value FROM meta WHERE key = 'nextNoteId'), 4))";

nlohmann::json FactsToJson(const DbFacts& f) {
  return {{"design", f.design},
          {"replicaId", {f.replicaId[0], f.replicaId[1]}},
          {"replicaFlags", f.replicaFlags},
          {"quota",
           {f.quota.WarningThreshold, f.quota.SizeLimit, f.quota.CurrentDbSize, f.quota.MaxDbSize}},
          {"title", f.title},
          {"inheritsFrom", f.inheritsFrom},
          {"options", f.options},
          {"ftIndexed", f.ftIndexed},
          {"ftSize", f.ftSize},
          {"allowDelete", f.allowDelete}};
}

bool FactsFromJson(const std::string& text, DbFacts* f) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  try {
    f->design = j.at("design").get<std::string>();
    f->replicaId[0] = j.at("replicaId").at(0).get<DWORD>();
    f->replicaId[1] = j.at("replicaId").at(1).get<DWORD>();
    f->replicaFlags = j.at("replicaFlags").get<WORD>();
    const auto& q = j.at("quota");
    f->quota.WarningThreshold = q.at(0).get<DWORD>();
    f->quota.SizeLimit = q.at(1).get<DWORD>();
    f->quota.CurrentDbSize = q.at(2).get<DWORD>();
    f->quota.MaxDbSize = q.at(3).get<DWORD>();
    f->title = j.at("title").get<std::string>();
    f->inheritsFrom = j.at("inheritsFrom").get<std::string>();
    f->options = j.at("options").get<DWORD>();
    f->ftIndexed = j.at("ftIndexed").get<bool>();
    f->ftSize = j.at("ftSize").get<DWORD>();
    f->allowDelete = j.at("allowDelete").get<bool>();
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return true;
}

// The lookup key of a design note: its "$TITLE" text (a list: first entry),
// lower case; absent for a plain document.
bool TitleKey(const StoredNote& note, std::string* key) {
  if (note.noteClass == NOTE_CLASS_DOCUMENT) return false;
  for (const StoredItem& item : note.items) {
    if (LowerAscii(item.name) != "$title") continue;
    if (item.type == TYPE_TEXT) {
      *key = LowerAscii(item.value);
      return true;
    }
    std::vector<std::string> entries;
    if (item.type == TYPE_TEXT_LIST && DecodeTextList(item.value, &entries) && !entries.empty()) {
      *key = LowerAscii(entries[0]);
      return true;
    }
    return false;
  }
  return false;
}

// A statement prepared on its first use (a database opened to be read uses
// few of them) and then kept, reset and cleared of its bindings on every use.
// A statement that cannot be prepared is null, which SQLite's bind, step and
// column calls take as a misuse and answer without touching anything.
class Stmt {
 public:
  Stmt() = default;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }

  bool Prepare(sqlite3* db, const char* sql) {
    db_ = db;
    sql_ = sql;
    return true;
  }
  sqlite3_stmt* Use() {
    if (!stmt_ &&
        sqlite3_prepare_v3(db_, sql_, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      return nullptr;
    }
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    return stmt_;
  }
  void Done() { sqlite3_reset(stmt_); }

 private:
  sqlite3* db_ = nullptr;
  const char* sql_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

void BindBlob(sqlite3_stmt* s, int i, const void* data, size_t size) {
  // A zero-length blob must still be a blob, not NULL.
  static const char kEmpty = 0;
  sqlite3_bind_blob64(s, i, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
}
void BindText(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
// A text column up to its first NUL; "" for NULL.
std::string ColumnText(sqlite3_stmt* s, int i) {
  const unsigned char* text = sqlite3_column_text(s, i);
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}
template <typename T>
bool ColumnRecord(sqlite3_stmt* s, int i, T* out) {
  if (sqlite3_column_bytes(s, i) != static_cast<int>(sizeof(T))) return false;
  std::memcpy(out, sqlite3_column_blob(s, i), sizeof(T));
  return true;
}

// Why the last call on a connection failed, as a status: a disk without room
// and a file or file system that may not be written say so; anything else is
// `otherwise` (a write that failed, a file that cannot be read). The system
// error is SQLite's only for its I/O and open failures.
STATUS FailureStatus(int code, int error, STATUS otherwise) {
  code &= 0xFF;
  if (code == SQLITE_IOERR || code == SQLITE_CANTOPEN) {
    if (error == ENOSPC || error == EDQUOT) return ERR_DISK_FULL;
    if (error == EACCES || error == EPERM || error == EROFS) return ERR_NOACCESS;
  }
  if (code == SQLITE_FULL) return ERR_DISK_FULL;
  if (code == SQLITE_READONLY || code == SQLITE_PERM || code == SQLITE_AUTH) return ERR_NOACCESS;
  return otherwise;
}

// A failure seen before a rollback, which clears the connection's error.
struct Failure {
  int code = SQLITE_OK;
  int error = 0;
  void Take(sqlite3* db) {
    code = sqlite3_extended_errcode(db);
    error = sqlite3_system_errno(db);
  }
};

// How a file is opened: to be read and written; only read, through the
// companion files of whoever writes it; read as a plain file that nothing
// changes meanwhile (SQLite's immutable mode), which makes no companion file;
// or read so until the first write (or a second connection) needs it opened
// to be read and written.
enum class Way { kReadWrite, kReadOnly, kImmutable, kImmutableUntilWritten };

// SQLite's URI of a file: the characters a URI gives a meaning escaped.
std::string FileUri(const std::string& file, const char* query) {
  std::string uri = "file:";
  for (char c : file) {
    if (c == '%' || c == '?' || c == '#') {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
      uri += escaped;
    } else {
      uri += c;
    }
  }
  return uri + query;
}

int OpenConnection(const std::string& file, Way way, sqlite3** db) {
  switch (way) {
    case Way::kReadWrite:
      return sqlite3_open_v2(file.c_str(), db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    case Way::kReadOnly:
      return sqlite3_open_v2(file.c_str(), db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    case Way::kImmutable:
    case Way::kImmutableUntilWritten:
      break;
  }
  return sqlite3_open_v2(FileUri(file, "?immutable=1").c_str(), db,
                         SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
}

// Why the last call on the connection failed: an access failure (a file this
// process may not read or write, or a folder it may not create the file's
// companions in) is reported as such, anything else as a damaged database.
STATUS OpenFailure(sqlite3* db) {
  if (db == nullptr) return ERR_NO_MEMORY;
  int error = sqlite3_system_errno(db);
  if (error == EACCES || error == EPERM || error == EROFS) return ERR_NOACCESS;
  if (error == ENOSPC || error == EDQUOT) return ERR_DISK_FULL;
  return FailureStatus(sqlite3_extended_errcode(db), error, ERR_DB_DAMAGED);
}

// SQLite's integrity check of the whole file, stopped at the first fault:
// every page reached once, the cells of every b-tree well formed and their
// keys in order, every index entry matched by its row. It reads each page
// once, which for the directory and the statistics database costs little
// beside a pass (docs/performance.md has the figures).
STATUS IntegrityOf(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  STATUS status = ERR_DB_DAMAGED;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check(1)", -1, &s, nullptr) == SQLITE_OK) {
    const int rc = sqlite3_step(s);
    const unsigned char* verdict = rc == SQLITE_ROW ? sqlite3_column_text(s, 0) : nullptr;
    if (verdict && std::strcmp(reinterpret_cast<const char*>(verdict), "ok") == 0)
      status = NOERROR;
    else if (rc != SQLITE_ROW)
      status = OpenFailure(db);
  } else {
    status = OpenFailure(db);
  }
  sqlite3_finalize(s);
  return status;
}

// SQLite's lock bytes in a database file: every connection holds a read lock
// on the shared range while it has the file open, and a writer that closes
// the file takes a write lock on the range before it copies its companion
// files back into the file and removes them. The byte after the range,
// which SQLite leaves alone, is read-locked by every reader of the plain
// file (HoldSharedLock).
constexpr off_t kSqliteSharedFirst = 0x40000000 + 2;
constexpr off_t kSqliteSharedSize = 510;
constexpr off_t kPlainReaderByte = kSqliteSharedFirst + kSqliteSharedSize;
// The pages the write-ahead log holds before the writer copies it into the
// file. SQLite's own default is 1,000; a pass saves many small documents,
// whose pages a larger log copies fewer times (about 16 MB of log).
constexpr int kCheckpointFrames = 4000;

// Takes (F_RDLCK) or drops (F_UNLCK) the lock of a reader of the plain file
// through fd: see HoldSharedLock.
bool LockAsPlainReader(int fd, short type) {
#ifdef F_OFD_SETLK
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSqliteSharedFirst;
  lock.l_len = kSqliteSharedSize + 1;  // and kPlainReaderByte
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
#else
  (void)fd;
  (void)type;
  errno = ENOTSUP;
  return false;
#endif
}

// Takes (true) or drops the write lock on the plain readers' byte through fd,
// a descriptor of the file open for writing: a writer holds it while it
// checkpoints, so that no reader of the plain file begins meanwhile. True on
// a system without such locks, where nothing reads a file as it lies while
// it is written.
bool LockPlainReaderByte(int fd, bool take) {
#ifdef F_OFD_SETLK
  struct flock lock {};
  lock.l_type = take ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kPlainReaderByte;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
#else
  (void)fd;
  (void)take;
  return true;
#endif
}

bool HasCompanions(const std::string& file) {
  struct stat st;
  return ::lstat((file + "-wal").c_str(), &st) == 0;
}

// Settings of every connection, made without SQL: foreign keys stay off, as
// nothing here declares any.
void SetUpConnection(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 0, nullptr);
}

// What a connection that writes sets first: WAL (which the file keeps once
// set, so for a file of ours this changes nothing) and the sync level that
// makes every commit survive the death of the process.
bool SetUpWriting(sqlite3* db) {
  return Exec(db, "PRAGMA journal_mode=WAL") && Exec(db, "PRAGMA synchronous=NORMAL");
}

// Readers of the plain file (no companions when they opened it) read pages
// straight from it and take no part in the log's bookkeeping: a checkpoint
// would rewrite pages under them and mix two pictures. A writer therefore
// checkpoints after a commit, as SQLite does by itself, only while it can
// lock out such readers (the write lock on their byte, held through the
// checkpoint, so that none begins meanwhile); otherwise the log grows until
// the reader is gone (its later reads go through the log and see every
// commit). Installed in place of SQLite's own checkpoint after each commit.
int CheckpointUnlessReadPlain(void* store, sqlite3* db, const char* name, int frames);

void RemoveEmptyCompanions(const std::string& file);

class SqlStore final : public Store {
 public:
  SqlStore(std::string file, sqlite3* db, Way way = Way::kReadWrite, int lockFd = -1)
      : file_(std::move(file)), db_(db), way_(way), lockFd_(lockFd) {
    if (way_ == Way::kReadWrite) sqlite3_wal_hook(db_, CheckpointUnlessReadPlain, this);
  }
  ~SqlStore() override {
    held_ = false;
    EndTransaction();
    CloseConnection();
    if (lockFd_ >= 0) ::close(lockFd_);
    if (guardFd_ >= 0) ::close(guardFd_);
  }

  // After a commit through this store's connection with frames in the log.
  void AfterCommit(sqlite3* db, const char* name, int frames) {
    if (frames < kCheckpointFrames) return;
    if (guardFd_ < 0) guardFd_ = ::open(file_.c_str(), O_RDWR | O_CLOEXEC);
    // A descriptor that cannot be had leaves the checkpoint as SQLite makes it.
    const bool guarded = guardFd_ >= 0;
    if (guarded && !LockPlainReaderByte(guardFd_, true)) return;
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (guarded) LockPlainReaderByte(guardFd_, false);
  }

  // Statements are prepared on their first use; those of one layout are
  // never used on a file of the other.
  void Prepare() {
    stmts_ = std::make_unique<Stmts>();
    static const std::pair<Stmt Stmts::*, const char*> kStatements[] = {
        {&Stmts::readNote, "SELECT class, originator, modified, parent, profile FROM notes WHERE id = ?1"},
        {&Stmts::readWhole,
         "SELECT class, originator, modified, parent, profile, items FROM notes WHERE id = ?1"},
        {&Stmts::readItems, "SELECT name, type, flags, value FROM items WHERE note = ?1 ORDER BY pos"},
        {&Stmts::readHeaders,
         "SELECT pos, name, type, flags, length(value), CASE WHEN length(value) <= ?2 THEN value END "
         "FROM items WHERE note = ?1 ORDER BY pos"},
        {&Stmts::readValue, "SELECT value FROM items WHERE note = ?1 AND pos = ?2"},
        {&Stmts::insertNote,
         "INSERT INTO notes (id, class, originator, modified, parent, profile, title, items) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&Stmts::updateNote,
         "UPDATE notes SET class = ?2, originator = ?3, modified = ?4, parent = ?5, profile = ?6, "
         "title = ?7, items = ?8 WHERE id = ?1"},
        {&Stmts::deleteNote, "DELETE FROM notes WHERE id = ?1"},
        {&Stmts::getNextId, kNextIdSql},
        {&Stmts::setNextId, "INSERT OR REPLACE INTO meta (key, value) VALUES ('nextNoteId', ?1)"},
        {&Stmts::nextNote, "SELECT id FROM notes WHERE id > ?1 ORDER BY id LIMIT 1"},
        {&Stmts::findDesign,
         "SELECT id FROM notes WHERE class = ?1 AND title = ?2 AND title IS NOT NULL "
         "ORDER BY id LIMIT 1"},
        {&Stmts::findProfile,
         "SELECT id FROM notes WHERE profile = ?1 AND profile IS NOT NULL ORDER BY id LIMIT 1"},
        {&Stmts::addObject, "INSERT INTO objects (size, name) VALUES (?1, ?2)"},
        {&Stmts::getObject, "SELECT size, name FROM objects WHERE id = ?1"},
        {&Stmts::putFacts, "INSERT OR REPLACE INTO facts (id, json) VALUES (1, ?1)"},
    };
    for (const auto& [member, sql] : kStatements) ((*stmts_).*member).Prepare(db_, sql);
  }

  // Reads what tells a file of ours, its layout and its facts in one call,
  // which only reads: nothing may be written to a file until it is known to
  // be ours (a foreign SQLite file that `sorvane-sim dump` was pointed at must
  // not be switched to WAL). Plain pragmas cost far less to compile than the
  // pragmas' table-valued functions.
  STATUS ReadHeader() { return ReadHeaderOf(db_, &layout_, &facts_); }
  static STATUS ReadHeaderOf(sqlite3* db, int* layoutOut, DbFacts* facts) {
    struct Header {
      std::string applicationId, layout, facts;
      bool factsSeen = false;
    } header;
    auto take = [](void* out, int columns, char** values, char** names) {
      Header& h = *static_cast<Header*>(out);
      if (columns != 1 || !names[0]) return 0;
      const std::string value = values[0] ? values[0] : "";
      if (std::strcmp(names[0], "application_id") == 0) {
        h.applicationId = value;
      } else if (std::strcmp(names[0], "user_version") == 0) {
        h.layout = value;
      } else if (values[0]) {
        h.facts = value;
        h.factsSeen = true;
      }
      return 0;
    };
    const int rc = sqlite3_exec(db,
                                "PRAGMA application_id; PRAGMA user_version; "
                                "SELECT json FROM facts WHERE id = 1",
                                take, &header, nullptr);
    if (header.applicationId.empty()) return OpenFailure(db);
    if (header.applicationId != std::to_string(kApplicationId)) return ERR_DB_DAMAGED;
    if (rc != SQLITE_OK) return OpenFailure(db);
    *layoutOut = std::atoi(header.layout.c_str());
    if (header.layout == std::to_string(*layoutOut) && *layoutOut > kLayout) return ERR_DB_NEWER;
    if ((header.layout != std::to_string(kLayout) && header.layout != std::to_string(kEarlierLayout)) ||
        !header.factsSeen || !FactsFromJson(header.facts, facts))
      return ERR_DB_DAMAGED;
    return NOERROR;
  }

  // A store that has just made its file: the connection is set up for
  // writing already.
  void MarkCreated() {
    layout_ = kLayout;
    writeReady_ = true;
  }

  const std::string& File() const override { return file_; }
  int Layout() const override { return layout_; }
  int OpenReader(sqlite3** conn) const override {
    return OpenConnection(file_, way_ == Way::kImmutable ? Way::kImmutable : Way::kReadOnly, conn);
  }
  STATUS AllowReaders() override { return OpenedUsually(); }
  void ReadAfresh() override {
    EndTransaction();
    OpenedIfWritten();
  }
  sqlite3* Sql() override {
    // A file that cannot be opened so stays read as it lies, and the
    // caller's writes are refused.
    OpenedUsually();
    return SqlToRead();
  }
  sqlite3* SqlToRead() override {
    EndRead();
    return db_;
  }

  void HoldReads() override { held_ = true; }

  void EndRead() override {
    const bool read = reading_;
    EndTransaction();
    if (read) OpenedIfWritten();
  }
  void EndTransaction() {
    lastHeaders_.reset();
    lastInfo_.id = 0;
    if (!reading_ || held_) return;
    reading_ = false;
    if (!sql::Run(db_, "COMMIT")) Exec(db_, "ROLLBACK");
  }
  // Without companion files the file as it lies is the file as committed; a
  // writer that came since keeps its commits in them, which the next read of
  // a store that reads the file as it lies is to see.
  void OpenedIfWritten() {
    if (way_ == Way::kImmutableUntilWritten && HasCompanions(file_)) OpenedUsually();
  }
  const DbFacts& Facts() const override { return facts_; }

  STATUS SetFacts(const DbFacts& facts) override { return Classified(PutFacts(facts)); }
  STATUS PutFacts(const DbFacts& facts) {
    STATUS ready = PrepareWrite();
    if (ready != NOERROR) return ready;
    sqlite3_stmt* s = stmts_->putFacts.Use();
    BindText(s, 1, FactsToJson(facts).dump());
    int rc = sqlite3_step(s);
    stmts_->putFacts.Done();
    if (rc != SQLITE_DONE) return ERR_DB_WRITE;
    facts_ = facts;
    return NOERROR;
  }

  STATUS ReadNote(NOTEID id, StoredNote* note) override {
    BeginRead();
    if (layout_ == kLayout) return ReadWholeRow(id, note);
    STATUS status = ReadNoteInfo(id, note);
    if (status != NOERROR) return status;
    sqlite3_stmt* s = stmts_->readItems.Use();
    sqlite3_bind_int64(s, 1, id);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      StoredItem item;
      item.name = ColumnText(s, 0);
      item.type = static_cast<WORD>(sqlite3_column_int(s, 1));
      item.flags = static_cast<WORD>(sqlite3_column_int(s, 2));
      item.value = ColumnBytes(s, 3);
      note->items.push_back(std::move(item));
    }
    stmts_->readItems.Done();
    return rc == SQLITE_DONE ? NOERROR : ERR_DB_DAMAGED;
  }

  STATUS ReadNoteInfo(NOTEID id, StoredNote* note) override {
    BeginRead();
    note->items.clear();
    // The note last read whole in this read transaction (a document open
    // while its info is asked for) reads as it did then.
    if (reading_ && id != 0 && lastInfo_.id == id) {
      *note = lastInfo_;
      return NOERROR;
    }
    sqlite3_stmt* s = stmts_->readNote.Use();
    sqlite3_bind_int64(s, 1, id);
    STATUS status = NoteColumns(s, id, note);
    stmts_->readNote.Done();
    return status;
  }

  STATUS ReadNoteHeaders(NOTEID id, StoredNote* note) override {
    // A note opened again within the same read transaction (a document
    // looked at, then opened to be updated) reads as it did the first time.
    BeginRead();
    if (reading_ && lastHeaders_ && lastHeaders_->id == id) {
      *note = *lastHeaders_;
      return NOERROR;
    }
    STATUS status =
        layout_ == kLayout ? ReadWholeRow(id, note) : ReadEarlierHeaders(id, note);
    if (status != NOERROR) return status;
    // Kept only where documents are also written: a database that is only
    // read has its notes opened once each, and the copy would be wasted.
    if (reading_ && writer_) lastHeaders_ = std::make_unique<StoredNote>(*note);
    return NOERROR;
  }

  STATUS ReadItemValue(NOTEID id, uint32_t storedPos, std::string* value) override {
    BeginRead();
    if (layout_ == kLayout) {
      StoredNote note;
      STATUS status = ReadWholeRow(id, &note);
      if (status != NOERROR) return status == ERR_NOTE_NOT_FOUND ? ERR_ITEM_NOT_FOUND : status;
      if (storedPos >= note.items.size()) return ERR_ITEM_NOT_FOUND;
      *value = std::move(note.items[storedPos].value);
      return NOERROR;
    }
    sqlite3_stmt* s = stmts_->readValue.Use();
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, storedPos);
    int rc = sqlite3_step(s);
    STATUS status = ERR_ITEM_NOT_FOUND;
    if (rc == SQLITE_ROW) {
      *value = ColumnBytes(s, 0);
      status = NOERROR;
    } else if (rc != SQLITE_DONE) {
      status = ERR_DB_DAMAGED;
    }
    stmts_->readValue.Done();
    return status;
  }

  STATUS WriteNote(StoredNote* note, bool keepModified) override {
    return Classified(PutNote(note, keepModified));
  }
  STATUS PutNote(StoredNote* note, bool keepModified) {
    if (note->id % 4 != 0) return ERR_BAD_PARAM;
    if (ReadOnly()) return ERR_NOACCESS;
    // Documents open on the note keep the values they have not fetched yet.
    if (note->id != 0) {
      STATUS status = FetchDeferredValues(*this, note->id);
      if (status != NOERROR) return status;
    }
    bool adopted = false;
    std::unique_ptr<StoredNote> lastRead;
    STATUS ready = PrepareWrite(&adopted, &lastRead);
    if (ready != NOERROR) return ready;
    writer_ = true;
    StoredNote copy = *note;
    if (!keepModified) CurrentTimeDate(&copy.modified);
    copy.profileName = LowerAscii(copy.profileName);
    Transaction txn(db_, &failure_, adopted);
    if (!txn.Begun()) return ERR_DB_WRITE;
    if (copy.id == 0) {
      long long next = 0;
      if (!NextId(&next)) return ERR_DB_WRITE;
      if (next > 0xFFFFFFFCLL - 4) return ERR_DB_WRITE;  // IDs exhausted
      copy.id = static_cast<NOTEID>(next);
    }
    if (copy.id > 0xFFFFFFFCu - 4) return ERR_DB_WRITE;
    // The note as stored until now, for the view index to take its entries
    // out by what they were; the same row the write replaces. A note read in
    // the transaction the write goes on in is that row already.
    StoredNote before;
    bool existed = false;
    if (lastRead && lastRead->id == copy.id) {
      before = std::move(*lastRead);
      existed = true;
    } else if (STATUS read = ReadWholeRow(copy.id, &before); read == NOERROR) {
      existed = true;
    } else if (read != ERR_NOTE_NOT_FOUND) {
      return ERR_DB_WRITE;
    }

    {
      Stmt& stmt = existed ? stmts_->updateNote : stmts_->insertNote;
      sqlite3_stmt* s = stmt.Use();
      sqlite3_bind_int64(s, 1, copy.id);
      sqlite3_bind_int(s, 2, copy.noteClass);
      BindBlob(s, 3, &copy.originator, sizeof copy.originator);
      BindBlob(s, 4, &copy.modified, sizeof copy.modified);
      sqlite3_bind_int64(s, 5, copy.parent);
      if (!copy.profileName.empty()) BindText(s, 6, copy.profileName);
      std::string title;
      if (TitleKey(copy, &title)) BindText(s, 7, title);
      const std::string items = EncodeItems(copy.items);
      BindBlob(s, 8, items.data(), items.size());
      int rc = sqlite3_step(s);
      stmt.Done();
      if (rc != SQLITE_DONE) return ERR_DB_WRITE;
    }
    STATUS status = OnNoteWritten(*this, copy, existed ? &before : nullptr);
    if (status != NOERROR) return status;
    if (!txn.Commit()) return ERR_DB_WRITE;
    *note = std::move(copy);
    return NOERROR;
  }

  STATUS DeleteNote(NOTEID id) override { return Classified(RemoveNote(id)); }
  STATUS RemoveNote(NOTEID id) {
    if (ReadOnly()) return ERR_NOACCESS;
    STATUS fetched = FetchDeferredValues(*this, id);
    if (fetched != NOERROR) return fetched;
    bool adopted = false;
    STATUS ready = PrepareWrite(&adopted);
    if (ready != NOERROR) return ready;
    Transaction txn(db_, &failure_, adopted);
    if (!txn.Begun()) return ERR_DB_WRITE;
    StoredNote before;
    if (STATUS read = ReadWholeRow(id, &before); read != NOERROR)
      return read == ERR_NOTE_NOT_FOUND ? ERR_NOTE_NOT_FOUND : ERR_DB_WRITE;
    long long nextBefore = 0, nextAfter = 0;
    if (!NextId(&nextBefore)) return ERR_DB_WRITE;
    {
      sqlite3_stmt* s = stmts_->deleteNote.Use();
      sqlite3_bind_int64(s, 1, id);
      int rc = sqlite3_step(s);
      stmts_->deleteNote.Done();
      if (rc != SQLITE_DONE) return ERR_DB_WRITE;
    }
    // The ID of the deleted note is never given again: where the notes left
    // no longer tell the next ID, the counter row keeps it.
    if (!NextId(&nextAfter)) return ERR_DB_WRITE;
    if (nextAfter < nextBefore && !SetNextId(nextBefore)) return ERR_DB_WRITE;
    STATUS status = OnNoteDeleted(*this, before);
    if (status != NOERROR) return status;
    return txn.Commit() ? NOERROR : ERR_DB_WRITE;
  }

  STATUS ForEachNote(const std::function<bool(const StoredNote&)>& visit) override {
    // One note at a time, each found by its successor's key, so that memory
    // stays flat and a visitor may change the database on the way.
    sqlite3_int64 last = 0;
    for (;;) {
      BeginRead();
      sqlite3_stmt* s = stmts_->nextNote.Use();
      sqlite3_bind_int64(s, 1, last);
      int rc = sqlite3_step(s);
      if (rc == SQLITE_DONE) {
        stmts_->nextNote.Done();
        return NOERROR;
      }
      if (rc != SQLITE_ROW) {
        stmts_->nextNote.Done();
        return ERR_DB_DAMAGED;
      }
      last = sqlite3_column_int64(s, 0);
      stmts_->nextNote.Done();
      StoredNote note;
      STATUS status = ReadNote(static_cast<NOTEID>(last), &note);
      if (status != NOERROR) return status;
      if (!visit(note)) return NOERROR;
    }
  }

  STATUS FindDesignNote(WORD noteClass, const std::string& title, NOTEID* id) override {
    BeginRead();
    sqlite3_stmt* s = stmts_->findDesign.Use();
    sqlite3_bind_int(s, 1, noteClass);
    BindText(s, 2, LowerAscii(title));
    return FindOne(stmts_->findDesign, s, id);
  }

  STATUS FindProfile(const std::string& name, NOTEID* id) override {
    BeginRead();
    sqlite3_stmt* s = stmts_->findProfile.Use();
    BindText(s, 1, LowerAscii(name));
    return FindOne(stmts_->findProfile, s, id);
  }

  STATUS AddObject(DWORD size, const std::string& name, DWORD* id) override {
    return Classified(PutObject(size, name, id));
  }
  STATUS PutObject(DWORD size, const std::string& name, DWORD* id) {
    STATUS ready = PrepareWrite();
    if (ready != NOERROR) return ready;
    sqlite3_stmt* s = stmts_->addObject.Use();
    sqlite3_bind_int64(s, 1, size);
    BindText(s, 2, name);
    int rc = sqlite3_step(s);
    stmts_->addObject.Done();
    if (rc != SQLITE_DONE) return ERR_DB_WRITE;
    sqlite3_int64 rowid = sqlite3_last_insert_rowid(db_);
    if (rowid <= 0 || rowid > 0xFFFFFFFFLL) return ERR_DB_WRITE;
    *id = static_cast<DWORD>(rowid);
    return NOERROR;
  }

  STATUS CheckIntegrity() override {
    BeginRead();
    return IntegrityOf(db_);
  }

  STATUS GetObject(DWORD id, StoredObject* object) override {
    BeginRead();
    sqlite3_stmt* s = stmts_->getObject.Use();
    sqlite3_bind_int64(s, 1, id);
    int rc = sqlite3_step(s);
    STATUS status = ERR_NOTE_NOT_FOUND;
    if (rc == SQLITE_ROW) {
      object->id = id;
      object->size = static_cast<DWORD>(sqlite3_column_int64(s, 0));
      object->name = ColumnText(s, 1);
      status = NOERROR;
    } else if (rc != SQLITE_DONE) {
      status = ERR_DB_DAMAGED;
    }
    stmts_->getObject.Done();
    return status;
  }

 private:
  // A write transaction, or a savepoint inside one already open (a view
  // change that writes its design note inside its own transaction). Rolled
  // back unless committed.
  class Transaction {
   public:
    // adopted: the store's read transaction has just become a write
    // transaction (AdoptRead), which this one commits or rolls back.
    Transaction(sqlite3* db, Failure* failure, bool adopted = false) : db_(db), failure_(failure) {
      if (adopted) {
        begun_ = true;
        return;
      }
      outer_ = sqlite3_get_autocommit(db_) != 0;
      begun_ = sql::Run(db_, outer_ ? "BEGIN IMMEDIATE" : "SAVEPOINT note_write");
    }
    ~Transaction() {
      if (!begun_ || done_) return;
      failure_->Take(db_);
      DropRanks(db_);
      if (outer_) {
        Exec("ROLLBACK");
      } else {
        Exec("ROLLBACK TO note_write");
        Exec("RELEASE note_write");
      }
    }
    bool Begun() const { return begun_; }
    bool Commit() {
      done_ = sql::Run(db_, outer_ ? "COMMIT" : "RELEASE note_write");
      // A write inside another transaction is not durable until that one
      // commits, which may roll it back instead.
      if (done_ && outer_) CommitRanks(db_);
      else DropRanks(db_);
      return done_;
    }

   private:
    bool Exec(const char* sql) { return sql::Exec(db_, sql); }
    sqlite3* db_;
    Failure* failure_;
    bool outer_ = true;
    bool begun_ = false;
    bool done_ = false;
  };

  struct Stmts {
    Stmt readNote, readWhole, readItems, readHeaders, readValue, insertNote, updateNote, deleteNote,
        getNextId, setNextId, nextNote, findDesign, findProfile, addObject, getObject, putFacts;
  };

  // What every write needs first, once per store: the connection set up for
  // writing (a connection that only reads never runs these), and a file of
  // the earlier layout brought to the present one.
  // With adopted, a write that needs nothing of that first tries to go on in
  // the shared read transaction (AdoptRead); *adopted says whether it does.
  // lastRead then takes the note last read in that transaction, if any.
  STATUS PrepareWrite(bool* adopted = nullptr, std::unique_ptr<StoredNote>* lastRead = nullptr) {
    if (ReadOnly()) return ERR_NOACCESS;
    if (adopted && writeReady_ && layout_ == kLayout) {
      *adopted = AdoptRead(lastRead);
      return NOERROR;
    }
    EndRead();
    if (STATUS opened = OpenedUsually(); opened != NOERROR) return opened;
    if (!writeReady_) {
      if (!SetUpWriting(db_)) return ERR_DB_WRITE;
      writeReady_ = true;
    }
    return layout_ == kLayout ? NOERROR : Upgrade();
  }

  // Turns the shared read transaction, when one is open, into the write
  // transaction of the next write: a statement that changes nothing takes
  // the write lock, which SQLite grants only while no other connection writes
  // and nothing was committed since the read began. A document is mostly read
  // and then saved, so this spares ending one transaction and beginning
  // another, with their locks, on most saves. False when there was no read
  // transaction or it could not become a write one; it is ended then, and the
  // write begins its own. When it does become one, *lastRead (if given) takes
  // the note ReadNoteHeaders kept from it: still the note as stored.
  bool AdoptRead(std::unique_ptr<StoredNote>* lastRead) {
    std::unique_ptr<StoredNote> last = std::move(lastHeaders_);
    lastInfo_.id = 0;
    if (!reading_) return false;
    reading_ = false;
    if (sql::Run(db_, "DELETE FROM meta WHERE 0")) {
      if (lastRead) *lastRead = std::move(last);
      return true;
    }
    if (!sql::Run(db_, "COMMIT")) Exec(db_, "ROLLBACK");
    return false;
  }

  // Brings a file of layout 1 to layout 2 (TryUpgrade), once: each try reads
  // and writes the whole file, and a pass writes once for every mail file, so
  // a failed upgrade is not tried again by this store. Every later write
  // fails as it did.
  STATUS Upgrade() {
    if (upgradeFailed_ == NOERROR) {
      Failure seen;
      upgradeFailed_ = TryUpgrade(&seen);
      if (upgradeFailed_ == NOERROR) return NOERROR;
      if (seen.code == SQLITE_OK) seen = failure_;
      if (seen.code == SQLITE_OK) seen.Take(db_);
      upgradeFailure_ = seen;
    }
    failure_ = upgradeFailure_;
    return upgradeFailed_;
  }

  // The upgrade in one transaction: every note's items rows become its notes
  // row's items value, and the view index is upgraded with it. A damaged file
  // is refused before anything of it is carried over. Interrupted or failed,
  // it leaves the file as it was. *seen takes what stopped the carrying
  // over where it stopped: the statements that end it clear the connection's
  // error, and a disk without room would read as a failed write.
  STATUS TryUpgrade(Failure* seen) {
    // Documents open with values still deferred fetch them now: a deferred
    // value is found by its row, which the upgrade removes.
    STATUS fetched = FetchDeferredValues(*this, 0);
    if (fetched != NOERROR) return fetched;
    Transaction txn(db_, &failure_);
    if (!txn.Begun()) return ERR_DB_WRITE;
    // Another connection may have upgraded the file since this one read it.
    const int layout = LayoutOfFile();
    if (layout == kLayout) {
      layout_ = kLayout;
      return txn.Commit() ? NOERROR : ERR_DB_WRITE;
    }
    if (layout != kEarlierLayout) return ERR_DB_WRITE;
    if (STATUS intact = IntegrityOf(db_); intact != NOERROR) return intact;
    if (!MoveItemsIntoNotes(seen)) return ERR_DB_WRITE;
    layout_ = kLayout;
    STATUS status = UpgradeViewTables(*this);
    if (status == NOERROR && !txn.Commit()) status = ERR_DB_WRITE;
    if (status != NOERROR) layout_ = kEarlierLayout;  // the transaction rolls back
    return status;
  }

  // Inside the upgrade's transaction: the notes table of layout 2 filled from
  // the notes and items of layout 1, which go; the counter row stays only
  // where the notes cannot tell the next ID.
  bool MoveItemsIntoNotes(Failure* seen) {
    auto failed = [this, seen]() {
      seen->Take(db_);
      return false;
    };
    if (!Exec(db_,
              "DROP INDEX notes_design; DROP INDEX notes_profile; "
              "ALTER TABLE notes RENAME TO emu_notes_earlier;") ||
        !Exec(db_, kNotesTable))
      return failed();
    {
      // One walk over both tables in note and item order.
      Stmt rows, insert;
      rows.Prepare(db_,
                   "SELECT n.id, i.pos, i.name, i.type, i.flags, i.value "
                   "FROM emu_notes_earlier n LEFT JOIN items i ON i.note = n.id ORDER BY n.id, i.pos");
      insert.Prepare(db_,
                     "INSERT INTO notes (id, class, originator, modified, parent, profile, title, items) "
                     "SELECT id, class, originator, modified, parent, profile, title, ?2 "
                     "FROM emu_notes_earlier WHERE id = ?1");
      sqlite3_stmt* walk = rows.Use();
      if (!walk) return false;
      auto store = [&insert, &failed](sqlite3_int64 id, const std::vector<StoredItem>& items) {
        sqlite3_stmt* s = insert.Use();
        if (!s) return false;
        const std::string value = EncodeItems(items);
        sqlite3_bind_int64(s, 1, id);
        BindBlob(s, 2, value.data(), value.size());
        if (sqlite3_step(s) != SQLITE_DONE) return failed();
        insert.Done();
        return true;
      };
      std::vector<StoredItem> items;
      sqlite3_int64 current = 0;
      bool any = false;
      int rc;
      while ((rc = sqlite3_step(walk)) == SQLITE_ROW) {
        const sqlite3_int64 id = sqlite3_column_int64(walk, 0);
        if (any && id != current) {
          if (!store(current, items)) return false;
          items.clear();
        }
        current = id;
        any = true;
        if (sqlite3_column_type(walk, 1) == SQLITE_NULL) continue;  // a note without items
        // Read as layout 1 reads its rows.
        StoredItem& item = items.emplace_back();
        item.name = ColumnText(walk, 2);
        item.type = static_cast<WORD>(sqlite3_column_int(walk, 3));
        item.flags = static_cast<WORD>(sqlite3_column_int(walk, 4));
        item.value = ColumnBytes(walk, 5);
      }
      if (rc != SQLITE_DONE) return failed();
      if (any && !store(current, items)) return false;
    }
    const std::string finish = std::string("DROP TABLE emu_notes_earlier; DROP TABLE items;") +
                               kNotesIndexes +
                               "DELETE FROM meta WHERE key = 'nextNoteId' AND value <= "
                               "(SELECT coalesce(max(id), 0) + 4 FROM notes); "
                               "PRAGMA user_version = " +
                               std::to_string(kLayout) + ";";
    return Exec(db_, finish.c_str()) || failed();
  }

  // Starts the shared read transaction unless one (or a write) is open. A
  // file of the earlier layout may have been upgraded by another connection
  // since the last one: what this one reads is read the way it is stored.
  void BeginRead() {
    if (reading_ || sqlite3_get_autocommit(db_) == 0) return;
    lastInfo_.id = 0;
    reading_ = sql::Run(db_, "BEGIN");
    if (reading_ && way_ == Way::kReadOnly) AwaitSnapshot();
    if (reading_ && layout_ == kEarlierLayout && LayoutOfFile() == kLayout) layout_ = kLayout;
  }

  // A connection that reads through companion files it may not write (a
  // read-only mount) cannot set up or mend their index itself: while a writer
  // that opens the file does so, SQLite refuses such a reader's reads at once
  // rather than waiting as for a lock. The read transaction is therefore
  // begun here, with a first read that waits out those moments (as long as
  // a lock would be waited for); a state that stays fails the read that
  // follows, as it would have.
  void AwaitSnapshot() {
    constexpr int kPauseMs = 2;
    for (int waited = 0; waited < kBusyTimeoutMs; waited += kPauseMs) {
      sqlite3_stmt* s = sql::Prepared(db_, "PRAGMA schema_version");
      if (!s) return;
      const int rc = sqlite3_step(s);
      const int extended = sqlite3_extended_errcode(db_);
      sqlite3_reset(s);
      if (rc == SQLITE_ROW) return;
      if (extended != SQLITE_READONLY_RECOVERY && extended != SQLITE_READONLY_CANTINIT) return;
      ::usleep(kPauseMs * 1000);
    }
  }

  // The layout the file has now (its user_version), or -1 when it cannot be read.
  int LayoutOfFile() {
    sqlite3_stmt* s = sql::Prepared(db_, "PRAGMA user_version");
    if (!s) return -1;
    const int layout = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_reset(s);
    return layout;
  }

  // The columns class, originator, modified, parent and profile (0 to 4) of
  // the note row the statement steps to, into note.
  static STATUS NoteColumns(sqlite3_stmt* s, NOTEID id, StoredNote* note) {
    int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? ERR_NOTE_NOT_FOUND : ERR_DB_DAMAGED;
    note->id = id;
    note->noteClass = static_cast<WORD>(sqlite3_column_int(s, 0));
    note->parent = static_cast<NOTEID>(sqlite3_column_int64(s, 3));
    note->profileName = ColumnText(s, 4);
    if (!ColumnRecord(s, 1, &note->originator) || !ColumnRecord(s, 2, &note->modified))
      return ERR_DB_DAMAGED;
    return NOERROR;
  }

  // The whole note from its one row (layout 2).
  STATUS ReadWholeRow(NOTEID id, StoredNote* note) {
    BeginRead();
    note->items.clear();
    lastInfo_.id = 0;
    sqlite3_stmt* s = stmts_->readWhole.Use();
    sqlite3_bind_int64(s, 1, id);
    STATUS status = NoteColumns(s, id, note);
    if (status == NOERROR) {
      EncodedItemReader reader(sqlite3_column_blob(s, 5), static_cast<size_t>(sqlite3_column_bytes(s, 5)));
      note->items.reserve(reader.Count());
      EncodedItem item;
      while (reader.Next(&item)) {
        StoredItem& stored = note->items.emplace_back();
        stored.name.assign(item.name);
        stored.type = item.type;
        stored.flags = item.flags;
        stored.value.assign(item.value);
        stored.valueSize = static_cast<uint32_t>(item.value.size());
        stored.storedPos = static_cast<uint32_t>(note->items.size() - 1);
      }
      if (reader.Failed() || sqlite3_column_type(s, 5) != SQLITE_BLOB) status = ERR_DB_DAMAGED;
    }
    stmts_->readWhole.Done();
    if (status == NOERROR && reading_) {
      lastInfo_.id = note->id;
      lastInfo_.noteClass = note->noteClass;
      lastInfo_.originator = note->originator;
      lastInfo_.modified = note->modified;
      lastInfo_.parent = note->parent;
      lastInfo_.profileName = note->profileName;
    }
    return status;
  }

  // The note with its item headers, long values deferred (layout 1).
  STATUS ReadEarlierHeaders(NOTEID id, StoredNote* note) {
    STATUS status = ReadNoteInfo(id, note);
    if (status != NOERROR) return status;
    sqlite3_stmt* s = stmts_->readHeaders.Use();
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_int64(s, 2, kInlineValueBytes);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      StoredItem& item = note->items.emplace_back();
      item.storedPos = static_cast<uint32_t>(sqlite3_column_int64(s, 0));
      item.name = ColumnText(s, 1);
      item.type = static_cast<WORD>(sqlite3_column_int(s, 2));
      item.flags = static_cast<WORD>(sqlite3_column_int(s, 3));
      item.valueSize = static_cast<uint32_t>(sqlite3_column_int64(s, 4));
      if (sqlite3_column_type(s, 5) == SQLITE_NULL)
        item.deferred = true;
      else
        item.value = ColumnBytes(s, 5);
    }
    stmts_->readHeaders.Done();
    return rc == SQLITE_DONE ? NOERROR : ERR_DB_DAMAGED;
  }

  // A file this process may only read is opened read-only: every write to it
  // is an access failure.
  bool ReadOnly() override {
    return way_ != Way::kImmutableUntilWritten && sqlite3_db_readonly(db_, "main") == 1;
  }

  // Statements first: a connection with live statements does not close.
  void CloseConnection() {
    stmts_.reset();
    sql::ForgetStatements(db_);
    ForgetRanks(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  // A store that reads its file as it lies opens it the usual way, to be read
  // and written through the writer's companion files, before it writes or
  // another connection reads beside it; the collection that reads in the
  // shared read transaction copies what it reads first. The file is read
  // afresh, as another process may have changed it meanwhile; where that
  // fails, the store goes on reading the file as it lies.
  STATUS OpenedUsually() {
    if (way_ != Way::kImmutableUntilWritten) return NOERROR;
    // Tried once, as an upgrade is: a pass would try again at every save.
    if (openFailed_ != NOERROR) return openFailed_;
    sql::BeforeTransactionChange(db_);
    EndTransaction();
    sqlite3* db = nullptr;
    int layout = kLayout;
    DbFacts facts;
    STATUS status = NOERROR;
    if (OpenConnection(file_, Way::kReadWrite, &db) != SQLITE_OK) {
      status = OpenFailure(db);
    } else {
      SetUpConnection(db);
      status = ReadHeaderOf(db, &layout, &facts);
    }
    if (status != NOERROR) {
      sqlite3_close_v2(db);
      // What the open made it removes, as a writer's open that fails does:
      // the lock is let go for that moment, so that the file shows no other
      // connection; no connection of this process has a lock on the file.
      if (lockFd_ >= 0 && LockAsPlainReader(lockFd_, F_UNLCK)) {
        RemoveEmptyCompanions(file_);
        LockAsPlainReader(lockFd_, F_RDLCK);
      }
      openFailed_ = status;
      return status;
    }
    // The lock's descriptor, open for writing, serves the checkpoints now.
    CloseConnection();
    if (lockFd_ >= 0) LockAsPlainReader(lockFd_, F_UNLCK);
    guardFd_ = lockFd_;
    lockFd_ = -1;
    db_ = db;
    way_ = Way::kReadWrite;
    sqlite3_wal_hook(db_, CheckpointUnlessReadPlain, this);
    layout_ = layout;
    facts_ = facts;
    Prepare();
    return NOERROR;
  }

  // The status of a failed write as what stopped it: the failure a rollback
  // took, else the connection's last error.
  STATUS Classified(STATUS status) {
    Failure failure = failure_;
    failure_ = Failure{};
    if (status != ERR_DB_WRITE && status != ERR_DB_DAMAGED) return status;
    if (failure.code == SQLITE_OK) failure.Take(db_);
    return FailureStatus(failure.code, failure.error, status);
  }

  // The next note ID: 4 above the largest one, or the counter row where a
  // deletion left it higher.
  bool NextId(long long* next) {
    sqlite3_stmt* s = stmts_->getNextId.Use();
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) *next = sqlite3_column_int64(s, 0);
    stmts_->getNextId.Done();
    return rc == SQLITE_ROW;
  }

  bool SetNextId(long long next) {
    sqlite3_stmt* s = stmts_->setNextId.Use();
    sqlite3_bind_int64(s, 1, next);
    int rc = sqlite3_step(s);
    stmts_->setNextId.Done();
    return rc == SQLITE_DONE;
  }

  STATUS FindOne(Stmt& stmt, sqlite3_stmt* s, NOTEID* id) {
    int rc = sqlite3_step(s);
    STATUS status = ERR_NOT_FOUND;
    if (rc == SQLITE_ROW) {
      if (id) *id = static_cast<NOTEID>(sqlite3_column_int64(s, 0));
      status = NOERROR;
    } else if (rc != SQLITE_DONE) {
      status = ERR_DB_DAMAGED;
    }
    stmt.Done();
    return status;
  }

  std::string file_;
  sqlite3* db_;
  Way way_;
  int lockFd_;  // the shared lock of a file read as it lies (HoldSharedLock)
  // What AfterCommit locks the plain readers out through, opened at the first
  // checkpoint due (or kept from lockFd_ when the store stops reading the file
  // as it lies) and closed after the connection, as lockFd_ is: the platform
  // closes a file's other connections of this process (the collections' idle
  // ones) before its store.
  int guardFd_ = -1;
  bool held_ = false;  // HoldReads: the read transaction lasts the store's life
  STATUS openFailed_ = NOERROR;  // OpenedUsually failed so
  Failure failure_;
  DbFacts facts_;
  int layout_ = kLayout;
  std::unique_ptr<Stmts> stmts_;
  bool reading_ = false;  // the shared read transaction is open
  // The last note ReadNoteHeaders read in the shared read transaction; gone
  // when that transaction ends (every write ends it first).
  std::unique_ptr<StoredNote> lastHeaders_;
  // What ReadNoteInfo gives of the note ReadWholeRow read last in the shared
  // read transaction (no items); id 0 when none. Gone when that transaction
  // ends, as every write ends it first.
  StoredNote lastInfo_;
  bool writer_ = false;       // a note has been written through this store
  STATUS upgradeFailed_ = NOERROR;  // the upgrade was tried and failed so
  Failure upgradeFailure_;          // and what stopped it
  bool writeReady_ = false;   // the connection is set up for writing
};

int CheckpointUnlessReadPlain(void* store, sqlite3* db, const char* name, int frames) {
  static_cast<SqlStore*>(store)->AfterCommit(db, name, frames);
  return SQLITE_OK;
}

// SQLite's own memory statistics take a global lock on every allocation;
// nothing here reads them. The setting only takes before SQLite's first use,
// which is a store's open (if something used SQLite before, it stays on).
void TurnOffMemoryStatistics() {
  static const bool once = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)once;
}

bool MayWrite(const std::string& path) {
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

std::string FolderOf(const std::string& file) {
  size_t slash = file.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// A read lock on the shared range and the plain readers' byte for a file
// read as it lies on disk, so that a writer which opens and closes the file
// meanwhile leaves its companions as they are instead of rewriting the file
// under the reader, and a writer that has it open does not checkpoint into
// it (CheckpointUnlessReadPlain). An open file description's lock, unlike a
// process's record lock, is not lost when another descriptor of the file in
// this process is closed; closing the descriptor, though, drops the
// process's record locks on the file (SQLite's), so it is closed only once no
// connection of this process has the file open. The descriptor, opened with
// flags, or -1 with errno set.
int HoldSharedLock(const std::string& file, int flags) {
  int fd = ::open(file.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!LockAsPlainReader(fd, F_RDLCK)) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// Companion files that an open which failed made and left: SQLite makes them
// at the first read of a file in WAL mode, and on a disk without room the
// shared memory stays a few bytes long, which every later reader (one that
// cannot mend it) fails on. A log without frames holds nothing, so both go
// when no other connection has the file open, which the write lock on
// SQLite's shared range shows; a log with frames is a writer's and stays.
// Called only where the companions were not there before the open, so that
// no connection of this process holds a lock the close below could drop.
void RemoveEmptyCompanions(const std::string& file) {
#ifdef F_OFD_SETLK
  const std::string wal = file + "-wal", shm = file + "-shm";
  auto emptyOrGone = [](const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
  };
  if (!emptyOrGone(wal)) return;
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kSqliteSharedFirst;
  lock.l_len = kSqliteSharedSize;
  if (::fcntl(fd, F_OFD_SETLK, &lock) == 0 && emptyOrGone(wal)) {
    ::unlink(wal.c_str());
    ::unlink(shm.c_str());
  }
  ::close(fd);
#else
  (void)file;
#endif
}

// How to open file in mode. A file that may not be written is never opened
// in a way that lets SQLite make its companion files: they would take the
// file's mode and this process's owner, and a later writer could not use
// them. While a writer has the file open its companions are there and are
// read through; otherwise the file is read as it lies on disk.
STATUS ChooseWay(const std::string& file, OpenMode mode, bool companions, Way* way) {
  if (mode == OpenMode::kReadOnly) {
    *way = companions ? Way::kReadOnly : Way::kImmutable;
    return NOERROR;
  }
  // The task writes where it reads: a server on a read-only mount is
  // refused whole rather than every write one by one.
  struct statvfs fs;
  if (::statvfs(file.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return ERR_NOACCESS;
  if (MayWrite(file)) {
    // A file no writer has open is read as it lies until it is written: its
    // reads then make and remove no companion files. Where they could not be
    // made, the open fails as it always has.
    *way = !companions && MayWrite(FolderOf(file)) ? Way::kImmutableUntilWritten : Way::kReadWrite;
    return NOERROR;
  }
  if (companions) {
    *way = Way::kReadOnly;
    return NOERROR;
  }
  // Nothing can be written beside the file either: as before, the task is
  // told it may not use it.
  if (!MayWrite(FolderOf(file))) return ERR_NOACCESS;
  *way = Way::kImmutable;
  return NOERROR;
}

int PragmaInt(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  int value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    value = sqlite3_column_int(s, 0);
  sqlite3_finalize(s);
  return value;
}

}  // namespace

STATUS Store::Create(const std::string& file, const DbFacts& facts, std::shared_ptr<Store>* out,
                     bool synced) {
  TurnOffMemoryStatistics();
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0) return ERR_DB_WRITE;
  sqlite3* db = nullptr;
  // A file that appears between the check above and this open is caught by
  // the empty-schema check below, so an existing database is never changed.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return ERR_DB_WRITE;
  }
  auto store = std::make_shared<SqlStore>(file, db);
  SetUpConnection(db);
  // Unsynced before the switch to WAL, which is the first write, and after
  // it, as SetUpWriting sets the usual level.
  const char* const kNoSync = "PRAGMA synchronous=OFF";
  if (!synced && !Exec(db, kNoSync)) return ERR_DB_WRITE;
  if (!SetUpWriting(db) || PragmaInt(db, "PRAGMA schema_version") != 0) return ERR_DB_WRITE;
  if (!synced && !Exec(db, kNoSync)) return ERR_DB_WRITE;
  store->MarkCreated();
  store->Prepare();
  if (!Exec(db, "BEGIN IMMEDIATE")) return ERR_DB_WRITE;
  std::string pragmas = "PRAGMA application_id=" + std::to_string(kApplicationId) +
                        "; PRAGMA user_version=" + std::to_string(kLayout) + ";";
  bool ok = Exec(db, pragmas.c_str()) && Exec(db, kFactsAndMeta) && Exec(db, kNotesTable) &&
            Exec(db, kNotesIndexes) && Exec(db, kObjectsTable) && store->SetFacts(facts) == NOERROR &&
            CreateViewTables(*store) == NOERROR;
  if (!ok || !Exec(db, "COMMIT")) {
    Exec(db, "ROLLBACK");
    return ERR_DB_WRITE;
  }
  *out = std::move(store);
  return NOERROR;
}

namespace {

// One open of file the way mode and the companion files found choose, which
// *way takes. *busy is set when a writer was closing the file.
STATUS OpenOnce(const std::string& file, OpenMode mode, bool companions,
                std::shared_ptr<Store>* out, Way* way, bool* busy) {
  STATUS chosen = ChooseWay(file, mode, companions, way);
  if (chosen != NOERROR) return chosen;
  int lockFd = -1;
  if (*way == Way::kImmutable || *way == Way::kImmutableUntilWritten) {
    lockFd = HoldSharedLock(file, *way == Way::kImmutable ? O_RDONLY : O_RDWR);
    if (lockFd < 0 && (errno == EAGAIN || errno == EACCES)) {
      *busy = true;
      return ERR_DB_DAMAGED;
    }
    if (lockFd < 0 && *way == Way::kImmutableUntilWritten) *way = Way::kReadWrite;
    // A writer that opened the file before the lock was taken may already
    // checkpoint into it: the file is read through its companions instead.
    if (lockFd >= 0 && HasCompanions(file)) {
      ::close(lockFd);
      *busy = true;
      return ERR_DB_DAMAGED;
    }
  }
  // What a writer's open that failed made, it removes.
  const bool cleanUp = *way == Way::kReadWrite && !companions;
  sqlite3* db = nullptr;
  if (OpenConnection(file, *way, &db) != SQLITE_OK) {
    STATUS failure = OpenFailure(db);
    sqlite3_close_v2(db);
    if (lockFd >= 0) ::close(lockFd);
    if (cleanUp) RemoveEmptyCompanions(file);
    return failure;
  }
  auto store = std::make_shared<SqlStore>(file, db, *way, lockFd);
  SetUpConnection(db);
  // A connection that only reads is set up no further; one that writes is
  // set up at its first write.
  STATUS status = store->ReadHeader();
  if (status != NOERROR) {
    store.reset();
    if (cleanUp) RemoveEmptyCompanions(file);
    return status;
  }
  store->Prepare();
  *out = std::move(store);
  return NOERROR;
}

}  // namespace

STATUS Store::Open(const std::string& file, std::shared_ptr<Store>* out, OpenMode mode) {
  TurnOffMemoryStatistics();
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ERR_FILE_NOT_FOUND;
  // A reader chooses its way by the writer's companion files, which a writer
  // makes when it opens the file and removes when it closes it; one that
  // came or went during the open is met by opening again the other way, and
  // a writer busy closing the file is waited for a moment. A reader that
  // cannot write them finds them as a writer left them, which may be half
  // made or half removed (a log without its shared memory, or files that go
  // while it opens them): it too tries again a moment later, and a failure
  // that stays is reported.
  constexpr int kAttempts = 20;
  constexpr useconds_t kPauseUs = 10000;
  STATUS status = NOERROR;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const bool companions = HasCompanions(file);
    Way way = Way::kReadWrite;
    bool busy = false;
    status = OpenOnce(file, mode, companions, out, &way, &busy);
    if (busy || (status != NOERROR && way == Way::kReadOnly)) {
      ::usleep(kPauseUs);
      continue;
    }
    if (status == NOERROR || mode == OpenMode::kReadWrite || HasCompanions(file) == companions)
      break;
  }
  return status;
}

namespace {

void PutVarint(std::string* out, uint64_t value) {
  while (value >= 0x80) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// The most bytes a varint of 64 bits takes.
constexpr int kMaxVarintBytes = 10;

}  // namespace

std::string EncodeItems(const std::vector<StoredItem>& items) {
  size_t size = kMaxVarintBytes;
  for (const StoredItem& item : items) size += 2 * kMaxVarintBytes + 4 + item.name.size() + item.value.size();
  std::string out;
  out.reserve(size);
  PutVarint(&out, items.size());
  for (const StoredItem& item : items) {
    PutVarint(&out, item.name.size());
    out += item.name;
    PutWord(&out, item.type);
    PutWord(&out, item.flags);
    PutVarint(&out, item.value.size());
    out += item.value;
  }
  return out;
}

EncodedItemReader::EncodedItemReader(const void* data, size_t size)
    : at_(static_cast<const unsigned char*>(data)), end_(at_ + (data ? size : 0)) {
  uint64_t count = 0;
  // Every item takes at least 6 bytes, which bounds a count read from a
  // damaged value.
  if (!Varint(&count) || count > static_cast<uint64_t>(end_ - at_) / 6) {
    failed_ = true;
    count_ = 0;
    return;
  }
  count_ = static_cast<size_t>(count);
}

bool EncodedItemReader::Varint(uint64_t* value) {
  uint64_t result = 0;
  for (int shift = 0; shift < 7 * kMaxVarintBytes && at_ < end_; shift += 7) {
    const unsigned char byte = *at_++;
    result |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      *value = result;
      return true;
    }
  }
  return false;
}

bool EncodedItemReader::Next(EncodedItem* item) {
  if (failed_) return false;
  if (read_ == count_) {
    failed_ = at_ != end_;
    return false;
  }
  uint64_t nameSize = 0, valueSize = 0;
  if (!Varint(&nameSize) || nameSize > static_cast<uint64_t>(end_ - at_) ||
      static_cast<uint64_t>(end_ - at_) - nameSize < 4) {
    failed_ = true;
    return false;
  }
  item->name = std::string_view(reinterpret_cast<const char*>(at_), static_cast<size_t>(nameSize));
  at_ += nameSize;
  item->type = GetWord(at_);
  item->flags = GetWord(at_ + 2);
  at_ += 4;
  if (!Varint(&valueSize) || valueSize > static_cast<uint64_t>(end_ - at_)) {
    failed_ = true;
    return false;
  }
  item->value = std::string_view(reinterpret_cast<const char*>(at_), static_cast<size_t>(valueSize));
  at_ += valueSize;
  ++read_;
  return true;
}

}  // namespace emu
