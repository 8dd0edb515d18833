// Damage done to a database file as a disk or a careless copy does it: two
// pages swapped, a page zeroed, the file cut short.
#pragma once

#include <string>
#include <vector>

namespace test {

enum class Damage { kPagesSwapped, kPageZeroed, kFileCut };
const char* DamageName(Damage damage);
inline const Damage kEveryDamage[] = {Damage::kPagesSwapped, Damage::kPageZeroed, Damage::kFileCut};

// The leaf pages (1-based page numbers) of a table or index of file, in
// ascending order; empty when they cannot be read.
std::vector<unsigned> LeafPages(const std::string& file, const std::string& table);

// Damages file where its lookups read: swaps the first and the last leaf page
// of table, zeroes its first leaf page, or cuts off the last quarter of the
// file. False (and the file as it was) when table has fewer than two leaves
// to swap, or the file cannot be rewritten.
bool DamageFile(const std::string& file, Damage damage, const std::string& table = "emu_view_entries");

}  // namespace test
