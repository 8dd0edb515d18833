// View operations: finding views, collections and reading their entries.
//
// A collection reads the view index (emu/views.h) through a read-only SQLite
// connection of its own that holds one read transaction from open to close:
// with the database in WAL mode that is a snapshot, so writes and deletions
// through the database handle go on while the collection reads what was
// listed at open. The collection keeps a cursor (the last entry it handed
// out) so that reading on from the returned position costs one step per entry,
// and it holds one prepared statement per kind of step, never a list of
// entries.
#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>

#include "platform/emu/internal.h"
#include "platform/emu/views.h"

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
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Prepare(sqlite3* db, const std::string& sql) {
    return sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) ==
           SQLITE_OK;
  }
  sqlite3_stmt* get() { return stmt_; }
  // Resets and binds the view ID as ?1.
  sqlite3_stmt* Start(int64_t view) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    sqlite3_bind_int64(stmt_, 1, view);
    return stmt_;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void BindBlob(sqlite3_stmt* stmt, int index, const std::string& value) {
  sqlite3_bind_blob(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
}

std::string ColumnBlob(sqlite3_stmt* stmt, int col) {
  const void* data = sqlite3_column_blob(stmt, col);
  int size = sqlite3_column_bytes(stmt, col);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

// The first byte string after every string that starts with prefix.
std::string UpperBound(std::string prefix) {
  // Every prefix used here ends in 0x00, which is never the last byte of an
  // escaped part, so raising it to 0x01 is enough.
  prefix.back() = '\x01';
  return prefix;
}

class Collection {
 public:
  HCOLLECTION handle = 0;
  DBHANDLE db = 0;
  std::string path;
  std::string viewName;

  ~Collection() {
    statements_.clear();
    if (conn_) {
      sqlite3_exec(conn_, "COMMIT", nullptr, nullptr, nullptr);
      sqlite3_close(conn_);
    }
  }

  STATUS Open(const std::string& file, NOTEID viewId) {
    view_ = viewId;
    if (sqlite3_open_v2(file.c_str(), &conn_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      return ERR_DB_DAMAGED;
    // The page cache is the collection's only memory that reads fill; keep it
    // small and fixed.
    sqlite3_exec(conn_, "PRAGMA cache_size = -512", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(conn_, 5000);
    if (sqlite3_exec(conn_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return ERR_DB_DAMAGED;
    // The first read starts the snapshot.
    Statement find;
    if (!find.Prepare(conn_, "SELECT definition FROM emu_views WHERE id = ?1 AND built = 1"))
      return ERR_DB_DAMAGED;
    sqlite3_stmt* stmt = find.Start(view_);
    if (sqlite3_step(stmt) != SQLITE_ROW) return ERR_NOTE_NOT_FOUND;
    nlohmann::ordered_json json =
        nlohmann::ordered_json::parse(ColumnBlob(stmt, 0), nullptr, false);
    if (json.is_discarded() || !emu::views::ParseViewDef(json, &def_).empty()) return ERR_DB_DAMAGED;
    viewName = def_.name;
    return Prepare() ? NOERROR : ERR_DB_DAMAGED;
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
  // categorised view). ERR_NOT_FOUND when there is none.
  STATUS Find(const std::string& key, bool anyCase, Loc* loc, DWORD* matches) {
    std::string prefix = emu::views::Enc(emu::views::Fold(key));
    prefix += '\0';
    if (!anyCase) {
      prefix += emu::views::Enc(key);
      prefix += '\0';
    }
    Row row;
    if (!FirstInRange(prefix, UpperBound(prefix), &row)) return ERR_NOT_FOUND;
    DWORD before = 0;
    if (def_.categorized) {
      // Rows of the categories before row.cat in display order.
      if (!Count(def_.descending ? stCatsAfter_ : stCatsBefore_,
                 def_.descending ? UpperBound(row.cat + '\0') : row.cat, std::string(), &before))
        return ERR_DB_DAMAGED;
      *loc = Loc{Loc::kEntry, row.cat, row.ord, {row.note}, {before + 1, 1}};
      if (!CountUnder(row.cat + '\0', UpperBound(row.cat + '\0'), matches)) return ERR_DB_DAMAGED;
    } else {
      if (!Count(def_.descending ? stRowsAfter_ : stRowsBefore_, row.ord, std::string(), &before))
        return ERR_DB_DAMAGED;
      *loc = Loc{Loc::kEntry, row.cat, row.ord, {row.note}, {before + 1}};
      if (!Count(stRowsIn_, prefix, UpperBound(prefix), matches)) return ERR_DB_DAMAGED;
    }
    return NOERROR;
  }

 private:
  sqlite3* conn_ = nullptr;
  NOTEID view_ = 0;
  ViewDef def_;
  bool haveCursor_ = false;
  Loc cursor_;
  COLLECTIONPOSITION cursorPos_{};
  std::vector<std::unique_ptr<Statement>> statements_;

  // Statements over main rows and responses, in display order. stFrom_ is
  // left running on the last row it gave, so reading on costs one step.
  Statement* stFirst_ = nullptr;       // first row of the view
  Statement* stFrom_ = nullptr;        // rows after ?2, in display order
  Statement* stFirstIn_ = nullptr;     // first row in [?2, ?3) in display order
  Statement* stNth_ = nullptr;         // row ?2 (0-based) of the view
  Statement* stNthIn_ = nullptr;       // row ?4 (0-based) in [?2, ?3)
  Statement* stNthCat_ = nullptr;      // category ?2 (0-based)
  Statement* stCatsBefore_ = nullptr;  // distinct cats of rows < ?2
  Statement* stCatsAfter_ = nullptr;   // distinct cats of rows >= ?2
  Statement* stRowsBefore_ = nullptr;  // rows < ?2
  Statement* stRowsAfter_ = nullptr;   // rows > ?2
  Statement* stRowsIn_ = nullptr;      // rows in [?2, ?3)
  Statement* stUnder_ = nullptr;       // rows in [?2, ?3) and their responses
  Statement* stChild_ = nullptr;       // first child of ?1 with id > ?2
  Statement* stNthChild_ = nullptr;    // child ?2 (0-based) of ?1
  std::string fromLast_;               // ord of the last row stFrom_ gave
  bool fromLive_ = false;

  Statement* Add(const std::string& sql, bool* ok) {
    statements_.push_back(std::make_unique<Statement>());
    if (!statements_.back()->Prepare(conn_, sql)) *ok = false;
    return statements_.back().get();
  }

  bool Prepare() {
    const std::string asc = def_.descending ? " DESC" : "";
    const std::string after = def_.descending ? "<" : ">";
    const std::string from = "SELECT ord, cat, note FROM emu_view_entries WHERE view = ?1";
    bool ok = true;
    stFirst_ = Add(from + " ORDER BY ord" + asc + " LIMIT 1", &ok);
    stFrom_ = Add(from + " AND ord " + after + " ?2 ORDER BY ord" + asc, &ok);
    stFirstIn_ = Add(from + " AND ord >= ?2 AND ord < ?3 ORDER BY ord" + asc + " LIMIT 1", &ok);
    stNth_ = Add(from + " ORDER BY ord" + asc + " LIMIT 1 OFFSET ?2", &ok);
    stNthIn_ = Add(from + " AND ord >= ?2 AND ord < ?3 ORDER BY ord" + asc + " LIMIT 1 OFFSET ?4",
                   &ok);
    stNthCat_ = Add("SELECT DISTINCT cat FROM emu_view_entries WHERE view = ?1 ORDER BY cat" + asc +
                        " LIMIT 1 OFFSET ?2",
                    &ok);
    stCatsBefore_ =
        Add("SELECT COUNT(DISTINCT cat) FROM emu_view_entries WHERE view = ?1 AND ord < ?2", &ok);
    stCatsAfter_ =
        Add("SELECT COUNT(DISTINCT cat) FROM emu_view_entries WHERE view = ?1 AND ord >= ?2", &ok);
    stRowsBefore_ = Add("SELECT COUNT(*) FROM emu_view_entries WHERE view = ?1 AND ord < ?2", &ok);
    stRowsAfter_ = Add("SELECT COUNT(*) FROM emu_view_entries WHERE view = ?1 AND ord > ?2", &ok);
    stRowsIn_ = Add(
        "SELECT COUNT(*) FROM emu_view_entries WHERE view = ?1 AND ord >= ?2 AND ord < ?3", &ok);
    stUnder_ = Add(
        "WITH RECURSIVE under(id, depth) AS ("
        " SELECT note, 1 FROM emu_view_entries WHERE view = ?1 AND ord >= ?2 AND ord < ?3"
        " UNION ALL SELECT r.id, under.depth + 1 FROM emu_responses r JOIN under"
        " ON r.parent = under.id WHERE ?4 AND under.depth < ?5)"
        " SELECT COUNT(*) FROM under",
        &ok);
    stChild_ = Add("SELECT id FROM emu_responses WHERE parent = ?1 AND id > ?2 ORDER BY id LIMIT 1",
                   &ok);
    stNthChild_ =
        Add("SELECT id FROM emu_responses WHERE parent = ?1 ORDER BY id LIMIT 1 OFFSET ?2", &ok);
    return ok;
  }

  static void ReadRow(sqlite3_stmt* stmt, Row* row) {
    row->ord = ColumnBlob(stmt, 0);
    row->cat = ColumnBlob(stmt, 1);
    row->note = static_cast<NOTEID>(sqlite3_column_int64(stmt, 2));
  }

  bool FirstRow(Row* row) {
    sqlite3_stmt* stmt = stFirst_->Start(view_);
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    ReadRow(stmt, row);
    return true;
  }

  bool RowAfter(const std::string& ord, Row* row) {
    sqlite3_stmt* stmt = stFrom_->get();
    if (!fromLive_ || fromLast_ != ord) {
      stmt = stFrom_->Start(view_);
      BindBlob(stmt, 2, ord);
    }
    fromLive_ = false;
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    ReadRow(stmt, row);
    fromLast_ = row->ord;
    fromLive_ = true;
    return true;
  }

  bool FirstInRange(const std::string& low, const std::string& high, Row* row) {
    sqlite3_stmt* stmt = stFirstIn_->Start(view_);
    BindBlob(stmt, 2, low);
    BindBlob(stmt, 3, high);
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    ReadRow(stmt, row);
    return true;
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
      stmt = stNth_->Start(view_);
      sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(nth) - 1);
    } else {
      std::string low = cat + '\0';
      stmt = stNthIn_->Start(view_);
      BindBlob(stmt, 2, low);
      BindBlob(stmt, 3, UpperBound(low));
      sqlite3_bind_int64(stmt, 4, static_cast<int64_t>(nth) - 1);
    }
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    ReadRow(stmt, row);
    return true;
  }

  bool CategoryAt(DWORD nth, std::string* cat) {
    if (nth == 0) return false;
    sqlite3_stmt* stmt = stNthCat_->Start(view_);
    sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(nth) - 1);
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    *cat = ColumnBlob(stmt, 0);
    return true;
  }

  bool Count(Statement* st, const std::string& a, const std::string& b, DWORD* count) {
    sqlite3_stmt* stmt = st->Start(view_);
    BindBlob(stmt, 2, a);
    if (sqlite3_bind_parameter_count(stmt) >= 3) BindBlob(stmt, 3, b);
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    *count = static_cast<DWORD>(sqlite3_column_int64(stmt, 0));
    return true;
  }

  // Rows in [low, high) with the responses shown under them.
  bool CountUnder(const std::string& low, const std::string& high, DWORD* count) {
    sqlite3_stmt* stmt = stUnder_->Start(view_);
    BindBlob(stmt, 2, low);
    BindBlob(stmt, 3, high);
    sqlite3_bind_int(stmt, 4, def_.responses ? 1 : 0);
    // Main rows stand at level 1 of a categorised view; responses go down to
    // the deepest level shown.
    sqlite3_bind_int64(stmt, 5, static_cast<int64_t>(emu::views::kMaxLevel));
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    *count = static_cast<DWORD>(sqlite3_column_int64(stmt, 0));
    return true;
  }

  bool ChildAfter(NOTEID parent, NOTEID after, NOTEID* child) {
    sqlite3_stmt* stmt = stChild_->Start(parent);
    sqlite3_bind_int64(stmt, 2, after);
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    *child = static_cast<NOTEID>(sqlite3_column_int64(stmt, 0));
    return true;
  }

  bool NthChild(NOTEID parent, DWORD nth, NOTEID* child) {
    sqlite3_stmt* stmt = stNthChild_->Start(parent);
    sqlite3_bind_int64(stmt, 2, static_cast<int64_t>(nth) - 1);
    if (sqlite3_step(stmt) != SQLITE_ROW) return false;
    *child = static_cast<NOTEID>(sqlite3_column_int64(stmt, 0));
    return true;
  }
};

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

std::string PathOf(DBHANDLE db) {
  emu::OpenDb* open = emu::FindDatabase(db);
  return open ? open->path : std::string();
}

}  // namespace

STATUS NIFFindView(DBHANDLE db, const char* name, WORD noteClass, const char* flagsPattern,
                   NOTEID* viewId, DWORD options) {
  EMU_FAULT_STATUS("NIFFindView", nullptr, PathOf(db));
  (void)noteClass;
  (void)flagsPattern;
  (void)options;
  emu::OpenDb* open = emu::FindDatabase(db);
  if (!open) return ERR_INVALID_HANDLE;
  if (!name || !viewId) return ERR_BAD_PARAM;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(open->store->Sql(),
                         "SELECT id FROM emu_views WHERE name = ?1 COLLATE NOCASE ORDER BY id LIMIT 1",
                         -1, &stmt, nullptr) != SQLITE_OK)
    return ERR_DB_DAMAGED;
  sqlite3_bind_text(stmt, 1, name, -1, SQLITE_TRANSIENT);
  int step = sqlite3_step(stmt);
  if (step == SQLITE_ROW) *viewId = static_cast<NOTEID>(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  if (step == SQLITE_ROW) return NOERROR;
  return step == SQLITE_DONE ? ERR_NOT_FOUND : ERR_DB_DAMAGED;
}

STATUS NIFOpenCollection(DBHANDLE viewDb, DBHANDLE dataDb, NOTEID viewId, WORD openFlags,
                         DHANDLE unreadList, HCOLLECTION* collection, NOTEHANDLE* viewNote,
                         void* viewUnid, DHANDLE* collapsedList, DHANDLE* selectedList) {
  EMU_FAULT_STATUS("NIFOpenCollection", nullptr, PathOf(viewDb));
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
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(open->store->Sql(), "SELECT built FROM emu_views WHERE id = ?1", -1,
                           &stmt, nullptr) != SQLITE_OK)
      return ERR_DB_DAMAGED;
    sqlite3_bind_int64(stmt, 1, viewId);
    int step = sqlite3_step(stmt);
    bool known = step == SQLITE_ROW;
    bool built = known && sqlite3_column_int64(stmt, 0) != 0;
    sqlite3_finalize(stmt);
    if (!known) return ERR_NOTE_NOT_FOUND;
    if (!built) {
      STATUS status = emu::BuildViewIndex(*open->store, viewId);
      if (status != NOERROR) return status;
    }
  }

  auto record = std::make_unique<Collection>();
  STATUS status = record->Open(open->store->File(), viewId);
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
  Loc loc;
  DWORD count = 0;
  STATUS status = record->Find(key, (flags & FIND_CASE_INSENSITIVE) != 0, &loc, &count);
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
  constexpr DWORD kFullMask = READ_MASK_NOTEID | READ_MASK_INDENTLEVELS | READ_MASK_INDEXPOSITION;
  if (returnMask != READ_MASK_NOTEID && returnMask != kFullMask) return ERR_UNSUPPORTED;
  if (skipNav > NAVIGATE_NEXT || returnNav > NAVIGATE_NEXT) return ERR_UNSUPPORTED;

  Loc loc;
  if (!record->Resolve(*position, &loc)) return NOERROR;  // no entry stands there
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
  EMU_FAULT_STATUS("NIFCloseCollection", nullptr, emu::DbPathOfCollection(collection));
  auto it = Collections().find(collection);
  if (it == Collections().end()) return ERR_INVALID_HANDLE;
  Collections().erase(it);
  emu::Closed("collection", collection);
  return NOERROR;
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

void CloseAllCollections() {
  auto& open = Collections();
  while (!open.empty()) {
    HCOLLECTION handle = open.begin()->first;
    open.erase(open.begin());
    Closed("collection", handle);
  }
}

}  // namespace emu
