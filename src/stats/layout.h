// The statistics database's documents and views: form names, item names and
// flag texts, each named once. The database's design provides the views; the
// task only writes documents and reads the views by key (stats/lookup.h).
#pragma once

#include "platform/platform.h"

// The design the statistics database must carry: its template name (any
// letter case) and design version (exactly).
constexpr char STATS_TEMPLATE_NAME[] = "sorvane";
constexpr char STATS_DESIGN_VERSION[] = "1.2.3";

// Views of the statistics database.
constexpr char VIEW_ALL_MAIN[] = "$AllMain";                 // Main documents by "RepID"
constexpr char VIEW_ALL_MAIL_STATS[] = "$AllMailStats";      // "mailStats" by "RepID"
constexpr char VIEW_ALL_CAL_STATS[] = "$AllCalStats";        // "calStats" by "RepID"
constexpr char VIEW_ALL_MAIN_BY_SERVER[] = "$AllMainByServer";  // Main documents by "mfServer"
constexpr char VIEW_ALL_SUB_DOCS[] = "$AllSubDocs";          // year documents by "RepID"

// Forms.
constexpr char FORM_MAIN[] = "Main";
constexpr char FORM_MAIL_STATS[] = "mailStats";
constexpr char FORM_CAL_STATS[] = "calStats";

// Items of the Main document, in the order CreateMainDoc writes them.
constexpr char ITEM_FORM[] = "FORM";
constexpr char ITEM_MF_OWNER[] = "mfOwner";
constexpr char ITEM_MF_PATH[] = "mfPath";
constexpr char ITEM_MF_SERVER[] = "mfServer";
constexpr char ITEM_MF_TEMPLATE_NAME[] = "mfTemplateName";
constexpr char ITEM_MF_OWNER_CHECK[] = "mfOwnerCheck";
constexpr char ITEM_MF_REPLICATION[] = "mfReplication";
constexpr char ITEM_MF_TYPE[] = "mfType";
constexpr char ITEM_MF_FT_INDEX[] = "mfFTIndex";
constexpr char ITEM_FT_SIZE[] = "FTSize";
constexpr char ITEM_OOO_STATE[] = "OooState";
constexpr char ITEM_OOO_SUB[] = "OooSub";
constexpr char ITEM_OOO_BODY[] = "OooBody";
constexpr char ITEM_OOO_LEAVE[] = "OooLeave";
constexpr char ITEM_OOO_RETURN[] = "OooReturn";
constexpr char ITEM_INET_IGNORE[] = "InetIgnore";
constexpr char ITEM_ALT_SUBJECT[] = "AltSubject";
constexpr char ITEM_ALT_BODY[] = "AltBody";
constexpr char ITEM_ALT_ADD_TEXT[] = "AltAddText";
constexpr char ITEM_ALT_TO[] = "AltTo";
constexpr char ITEM_IGNORE_LIST[] = "IgnoreList";
constexpr char ITEM_IGNORE_SUBJECT_LIST[] = "IgnoreSubjectList";
constexpr char ITEM_MF_SIZE[] = "mfSize";
constexpr char ITEM_TOT_ITEM[] = "TotItem";
constexpr char ITEM_TOT_OLD_SIZE[] = "TotOldSize";
constexpr char ITEM_TOTAL_ATT[] = "TotalAtt";
constexpr char ITEM_OLD_COUNT[] = "oldCount";
constexpr char ITEM_OLD_MONTH[] = "oldMonth";
constexpr char ITEM_MF_QUOTA[] = "mfQuota";
constexpr char ITEM_REP_ID[] = "RepID";
constexpr char ITEM_ITEM_STATS_DATE[] = "ItemStatsDate";

// Items of the year documents ("RepID", "mfServer", "mfOwner" and
// "ItemStatsDate" as above). The size class items are built from the formats
// with the class number 1 to 11, in a name buffer of ITEM_NAME_BUFFER_SIZE.
constexpr char ITEM_INFO_DATE[] = "InfoDate";
constexpr char ITEM_ITM_TOTAL[] = "itmTotal";
constexpr char ITEM_ATT_COUNT_FORMAT[] = "att%lu";
constexpr char ITEM_ATT_SIZE_FORMAT[] = "attTot%lu";
constexpr char ITEM_ATT_TOTAL[] = "AttTotal";
constexpr char ITEM_NOTE_TOTAL_SIZE[] = "noteTotalSize";
constexpr size_t ITEM_NAME_BUFFER_SIZE = 256;

// Flag texts: one character and a NUL.
constexpr char FLAG_YES[] = "1";
constexpr char FLAG_NO[] = "2";       // "mfReplication", "mfFTIndex", "OooState", "InetIgnore"
constexpr char FLAG_ZERO[] = "0";     // "mfType", "mfOwnerCheck"

// Text items are written up to their NUL.
constexpr WORD TEXT_UP_TO_NUL = 0xFFFF;
// Text-list items are appended as summary items.
constexpr WORD LIST_ITEM_FLAGS = ITEM_SUMMARY;
