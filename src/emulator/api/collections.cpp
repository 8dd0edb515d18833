// View operations: finding views, collections and reading their entries.
//
// A collection reads the view index (storage/views.h) at one snapshot from open
// to close. On a file whose index this process has not written (a mail file,
// the directory) it reads through the store's own connection, inside the
// store's shared read transaction, with statements prepared and kept on that
// connection; before that transaction ends or a write begins there, it copies
// its view's rows into a database in memory and reads on from the copy. On a
// file this process writes it reads through a read-only connection of its own
// that holds one read transaction from open to close: with the database in
// WAL mode that is a snapshot, so writes and deletions through the database
// handle go on while the collection reads what was listed at open. A closed
// collection's own connection stays idle for the next collection on the same
// file until that database is closed. The collection keeps a cursor (the
// last entry it handed out) so that reading on from the returned position
// costs one step per entry, and it holds one prepared statement per kind of
// step, never a list of entries.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>

#include "emulator/api/api.h"
#include "emulator/storage/sql.h"
#include "emulator/storage/views.h"

namespace {

using emu::views::ViewDef;

// One place in the display order of a view.
struct Loc {
  enum Kind { kBefore, kCategory, kEntry };
  Kind kind = kBefore;
  std::string cat;             // kCategory; kEntry: the main row's cat
  std::string ord;             // kEntry: the main row
  std::vector<NOTEID> notes;   // kEntry: the main document, then the responses down to this one
  std::vector<DWORD> tumbler;  // 1-based index among siblings at each level
};

struct Row {
  std::string ord;
  std::string cat;
  NOTEID note = 0;
};

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

// A read-only connection to one database file with the statements prepared
// on it. Idle ones are kept for the next collection on the same file, which
// saves opening the file and preparing the statements again.
struct Snapshot {
  std::string file;
  dev_t device = 0;
  ino_t inode = 0;
  sqlite3* conn = nullptr;
  std::map<std::string, std::unique_ptr<Statement>> statements;

  ~Snapshot() {
    statements.clear();
    if (conn) sqlite3_close(conn);
  }

  // The statement for sql, prepared on first use; null when it cannot be.
  Statement* Get(const std::string& sql) {
    auto it = statements.find(sql);
    if (it != statements.end()) return it->second.get();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(conn, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
        SQLITE_OK)
      return nullptr;
    return statements.emplace(sql, std::make_unique<Statement>(stmt)).first->second.get();
  }

  // Runs a statement that returns no rows (BEGIN, COMMIT) in its kept form.
  bool Run(const std::string& sql) {
    Statement* statement = Get(sql);
    if (!statement) return false;
    int rc = sqlite3_step(statement->get());
    sqlite3_reset(statement->get());
    return rc == SQLITE_DONE;
  }

  void ResetAll() {
    for (auto& [sql, statement] : statements) sqlite3_reset(statement->get());
  }
};

constexpr size_t kIdleSnapshots = 8;

std::vector<std::unique_ptr<Snapshot>>& IdleSnapshots() {
  static std::vector<std::unique_ptr<Snapshot>> idle;
  return idle;
}

bool FileIdentity(const std::string& file, dev_t* device, ino_t* inode) {
  struct stat info;
  if (stat(file.c_str(), &info) != 0) return false;
  *device = info.st_dev;
  *inode = info.st_ino;
  return true;
}

// A connection to file holding a read transaction: an idle one of the same
// file (the same file still, not one made anew under its name), else a new one.
STATUS BeginSnapshot(emu::Store& store, std::unique_ptr<Snapshot>* out) {
  if (STATUS allowed = store.AllowReaders(); allowed != NOERROR) return allowed;
  const std::string& file = store.File();
  dev_t device;
  ino_t inode;
  if (!FileIdentity(file, &device, &inode)) return ERR_FILE_NOT_FOUND;
  std::unique_ptr<Snapshot> snapshot;
  auto& idle = IdleSnapshots();
  for (auto it = idle.begin(); it != idle.end(); ++it) {
    if ((*it)->file == file && (*it)->device == device && (*it)->inode == inode) {
      snapshot = std::move(*it);
      idle.erase(it);
      break;
    }
  }
  if (!snapshot) {
    snapshot = std::make_unique<Snapshot>();
    snapshot->file = file;
    snapshot->device = device;
    snapshot->inode = inode;
    if (store.OpenReader(&snapshot->conn) != SQLITE_OK) return ERR_DB_DAMAGED;
    // The page cache is the only memory that reads fill: small and fixed.
    sqlite3_exec(snapshot->conn, "PRAGMA cache_size = -512", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(snapshot->conn, 5000);
  }
  if (!snapshot->Run("BEGIN")) return ERR_DB_DAMAGED;
  *out = std::move(snapshot);
  return NOERROR;
}

void EndSnapshot(std::unique_ptr<Snapshot> snapshot) {
  if (!snapshot) return;
  snapshot->ResetAll();
  bool ended = snapshot->Run("COMMIT");
  auto& idle = IdleSnapshots();
  if (ended && idle.size() < kIdleSnapshots) idle.push_back(std::move(snapshot));
}

void BindBlob(sqlite3_stmt* stmt, int index, const std::string& value) {
  sqlite3_bind_blob(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

// The first byte string after every string that starts with prefix.
std::string UpperBound(std::string prefix) {
  // Every prefix used here ends in 0x00, which is never the last byte of an
  // escaped part, so raising it to 0x01 is enough.
  prefix.back() = '\x01';
  return prefix;
}

// The statements of a view's reads, in display order (ascending or
// descending). Over main rows: ?1 is the view. Over responses: ?1 the parent.
// One set per order for the life of the process, so that a statement's text
// keeps its address: the statements prepared on a store's connection are
// kept by it (sql::Prepared).
struct ViewSql {
  std::string first;       // first row of the view
  std::string from;        // rows after ?2
  std::string firstIn;     // first row in [?2, ?3)
  std::string nth;         // row ?2 (0-based) of the view
  std::string nthIn;       // row ?4 (0-based) in [?2, ?3)
  std::string nthCat;      // category ?2 (0-based)
  std::string catsBefore;  // cats of the rows before ?2 (ascending order)
  std::string catsAfter;   // cats of the rows from ?2 on
  std::string rowsBefore;  // rows before ?2
  std::string rowsAfter;   // rows from ?2 on
  std::string rowsIn;      // rows in [?2, ?3)
  std::string under;       // rows in [?2, ?3) and the responses under them
  std::string child;       // first child of ?1 with id > ?2
  std::string nthChild;    // child ?2 (0-based) of ?1
  std::string definition;  // the view's definition, ?1 its ID, once built

  explicit ViewSql(bool descending) {
    const std::string order = descending ? " DESC" : "";
    const std::string after = descending ? "<" : ">";
    const std::string rows = "SELECT ord, note FROM emu_view_entries WHERE view = ?1";
    // Positions and counts from the rows alone: every row of a cat C lies in
    // [C 0x00, C 0x01), and a categorised view's cat is ord up to its first
    // 0x00.
    const std::string cat = "substr(ord, 1, instr(ord, x'00') - 1)";
    const std::string count = "SELECT COUNT(*) FROM emu_view_entries WHERE view = ?1";
    first = rows + " ORDER BY ord" + order + " LIMIT 1";
    from = rows + " AND ord " + after + " ?2 ORDER BY ord" + order;
    firstIn = rows + " AND ord >= ?2 AND ord < ?3 ORDER BY ord" + order + " LIMIT 1";
    nth = rows + " ORDER BY ord" + order + " LIMIT 1 OFFSET ?2";
    nthIn = rows + " AND ord >= ?2 AND ord < ?3 ORDER BY ord" + order + " LIMIT 1 OFFSET ?4";
    nthCat = "SELECT c FROM (SELECT DISTINCT " + cat +
             " AS c FROM emu_view_entries WHERE view = ?1) ORDER BY c" + order + " LIMIT 1 OFFSET ?2";
    catsBefore = "SELECT COUNT(DISTINCT " + cat + ") FROM emu_view_entries WHERE view = ?1 AND ord < ?2";
    catsAfter = "SELECT COUNT(DISTINCT " + cat + ") FROM emu_view_entries WHERE view = ?1 AND ord >= ?2";
    rowsBefore = count + " AND ord < ?2";
    rowsAfter = count + " AND ord >= ?2";
    rowsIn = count + " AND ord >= ?2 AND ord < ?3";
    under =
        "WITH RECURSIVE under(id, depth) AS ("
        " SELECT note, 1 FROM emu_view_entries WHERE view = ?1 AND ord >= ?2 AND ord < ?3"
        " UNION ALL SELECT r.id, under.depth + 1 FROM emu_responses r JOIN under"
        " ON r.parent = under.id WHERE under.depth < ?4)"
        " SELECT COUNT(*) FROM under";
    child = "SELECT id FROM emu_responses WHERE parent = ?1 AND id > ?2 ORDER BY id LIMIT 1";
    nthChild = "SELECT id FROM emu_responses WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2";
    definition = "SELECT definition FROM emu_views WHERE id = ?1 AND built = 1";
  }
};

const ViewSql& SqlFor(bool descending) {
  static const ViewSql ascending(false);
  static const ViewSql turned(true);
  return descending ? turned : ascending;
}

class Collection;

// The collections that read through their store's own connection, inside the
// store's shared read transaction: at most one per store.
std::map<const emu::Store*, Collection*>& Borrowers() {
  static std::map<const emu::Store*, Collection*> borrowers;
  return borrowers;
}

// The store's connection without ending the read transaction a collection
// reads in, else as the store gives it for the view index (ending its shared
// read transaction, as before).
sqlite3* ConnectionOf(emu::Store& store);
// Run by the SQL helpers before anything changes a watched connection's
// transaction: its borrower moves off it.
void MoveOffBorrower(sqlite3* db);

class Collection {
 public:
  HCOLLECTION handle = 0;
  DBHANDLE db = 0;
  std::string path;
  std::string viewName;

  ~Collection() {
    if (borrowed_) StopBorrowing();
    EndSnapshot(std::move(snap_));
  }

  STATUS Open(std::shared_ptr<emu::Store> store, NOTEID viewId) {
    view_ = viewId;
    store_ = std::move(store);
    // Nothing writes between taking the epoch and the snapshot's first read.
    storeDb_ = ConnectionOf(*store_);
    epoch_ = emu::RankEpoch(storeDb_);
    // A file that nothing writes through this process is read through the
    // store's own connection, inside the store's shared read transaction,
    // begun here by a read of the view note: no second connection, schema
    // or statements. Should that transaction end while the collection is
    // open, the collection first copies what it reads (MoveOff).
    if (Borrowers().count(store_.get()) == 0 && !emu::IndexWritten(storeDb_)) {
      emu::StoredNote info;
      store_->ReadNoteInfo(viewId, &info);
      if (sqlite3_get_autocommit(storeDb_) == 0) {
        borrowed_ = true;
        Borrowers()[store_.get()] = this;
        emu::sql::Watch().before = MoveOffBorrower;
        emu::sql::Watch().watched = Borrowers().size();
      }
    }
    if (!borrowed_) {
      STATUS status = BeginSnapshot(*store_, &snap_);
      if (status != NOERROR) return status;
    }
    // The first read starts an own connection's snapshot.
    sqlite3_stmt* stmt = Start(SqlFor(false).definition, view_);
    if (!stmt) return ERR_DB_DAMAGED;
    int step = sqlite3_step(stmt);
    if (step != SQLITE_ROW) return step == SQLITE_DONE ? ERR_NOTE_NOT_FOUND : ERR_DB_DAMAGED;
    const ViewDef* def = emu::views::CachedDef(emu::sql::ColumnBytes(stmt, 0));
    sqlite3_reset(stmt);
    if (!def) return ERR_DB_DAMAGED;
    def_ = *def;
    viewName = def_.name;
    sql_ = &SqlFor(def_.descending);
    return NOERROR;
  }

  sqlite3* BorrowedConnection() const { return borrowed_ ? storeDb_ : nullptr; }

  // What the collection's reads failed on since it lost its snapshot (it
  // could not copy it), else NOERROR.
  STATUS Lost() const { return lost_; }

  // Before the store's shared read transaction ends (or a write begins) on
  // db: the collection that reads in it copies the entries of its view (and
  // the responses, for a view that shows them) as that transaction sees them
  // into a database in memory of its own, and reads on from there.
  void MoveOff(sqlite3* db) {
    if (!borrowed_ || db != storeDb_) return;
    StopBorrowing();
    auto copy = std::make_unique<Snapshot>();
    if (sqlite3_open_v2(":memory:", &copy->conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        !CopyRows(copy->conn)) {
      lost_ = ERR_NO_MEMORY;
      return;
    }
    snap_ = std::move(copy);
  }

  bool HasCursor(const COLLECTIONPOSITION& position) const {
    if (!haveCursor_ || position.Level != cursorPos_.Level) return false;
    return std::memcmp(position.Tumbler, cursorPos_.Tumbler,
                       sizeof(DWORD) * (position.Level + 1u)) == 0;
  }

  // The place a caller's position names: the cursor when it is that place,
  // else found from the tumblers. False when no entry stands there.
  bool Resolve(const COLLECTIONPOSITION& position, Loc* loc) {
    if (HasCursor(position)) {
      *loc = cursor_;
      return true;
    }
    *loc = Loc{};
    if (position.Level >= MAXTUMBLERLEVELS) return false;
    if (position.Level == 0 && position.Tumbler[0] == 0) return true;
    size_t level = 0;
    Row row;
    if (def_.categorized) {
      if (!CategoryAt(position.Tumbler[0], &loc->cat)) return false;
      loc->kind = Loc::kCategory;
      loc->tumbler = {position.Tumbler[0]};
      if (position.Level == 0 || position.Tumbler[1] == 0) return true;
      level = 1;
      if (!NthRow(loc->cat, position.Tumbler[1], &row)) return false;
    } else {
      if (!NthRow(std::string(), position.Tumbler[0], &row)) return false;
    }
    loc->kind = Loc::kEntry;
    loc->ord = row.ord;
    loc->cat = row.cat;
    loc->notes = {row.note};
    loc->tumbler.push_back(position.Tumbler[level]);
    for (size_t depth = level + 1; depth <= position.Level; ++depth) {
      DWORD nth = position.Tumbler[depth];
      if (nth == 0) break;
      NOTEID child = 0;
      if (!def_.responses || !NthChild(loc->notes.back(), nth, &child)) return false;
      loc->notes.push_back(child);
      loc->tumbler.push_back(nth);
    }
    return true;
  }

  // Moves to the next entry in display order; false (and loc unchanged) at
  // the end of the view.
  bool Next(Loc* loc) {
    Row row;
    switch (loc->kind) {
      case Loc::kBefore:
        if (!FirstRow(&row)) return false;
        if (def_.categorized) {
          *loc = Loc{Loc::kCategory, row.cat, {}, {}, {1}};
        } else {
          *loc = Loc{Loc::kEntry, row.cat, row.ord, {row.note}, {1}};
        }
        return true;
      case Loc::kCategory:
        if (!FirstRowOf(loc->cat, &row)) return false;
        loc->kind = Loc::kEntry;
        loc->ord = row.ord;
        loc->notes = {row.note};
        loc->tumbler.push_back(1);
        return true;
      case Loc::kEntry:
        break;
    }
    NOTEID child = 0;
    if (def_.responses && loc->tumbler.size() <= emu::views::kMaxLevel &&
        ChildAfter(loc->notes.back(), 0, &child)) {
      loc->notes.push_back(child);
      loc->tumbler.push_back(1);
      return true;
    }
    // Climb the responses until one has a next sibling.
    const size_t mainLevel = def_.categorized ? 1 : 0;
    for (size_t depth = loc->notes.size(); depth > 1; --depth) {
      if (ChildAfter(loc->notes[depth - 2], loc->notes[depth - 1], &child)) {
        loc->notes.resize(depth);
        loc->tumbler.resize(mainLevel + depth);
        loc->notes.back() = child;
        ++loc->tumbler.back();
        return true;
      }
    }
    if (!RowAfter(loc->ord, &row)) return false;
    if (def_.categorized && row.cat != loc->cat) {
      DWORD category = loc->tumbler.front() + 1;
      *loc = Loc{Loc::kCategory, row.cat, {}, {}, {category}};
      return true;
    }
    DWORD nth = loc->tumbler[mainLevel] + 1;
    loc->tumbler.resize(mainLevel + 1);
    loc->tumbler.back() = nth;
    loc->ord = row.ord;
    loc->notes = {row.note};
    return true;
  }

  void SetCursor(const Loc& loc, COLLECTIONPOSITION* position) {
    *position = PositionOf(loc);
    cursor_ = loc;
    cursorPos_ = *position;
    haveCursor_ = true;
  }

  static COLLECTIONPOSITION PositionOf(const Loc& loc) {
    COLLECTIONPOSITION position{};
    if (loc.kind == Loc::kBefore) return position;
    position.Level = static_cast<WORD>(loc.tumbler.size() - 1);
    position.MaxLevel = static_cast<BYTE>(position.Level);
    for (size_t i = 0; i < loc.tumbler.size(); ++i) position.Tumbler[i] = loc.tumbler[i];
    return position;
  }

  NOTEID NoteIdOf(const Loc& loc) const {
    if (loc.kind == Loc::kCategory) return NOTEID_CATEGORY | loc.tumbler.front();
    return loc.notes.back();
  }

  // Positions on the first entry with the key (first under its category in a
  // categorised view, whose categories do not regard letter case).
  // ERR_NOT_FOUND when there is none.
  STATUS Find(const std::string& key, bool anyCase, Loc* loc, DWORD* matches) {
    std::string prefix = emu::views::Enc(emu::LowerAscii(key));
    prefix += '\0';
    // A category does not regard letter case, so neither does finding one.
    if (!anyCase && !def_.categorized) {
      prefix += emu::views::Enc(key);
      prefix += '\0';
    }
    Row row;
    if (!FirstInRange(prefix, UpperBound(prefix), &row)) return ERR_NOT_FOUND;
    DWORD before = 0;
    bool ok = true;
    emu::ViewRank rank;
    // The ranks follow the store's connection: they answer for this
    // collection when it reads there, or when no borrower holds that
    // connection at an older state than the collection's own.
    bool ranked = false;
    if (borrowed_)
      ranked = emu::RanksBefore(storeDb_, epoch_, view_, def_.categorized, row.cat, &rank);
    else if (Borrowers().count(store_.get()) == 0)
      ranked = emu::RanksBefore(store_->SqlToRead(), epoch_, view_, def_.categorized, row.cat, &rank);
    // The rows of the found cat, and the bounds of their range.
    const std::string low = row.cat + '\0';
    const std::string high = UpperBound(low);
    if (def_.categorized) {
      if (ranked)
        before = static_cast<DWORD>(def_.descending ? rank.totalCats - rank.catsBefore - 1
                                                    : rank.catsBefore);
      else
        ok = Count(def_.descending ? sql_->catsAfter : sql_->catsBefore, def_.descending ? high : low,
                   &before);
      *loc = Loc{Loc::kEntry, row.cat, row.ord, {row.note}, {before + 1, 1}};
      if (def_.responses) {
        ok = ok && CountUnder(low, high, matches);
      } else {
        ok = ok && Count(sql_->rowsIn, low, high, matches);
      }
    } else {
      if (ranked)
        before = static_cast<DWORD>(
            def_.descending ? rank.totalRows - rank.rowsBefore - rank.rowsOfCat : rank.rowsBefore);
      else
        ok = Count(def_.descending ? sql_->rowsAfter : sql_->rowsBefore, def_.descending ? high : low,
                   &before);
      *loc = Loc{Loc::kEntry, row.cat, row.ord, {row.note}, {before + 1}};
      if (anyCase) {
        std::string folded = emu::views::Enc(emu::LowerAscii(key)) + '\0';
        ok = ok && Count(sql_->rowsIn, folded, UpperBound(folded), matches);
      } else {
        ok = ok && Count(sql_->rowsIn, low, high, matches);
      }
    }
    return ok ? NOERROR : ERR_DB_DAMAGED;
  }

 private:
  // Reads go to the store's connection (borrowed_) or to snap_: a
  // connection of the collection's own, or a copy in memory.
  std::unique_ptr<Snapshot> snap_;
  std::shared_ptr<emu::Store> store_;
  sqlite3* storeDb_ = nullptr;
  bool borrowed_ = false;
  std::vector<sqlite3_stmt*> used_;  // of the store's connection
  STATUS lost_ = NOERROR;
  const ViewSql* sql_ = nullptr;
  uint64_t epoch_ = 0;  // of the view index when the snapshot began
  NOTEID view_ = 0;
  ViewDef def_;
  bool haveCursor_ = false;
  Loc cursor_;
  COLLECTIONPOSITION cursorPos_{};

  // stFrom_ is left running on the last row it gave, so reading on costs one
  // step.
  sqlite3_stmt* stFrom_ = nullptr;
  std::string fromLast_;
  bool fromLive_ = false;

  // The statement for sql on the connection read, reset and cleared; null
  // when it cannot be had. Statements of the store's connection are noted,
  // to be reset before the collection leaves it.
  sqlite3_stmt* Use(const std::string& sql) {
    if (lost_ != NOERROR) return nullptr;
    if (!borrowed_) {
      Statement* statement = snap_ ? snap_->Get(sql) : nullptr;
      if (!statement) return nullptr;
      sqlite3_reset(statement->get());
      sqlite3_clear_bindings(statement->get());
      return statement->get();
    }
    // Only a failure that rolled the store's transaction back ends it
    // without the watch: the snapshot is gone then, and reads fail.
    if (sqlite3_get_autocommit(storeDb_) != 0) {
      StopBorrowing();
      lost_ = ERR_DB_DAMAGED;
      return nullptr;
    }
    sqlite3_stmt* stmt = emu::sql::Prepared(storeDb_, sql.c_str());
    if (stmt && std::find(used_.begin(), used_.end(), stmt) == used_.end()) used_.push_back(stmt);
    return stmt;
  }

  // The statement for sql, reset, with ?1 bound; null when it cannot be had.
  sqlite3_stmt* Start(const std::string& sql, int64_t first) {
    sqlite3_stmt* stmt = Use(sql);
    if (stmt) sqlite3_bind_int64(stmt, 1, first);
    return stmt;
  }

  void StopBorrowing() {
    for (sqlite3_stmt* stmt : used_) sqlite3_reset(stmt);
    used_.clear();
    stFrom_ = nullptr;
    fromLive_ = false;
    borrowed_ = false;
    Borrowers().erase(store_.get());
    emu::sql::Watch().watched = Borrowers().size();
  }

  // Rows of the store's connection into the same tables of copy, in one
  // transaction there.
  bool CopyRows(sqlite3* copy) {
    const std::string begin = std::string(emu::views::kViewRowTables) + "BEGIN";
    if (!emu::sql::Exec(copy, begin.c_str())) return false;
    bool ok = CopyTable(copy, "SELECT view, ord, note FROM emu_view_entries WHERE view = ?1",
                        "INSERT INTO emu_view_entries(view, ord, note) VALUES(?1, ?2, ?3)", 3);
    if (ok && def_.responses)
      ok = CopyTable(copy, "SELECT parent, id FROM emu_responses",
                     "INSERT INTO emu_responses(parent, id) VALUES(?1, ?2)", 2);
    return emu::sql::Exec(copy, ok ? "COMMIT" : "ROLLBACK") && ok;
  }

  bool CopyTable(sqlite3* copy, const char* select, const char* insert, int columns) {
    sqlite3_stmt* from = emu::sql::Prepared(storeDb_, select);
    sqlite3_stmt* to = nullptr;
    if (!from || sqlite3_prepare_v2(copy, insert, -1, &to, nullptr) != SQLITE_OK) {
      sqlite3_finalize(to);
      return false;
    }
    if (sqlite3_bind_parameter_count(from) > 0) sqlite3_bind_int64(from, 1, view_);
    int step = SQLITE_DONE;
    bool ok = true;
    while (ok && (step = sqlite3_step(from)) == SQLITE_ROW) {
      for (int c = 0; c < columns; ++c) sqlite3_bind_value(to, c + 1, sqlite3_column_value(from, c));
      ok = sqlite3_step(to) == SQLITE_DONE;
      sqlite3_reset(to);
    }
    sqlite3_reset(from);
    sqlite3_finalize(to);
    return ok && step == SQLITE_DONE;
  }

  void ReadRow(sqlite3_stmt* stmt, Row* row) const {
    row->ord = emu::sql::ColumnBytes(stmt, 0);
    row->cat = emu::views::CatOfOrd(row->ord, def_.categorized);
    row->note = static_cast<NOTEID>(sqlite3_column_int64(stmt, 1));
  }

  // One step of a read, true on a row. A step that fails (neither a row nor
  // the end) loses the collection, so that damage met on the way is never
  // read as the end of the entries.
  bool StepToRow(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE && lost_ == NOERROR)
      lost_ = (rc & 0xFF) == SQLITE_NOMEM ? ERR_NO_MEMORY : ERR_DB_DAMAGED;
    return false;
  }

  // One step of a read that yields a single integer, in its first column.
  template <typename T>
  bool StepToInt(sqlite3_stmt* stmt, T* out) {
    if (!StepToRow(stmt)) return false;
    *out = static_cast<T>(sqlite3_column_int64(stmt, 0));
    return true;
  }

  bool StepRow(sqlite3_stmt* stmt, Row* row) {
    if (!stmt || !StepToRow(stmt)) return false;
    ReadRow(stmt, row);
    return true;
  }

  bool FirstRow(Row* row) { return StepRow(Start(sql_->first, view_), row); }

  bool RowAfter(const std::string& ord, Row* row) {
    if (!fromLive_ || fromLast_ != ord || !stFrom_) {
      if (!(stFrom_ = Start(sql_->from, view_))) return false;
      BindBlob(stFrom_, 2, ord);
    }
    sqlite3_stmt* stmt = stFrom_;
    fromLive_ = StepRow(stmt, row);
    if (fromLive_) fromLast_ = row->ord;
    return fromLive_;
  }

  bool FirstInRange(const std::string& low, const std::string& high, Row* row) {
    sqlite3_stmt* stmt = Start(sql_->firstIn, view_);
    if (!stmt) return false;
    BindBlob(stmt, 2, low);
    BindBlob(stmt, 3, high);
    return StepRow(stmt, row);
  }

  // The first row of cat in display order.
  bool FirstRowOf(const std::string& cat, Row* row) {
    std::string low = cat + '\0';
    return FirstInRange(low, UpperBound(low), row);
  }

  // Row nth (1-based) of cat, or of the whole view when cat is empty.
  bool NthRow(const std::string& cat, DWORD nth, Row* row) {
    if (nth == 0) return false;
    sqlite3_stmt* stmt = nullptr;
    if (cat.empty()) {
      if (!(stmt = Start(sql_->nth, view_))) return false;
      sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(nth) - 1);
    } else {
      if (!(stmt = Start(sql_->nthIn, view_))) return false;
      std::string low = cat + '\0';
      BindBlob(stmt, 2, low);
      BindBlob(stmt, 3, UpperBound(low));
      sqlite3_bind_int64(stmt, 4, static_cast<int64_t>(nth) - 1);
    }
    return StepRow(stmt, row);
  }

  bool CategoryAt(DWORD nth, std::string* cat) {
    if (nth == 0) return false;
    sqlite3_stmt* stmt = Start(sql_->nthCat, view_);
    if (!stmt) return false;
    sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(nth) - 1);
    if (!StepToRow(stmt)) return false;
    *cat = emu::sql::ColumnBytes(stmt, 0);
    return true;
  }

  bool Count(const std::string& sql, const std::string& a, DWORD* count) {
    return Count(sql, a, std::string(), count);
  }
  bool Count(const std::string& sql, const std::string& a, const std::string& b, DWORD* count) {
    sqlite3_stmt* stmt = Start(sql, view_);
    if (!stmt) return false;
    BindBlob(stmt, 2, a);
    if (sqlite3_bind_parameter_count(stmt) >= 3) BindBlob(stmt, 3, b);
    return StepToInt(stmt, count);
  }

  // Rows in [low, high) with the responses shown under them, down to the
  // deepest level shown (main rows stand at level 1 of a categorised view).
  bool CountUnder(const std::string& low, const std::string& high, DWORD* count) {
    sqlite3_stmt* stmt = Start(sql_->under, view_);
    if (!stmt) return false;
    BindBlob(stmt, 2, low);
    BindBlob(stmt, 3, high);
    sqlite3_bind_int64(stmt, 4, static_cast<int64_t>(emu::views::kMaxLevel));
    return StepToInt(stmt, count);
  }

  bool ChildAfter(NOTEID parent, NOTEID after, NOTEID* child) {
    sqlite3_stmt* stmt = Start(sql_->child, parent);
    if (!stmt) return false;
    sqlite3_bind_int64(stmt, 2, after);
    return StepToInt(stmt, child);
  }

  bool NthChild(NOTEID parent, DWORD nth, NOTEID* child) {
    sqlite3_stmt* stmt = Start(sql_->nthChild, parent);
    if (!stmt) return false;
    sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(nth) - 1);
    return StepToInt(stmt, child);
  }
};

sqlite3* ConnectionOf(emu::Store& store) {
  auto found = Borrowers().find(&store);
  if (found != Borrowers().end()) return found->second->BorrowedConnection();
  return store.SqlToRead();
}

void MoveOffBorrower(sqlite3* db) {
  for (auto& [store, collection] : Borrowers()) {
    if (collection->BorrowedConnection() == db) {
      collection->MoveOff(db);  // leaves Borrowers(): one per connection
      return;
    }
  }
}

std::map<HCOLLECTION, std::unique_ptr<Collection>>& Collections() {
  static std::map<HCOLLECTION, std::unique_ptr<Collection>> collections;
  return collections;
}

// Handles count up and wrap past 0xFFFF, skipping any still open, so a handle
// comes back only after 65,535 other collections have been opened.
HCOLLECTION NextHandle() {
  static HCOLLECTION last = 0;
  auto& open = Collections();
  if (open.size() >= 0xFFFF) return 0;
  do {
    last = static_cast<HCOLLECTION>(last + 1);
  } while (last == 0 || open.count(last) != 0);
  return last;
}

Collection* FindCollection(HCOLLECTION handle) {
  auto it = Collections().find(handle);
  return it == Collections().end() ? nullptr : it->second.get();
}

}  // namespace

STATUS NIFFindView(DBHANDLE db, const char* name, WORD noteClass, const char* flagsPattern,
                   NOTEID* viewId, DWORD options) {
  EMU_FAULT_STATUS("NIFFindView", nullptr, emu::DbPathOfDatabase(db));
  (void)noteClass;
  (void)flagsPattern;
  (void)options;
  emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  if (!name || !viewId) return ERR_BAD_PARAM;
  sqlite3_stmt* stmt = emu::sql::Prepared(
      ConnectionOf(*open->store),
      "SELECT id FROM emu_views WHERE name = ?1 COLLATE NOCASE ORDER BY id LIMIT 1");
  if (!stmt) return ERR_DB_DAMAGED;
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT);
  int step = sqlite3_step(stmt);
  if (step == SQLITE_ROW) *viewId = static_cast<NOTEID>(sqlite3_column_int64(stmt, 0));
  sqlite3_reset(stmt);
  if (step == SQLITE_ROW) return NOERROR;
  return step == SQLITE_DONE ? ERR_NOT_FOUND : ERR_DB_DAMAGED;
}

STATUS NIFOpenCollection(DBHANDLE viewDb, DBHANDLE dataDb, NOTEID viewId, WORD openFlags,
                         DHANDLE unreadList, HCOLLECTION* collection, NOTEHANDLE* viewNote,
                         void* viewUnid, DHANDLE* collapsedList, DHANDLE* selectedList) {
  EMU_FAULT_STATUS("NIFOpenCollection", nullptr, emu::DbPathOfDatabase(viewDb));
  (void)openFlags;
  (void)unreadList;
  (void)viewUnid;
  if (viewNote) *viewNote = 0;
  if (collapsedList) *collapsedList = 0;
  if (selectedList) *selectedList = 0;
  if (!collection) return ERR_BAD_PARAM;
  *collection = 0;
  emu::OpenDb* open = emu::FindDatabase(viewDb);
  emu::OpenDb* data = emu::FindDatabase(dataDb);
  if (!open || !data) return ERR_INVALID_HANDLE;
  if (data->path != open->path) return ERR_UNSUPPORTED;

  // A view note written without PutView is listed on its first open.
  {
    sqlite3_stmt* stmt =
        emu::sql::Prepared(ConnectionOf(*open->store), "SELECT built FROM emu_views WHERE id = ?1");
    if (!stmt) return ERR_DB_DAMAGED;
    sqlite3_bind_int64(stmt, 1, viewId);
    int step = sqlite3_step(stmt);
    bool known = step == SQLITE_ROW;
    bool built = known && sqlite3_column_int64(stmt, 0) != 0;
    sqlite3_reset(stmt);
    if (!known) return ERR_NOTE_NOT_FOUND;
    if (!built) {
      // Building the index writes it into the file.
      if (open->store->ReadOnly()) return ERR_NOACCESS;
      STATUS status = emu::BuildViewIndex(*open->store, viewId);
      if (status != NOERROR) return status;
    }
  }

  auto record = std::make_unique<Collection>();
  STATUS status = record->Open(open->store, viewId);
  if (status != NOERROR) return status;
  HCOLLECTION handle = NextHandle();
  if (handle == 0) return ERR_NO_MEMORY;
  record->handle = handle;
  record->db = viewDb;
  record->path = open->path;
  emu::Opened("collection", handle, "view \"" + record->viewName + "\" in " + record->path);
  Collections()[handle] = std::move(record);
  *collection = handle;
  return NOERROR;
}

STATUS NIFFindByName(HCOLLECTION collection, const char* key, WORD flags,
                     COLLECTIONPOSITION* position, DWORD* matches) {
  EMU_FAULT_STATUS("NIFFindByName", nullptr, emu::DbPathOfCollection(collection));
  Collection* record = FindCollection(collection);
  if (!record) return ERR_INVALID_HANDLE;
  if (!key || !position) return ERR_BAD_PARAM;
  if (record->Lost() != NOERROR) return record->Lost();
  Loc loc;
  DWORD count = 0;
  STATUS status = record->Find(key, (flags & FIND_CASE_INSENSITIVE) != 0, &loc, &count);
  if (record->Lost() != NOERROR) return record->Lost();
  if (status != NOERROR) return status;
  record->SetCursor(loc, position);
  if (matches) *matches = count;
  return NOERROR;
}

STATUS NIFReadEntries(HCOLLECTION collection, COLLECTIONPOSITION* position, WORD skipNav,
                      DWORD skipCount, WORD returnNav, DWORD returnCount, DWORD returnMask,
                      DHANDLE* buffer, WORD* bufferLength, DWORD* skipped, DWORD* returned,
                      WORD* signalFlags) {
  EMU_FAULT_STATUS("NIFReadEntries", nullptr, emu::DbPathOfCollection(collection));
  if (buffer) *buffer = 0;
  if (bufferLength) *bufferLength = 0;
  if (skipped) *skipped = 0;
  if (returned) *returned = 0;
  if (signalFlags) *signalFlags = 0;
  Collection* record = FindCollection(collection);
  if (!record) return ERR_INVALID_HANDLE;
  if (!position || !buffer) return ERR_BAD_PARAM;
  if (record->Lost() != NOERROR) return record->Lost();
  constexpr DWORD kFullMask = READ_MASK_NOTEID | READ_MASK_INDENTLEVELS | READ_MASK_INDEXPOSITION;
  if (returnMask != READ_MASK_NOTEID && returnMask != kFullMask) return ERR_UNSUPPORTED;
  if (skipNav > NAVIGATE_NEXT || returnNav > NAVIGATE_NEXT) return ERR_UNSUPPORTED;

  Loc loc;
  // No entry stands there, unless the snapshot was lost on the way.
  if (!record->Resolve(*position, &loc)) return record->Lost();
  bool atEnd = false;
  DWORD steps = 0;
  if (skipNav == NAVIGATE_NEXT) {
    for (; steps < skipCount; ++steps)
      if (!record->Next(&loc)) {
        atEnd = true;
        break;
      }
  }
  if (skipped) *skipped = steps;
  // The place before the first entry is no entry: reading starts after it.
  if (!atEnd && loc.kind == Loc::kBefore && !record->Next(&loc)) atEnd = true;
  if (record->Lost() != NOERROR) return record->Lost();
  if (atEnd || returnCount == 0) {
    if (!atEnd) record->SetCursor(loc, position);
    return NOERROR;
  }

  // WORD bufferLength cannot say 65,536.
  const size_t limit = std::min<size_t>(emu::Server().readBufferLimit, 0xFFFF);
  std::string bytes;
  DWORD count = 0;
  Loc last;
  bool bufferFull = false;
  for (;;) {
    const NOTEID noteId = record->NoteIdOf(loc);
    std::string entry(reinterpret_cast<const char*>(&noteId), sizeof noteId);
    if (returnMask == kFullMask) {
      const WORD indent = loc.kind == Loc::kEntry ? static_cast<WORD>(loc.notes.size() - 1) : 0;
      entry.append(reinterpret_cast<const char*>(&indent), sizeof indent);
      COLLECTIONPOSITION place = Collection::PositionOf(loc);
      entry.append(reinterpret_cast<const char*>(&place), PositionRecordSize(place.Level));
    }
    if (count > 0 && bytes.size() + entry.size() > limit) {
      bufferFull = true;  // loc is an entry that remains
      break;
    }
    bytes += entry;
    last = loc;
    if (++count == returnCount || returnNav == NAVIGATE_CURRENT) break;
    if (!record->Next(&loc)) break;
  }

  if (record->Lost() != NOERROR) return record->Lost();
  DHANDLE handle = emu::MemAlloc(bytes.size(), "NIFReadEntries buffer");
  if (handle == 0) return ERR_NO_MEMORY;
  std::memcpy(emu::MemPointer(handle), bytes.data(), bytes.size());
  record->SetCursor(last, position);
  *buffer = handle;
  if (bufferLength) *bufferLength = static_cast<WORD>(bytes.size());
  if (returned) *returned = count;
  if (signalFlags && bufferFull) *signalFlags = SIGNAL_MORE_TO_DO;
  return NOERROR;
}

STATUS NIFCloseCollection(HCOLLECTION collection) {
  EMU_FAULT_DEFERRED(injected, "NIFCloseCollection", nullptr,
                     emu::DbPathOfCollection(collection));
  auto it = Collections().find(collection);
  if (it == Collections().end()) return ERR_INVALID_HANDLE;
  Collections().erase(it);
  emu::Closed("collection", collection);
  return injected;
}

namespace emu {

std::string DbPathOfCollection(HCOLLECTION collection) {
  Collection* record = FindCollection(collection);
  return record ? record->path : std::string();
}

int OpenCollectionsOn(DBHANDLE db) {
  int count = 0;
  for (const auto& [handle, record] : Collections())
    if (record->db == db) ++count;
  return count;
}

void CloseIdleReaders(const std::string& file) {
  std::erase_if(IdleSnapshots(),
                [&](const std::unique_ptr<Snapshot>& idle) { return idle->file == file; });
}

void CloseAllCollections() {
  auto& open = Collections();
  while (!open.empty()) {
    HCOLLECTION handle = open.begin()->first;
    open.erase(open.begin());
    Closed("collection", handle);
  }
  // Idle connections never outlive the server.
  IdleSnapshots().clear();
}

}  // namespace emu
