// The out-of-office settings of a mail file, from its "outofofficeprofile".
#include <cstdio>
#include <cstring>

#include "analysis/analysis.h"
#include "base/base.h"

namespace {

constexpr char OOO_PROFILE[] = "outofofficeprofile";
constexpr char OOO_CURRENT_STATUS[] = "CurrentStatus";
constexpr char OOO_GENERAL_SUBJECT[] = "GeneralSubject";
constexpr char OOO_GENERAL_MESSAGE[] = "GeneralMessage";
constexpr char OOO_FIRST_DAY_OUT[] = "FirstDayOut";
constexpr char OOO_FIRST_DAY_BACK[] = "FirstDayBack";
constexpr char OOO_SPECIAL_BODY[] = "SpecialBody";
constexpr char OOO_SPECIAL_SUBJECT[] = "SpecialSubject";
constexpr char OOO_SPECIAL_MESSAGE[] = "SpecialMessage";
constexpr char OOO_EXCLUDE_INTERNET[] = "ExcludeInternetEmail";
constexpr char OOO_SPECIAL_PEOPLE[] = "SpecialPeople";
constexpr char OOO_IGNORE_FROM[] = "IgnoreFromList";
constexpr char OOO_IGNORE_SUBJECT[] = "IgnoreSubjectPhrase";
constexpr char OOO_ON[] = "1";

// The work buffer receives "CurrentStatus", "ExcludeInternetEmail" and each
// list entry. A read stores up to its length and then a NUL, so the buffer
// has one byte more than the longest text read into it.
constexpr WORD WORK_TEXT_LENGTH = 34816;
constexpr size_t WORK_BUFFER_SIZE = WORK_TEXT_LENGTH + 1;
constexpr WORD WORK_ENTRY_LENGTH = WORK_TEXT_LENGTH - 1;

constexpr char FUNCTION_NAME[] = "FetchOOOInfo";

// Each reader records a read that failed in *failure and then reads nothing
// more; a missing item is skipped and its field keeps its initial value.
template <size_t N>
void ReadText(NOTEHANDLE note, const char* name, char (&field)[N], ReadFailure* failure) {
  if (failure->call == nullptr) ReadTextItem(note, name, field, static_cast<WORD>(N - 1), failure);
}

void ReadTime(NOTEHANDLE note, const char* name, TIMEDATE* field, ReadFailure* failure) {
  if (failure->call == nullptr) ReadTimeItem(note, name, field, failure);
}

// True when the text item is there and reads as on.
bool ReadSwitch(NOTEHANDLE note, const char* name, char* work, ReadFailure* failure) {
  return failure->call == nullptr && ReadTextItem(note, name, work, WORK_TEXT_LENGTH, failure) == TEXT_ITEM_READ &&
         strcmp(work, OOO_ON) == 0;
}

// Adds the entries of a text-list item to the held list, in the item's order.
void ReadList(NOTEHANDLE note, const char* name, TextListHold* list, char* work, ReadFailure* failure) {
  if (failure->call != nullptr || list->handle == 0) return;
  if (LookUpItem(note, name, nullptr, nullptr, failure) != ITEM_PRESENT) return;
  WORD count = 0;
  if (!ReadTextListCount(note, name, &count, failure)) return;
  for (WORD i = 0; i < count; ++i) {
    WORD length = 0;
    if (ReadTextListEntry(note, name, i, work, WORK_ENTRY_LENGTH, &length, failure) != TEXT_ITEM_READ) return;
    work[length] = '\0';
    // The new entry goes after those added so far; a count that says
    // otherwise would put it out of the item's order.
    WORD entry = ListEntryCount(list->pointer, 0);
    if (entry != i) {
      NoteReadFailure(failure, "ListEntryCount", NOERROR);
      return;
    }
    // The list's memory may move while it grows.
    UnlockHandle(list->handle);
    STATUS status = AddTextListEntry(list->handle, 0, &list->size, entry, work, length);
    list->pointer = LockHandle(list->handle);
    if (status != NOERROR) {
      NoteReadFailure(failure, "AddTextListEntry", status);
      return;
    }
    if (list->pointer == nullptr) {
      NoteReadFailure(failure, "LockHandle", NOERROR);
      return;
    }
  }
}

// Reads the settings of the open profile document; a read that failed is
// recorded in *failure.
void ReadSettings(NOTEHANDLE note, MailFileProfile* profile, ReadFailure* failure) {
  char work[WORK_BUFFER_SIZE];
  if (!ReadSwitch(note, OOO_CURRENT_STATUS, work, failure)) return;
  profile->oooState = 1;
  ReadText(note, OOO_GENERAL_SUBJECT, profile->oooSubject, failure);
  ReadText(note, OOO_GENERAL_MESSAGE, profile->oooBody, failure);
  ReadTime(note, OOO_FIRST_DAY_OUT, &profile->oooLeave, failure);
  ReadTime(note, OOO_FIRST_DAY_BACK, &profile->oooReturn, failure);
  ReadText(note, OOO_SPECIAL_BODY, profile->altBody, failure);
  ReadText(note, OOO_SPECIAL_SUBJECT, profile->altSubject, failure);
  ReadText(note, OOO_SPECIAL_MESSAGE, profile->altAddText, failure);
  if (ReadSwitch(note, OOO_EXCLUDE_INTERNET, work, failure)) profile->inetIgnore = 1;
  ReadList(note, OOO_SPECIAL_PEOPLE, &profile->altToList, work, failure);
  ReadList(note, OOO_IGNORE_FROM, &profile->ignoreList, work, failure);
  ReadList(note, OOO_IGNORE_SUBJECT, &profile->ignoreSubjectList, work, failure);
}

STATUS AllocList(TextListHold* list) {
  STATUS status = AllocTextList(0, 0, 0, &list->handle, &list->pointer, &list->size);
  if (status != NOERROR) *list = TextListHold{nullptr, 0, 0};
  return status;
}

}  // namespace

STATUS FetchOOOInfo(DBHANDLE mailDb, MailFileProfile* profile, ReadFailure* failure) {
  STATUS status;
  if ((status = AllocList(&profile->altToList)) != NOERROR) return status;
  if ((status = AllocList(&profile->ignoreList)) != NOERROR) return status;
  if ((status = AllocList(&profile->ignoreSubjectList)) != NOERROR) return status;

  NOTEHANDLE note = 0;
  status = OpenProfile(mailDb, OOO_PROFILE, NameLength(OOO_PROFILE), nullptr, 0, 1, &note);
  if (status != NOERROR) return status;

  ReadFailure read{nullptr, NOERROR};
  ReadSettings(note, profile, &read);
  // Settings read in part are not the mail file's: they stay unknown.
  if (read.call == nullptr)
    profile->oooRead = 1;
  else
    LogCallFailure(FUNCTION_NAME, read.call, read.status);

  status = NSFNoteClose(note);
  if (status != NOERROR) LogCallFailure(FUNCTION_NAME, "NSFNoteClose", status);
  if (read.call != nullptr) return PassOnReadFailure(read, failure);
  return status;
}
