#include "support/damage.h"

#include <sqlite3.h>

#include <fstream>

#include "support/server_fixture.h"

namespace test {

namespace {

constexpr size_t kPageSize = 4096;

bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

const char* DamageName(Damage damage) {
  switch (damage) {
    case Damage::kPagesSwapped:
      return "two pages swapped";
    case Damage::kPageZeroed:
      return "a page zeroed";
    case Damage::kFileCut:
      return "the file cut short";
  }
  return "?";
}

std::vector<unsigned> LeafPages(const std::string& file, const std::string& table) {
  std::vector<unsigned> pages;
  sqlite3* db = nullptr;
  const std::string uri = "file:" + file + "?immutable=1";
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT pageno FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' "
                           "ORDER BY pageno",
                           -1, &s, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(s, 1, table.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(s) == SQLITE_ROW) pages.push_back(static_cast<unsigned>(sqlite3_column_int(s, 0)));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return pages;
}

bool DamageFile(const std::string& file, Damage damage, const std::string& table) {
  std::string bytes = ReadWhole(file);
  if (bytes.size() < 4 * kPageSize) return false;
  const std::vector<unsigned> leaves = LeafPages(file, table);
  switch (damage) {
    case Damage::kPagesSwapped: {
      if (leaves.size() < 2) return false;
      const size_t a = (leaves.front() - 1) * kPageSize, b = (leaves.back() - 1) * kPageSize;
      const std::string first = bytes.substr(a, kPageSize);
      bytes.replace(a, kPageSize, bytes, b, kPageSize);
      bytes.replace(b, kPageSize, first);
      break;
    }
    case Damage::kPageZeroed:
      if (leaves.empty()) return false;
      bytes.replace((leaves.front() - 1) * kPageSize, kPageSize, std::string(kPageSize, '\0'));
      break;
    case Damage::kFileCut:
      bytes.resize((bytes.size() / kPageSize - bytes.size() / kPageSize / 4) * kPageSize);
      break;
  }
  return WriteWhole(file, bytes);
}

}  // namespace test
