// Memory handles, dynamic arrays and text lists.
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "emulator/runtime/runtime.h"
#include "emulator/runtime/runtime_state.h"

namespace emu {

namespace {

struct Block {
  void* data = nullptr;  // null only while the contents are still to be made
  size_t size = 0;
  int locks = 0;
  // Set until the contents are made (MemAllocFilledOnUse).
  MemFiller fill = nullptr;
  void* context = nullptr;
};
std::unordered_map<DHANDLE, Block> g_blocks;
// Handles are never reused in a process, so a stale handle of an earlier block
// (or an earlier server) is always unknown rather than someone else's memory.
DHANDLE g_nextHandle = 1;

// The block as it is, contents made or not.
Block* FindUnfilled(DHANDLE handle) {
  auto it = g_blocks.find(handle);
  return it == g_blocks.end() ? nullptr : &it->second;
}

// Makes the contents of a block allocated to be filled on use. False when the
// memory cannot be had (the block stays unfilled).
bool Fill(Block* block) {
  if (block->fill == nullptr) return true;
  void* data = std::calloc(block->size == 0 ? 1 : block->size, 1);
  if (data == nullptr) return false;
  block->data = data;
  MemFiller fill = block->fill;
  block->fill = nullptr;
  fill(block->context, data, block->size);
  return true;
}

// The block with its contents; every use of the memory goes through here.
Block* Find(DHANDLE handle) {
  Block* block = FindUnfilled(handle);
  if (block == nullptr || !Fill(block)) return nullptr;
  return block;
}

constexpr char kMemoryKind[] = "memory";

// ---------------------------------------------------------------------------
// Dynamic array block: a header of OSDARRAY_ELEMENTS_OFFSET bytes, then the
// elements. Offsets inside the header:
//   0  WORD  magic (kArrayMagic), marks the block as an array
//   2  WORD  element count (OSDARRAY_COUNT_OFFSET)
//   4  DWORD element size
//   8  DWORD capacity (maxElements, fixed at allocation)
//  12  DWORD element slots the block has room for now
//  16  8 bytes reserved (0)
// The block starts with room for a few elements and grows in steps, each
// step a new block, so a caller that keeps a pointer across an add is caught.
constexpr WORD kArrayMagic = 0xA5D1;
constexpr size_t kElementSizeOffset = 4;
constexpr size_t kCapacityOffset = 8;
constexpr size_t kSlotsOffset = 12;
constexpr DWORD kInitialSlots = 4;

template <typename T>
T Get(const void* block, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const char*>(block) + offset, sizeof value);
  return value;
}
template <typename T>
void Put(void* block, size_t offset, T value) {
  std::memcpy(static_cast<char*>(block) + offset, &value, sizeof value);
}

// The array block behind a handle, or null when the handle is no array.
void* ArrayBlock(DHANDLE array) {
  Block* block = Find(array);
  if (block == nullptr || block->size < OSDARRAY_ELEMENTS_OFFSET) return nullptr;
  if (Get<WORD>(block->data, 0) != kArrayMagic) return nullptr;
  return block->data;
}

// ---------------------------------------------------------------------------
// Text lists.
constexpr size_t kMaxListSize = 65535;

size_t PrefixSize(BOOL prefixType) { return prefixType ? sizeof(WORD) : 0; }

}  // namespace

namespace runtime {
void FreeAllMemory() {
  for (auto& [handle, block] : g_blocks) std::free(block.data);
  g_blocks.clear();
}
}  // namespace runtime

namespace {

DHANDLE AllocBlock(size_t size) {
  void* data = std::calloc(size == 0 ? 1 : size, 1);
  if (data == nullptr) return 0;
  DHANDLE handle = g_nextHandle++;
  g_blocks[handle] = Block{data, size, 0, nullptr, nullptr};
  return handle;
}

}  // namespace

DHANDLE MemAlloc(size_t size, const char* what) {
  DHANDLE handle = AllocBlock(size);
  if (handle != 0) Opened(kMemoryKind, handle, what ? what : "");
  return handle;
}

DHANDLE MemAlloc(size_t size, Describer describe) {
  DHANDLE handle = AllocBlock(size);
  if (handle != 0) OpenedDescribedBy(kMemoryKind, handle, describe);
  return handle;
}

DHANDLE MemAllocFilledOnUse(size_t size, Describer describe, MemFiller fill, void* context) {
  DHANDLE handle = g_nextHandle++;
  g_blocks[handle] = Block{nullptr, size, 0, fill, context};
  OpenedDescribedBy(kMemoryKind, handle, describe);
  return handle;
}

void* MemPointer(DHANDLE handle) {
  Block* block = Find(handle);
  return block ? block->data : nullptr;
}

bool MemKnown(DHANDLE handle) { return FindUnfilled(handle) != nullptr; }

void* MemPointerIfFilled(DHANDLE handle) {
  Block* block = FindUnfilled(handle);
  return block && block->fill == nullptr ? block->data : nullptr;
}

size_t MemSize(DHANDLE handle) {
  Block* block = FindUnfilled(handle);
  return block ? block->size : 0;
}

bool MemResize(DHANDLE handle, size_t newSize) {
  Block* block = Find(handle);
  if (block == nullptr) return false;
  // Always a new block: the old address becomes invalid on every resize.
  void* data = std::calloc(newSize == 0 ? 1 : newSize, 1);
  if (data == nullptr) return false;
  std::memcpy(data, block->data, block->size < newSize ? block->size : newSize);
  std::free(block->data);
  block->data = data;
  block->size = newSize;
  return true;
}

bool ArrayElementAt(const void* address, size_t* index, size_t* count) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(address);
  for (const auto& [handle, block] : g_blocks) {
    // A block still to be filled is no array: arrays are made at once.
    if (block.data == nullptr || block.size < OSDARRAY_ELEMENTS_OFFSET ||
        Get<WORD>(block.data, 0) != kArrayMagic)
      continue;
    const uintptr_t elements = reinterpret_cast<uintptr_t>(block.data) + OSDARRAY_ELEMENTS_OFFSET;
    const size_t elementSize = Get<DWORD>(block.data, kElementSizeOffset);
    const size_t elementCount = Get<WORD>(block.data, OSDARRAY_COUNT_OFFSET);
    if (at < elements || at - elements >= elementSize * elementCount) continue;
    *index = (at - elements) / elementSize;
    *count = elementCount;
    return true;
  }
  return false;
}

void MemRelease(DHANDLE handle) {
  Block* block = FindUnfilled(handle);
  if (block == nullptr) return;
  std::free(block->data);
  g_blocks.erase(handle);
  Closed(kMemoryKind, handle);
}

}  // namespace emu

// The platform operations, outside the emulator's namespace.
using namespace emu;

namespace {

// The lock itself, without the fault check: the allocations below lock the
// memory they hand out, and a rule meant for a caller's LockHandle must not
// count or fail those.
void* LockBlock(DHANDLE handle) {
  Block* block = Find(handle);
  if (block == nullptr) return nullptr;
  ++block->locks;
  return block->data;
}

}  // namespace

void* LockHandle(DHANDLE handle) {
  if (FaultsArmed() && FaultHit("LockHandle", nullptr, "") != nullptr) return nullptr;
  return LockBlock(handle);
}

STATUS UnlockHandle(DHANDLE handle) {
  EMU_FAULT_STATUS("UnlockHandle", nullptr, "");
  Block* block = FindUnfilled(handle);
  if (block == nullptr) return ERR_INVALID_HANDLE;
  if (block->locks > 0) --block->locks;
  return NOERROR;
}

STATUS FreeHandle(DHANDLE handle) {
  EMU_FAULT_DEFERRED(injected, "FreeHandle", nullptr, "");
  if (FindUnfilled(handle) == nullptr) return ERR_INVALID_HANDLE;
  MemRelease(handle);
  return injected;
}

STATUS OSDArrayAlloc(DWORD elementSize, DWORD initialCount, DWORD maxElements, DWORD flags,
                     DHANDLE* array, void** pointer) {
  EMU_FAULT_STATUS("OSDArrayAlloc", nullptr, "");
  if (array == nullptr || pointer == nullptr) return ERR_BAD_PARAM;
  if (elementSize == 0 || maxElements == 0 || maxElements > 0xFFFF || initialCount != 0 ||
      flags != 0)
    return ERR_BAD_PARAM;
  DWORD slots = maxElements < kInitialSlots ? maxElements : kInitialSlots;
  std::string what = "dynamic array of " + std::to_string(maxElements) + " x " +
                     std::to_string(elementSize) + " bytes";
  DHANDLE handle = MemAlloc(OSDARRAY_ELEMENTS_OFFSET + size_t{slots} * elementSize, what.c_str());
  if (handle == 0) return ERR_NO_MEMORY;
  void* block = MemPointer(handle);
  Put<WORD>(block, 0, kArrayMagic);
  Put<WORD>(block, OSDARRAY_COUNT_OFFSET, 0);
  Put<DWORD>(block, kElementSizeOffset, elementSize);
  Put<DWORD>(block, kCapacityOffset, maxElements);
  Put<DWORD>(block, kSlotsOffset, slots);
  *array = handle;
  *pointer = LockBlock(handle);
  return NOERROR;
}

STATUS OSDArrayAddElement(DHANDLE array, void** pointer, const void* element, WORD position) {
  EMU_FAULT_STATUS("OSDArrayAddElement", nullptr, "");
  void* block = ArrayBlock(array);
  if (block == nullptr) return ERR_INVALID_HANDLE;
  if (element == nullptr) return ERR_BAD_PARAM;
  WORD count = Get<WORD>(block, OSDARRAY_COUNT_OFFSET);
  DWORD elementSize = Get<DWORD>(block, kElementSizeOffset);
  DWORD capacity = Get<DWORD>(block, kCapacityOffset);
  DWORD slots = Get<DWORD>(block, kSlotsOffset);
  if (count >= capacity) return ERR_ARRAY_FULL;
  if (position == 0 || position > count + 1) return ERR_ARRAY_POSITION;
  if (count >= slots) {
    DWORD grown = slots * 2 < capacity ? slots * 2 : capacity;
    if (!MemResize(array, OSDARRAY_ELEMENTS_OFFSET + size_t{grown} * elementSize))
      return ERR_NO_MEMORY;
    block = MemPointer(array);
    Put<DWORD>(block, kSlotsOffset, grown);
  }
  char* elements = static_cast<char*>(block) + OSDARRAY_ELEMENTS_OFFSET;
  size_t at = size_t{position - 1u} * elementSize;
  std::memmove(elements + at + elementSize, elements + at, size_t{count} * elementSize - at);
  std::memcpy(elements + at, element, elementSize);
  Put<WORD>(block, OSDARRAY_COUNT_OFFSET, static_cast<WORD>(count + 1));
  if (pointer) *pointer = block;
  return NOERROR;
}

STATUS OSDArrayRemoveElement(DHANDLE array, void** pointer, WORD position) {
  EMU_FAULT_STATUS("OSDArrayRemoveElement", nullptr, "");
  void* block = ArrayBlock(array);
  if (block == nullptr) return ERR_INVALID_HANDLE;
  WORD count = Get<WORD>(block, OSDARRAY_COUNT_OFFSET);
  DWORD elementSize = Get<DWORD>(block, kElementSizeOffset);
  if (position == 0 || position > count) return ERR_ARRAY_POSITION;
  char* elements = static_cast<char*>(block) + OSDARRAY_ELEMENTS_OFFSET;
  size_t at = size_t{position - 1u} * elementSize;
  std::memmove(elements + at, elements + at + elementSize,
               size_t{count} * elementSize - at - elementSize);
  std::memset(elements + size_t{count - 1u} * elementSize, 0, elementSize);
  Put<WORD>(block, OSDARRAY_COUNT_OFFSET, static_cast<WORD>(count - 1));
  if (pointer) *pointer = block;
  return NOERROR;
}

STATUS AllocTextList(WORD entries, WORD textSize, BOOL prefixType, DHANDLE* list, void** pointer,
                     WORD* size) {
  EMU_FAULT_STATUS("AllocTextList", nullptr, "");
  if (list == nullptr) return ERR_BAD_PARAM;
  size_t bytes = PrefixSize(prefixType) + sizeof(WORD) + size_t{entries} * sizeof(WORD) + textSize;
  if (bytes > kMaxListSize) return ERR_LIST_TOO_LARGE;
  DHANDLE handle = MemAlloc(bytes, "text list");
  if (handle == 0) return ERR_NO_MEMORY;
  char* data = static_cast<char*>(MemPointer(handle));
  if (prefixType) Put<WORD>(data, 0, TYPE_TEXT_LIST);
  Put<WORD>(data, PrefixSize(prefixType), entries);  // lengths and text are zero
  *list = handle;
  void* locked = LockBlock(handle);
  if (pointer) *pointer = locked;
  if (size) *size = static_cast<WORD>(bytes);
  return NOERROR;
}

STATUS AddTextListEntry(DHANDLE list, BOOL prefixType, WORD* size, WORD entryNumber,
                        const char* text, WORD textLen) {
  EMU_FAULT_STATUS("AddTextListEntry", nullptr, "");
  Block* block = Find(list);
  size_t prefix = PrefixSize(prefixType);
  if (block == nullptr) return ERR_INVALID_HANDLE;
  if (block->size < prefix + sizeof(WORD)) return ERR_BAD_PARAM;
  if (text == nullptr && textLen != 0) return ERR_BAD_PARAM;
  char* data = static_cast<char*>(block->data);
  WORD count = Get<WORD>(data, prefix);
  size_t lengthsAt = prefix + sizeof(WORD);
  size_t textAt = lengthsAt + size_t{count} * sizeof(WORD);
  if (textAt > block->size) return ERR_BAD_PARAM;
  if (entryNumber > count) return ERR_BAD_PARAM;
  if (count == 0xFFFF) return ERR_LIST_TOO_LARGE;
  size_t textBefore = 0;  // text bytes of the entries before the new one
  size_t textTotal = 0;
  for (WORD i = 0; i < count; ++i) {
    WORD length = Get<WORD>(data, lengthsAt + size_t{i} * sizeof(WORD));
    if (i < entryNumber) textBefore += length;
    textTotal += length;
  }
  if (textAt + textTotal > block->size) return ERR_BAD_PARAM;
  // Text room reserved by AllocTextList is given up here: the list is
  // rewritten at exactly the size of its entries.
  size_t newSize = textAt + sizeof(WORD) + textTotal + textLen;
  if (newSize > kMaxListSize) return ERR_LIST_TOO_LARGE;

  std::string rebuilt(newSize, '\0');
  std::memcpy(rebuilt.data(), data, lengthsAt);
  Put<WORD>(rebuilt.data(), prefix, static_cast<WORD>(count + 1));
  size_t in = lengthsAt;
  size_t out = lengthsAt;
  for (WORD i = 0; i <= count; ++i) {
    if (i == entryNumber) {
      Put<WORD>(rebuilt.data(), out, textLen);
    } else {
      std::memcpy(rebuilt.data() + out, data + in, sizeof(WORD));
      in += sizeof(WORD);
    }
    out += sizeof(WORD);
  }
  std::memcpy(rebuilt.data() + out, data + textAt, textBefore);
  out += textBefore;
  if (textLen) std::memcpy(rebuilt.data() + out, text, textLen);
  out += textLen;
  std::memcpy(rebuilt.data() + out, data + textAt + textBefore, textTotal - textBefore);

  if (!MemResize(list, newSize)) return ERR_NO_MEMORY;
  std::memcpy(MemPointer(list), rebuilt.data(), newSize);
  if (size) *size = static_cast<WORD>(newSize);
  return NOERROR;
}

WORD ListEntryCount(const void* list, BOOL prefixType) {
  EMU_FAULT_RESULT("ListEntryCount", nullptr, "", WORD, 0);
  if (list == nullptr) return 0;
  return Get<WORD>(list, PrefixSize(prefixType));
}

STATUS ListGetText(const void* list, BOOL prefixType, WORD entry, const char** text,
                   WORD* textLen) {
  EMU_FAULT_STATUS("ListGetText", nullptr, "");
  if (list == nullptr) return ERR_BAD_PARAM;
  const char* data = static_cast<const char*>(list);
  size_t prefix = PrefixSize(prefixType);
  WORD count = Get<WORD>(data, prefix);
  if (entry >= count) return ERR_BAD_PARAM;
  size_t lengthsAt = prefix + sizeof(WORD);
  size_t offset = lengthsAt + size_t{count} * sizeof(WORD);
  for (WORD i = 0; i < entry; ++i) offset += Get<WORD>(data, lengthsAt + size_t{i} * sizeof(WORD));
  if (text) *text = data + offset;
  if (textLen) *textLen = Get<WORD>(data, lengthsAt + size_t{entry} * sizeof(WORD));
  return NOERROR;
}
