// View definitions, the built-in designs and the view index kept in each
// database file (see views.h for its tables and ordering).
#include "emulator/storage/views.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "emulator/storage/sql.h"

namespace emu {
namespace views {

using Json = nlohmann::ordered_json;

namespace {

bool IsNonEmptyText(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

std::string ParseTextArray(const Json& value, const std::string& field,
                           std::vector<std::string>* out) {
  if (!value.is_array() || value.empty())
    return field + ": must be a non-empty array of non-empty texts";
  for (const Json& entry : value) {
    if (!IsNonEmptyText(entry)) return field + ": must be a non-empty array of non-empty texts";
    out->push_back(entry.get<std::string>());
  }
  return "";
}

std::string ParseKey(const Json& key, ViewDef* def) {
  if (!key.is_object() || key.size() == 0)
    return "key: must be an object with \"item\", \"constant\" or \"date\"";
  if (key.contains("item")) {
    for (auto it = key.begin(); it != key.end(); ++it)
      if (it.key() != "item" && it.key() != "transform")
        return "key." + it.key() + ": unknown field";
    if (!IsNonEmptyText(key["item"])) return "key.item: must be a non-empty text";
    def->key = ViewDef::Key::kItem;
    def->keyItem = key["item"].get<std::string>();
    if (key.contains("transform")) {
      if (key["transform"] != "directoryKey")
        return "key.transform: must be \"directoryKey\"";
      def->directoryKey = true;
    }
    return "";
  }
  if (key.size() != 1) return "key: must hold one of \"item\", \"constant\" or \"date\"";
  if (key.contains("constant")) {
    if (!key["constant"].is_string()) return "key.constant: must be a text";
    def->key = ViewDef::Key::kConstant;
    def->constant = key["constant"].get<std::string>();
    return "";
  }
  if (key.contains("date")) {
    def->key = ViewDef::Key::kDate;
    return ParseTextArray(key["date"], "key.date", &def->dateItems);
  }
  return "key." + key.begin().key() + ": unknown field";
}

}  // namespace

std::string ParseViewDef(const Json& json, ViewDef* def) {
  *def = ViewDef{};
  if (!json.is_object()) return "must be an object";
  for (auto it = json.begin(); it != json.end(); ++it) {
    static const char* const kFields[] = {"name",     "select",     "key",      "categorized",
                                          "sort",     "descending", "responses"};
    if (std::none_of(std::begin(kFields), std::end(kFields),
                     [&](const char* f) { return it.key() == f; }))
      return it.key() + ": unknown field";
  }
  if (!json.contains("name") || !IsNonEmptyText(json["name"]))
    return "name: must be a non-empty text";
  def->name = json["name"].get<std::string>();

  if (!json.contains("select")) return "select: missing (\"all\" or {\"forms\": [...]})";
  const Json& select = json["select"];
  if (select.is_string()) {
    if (select != "all") return "select: must be \"all\" or {\"forms\": [...]}";
    def->selectAll = true;
  } else if (select.is_object()) {
    if (select.size() != 1 || !select.contains("forms"))
      return "select: must be \"all\" or {\"forms\": [...]}";
    std::string error = ParseTextArray(select["forms"], "select.forms", &def->forms);
    if (!error.empty()) return error;
  } else {
    return "select: must be \"all\" or {\"forms\": [...]}";
  }

  if (!json.contains("key")) return "key: missing";
  std::string error = ParseKey(json["key"], def);
  if (!error.empty()) return error;

  if (json.contains("sort")) {
    const Json& sort = json["sort"];
    if (!sort.is_object() || sort.size() != 1 || !sort.contains("item"))
      return "sort: must be {\"item\": name}";
    if (!IsNonEmptyText(sort["item"])) return "sort.item: must be a non-empty text";
    def->sortItem = sort["item"].get<std::string>();
  }
  for (const char* flag : {"categorized", "descending", "responses"}) {
    if (!json.contains(flag)) continue;
    if (!json[flag].is_boolean()) return std::string(flag) + ": must be true or false";
    bool value = json[flag].get<bool>();
    if (std::strcmp(flag, "categorized") == 0) def->categorized = value;
    else if (std::strcmp(flag, "descending") == 0) def->descending = value;
    else def->responses = value;
  }
  return "";
}

std::string Enc(const std::string& text) {
  // Keys seldom hold either byte.
  if (text.find_first_of(std::string_view("\x00\x01", 2)) == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0') out += "\x01\x01";
    else if (c == '\x01') out += "\x01\x02";
    else out += c;
  }
  return out;
}

std::string CategoryOf(const std::string& key) { return Enc(LowerAscii(key)); }

std::string_view CatOfOrd(std::string_view ord, bool categorized) {
  size_t end = ord.find('\0');
  if (!categorized && end != std::string_view::npos) end = ord.find('\0', end + 1);
  return ord.substr(0, end);
}

std::string CatOf(const std::string& key) {
  std::string cat = Enc(LowerAscii(key));
  cat += '\0';
  cat += Enc(key);
  return cat;
}

namespace {

// ---------------------------------------------------------------------------
// Statements on the store's connection are prepared once and kept with it
// (sql::Prepared): the store finalises them before it closes the connection.
// ---------------------------------------------------------------------------

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : stmt_(sql::Prepared(db, sql)) {}
  ~Stmt() { Reset(); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  Stmt& Int(int index, int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  Stmt& Text(int index, const std::string& value) {
    if (stmt_) sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Blob(int index, const std::string& value) {
    if (stmt_) sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  // Runs a statement that returns no rows, and resets it for another use.
  bool Run() {
    bool done = Step() == SQLITE_DONE;
    Reset();
    return done;
  }
  void Reset() {
    if (stmt_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  int64_t ColInt(int col) { return sqlite3_column_int64(stmt_, col); }
  std::string ColText(int col) { return sql::ColumnBytes(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// ---------------------------------------------------------------------------
// Ranks: per view, the cats in order with their row counts, in blocks that
// carry their totals, so that the rows and cats before a cat cost a walk over
// the blocks and a search inside one, not a walk over every key. Built from
// the view's rows on first use and kept in step with the writes of the store's
// connection (the changes of a write apply when it commits; a rolled-back or
// nested write drops them all).
// ---------------------------------------------------------------------------

constexpr size_t kRankBlock = 256;

struct RankBlock {
  std::vector<std::pair<std::string, uint64_t>> cats;  // ascending, n > 0
  uint64_t rows = 0;
};

struct ViewRanks {
  std::vector<RankBlock> blocks;
  uint64_t rows = 0;
  uint64_t cats = 0;
};

struct RankDelta {
  int64_t view;
  std::string cat;
  int delta;
};

// Epochs are unique over every connection, so that one taken from a
// connection that has closed never matches the ranks of a later one.
uint64_t NextEpoch() {
  static uint64_t last = 0;
  return ++last;
}

struct ConnectionRanks {
  uint64_t epoch = NextEpoch();  // moves on every change
  int64_t dataVersion = -1;    // of the connection when the ranks were built
  std::map<int64_t, ViewRanks> views;
  std::vector<RankDelta> pending;
  bool changed = false;  // the index changed in a view without ranks
};

std::map<sqlite3*, ConnectionRanks>& AllRanks() {
  static std::map<sqlite3*, ConnectionRanks> ranks;
  return ranks;
}

int64_t DataVersion(sqlite3* db) {
  sqlite3_stmt* stmt = sql::Prepared(db, "PRAGMA data_version");
  if (!stmt || sqlite3_step(stmt) != SQLITE_ROW) return -2;
  int64_t version = sqlite3_column_int64(stmt, 0);
  sqlite3_reset(stmt);
  return version;
}

// The block that holds cat or would take it.
size_t BlockFor(const ViewRanks& ranks, const std::string& cat) {
  size_t b = 0;
  while (b + 1 < ranks.blocks.size() && ranks.blocks[b].cats.back().first < cat) ++b;
  return b;
}

// False when the change does not fit what is known (the ranks are then
// rebuilt on their next use).
bool ApplyDelta(ViewRanks* ranks, const std::string& cat, int delta) {
  if (ranks->blocks.empty()) {
    if (delta < 0) return false;
    ranks->blocks.emplace_back();
  }
  RankBlock& block = ranks->blocks[BlockFor(*ranks, cat)];
  auto at = std::lower_bound(block.cats.begin(), block.cats.end(), cat,
                             [](const auto& entry, const std::string& key) { return entry.first < key; });
  const bool found = at != block.cats.end() && at->first == cat;
  if (!found) {
    if (delta < 0) return false;
    block.cats.insert(at, {cat, static_cast<uint64_t>(delta)});
    ++ranks->cats;
  } else {
    if (delta < 0 && at->second < static_cast<uint64_t>(-delta)) return false;
    at->second += static_cast<uint64_t>(static_cast<int64_t>(delta));
    if (at->second == 0) {
      block.cats.erase(at);
      --ranks->cats;
    }
  }
  block.rows += static_cast<uint64_t>(static_cast<int64_t>(delta));
  ranks->rows += static_cast<uint64_t>(static_cast<int64_t>(delta));
  if (block.cats.empty()) {
    ranks->blocks.erase(ranks->blocks.begin() + (&block - ranks->blocks.data()));
  } else if (block.cats.size() > 2 * kRankBlock) {
    RankBlock upper;
    upper.cats.assign(block.cats.begin() + kRankBlock, block.cats.end());
    block.cats.resize(kRankBlock);
    for (const auto& entry : upper.cats) upper.rows += entry.second;
    block.rows -= upper.rows;
    ranks->blocks.insert(ranks->blocks.begin() + (&block - ranks->blocks.data()) + 1,
                         std::move(upper));
  }
  return true;
}

// One walk over the view's rows in order: the rows of a cat stand together.
bool BuildRanks(sqlite3* db, int64_t view, bool categorized, ViewRanks* ranks) {
  *ranks = ViewRanks{};
  sqlite3_stmt* stmt =
      sql::Prepared(db, "SELECT ord FROM emu_view_entries WHERE view = ?1 ORDER BY ord");
  if (!stmt) return false;
  sqlite3_bind_int64(stmt, 1, view);
  int step;
  while ((step = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::string_view ord(static_cast<const char*>(sqlite3_column_blob(stmt, 0)),
                         static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    std::string_view cat = CatOfOrd(ord, categorized);
    if (ranks->blocks.empty() || ranks->blocks.back().cats.back().first != cat) {
      if (ranks->blocks.empty() || ranks->blocks.back().cats.size() == kRankBlock)
        ranks->blocks.emplace_back();
      ranks->blocks.back().cats.emplace_back(std::string(cat), 0);
      ++ranks->cats;
    }
    RankBlock& block = ranks->blocks.back();
    ++block.cats.back().second;
    ++block.rows;
    ++ranks->rows;
  }
  sqlite3_reset(stmt);
  return step == SQLITE_DONE;
}

// Whether the connection's file keeps the layout with category counts (and a
// cat column in the entries), known per connection until its schema may have
// changed: an upgrade, a rollback.
std::map<sqlite3*, bool>& KnownLayouts() {
  static std::map<sqlite3*, bool> layouts;
  return layouts;
}

void ForgetLayout(sqlite3* db) { KnownLayouts().erase(db); }

std::set<sqlite3*>& WrittenIndexes() {
  static std::set<sqlite3*> written;
  return written;
}

// -1 when it cannot be read.
int HasCatCounts(sqlite3* db) {
  auto& known = KnownLayouts();
  auto found = known.find(db);
  if (found != known.end()) return found->second ? 1 : 0;
  sqlite3_stmt* stmt = sql::Prepared(
      db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'emu_view_cats'");
  if (!stmt) return -1;
  int step = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  if (step != SQLITE_ROW && step != SQLITE_DONE) return -1;
  known[db] = step == SQLITE_ROW;
  return step == SQLITE_ROW ? 1 : 0;
}

// The built views of a connection's file with their parsed definitions, as
// every write lists its note in them: read from emu_views on first use and
// again after the views changed (a view registered, forgotten or built; a
// rollback; another connection's commit).
struct BuiltView {
  int64_t id;
  const ViewDef* def;
};

struct ConnectionViews {
  int64_t dataVersion = -1;
  std::vector<BuiltView> built;
};

std::map<sqlite3*, ConnectionViews>& KnownViews() {
  static std::map<sqlite3*, ConnectionViews> views;
  return views;
}

void ForgetViews(sqlite3* db) { KnownViews().erase(db); }

void DropRanks(sqlite3* db) {
  ForgetLayout(db);
  ForgetViews(db);
  auto& all = AllRanks();
  auto found = all.find(db);
  if (found == all.end()) return;
  found->second.views.clear();
  found->second.pending.clear();
  found->second.changed = false;
  found->second.epoch = NextEpoch();
}

void NoteRankDelta(sqlite3* db, int64_t view, const std::string& cat, int delta) {
  auto& all = AllRanks();
  auto found = all.find(db);
  if (found == all.end()) return;
  // A collection that took the epoch before this change must not be given
  // ranks built after it.
  if (found->second.views.count(view) == 0) {
    found->second.changed = true;
    return;
  }
  found->second.pending.push_back(RankDelta{view, cat, delta});
}

void ForgetViewRanks(sqlite3* db, int64_t view) {
  auto& all = AllRanks();
  auto found = all.find(db);
  if (found == all.end()) return;
  if (found->second.views.erase(view) != 0) found->second.epoch = NextEpoch();
}

// ---------------------------------------------------------------------------
// Item values as view columns
// ---------------------------------------------------------------------------

// Names the same without regard to the case of ASCII letters (LowerAscii's
// folding), as item names are matched.
bool SameName(std::string_view a, std::string_view b) { return SameItemName(a, b.data(), b.size()); }

const StoredItem* FindItem(const StoredNote& note, const std::string& name) {
  for (const StoredItem& item : note.items)
    if (SameName(item.name, name)) return &item;
  return nullptr;
}

// A time as a key text that sorts in time order: day and hundredths in hex.
std::string TimeKey(const TIMEDATE& time) {
  char text[24];
  std::snprintf(text, sizeof text, "%08X%08X", static_cast<unsigned>(time.Innards[1]),
                static_cast<unsigned>(time.Innards[0]));
  return text;
}

// The values of an item as texts: a text list gives its entries, a number
// and a time one text each. A missing item gives none.
std::vector<std::string> ItemTexts(const StoredNote& note, const std::string& name) {
  std::vector<std::string> texts;
  const StoredItem* item = FindItem(note, name);
  if (!item) return texts;
  switch (item->type) {
    case TYPE_TEXT:
      texts.push_back(item->value);
      break;
    case TYPE_TEXT_LIST:
      DecodeTextList(item->value, &texts);
      break;
    case TYPE_NUMBER:
      if (item->value.size() == sizeof(double)) {
        double number;
        std::memcpy(&number, item->value.data(), sizeof number);
        char text[40];
        std::snprintf(text, sizeof text, "%.15g", number);
        texts.push_back(text);
      }
      break;
    case TYPE_TIME:
      if (item->value.size() == sizeof(TIMEDATE)) {
        TIMEDATE time;
        std::memcpy(&time, item->value.data(), sizeof time);
        texts.push_back(TimeKey(time));
      }
      break;
    default:
      break;
  }
  return texts;
}

// forms: the note's "Form" values (ItemTexts), read once for all its views.
bool Selected(const ViewDef& def, const StoredNote& note, const std::vector<std::string>& forms) {
  if (def.responses && note.parent != 0) return false;  // listed under its parent instead
  if (def.selectAll) return true;
  for (const std::string& form : forms)
    if (std::find(def.forms.begin(), def.forms.end(), form) != def.forms.end()) return true;
  return false;
}

std::vector<std::string> KeysOf(const ViewDef& def, const StoredNote& note) {
  std::vector<std::string> keys;
  switch (def.key) {
    case ViewDef::Key::kConstant:
      keys.push_back(def.constant);
      break;
    case ViewDef::Key::kItem:
      keys = ItemTexts(note, def.keyItem);
      if (def.directoryKey)
        for (std::string& key : keys) key = AbbreviateName(key);
      break;
    case ViewDef::Key::kDate:
      for (const std::string& name : def.dateItems) {
        const StoredItem* item = nullptr;
        if (SameName(name, "$created")) {
          keys.push_back(TimeKey(note.originator.Note));
        } else if (SameName(name, "$modified")) {
          keys.push_back(TimeKey(note.modified));
        } else if ((item = FindItem(note, name)) && item->type == TYPE_TIME &&
                   item->value.size() == sizeof(TIMEDATE)) {
          keys = ItemTexts(note, name);
        }
        if (!keys.empty()) break;
      }
      break;
  }
  // A document without a value is listed once, under the empty key.
  if (keys.empty()) keys.push_back("");
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// A flat view orders by the key exactly right after the folded key, so that
// the rows of one exact key form a range; a categorised view, whose
// categories do not regard letter case, orders the documents of a category by
// the sort item first.
std::string OrdOf(const ViewDef& def, const std::string& key, const std::string& sort,
                  NOTEID id) {
  std::string ord = Enc(LowerAscii(key));
  ord += '\0';
  if (!def.categorized) {
    ord += Enc(key);
    ord += '\0';
  }
  ord += Enc(LowerAscii(sort));
  ord += '\0';
  ord += Enc(sort);
  ord += '\0';
  if (def.categorized) {
    ord += Enc(key);
    ord += '\0';
  }
  for (int shift = 24; shift >= 0; shift -= 8) ord += static_cast<char>((id >> shift) & 0xFF);
  return ord;
}

}  // namespace

// Parsed definitions by their text; a database has a handful of views and a
// server a handful of distinct definitions.
const ViewDef* CachedDef(const std::string& text) {
  static std::map<std::string, ViewDef> cache;
  auto it = cache.find(text);
  if (it != cache.end()) return &it->second;
  Json json = Json::parse(text, nullptr, false);
  ViewDef def;
  if (json.is_discarded() || !ParseViewDef(json, &def).empty()) return nullptr;
  return &cache.emplace(text, def).first->second;
}

namespace {

// One main entry of a note in a view: its key group and its place.
struct ViewEntry {
  int64_t view;
  std::string cat;
  std::string ord;
  bool operator<(const ViewEntry& other) const {
    return view != other.view ? view < other.view : ord < other.ord;
  }
  bool operator==(const ViewEntry& other) const = default;
};

// The entries the note has in the view: one per key value, and so per
// category (values that differ only in letter case share a category and give
// one entry).
void EntriesOf(int64_t viewId, const ViewDef& def, const StoredNote& note,
               const std::vector<std::string>& forms, std::vector<ViewEntry>* out) {
  if (!Selected(def, note, forms)) return;
  std::string sort;
  if (!def.sortItem.empty()) {
    std::vector<std::string> sorts = ItemTexts(note, def.sortItem);
    if (!sorts.empty()) sort = sorts.front();
  }
  const size_t first = out->size();
  for (const std::string& key : KeysOf(def, note)) {
    std::string cat = def.categorized ? CategoryOf(key) : CatOf(key);
    if (std::any_of(out->begin() + static_cast<std::ptrdiff_t>(first), out->end(),
                    [&](const ViewEntry& entry) { return entry.cat == cat; }))
      continue;
    out->push_back(ViewEntry{viewId, std::move(cat), OrdOf(def, key, sort, note.id)});
  }
}

STATUS InsertEntries(sqlite3* db, const std::vector<ViewEntry>& entries, NOTEID id) {
  if (entries.empty()) return NOERROR;
  const int counted = HasCatCounts(db);
  if (counted < 0) return ERR_DB_WRITE;
  for (const ViewEntry& entry : entries) {
    if (counted) {
      Stmt insert(db, "INSERT INTO emu_view_entries(view, cat, ord, note) VALUES(?1, ?2, ?3, ?4)");
      Stmt count(db,
                 "INSERT INTO emu_view_cats(view, cat, n) VALUES(?1, ?2, 1)"
                 " ON CONFLICT(view, cat) DO UPDATE SET n = n + 1");
      if (!insert.Int(1, entry.view).Blob(2, entry.cat).Blob(3, entry.ord).Int(4, id).Run() ||
          !count.Int(1, entry.view).Blob(2, entry.cat).Run())
        return ERR_DB_WRITE;
    } else {
      Stmt insert(db, "INSERT INTO emu_view_entries(view, ord, note) VALUES(?1, ?2, ?3)");
      if (!insert.Int(1, entry.view).Blob(2, entry.ord).Int(3, id).Run()) return ERR_DB_WRITE;
    }
    NoteRankDelta(db, entry.view, entry.cat, +1);
  }
  return NOERROR;
}

bool IsListable(const StoredNote& note) {
  return note.noteClass == NOTE_CLASS_DOCUMENT && note.profileName.empty();
}

STATUS IndexResponse(sqlite3* db, const StoredNote& note) {
  if (!IsListable(note) || note.parent == 0) return NOERROR;
  Stmt insert(db, "INSERT OR IGNORE INTO emu_responses(parent, id) VALUES(?1, ?2)");
  return insert.Int(1, note.parent).Int(2, note.id).Run() ? NOERROR : ERR_DB_WRITE;
}

// The built views of db's file with a usable definition; null when they
// cannot be read.
const std::vector<BuiltView>* BuiltViews(sqlite3* db) {
  const int64_t version = DataVersion(db);
  auto& known = KnownViews();
  auto found = known.find(db);
  if (found != known.end() && version >= 0 && found->second.dataVersion == version) return &found->second.built;
  ForgetViews(db);
  ConnectionViews views;
  views.dataVersion = version;
  Stmt list(db, "SELECT id, definition FROM emu_views WHERE built = 1");
  if (!list.ok()) return nullptr;
  int step;
  while ((step = list.Step()) == SQLITE_ROW)
    if (const ViewDef* def = CachedDef(list.ColText(1))) views.built.push_back(BuiltView{list.ColInt(0), def});
  if (step != SQLITE_DONE) return nullptr;
  return &known.emplace(db, std::move(views)).first->second.built;
}

// The entries of now and before (either may be null) in every built view,
// each list sorted. A note that no view lists (a design note, a profile) has
// none.
STATUS EntriesInBuiltViews(sqlite3* db, const StoredNote* now, const StoredNote* before,
                           std::vector<ViewEntry>* nowEntries, std::vector<ViewEntry>* beforeEntries) {
  const bool listNow = now && IsListable(*now);
  const bool listBefore = before && IsListable(*before);
  if (!listNow && !listBefore) return NOERROR;
  const std::vector<std::string> formsNow = listNow ? ItemTexts(*now, "Form") : std::vector<std::string>();
  const std::vector<std::string> formsBefore =
      listBefore ? ItemTexts(*before, "Form") : std::vector<std::string>();
  const std::vector<BuiltView>* built = BuiltViews(db);
  if (!built) return ERR_DB_WRITE;
  for (const BuiltView& view : *built) {
    if (listNow) EntriesOf(view.id, *view.def, *now, formsNow, nowEntries);
    if (listBefore) EntriesOf(view.id, *view.def, *before, formsBefore, beforeEntries);
  }
  if (listNow) std::sort(nowEntries->begin(), nowEntries->end());
  if (listBefore) std::sort(beforeEntries->begin(), beforeEntries->end());
  return NOERROR;
}

// Takes the note's entries (what it was listed under, entries as EntriesOf
// gave them when it was stored) out of the index, each counted out of its
// category, and the note out of the responses.
STATUS ForgetNote(sqlite3* db, NOTEID id, const std::vector<ViewEntry>& listed) {
  const int counted = listed.empty() ? 0 : HasCatCounts(db);
  if (counted < 0) return ERR_DB_WRITE;
  for (const ViewEntry& entry : listed) {
    Stmt drop(db, "DELETE FROM emu_view_entries WHERE view = ?1 AND ord = ?2");
    if (!drop.Int(1, entry.view).Blob(2, entry.ord).Run()) return ERR_DB_WRITE;
    // Only a row that was there leaves its category.
    if (sqlite3_changes(db) == 0) continue;
    if (counted) {
      Stmt count(db, "UPDATE emu_view_cats SET n = n - 1 WHERE view = ?1 AND cat = ?2");
      Stmt dropCat(db, "DELETE FROM emu_view_cats WHERE view = ?1 AND cat = ?2 AND n <= 0");
      if (!count.Int(1, entry.view).Blob(2, entry.cat).Run() ||
          !dropCat.Int(1, entry.view).Blob(2, entry.cat).Run())
        return ERR_DB_WRITE;
    }
    NoteRankDelta(db, entry.view, entry.cat, -1);
  }
  Stmt response(db, "DELETE FROM emu_responses WHERE id = ?1");
  return response.Int(1, id).Run() ? NOERROR : ERR_DB_WRITE;
}

// Every entry of the view, and its category counts where the file has them.
STATUS ClearEntries(sqlite3* db, NOTEID viewId) {
  const int counted = HasCatCounts(db);
  if (counted < 0) return ERR_DB_WRITE;
  Stmt entries(db, "DELETE FROM emu_view_entries WHERE view = ?1");
  if (!entries.Int(1, viewId).Run()) return ERR_DB_WRITE;
  if (counted) {
    Stmt cats(db, "DELETE FROM emu_view_cats WHERE view = ?1");
    if (!cats.Int(1, viewId).Run()) return ERR_DB_WRITE;
  }
  return NOERROR;
}

STATUS ForgetView(sqlite3* db, NOTEID id) {
  ForgetViewRanks(db, id);
  ForgetViews(db);
  Stmt view(db, "DELETE FROM emu_views WHERE id = ?1");
  if (!view.Int(1, id).Run()) return ERR_DB_WRITE;
  return ClearEntries(db, id);
}

// A view note registers (or re-registers, unbuilt) its definition.
STATUS RegisterView(sqlite3* db, const StoredNote& note) {
  STATUS status = ForgetView(db, note.id);
  if (status != NOERROR) return status;
  const StoredItem* item = FindItem(note, kViewDefinitionItem);
  if (!item || item->type != TYPE_TEXT) return NOERROR;
  const ViewDef* def = CachedDef(item->value);
  if (!def) return NOERROR;  // not a view this server can show; not listed by NIFFindView
  Stmt insert(db, "INSERT INTO emu_views(id, name, definition, built) VALUES(?1, ?2, ?3, 0)");
  return insert.Int(1, note.id).Text(2, def->name).Text(3, item->value).Run() ? NOERROR
                                                                               : ERR_DB_WRITE;
}

Json Forms(std::initializer_list<const char*> forms) {
  Json list = Json::array();
  for (const char* form : forms) list.push_back(form);
  return Json{{"forms", list}};
}

Json StatisticsView(const char* name, Json forms, const char* keyItem) {
  return Json{{"name", name}, {"select", std::move(forms)}, {"key", Json{{"item", keyItem}}}};
}

}  // namespace

}  // namespace views

using sql::Exec;
using views::Json;
using views::Stmt;

std::string ViewDefCheck(const nlohmann::ordered_json& definition) {
  views::ViewDef def;
  return views::ParseViewDef(definition, &def);
}

std::vector<nlohmann::ordered_json> BuiltinViews(const std::string& design) {
  std::vector<Json> list;
  if (design == "directory") {
    list.push_back(Json{{"name", "Mail Users"},
                        {"select", views::Forms({"Person"})},
                        {"key", Json{{"item", "MailServer"}, {"transform", "directoryKey"}}},
                        {"categorized", true},
                        {"sort", Json{{"item", "FullName"}}},
                        {"responses", true}});
    list.push_back(Json{{"name", "Mail-In Databases"},
                        {"select", views::Forms({"Database"})},
                        {"key", Json{{"constant", "Databases"}}},
                        {"categorized", true},
                        {"responses", true}});
  } else if (design == "mail") {
    Json byDate = Json{{"date", Json::array({"DeliveredDate", "PostedDate", "$created"})}};
    list.push_back(Json{{"name", "$All"}, {"select", "all"}, {"key", byDate}, {"responses", true}});
    list.push_back(Json{{"name", "$MeetingsAllByDate2"},
                        {"select", views::Forms({"Notice", "Appointment"})},
                        {"key", byDate}});
  } else if (design == "statistics") {
    list.push_back(views::StatisticsView("$AllMain", views::Forms({"Main"}), "RepID"));
    list.push_back(views::StatisticsView("$AllMailStats", views::Forms({"mailStats"}), "RepID"));
    list.push_back(views::StatisticsView("$AllCalStats", views::Forms({"calStats"}), "RepID"));
    list.push_back(views::StatisticsView("$AllMainByServer", views::Forms({"Main"}), "mfServer"));
    list.push_back(
        views::StatisticsView("$AllSubDocs", views::Forms({"mailStats", "calStats"}), "RepID"));
  }
  return list;
}

STATUS CreateViewTables(Store& store) {
  sqlite3* db = store.Sql();
  views::WrittenIndexes().insert(db);
  const std::string tables = std::string(
                                 "CREATE TABLE IF NOT EXISTS emu_views("
                                 " id INTEGER PRIMARY KEY, name TEXT NOT NULL, definition TEXT NOT NULL,"
                                 " built INTEGER NOT NULL);") +
                             views::kViewRowTables +
                             "CREATE INDEX IF NOT EXISTS emu_responses_id ON emu_responses(id);";
  bool ok = Exec(db, tables.c_str());
  views::ForgetLayout(db);
  return ok ? NOERROR : ERR_DB_WRITE;
}

STATUS UpgradeViewTables(Store& store) {
  // The entries of a note are found from the note as stored before a write,
  // and positions are counted over the rows (a cat is a prefix of ord): the
  // index by note, the category counts and the cat column only cost every
  // write its pages.
  sqlite3* db = store.Sql();
  const int counted = views::HasCatCounts(db);
  views::DropRanks(db);
  if (counted < 0 || !Exec(db, "DROP INDEX IF EXISTS emu_view_entries_note")) return ERR_DB_WRITE;
  if (counted == 0) return NOERROR;
  const bool ok = Exec(db,
                       "DROP TABLE emu_view_cats;"
                       "ALTER TABLE emu_view_entries DROP COLUMN cat;");
  views::ForgetLayout(db);
  return ok ? NOERROR : ERR_DB_WRITE;
}

STATUS OnNoteWritten(Store& store, const StoredNote& note, const StoredNote* before) {
  sqlite3* db = store.Sql();
  views::WrittenIndexes().insert(db);
  // The entries the note has in the built views now and had until this write
  // (views not built yet list it when they are built).
  std::vector<views::ViewEntry> wanted;
  std::vector<views::ViewEntry> listed;
  STATUS status = views::EntriesInBuiltViews(db, &note, before, &wanted, &listed);
  if (status != NOERROR) return status;
  // An update that leaves the keys and the parent as they were changes
  // nothing in the index.
  const bool listable = note.noteClass != NOTE_CLASS_VIEW && views::IsListable(note);
  if (listable && before && views::IsListable(*before) && before->parent == note.parent &&
      listed == wanted)
    return NOERROR;
  if (before && (status = views::ForgetNote(db, note.id, listed)) != NOERROR) return status;
  if (note.noteClass == NOTE_CLASS_VIEW) return views::RegisterView(db, note);
  if (!listable) return NOERROR;
  if ((status = views::IndexResponse(db, note)) != NOERROR) return status;
  return views::InsertEntries(db, wanted, note.id);
}

STATUS OnNoteDeleted(Store& store, const StoredNote& before) {
  sqlite3* db = store.Sql();
  views::WrittenIndexes().insert(db);
  std::vector<views::ViewEntry> listed;
  STATUS status = views::EntriesInBuiltViews(db, nullptr, &before, nullptr, &listed);
  if (status == NOERROR) status = views::ForgetNote(db, before.id, listed);
  if (status != NOERROR) return status;
  return views::ForgetView(db, before.id);
}

STATUS BuildViewIndex(Store& store, NOTEID viewId) {
  sqlite3* db = store.Sql();
  views::WrittenIndexes().insert(db);
  std::string text;
  {
    Stmt find(db, "SELECT definition FROM emu_views WHERE id = ?1");
    if (find.Int(1, viewId).Step() != SQLITE_ROW) return ERR_NOTE_NOT_FOUND;
    text = find.ColText(0);
  }
  const views::ViewDef* def = views::CachedDef(text);
  if (!def) return ERR_DB_DAMAGED;

  // One savepoint around the whole build: it nests in a caller's transaction
  // and is a transaction of its own otherwise.
  if (!Exec(db, "SAVEPOINT emu_view_build")) return ERR_DB_WRITE;
  STATUS status = NOERROR;
  status = views::ClearEntries(db, viewId);
  if (status == NOERROR) {
    STATUS scan = store.ForEachNote([&](const StoredNote& note) {
      if (!views::IsListable(note)) return true;
      status = views::IndexResponse(db, note);
      std::vector<views::ViewEntry> entries;
      views::EntriesOf(viewId, *def, note, views::ItemTexts(note, "Form"), &entries);
      if (status == NOERROR) status = views::InsertEntries(db, entries, note.id);
      return status == NOERROR;
    });
    if (status == NOERROR) status = scan;
  }
  if (status == NOERROR) {
    Stmt mark(db, "UPDATE emu_views SET built = 1 WHERE id = ?1");
    if (!mark.Int(1, viewId).Run()) status = ERR_DB_WRITE;
  }
  if (status != NOERROR) Exec(db, "ROLLBACK TO emu_view_build");
  Exec(db, "RELEASE emu_view_build");
  views::DropRanks(db);
  return status;
}

uint64_t RankEpoch(sqlite3* db) {
  auto& all = views::AllRanks();
  auto found = all.find(db);
  if (found != all.end()) return found->second.epoch;
  views::ConnectionRanks& ranks = all[db];
  ranks.dataVersion = views::DataVersion(db);
  return ranks.epoch;
}

bool RanksBefore(sqlite3* db, uint64_t epoch, int64_t view, bool categorized,
                 const std::string& cat, ViewRank* rank) {
  auto& all = views::AllRanks();
  auto found = all.find(db);
  if (found == all.end() || found->second.epoch != epoch) return false;
  views::ConnectionRanks& ranks = found->second;
  // Another connection's commit is not in the ranks.
  const int64_t version = views::DataVersion(db);
  if (version != ranks.dataVersion) {
    views::DropRanks(db);
    ranks.dataVersion = version;
    return false;
  }
  auto known = ranks.views.find(view);
  if (known == ranks.views.end()) {
    views::ViewRanks built;
    if (!views::BuildRanks(db, view, categorized, &built)) return false;
    known = ranks.views.emplace(view, std::move(built)).first;
  }
  const views::ViewRanks& v = known->second;
  *rank = ViewRank{};
  rank->totalRows = v.rows;
  rank->totalCats = v.cats;
  for (const views::RankBlock& block : v.blocks) {
    if (block.cats.back().first < cat) {
      rank->rowsBefore += block.rows;
      rank->catsBefore += block.cats.size();
      continue;
    }
    for (const auto& [blockCat, n] : block.cats) {
      if (!(blockCat < cat)) {
        if (blockCat == cat) rank->rowsOfCat = n;
        break;
      }
      rank->rowsBefore += n;
      ++rank->catsBefore;
    }
    break;
  }
  return true;
}

void CommitRanks(sqlite3* db) {
  auto& all = views::AllRanks();
  auto found = all.find(db);
  if (found == all.end()) return;
  views::ConnectionRanks& ranks = found->second;
  for (const views::RankDelta& change : ranks.pending) {
    auto known = ranks.views.find(change.view);
    if (known != ranks.views.end() && !views::ApplyDelta(&known->second, change.cat, change.delta))
      ranks.views.erase(known);
  }
  if (!ranks.pending.empty() || ranks.changed) ranks.epoch = views::NextEpoch();
  ranks.pending.clear();
  ranks.changed = false;
}

void DropRanks(sqlite3* db) { views::DropRanks(db); }

void ForgetRanks(sqlite3* db) {
  views::AllRanks().erase(db);
  views::ForgetViews(db);
  views::ForgetLayout(db);
  views::WrittenIndexes().erase(db);
}

bool IndexWritten(sqlite3* db) { return views::WrittenIndexes().count(db) != 0; }

STATUS PutView(Store& store, const nlohmann::ordered_json& definition, const TIMEDATE* modified) {
  views::ViewDef def;
  if (!views::ParseViewDef(definition, &def).empty()) return ERR_BAD_PARAM;

  StoredNote note;
  NOTEID existing = 0;
  {
    Stmt find(store.Sql(), "SELECT id FROM emu_views WHERE name = ?1 COLLATE NOCASE");
    if (find.Text(1, def.name).Step() == SQLITE_ROW) existing = static_cast<NOTEID>(find.ColInt(0));
  }
  if (existing == 0 && store.FindDesignNote(NOTE_CLASS_VIEW, def.name, &existing) != NOERROR)
    existing = 0;
  if (existing != 0) {
    STATUS status = store.ReadNote(existing, &note);
    if (status != NOERROR) return status;
    std::erase_if(note.items, [](const StoredItem& item) {
      return views::SameName(item.name, "$TITLE") || views::SameName(item.name, kViewDefinitionItem);
    });
  }
  note.noteClass = NOTE_CLASS_VIEW;
  note.items.push_back(StoredItem{"$TITLE", TYPE_TEXT, ITEM_SUMMARY, TextValue(def.name)});
  note.items.push_back(
      StoredItem{kViewDefinitionItem, TYPE_TEXT, 0, TextValue(definition.dump())});
  if (modified) note.modified = *modified;
  STATUS status = store.WriteNote(&note, modified != nullptr);
  if (status != NOERROR) return status;
  return BuildViewIndex(store, note.id);
}

}  // namespace emu
