// Small SQLite helpers shared by the database files' storage (store.cpp), the
// view index (views.cpp) and the collections that read it (ops_view.cpp).
#pragma once

#include <sqlite3.h>

#include <string>

namespace emu::sql {

// Runs statements that return no rows; true when all of them succeeded.
inline bool Exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A column's bytes exactly (texts and blobs alike, NULs included); "" for NULL.
inline std::string ColumnBytes(sqlite3_stmt* stmt, int col) {
  const void* data = sqlite3_column_blob(stmt, col);
  int size = sqlite3_column_bytes(stmt, col);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
              : std::string();
}

}  // namespace emu::sql
