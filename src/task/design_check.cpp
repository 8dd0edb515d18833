// The template information of a database and the design check of the
// statistics database.
#include <cstring>

#include "task/task.h"

namespace {

constexpr char TEMPLATE_BUILD_NOTE[] = "$TemplateBuild";
constexpr char ITEM_TEMPLATE_NAME[] = "$TemplateBuildName";
constexpr char ITEM_TEMPLATE_VERSION[] = "$TemplateBuild";
constexpr char ITEM_TEMPLATE_DATE[] = "$TemplateBuildDate";
// Texts are read with at most 127 characters into the 128-byte fields.
constexpr WORD TEMPLATE_TEXT_READ_LEN = TEMPLATE_TEXT_SIZE - 1;

constexpr char STATS_TEMPLATE_NAME[] = "sorvane";
constexpr char STATS_DESIGN_VERSION[] = "1.2.3";

constexpr char REPLACE_DESIGN_MESSAGE[] =
    "Sorvane: Design of sorvane.nsf is incompatable with the Sorvane add-in. Replace design "
    "with a valid template";
constexpr char UPGRADE_MESSAGE[] =
    "Sorvane: Design of sorvane.nsf is incompatable with this version of Sorvane. Upgrade to "
    "version 1.2.3";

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

int CheckStatsDesign() {
  TemplateInfo info;
  int ok = GetTemplateInfo(gRun.statsDb, &info);
  if (ok == 1) {
    LowerAscii(info.templateName);
    if (strcmp(info.templateName, STATS_TEMPLATE_NAME) == 0) {
      if (strcmp(info.version, STATS_DESIGN_VERSION) == 0) return 1;
      LogMessage(UPGRADE_MESSAGE, NOERROR);
      return 0;
    }
  }
  LogMessage(REPLACE_DESIGN_MESSAGE, NOERROR);
  return 0;
}
