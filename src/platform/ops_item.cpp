/*
 * Packs values into byte strings and answers the item calls on notes. Packed values can contain
 * zero bytes, so the size of the string, not a terminator, gives their length. Item reads report
 * nothing found, and item writes return ERR_UNSUPPORTED.
 */
#include <cstring>

#include "platform/emu/internal.h"

namespace emu {
std::string FileItemValue(const StoredObject&) { return ""; }
std::string TextValue(const std::string& text) { return text; }
// The entry count comes first, then every length, then the texts without separators, so a reader
// needs the lengths to split them. The list "ab", "c" gives 2 0, 2 0, 1 0, then abc; an empty list
// gives two zero bytes.
std::string TextListValue(const std::vector<std::string>& entries) {
  std::string out;
  // Low byte first whatever the host's byte order: 258 becomes 2, 1.
  auto put = [&out](WORD w) { out.push_back(char(w & 0xFF)); out.push_back(char(w >> 8)); };
  put(WORD(entries.size()));
  for (const auto& e : entries) put(WORD(e.size()));
  for (const auto& e : entries) out += e;
  return out;
}
// Copies the bytes as they lie in memory, so their order is the host's.
std::string NumberValue(double value) { return std::string(reinterpret_cast<const char*>(&value), sizeof value); }
std::string TimeValue(const TIMEDATE& time) { return std::string(reinterpret_cast<const char*>(&time), sizeof time); }
bool DecodeTextList(const std::string&, std::vector<std::string>*) { return false; }
}  // namespace emu

STATUS NSFItemInfo(NOTEHANDLE, const char*, WORD, BLOCKID*, WORD*, BLOCKID*, DWORD*) { return ERR_ITEM_NOT_FOUND; }
STATUS NSFItemInfoNext(NOTEHANDLE, BLOCKID, const char*, WORD, BLOCKID*, WORD*, BLOCKID*, DWORD*) { return ERR_ITEM_NOT_FOUND; }
WORD GetTextItem(NOTEHANDLE, const char*, char* buffer, WORD) { if (buffer) buffer[0] = 0; return 0; }
WORD GetTextListEntry(NOTEHANDLE, const char*, WORD, char* buffer, WORD) { if (buffer) buffer[0] = 0; return 0; }
WORD TextListCount(NOTEHANDLE, const char*) { return 0; }
BOOL GetNumberItem(NOTEHANDLE, const char*, double*) { return 0; }
BOOL NSFItemGetTime(NOTEHANDLE, const char*, TIMEDATE*) { return 0; }
STATUS NSFItemSetText(NOTEHANDLE, const char*, const char*, WORD) { return ERR_UNSUPPORTED; }
STATUS NSFItemSetNumber(NOTEHANDLE, const char*, const double*) { return ERR_UNSUPPORTED; }
STATUS NSFItemSetTime(NOTEHANDLE, const char*, const TIMEDATE*) { return ERR_UNSUPPORTED; }
STATUS NSFItemAppend(NOTEHANDLE, WORD, const char*, WORD, WORD, const void*, DWORD) { return ERR_UNSUPPORTED; }
STATUS NSFItemDelete(NOTEHANDLE, const char*, WORD) { return ERR_UNSUPPORTED; }
STATUS ReadOnDiskRecord(const void**, WORD, void*, WORD) { return ERR_UNSUPPORTED; }
