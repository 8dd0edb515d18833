// Whether the mail file's calendar profile names the owner the directory names.
#include <cstdio>
#include <cstring>

#include "analysis/analysis.h"
#include "base/base.h"

namespace {

constexpr char FUNCTION_NAME[] = "CheckOwner";
constexpr char CALENDAR_PROFILE[] = "CalendarProfile";
constexpr char ITEM_OWNER[] = "Owner";
constexpr size_t OWNER_BUFFER_SIZE = 512;
constexpr size_t OWNER_COPY_SIZE = 500;
// ReadTextItem stores up to this many characters plus a NUL, and snprintf with OWNER_COPY_SIZE
// also keeps 499, so both names are cut at the same length before they are compared.
constexpr WORD OWNER_READ_LENGTH = 499;
constexpr char OWNER_EQUAL[] = "0";
constexpr char OWNER_DIFFERS[] = "1";

void SetOwnerCheck(WorkItem* item, const char* value) {
  snprintf(item->ownerCheck, sizeof(item->ownerCheck), "%s", value);
}

}  // namespace

// A mismatch is a result, not a failure: it returns NOERROR, while any other status makes
// ReadProfiles record a failed fact. Without an "Owner" item, item->ownerCheck keeps its earlier
// value.
STATUS CheckOwner(DBHANDLE mailDb, WorkItem* item, ReadFailure* failure) {
  char directoryOwner[OWNER_BUFFER_SIZE];
  char profileOwner[OWNER_BUFFER_SIZE];
  // Lower-casing works on a copy, so item->owner keeps its case.
  snprintf(directoryOwner, OWNER_COPY_SIZE, "%s", item->owner);
  LowerAscii(directoryOwner);

  NOTEHANDLE note = 0;
  STATUS status = OpenProfile(mailDb, CALENDAR_PROFILE, NameLength(CALENDAR_PROFILE),
                              nullptr, 0, 1, &note);
  if (status != NOERROR) return status;
  ReadFailure read{nullptr, NOERROR};
  TextItemRead owner = ReadTextItem(note, ITEM_OWNER, profileOwner, OWNER_READ_LENGTH, &read);
  // Closed before the outcome is examined, so that no return below leaves the note open.
  NSFNoteClose(note);
  // Without "Owner" there is nothing to decide; with an "Owner" that could
  // not be read nothing can be.
  if (owner == TEXT_ITEM_ABSENT) return NOERROR;
  if (owner == TEXT_ITEM_UNREAD) {
    LogCallFailure(FUNCTION_NAME, read.call, read.status);
    return PassOnReadFailure(read, failure);
  }
  LowerAscii(profileOwner);

  // Case is ignored for A to Z only; any other difference counts as a mismatch.
  if (strcmp(directoryOwner, profileOwner) == 0) {
    SetOwnerCheck(item, OWNER_EQUAL);
  } else {
    SetOwnerCheck(item, OWNER_DIFFERS);
    LogLine("Sorvane: Warning, owner of the mail file does not match person/mail-in database documemt - %s",
            item->mailFile);
  }
  return NOERROR;
}
