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

int GetTemplateInfo(DBHANDLE db, TemplateInfo* info) {
  memset(info, 0, sizeof *info);

  NOTEID noteId = 0;
  if (FindDesignNote(db, TEMPLATE_BUILD_NOTE, NOTE_CLASS_FIELD, &noteId) != NOERROR) return 0;
  NOTEHANDLE note = 0;
  if (NSFNoteOpen(db, noteId, 0, &note) != NOERROR) return 0;

  // Without a template name nothing else is read: the empty name is the
  // answer, whatever the close says.
  if (!NoteHasItem(note, ITEM_TEMPLATE_NAME)) {
    NSFNoteClose(note);
    return 1;
  }
  GetTextItem(note, ITEM_TEMPLATE_NAME, info->templateName, TEMPLATE_TEXT_READ_LEN);
  if (NoteHasItem(note, ITEM_TEMPLATE_VERSION)) {
    GetTextItem(note, ITEM_TEMPLATE_VERSION, info->version, TEMPLATE_TEXT_READ_LEN);
  }
  if (NoteHasItem(note, ITEM_TEMPLATE_DATE)) {
    NSFItemGetTime(note, ITEM_TEMPLATE_DATE, &info->buildDate);
  }

  if (NSFNoteClose(note) != NOERROR) return 0;
  return 1;
}
