// Small SQLite helpers shared by the database files' storage (store.cpp), the
// view index (views.cpp) and the collections that read it (api/collections.cpp).
#pragma once

#include <sqlite3.h>

#include <string>
#include <unordered_map>

namespace emu::sql {

// Connections whose open read transaction others read in (collections that
// read through a store's own connection) are watched: Run and Exec call
// watch.before(db) first while any connection is, so that those readers take
// what they still need before a statement there ends the transaction or
// begins a write. Every transaction a store begins or ends runs through them.
struct TransactionWatch {
  void (*before)(sqlite3* db) = nullptr;
  size_t watched = 0;  // connections watched now
};

inline TransactionWatch& Watch() {
  static TransactionWatch watch;
  return watch;
}

inline void BeforeTransactionChange(sqlite3* db) {
  const TransactionWatch& watch = Watch();
  if (watch.watched != 0 && watch.before) watch.before(db);
}

// Runs statements that return no rows; true when all of them succeeded.
inline bool Exec(sqlite3* db, const char* sql) {
  BeforeTransactionChange(db);
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// A column's bytes exactly (texts and blobs alike, NULs included); "" for NULL.
inline std::string ColumnBytes(sqlite3_stmt* stmt, int col) {
  const void* data = sqlite3_column_blob(stmt, col);
  int size = sqlite3_column_bytes(stmt, col);
  return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size))
              : std::string();
}

// Statements prepared once per connection and kept until the connection's
// owner forgets them (ForgetStatements, before it closes the connection).
// Keyed by the address of the SQL text, so the text must be a literal.
using StatementsOfConnection = std::unordered_map<const char*, sqlite3_stmt*>;

inline std::unordered_map<sqlite3*, StatementsOfConnection>& PreparedStatements() {
  static std::unordered_map<sqlite3*, StatementsOfConnection> prepared;
  return prepared;
}

// The statement for sql on db, reset and cleared of its bindings; null when
// it cannot be prepared.
inline sqlite3_stmt* Prepared(sqlite3* db, const char* sql) {
  StatementsOfConnection& statements = PreparedStatements()[db];
  auto found = statements.find(sql);
  if (found != statements.end()) {
    sqlite3_reset(found->second);
    sqlite3_clear_bindings(found->second);
    return found->second;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  statements.emplace(sql, stmt);
  return stmt;
}

// Runs one statement that returns no rows (a literal) through its kept
// prepared form: the transaction statements run around every read and write,
// and parsing them again each time costs more than running them.
inline bool Run(sqlite3* db, const char* sql) {
  BeforeTransactionChange(db);
  sqlite3_stmt* stmt = Prepared(db, sql);
  if (!stmt) return false;
  int rc = sqlite3_step(stmt);
  sqlite3_reset(stmt);
  return rc == SQLITE_DONE;
}

// Finalises every statement Prepared kept for db.
inline void ForgetStatements(sqlite3* db) {
  auto& prepared = PreparedStatements();
  auto found = prepared.find(db);
  if (found == prepared.end()) return;
  for (auto& [sql, stmt] : found->second) sqlite3_finalize(stmt);
  prepared.erase(found);
}

}  // namespace emu::sql
