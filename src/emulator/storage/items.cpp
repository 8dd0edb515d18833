// The stored forms of item values and of the file-object record.
#include <algorithm>
#include <string>
#include <vector>

#include "emulator/storage/storage.h"

namespace emu {

static void PutDword(std::string* out, DWORD value) {
  PutWord(out, static_cast<WORD>(value & 0xFFFF));
  PutWord(out, static_cast<WORD>(value >> 16));
}

std::string FileItemValue(const StoredObject& object) {
  std::string out;
  PutWord(&out, OBJECT_FILE);
  PutDword(&out, object.id);
  PutWord(&out, static_cast<WORD>(object.name.size()));
  PutWord(&out, 0);  // HostType
  PutWord(&out, 0);  // CompressionType
  PutWord(&out, 0);  // FileAttributes
  PutWord(&out, 0);  // Flags
  PutDword(&out, object.size);
  for (int i = 0; i < 4; ++i) PutDword(&out, 0);  // FileCreated, FileModified
  PutWord(&out, 0);                                // reserved
  out.append(object.name, 0, std::min<size_t>(object.name.size(), 0xFFFF));
  return out;
}

std::string TextValue(const std::string& text) { return text; }

std::string TextListValue(const std::vector<std::string>& entries) {
  std::string out;
  PutWord(&out, static_cast<WORD>(entries.size()));
  for (const auto& entry : entries) PutWord(&out, static_cast<WORD>(entry.size()));
  for (const auto& entry : entries) out += entry;
  return out;
}

std::string NumberValue(double value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string TimeValue(const TIMEDATE& time) {
  std::string out;
  PutDword(&out, time.Innards[0]);
  PutDword(&out, time.Innards[1]);
  return out;
}

bool DecodeTextList(const std::string& value, std::vector<std::string>* entries) {
  const auto* p = reinterpret_cast<const unsigned char*>(value.data());
  if (value.size() < 2) return false;
  size_t count = GetWord(p);
  size_t textStart = 2 + 2 * count;
  if (value.size() < textStart) return false;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += GetWord(p + 2 + 2 * i);
  if (textStart + total != value.size()) return false;
  entries->clear();
  size_t at = textStart;
  for (size_t i = 0; i < count; ++i) {
    size_t length = GetWord(p + 2 + 2 * i);
    entries->emplace_back(value, at, length);
    at += length;
  }
  return true;
}

}  // namespace emu
