// Attachment collation: the "$FILE" objects of one counted document, sized
// and sorted into the size classes of its year bucket.
#include <cstring>

#include "analysis/analysis.h"
#include "base/base.h"

namespace {

constexpr char FILE_ITEM[] = "$FILE";
constexpr WORD FILE_ITEM_LENGTH = sizeof FILE_ITEM - 1;
constexpr char NOT_ATTACHMENT_LINE[] = "Sorvane: Not an attchment";
constexpr char CTX_READ_RECORD[] = "CollateAttachments::ReadOnDiskRecord";
constexpr char CTX_OBJECT_SIZE[] = "CollateAttachments::NSFDbGetObjectSize";
constexpr char CTX_ITEM_NEXT[] = "CollateAttachments::NSFItemInfoNext";
constexpr size_t TYPE_WORD_SIZE = sizeof(WORD);  // the stored value's leading type word

// Class 1 to 11: the first class whose limit holds the size, else the last.
int SizeClass(DWORD size) {
  for (int k = 1; k < SIZE_CLASS_COUNT; ++k)
    if (gSizeClassLimits[k - 1] >= size) return k;
  return SIZE_CLASS_COUNT;
}

// Sizes the object of one "$FILE" value and adds it. A value that cannot hold
// a file object record is no attachment either, and is not read past its end.
void CollateObject(const BYTE* value, WORD valueType, DWORD valueLen, YearBucket* bucket, MailFileProfile* profile,
                   DBHANDLE db, bool old) {
  if (valueType != TYPE_OBJECT || valueLen < TYPE_WORD_SIZE + FILEOBJECT_STORED_SIZE) {
    LogMessage(NOT_ATTACHMENT_LINE, NOERROR);
    return;
  }
  const void* stored = value + TYPE_WORD_SIZE;
  FILEOBJECT object;
  memset(&object, 0, sizeof object);
  STATUS status = ReadOnDiskRecord(&stored, RECORD_FILEOBJECT, &object, 1);
  if (status != NOERROR) {
    LogApiError(status, CTX_READ_RECORD);
    return;
  }
  if (object.ObjectType != OBJECT_FILE) {
    LogMessage(NOT_ATTACHMENT_LINE, NOERROR);
    return;
  }
  DWORD size = 0;
  WORD objectClass = 0;
  WORD privileges = 0;
  status = NSFDbGetObjectSize(db, object.ObjectID, OBJECT_FILE, &size, &objectClass, &privileges);
  if (status != NOERROR) {
    LogApiError(status, CTX_OBJECT_SIZE);
    return;
  }
  int k = SizeClass(size);
  double bytes = static_cast<double>(size);
  ++bucket->attCount[k - 1];
  bucket->attSize[k - 1] += bytes;
  bucket->attachmentTotal += bytes;
  bucket->totalSize += bytes;
  profile->attachmentTotal += bytes;
  if (old) profile->oldDocSize += bytes;
}

}  // namespace

void CollateAttachments(const TIME* fields, int32_t kind, NOTEHANDLE note, MailFileProfile* profile, DBHANDLE db,
                        bool old) {
  // No bucket: the document's year could not be added to the array.
  YearBucket* bucket = FindYearBucket(kind, fields->year);
  if (bucket == nullptr) return;

  BLOCKID item{};
  BLOCKID value{};
  WORD valueType = 0;
  DWORD valueLen = 0;
  if (NSFItemInfo(note, FILE_ITEM, FILE_ITEM_LENGTH, &item, &valueType, &value, &valueLen) != NOERROR) return;
  for (;;) {
    BYTE* pool = static_cast<BYTE*>(LockHandle(value.pool));
    if (pool != nullptr) {
      CollateObject(pool + value.block, valueType, valueLen, bucket, profile, db, old);
      UnlockHandle(value.pool);
    }
    STATUS status = NSFItemInfoNext(note, item, FILE_ITEM, FILE_ITEM_LENGTH, &item, &valueType, &value, &valueLen);
    if (StatusCode(status) == ERR_ITEM_NOT_FOUND) return;
    if (status != NOERROR) {
      LogApiError(status, CTX_ITEM_NEXT);
      return;
    }
  }
}
