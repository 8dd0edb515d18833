// Reading the locked block of a dynamic array: a header with the element
// count, then the elements one after another.
#include <cstring>

#include "base/base.h"

WORD ArrayElementCount(const void* array) {
  if (array == nullptr) return 0;
  WORD count = 0;
  memcpy(&count, static_cast<const BYTE*>(array) + OSDARRAY_COUNT_OFFSET, sizeof count);
  return count;
}

void* ArrayElements(void* array) { return static_cast<BYTE*>(array) + OSDARRAY_ELEMENTS_OFFSET; }
