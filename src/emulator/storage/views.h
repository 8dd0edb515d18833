// What views.cpp (definitions, view index) shares with the collections that
// read the index (api/collections.cpp).
//
// The index lives in each database's SQLite file, in three tables:
//   emu_views(id, name, definition, built): one row per view note with a
//     usable definition; built is 0 until its entries have been listed.
//   emu_view_entries(view, ord, note): one row per main entry of a view (a
//     document listed at the top of the view, or under a category; one row
//     per distinct key value). ord orders the rows in display order; its
//     first part(s) are the row's cat, its key group (its category in a
//     categorised view).
//   emu_responses(parent, id): every response document under its parent, for
//     the views that show responses under their parents.
// Files of the first layout also have a cat column in emu_view_entries and
// emu_view_cats(view, cat, n), the number of rows of each cat, and an index
// of the entries by note. Readers read both layouts alike (cat is taken from
// ord); writers keep the counts where they exist until the file is upgraded
// (UpgradeViewTables), which drops them. Positions and match counts come from
// ranks kept in memory per connection (below), else from counting rows.
//
// ord is a byte string compared as a BLOB (memcmp); Fold below is LowerAscii.
// In a flat view:
//   Enc(Fold(key)) 0x00 Enc(key) 0x00 Enc(Fold(sort)) 0x00 Enc(sort) 0x00 noteId
// and cat is its first two parts, Enc(Fold(key)) 0x00 Enc(key); so ord order
// is: key without regard to letter case, key exactly, sort the same way, note
// ID. A categorised view's categories do not regard letter case, as the
// platform's do ("Mail01/Acme" and "MAIL01/Acme" are one category):
//   Enc(Fold(key)) 0x00 Enc(Fold(sort)) 0x00 Enc(sort) 0x00 Enc(key) 0x00 noteId
// and cat is the first part alone, Enc(Fold(key)). Enc escapes 0x00 and 0x01
// so that no part holds a 0x00 and byte order of the parts is kept. Every row
// of one cat C sorts after C 0x00 and before C 0x01, which is how the readers
// find a category's rows with a range over the primary key alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/storage/storage.h"

namespace emu::views {

// A parsed view definition.
struct ViewDef {
  enum class Key { kItem, kConstant, kDate };

  std::string name;
  bool selectAll = false;
  std::vector<std::string> forms;  // exact "Form" values; used when !selectAll
  Key key = Key::kConstant;
  std::string keyItem;             // kItem
  bool directoryKey = false;       // kItem: the key is AbbreviateName(value)
  std::string constant;            // kConstant
  std::vector<std::string> dateItems;  // kDate, tried in order
  bool categorized = false;
  std::string sortItem;            // empty: no sort column
  bool descending = false;
  bool responses = false;
};

// "" and *def filled, or a message naming the faulty field.
std::string ParseViewDef(const nlohmann::ordered_json& json, ViewDef* def);
// The definition parsed from its JSON text, kept for the next caller with the
// same text; null when the text is no usable definition.
const ViewDef* CachedDef(const std::string& text);

// The escaped form of a part of ord and cat.
std::string Enc(const std::string& text);
// The cat of a key in a flat view, and in a categorised one.
std::string CatOf(const std::string& key);
// The cat of a row: ord up to its first 0x00 in a categorised view, up to its
// second in a flat one.
std::string_view CatOfOrd(std::string_view ord, bool categorized);
std::string CategoryOf(const std::string& key);

// Deepest position level a view shows; responses below it are not listed.
constexpr size_t kMaxLevel = MAXTUMBLERLEVELS - 1;

// The tables of the rows a collection reads, emu_view_entries and
// emu_responses, as a file of the present layout has them (made where
// missing): for a new file, and for the copy a collection reads on from.
constexpr const char kViewRowTables[] =
    "CREATE TABLE IF NOT EXISTS emu_view_entries("
    " view INTEGER NOT NULL, ord BLOB NOT NULL, note INTEGER NOT NULL,"
    " PRIMARY KEY(view, ord)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS emu_responses("
    " parent INTEGER NOT NULL, id INTEGER NOT NULL, PRIMARY KEY(parent, id))"
    " WITHOUT ROWID;";

}  // namespace emu::views

namespace emu {
// The keyed lookup's positions without a walk over every key: the rows and
// cats of a view before a cat, kept in memory per store connection.
struct ViewRank {
  uint64_t rowsBefore = 0;
  uint64_t catsBefore = 0;
  uint64_t rowsOfCat = 0;
  uint64_t totalRows = 0;
  uint64_t totalCats = 0;
};
// A number that moves with every change to the view index through db (the
// store's connection); a collection takes it when its snapshot begins.
uint64_t RankEpoch(sqlite3* db);
// The rank of cat in view, as of the snapshot begun at epoch. False when the
// ranks cannot answer for that snapshot (a change since, or a commit by
// another connection): the caller counts in SQL then.
bool RanksBefore(sqlite3* db, uint64_t epoch, int64_t view, bool categorized,
                 const std::string& cat, ViewRank* rank);
// A write of db committed (its changes to the index apply), was rolled back
// or ran inside another transaction (the ranks are dropped), or db closes.
void CommitRanks(sqlite3* db);
void DropRanks(sqlite3* db);
void ForgetRanks(sqlite3* db);

// Whether the view index of db's file has been written through db (a file
// created or written by this process): its collections read on connections of
// their own, as writes are to be expected while they are open.
bool IndexWritten(sqlite3* db);

// Lists every document of the view (registered in emu_views) anew, in one
// savepoint on the store's connection: a scan of the whole database, for
// design time and for a view note written without PutView.
STATUS BuildViewIndex(Store& store, NOTEID viewId);
}  // namespace emu
