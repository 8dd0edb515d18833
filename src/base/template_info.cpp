// The template information of a database, from its "$TemplateBuild" design
// note.
#include <cstring>

#include "base/base.h"

namespace {

constexpr char TEMPLATE_BUILD_NOTE[] = "$TemplateBuild";
constexpr char ITEM_TEMPLATE_NAME[] = "$TemplateBuildName";
constexpr char ITEM_TEMPLATE_VERSION[] = "$TemplateBuild";
constexpr char ITEM_TEMPLATE_DATE[] = "$TemplateBuildDate";
// Texts are read with at most 127 characters into the 128-byte fields.
constexpr WORD TEMPLATE_TEXT_READ_LEN = TEMPLATE_TEXT_SIZE - 1;

}  // namespace

int GetTemplateInfo(DBHANDLE db, TemplateInfo* info, ReadFailure* failure) {
  memset(info, 0, sizeof *info);

  NOTEID noteId = 0;
  STATUS status = FindDesignNote(db, TEMPLATE_BUILD_NOTE, NOTE_CLASS_FIELD, &noteId);
  if (status != NOERROR) {
    // No design note is an answer: the database was not built from a template.
    if (StatusCode(status) != ERR_NOT_FOUND) NoteReadFailure(failure, "FindDesignNote", status);
    return 0;
  }
  NOTEHANDLE note = 0;
  status = NSFNoteOpen(db, noteId, 0, &note);
  if (status != NOERROR) {
    NoteReadFailure(failure, "NSFNoteOpen", status);
    return 0;
  }

  // Without a template name nothing else is read: the empty name is the
  // answer (or the failure, when it could not be read), whatever the close
  // says.
  if (ReadTextItem(note, ITEM_TEMPLATE_NAME, info->templateName, TEMPLATE_TEXT_READ_LEN, failure) !=
      TEXT_ITEM_READ) {
    NSFNoteClose(note);
    return 1;
  }
  // Only the design check reads the version, and it refuses a version it
  // could not read; the build date no caller uses.
  ReadTextItem(note, ITEM_TEMPLATE_VERSION, info->version, TEMPLATE_TEXT_READ_LEN, nullptr);
  if (NoteHasItem(note, ITEM_TEMPLATE_DATE)) NSFItemGetTime(note, ITEM_TEMPLATE_DATE, &info->buildDate);

  status = NSFNoteClose(note);
  if (status != NOERROR) {
    NoteReadFailure(failure, "NSFNoteClose", status);
    return 0;
  }
  return 1;
}
