// Analysis of one mail file: open, filter, probe, read its profiles, scan,
// close, and write the results.
#include <cstdio>
#include <cstring>

#include "analysis/analysis.h"
#include "base/base.h"
#include "stats/stats.h"

namespace {

// Templates a mail-in database must be built from to be analysed, compared
// with the lower-cased template build name.
constexpr int ACCEPTED_TEMPLATE_COUNT = 3;
constexpr char ACCEPTED_MAIL_TEMPLATES[ACCEPTED_TEMPLATE_COUNT][256] = {"stdr85mail", "stdr8mail",
                                                                      "stdr7mail"};

constexpr char CALL_REPLICA_INFO[] = "NSFDbReplicaInfoGet";
constexpr char CALL_QUOTA[] = "NSFDbQuotaGet";
constexpr char CALL_INFO[] = "NSFDbInfoGet";
constexpr char CALL_PARSE_INFO[] = "ParseDbInfo";
constexpr char CALL_OPTIONS[] = "NSFDbGetOptions";
constexpr char CALL_FT_SIZE[] = "NSFDbFTSizeGet";
constexpr char CALL_FETCH_OOO[] = "FetchOOOInfo";
constexpr char CALL_CHECK_OWNER[] = "CheckOwner";
constexpr char CLOSED_LINE[] = "Sorvane: Closed database %s";
constexpr WORD TEMPLATE_NAME_LENGTH = 127;  // what the database information field gives at most

// "Sorvane: ERROR ProcessElement::<call> - <path>" when debug, then the error
// line with the path: a step that leaves the mail file's facts unknown.
void LogFactFailure(const ReadFailure& fact, const char* path) {
  if (DebugOn()) LogLine("Sorvane: ERROR ProcessElement::%s - %s", fact.call, path);
  LogReadFailure(path, fact);
}

// True when the mail-in database is built from an accepted mail template. A
// template that could not be read is recorded in *failure and accepts
// nothing.
bool AcceptedMailIn(DBHANDLE db, ReadFailure* failure) {
  TemplateInfo info;
  if (GetTemplateInfo(db, &info, failure) != 1 || failure->call != nullptr) return false;
  LowerAscii(info.templateName);
  for (int i = 0; i < ACCEPTED_TEMPLATE_COUNT; ++i)
    if (strcmp(info.templateName, ACCEPTED_MAIL_TEMPLATES[i]) == 0) return true;
  return false;
}

// True when the database information holds a design class: three fields
// before it, and a character of its own.
bool InfoHasDesignClass(const char* info) {
  size_t length = strnlen(info, NSF_INFO_SIZE);
  WORD field = 0;
  for (size_t i = 0; i < length; ++i) {
    if (info[i] != '\n') continue;
    if (++field == INFOPARSE_DESIGN_CLASS) return i + 1 < length && info[i + 1] != '\n';
  }
  return false;
}

// The database-level facts, in order; the first failing probe ends them and
// is recorded in *fact with its call's name.
STATUS ProbeDatabase(DBHANDLE db, WorkItem* item, MailFileProfile* profile, ReadFailure* fact) {
  DBREPLICAINFO replica;
  memset(&replica, 0, sizeof(replica));
  STATUS status = NSFDbReplicaInfoGet(db, &replica);
  if (status != NOERROR) {
    NoteReadFailure(fact, CALL_REPLICA_INFO, status);
    return status;
  }
  // The second word of the replica ID leads its text.
  snprintf(item->replicaId, sizeof(item->replicaId), "%08X%08X", static_cast<unsigned>(replica.ID.Innards[1]),
           static_cast<unsigned>(replica.ID.Innards[0]));

  DBQUOTAINFO quota;
  memset(&quota, 0, sizeof(quota));
  status = NSFDbQuotaGet(item->mailFile, &quota);
  if (status != NOERROR) {
    NoteReadFailure(fact, CALL_QUOTA, status);
    return status;
  }
  if ((replica.Flags & REPLFLG_DISABLE) != 0) profile->replicationOn = 0;
  profile->dbSize = static_cast<double>(quota.CurrentDbSize) * 1024.0;  // KB to bytes
  profile->quota = static_cast<double>(quota.SizeLimit);

  char info[NSF_INFO_SIZE];
  memset(info, 0, sizeof(info));
  status = NSFDbInfoGet(db, info);
  if (status != NOERROR) {
    NoteReadFailure(fact, CALL_INFO, status);
    return status;
  }
  static_assert(sizeof profile->templateName > TEMPLATE_NAME_LENGTH);
  ParseDbInfo(info, INFOPARSE_DESIGN_CLASS, profile->templateName, TEMPLATE_NAME_LENGTH);
  // A design class that is there and parsed as none would be recorded as
  // "no template".
  if (profile->templateName[0] == '\0' && InfoHasDesignClass(info))
    return PassOnReadFailure(ReadFailure{CALL_PARSE_INFO, NOERROR}, fact);

  DWORD options = 0;
  status = NSFDbGetOptions(db, &options);
  if (status != NOERROR) {
    NoteReadFailure(fact, CALL_OPTIONS, status);
    return status;
  }
  if ((options & DBOPTION_FT_INDEX) != 0) profile->ftIndexed = 1;

  status = NSFDbFTSizeGet(item->mailFile, &profile->ftSize);
  if (status != NOERROR) {
    NoteReadFailure(fact, CALL_FT_SIZE, status);
    return status;
  }
  return NOERROR;
}

// The out-of-office settings and the owner check. A profile document that
// could not be opened or read (or out-of-office lists that could not be had)
// leaves its facts unknown: the failure is recorded in *fact under its
// function, like a failed probe.
STATUS ReadProfiles(DBHANDLE db, WorkItem* item, MailFileProfile* profile, ReadFailure* fact) {
  ReadFailure read{nullptr, NOERROR};
  STATUS status = FetchOOOInfo(db, profile, &read);
  if (status != NOERROR) {
    if (profile->oooRead != 1) {
      NoteReadFailure(fact, CALL_FETCH_OOO, read.call != nullptr ? read.status : status);
      return status;
    }
    // Read, but the close failed (FetchOOOInfo has logged it): the settings
    // are the mail file's.
    if (DebugOn()) LogLine("Sorvane: ERROR ProcessElement::%s - %s", CALL_FETCH_OOO, item->mailFile);
  }
  read = ReadFailure{nullptr, NOERROR};
  status = CheckOwner(db, item, &read);
  if (status != NOERROR) {
    NoteReadFailure(fact, CALL_CHECK_OWNER, read.call != nullptr ? read.status : status);
    return status;
  }
  return NOERROR;
}

// A failed close of the mail file is logged; no results are written after it.
STATUS CloseMailFile(DBHANDLE db, const char* path) {
  STATUS status = NSFDbClose(db);
  if (status != NOERROR) {
    if (DebugOn()) LogLine("Sorvane: ERROR ProcessElement::NSFDbClose - %s", path);
    LogApiError(status, path);
  }
  return status;
}

// Writes the Main document and the year documents; ends the call.
STATUS WriteResults(WorkItem* item, MailFileProfile* profile, DWORD* oldDocCount) {
  NOTEID mainId = 0;
  int32_t found = 0;
  STATUS status = SearchForMainDoc(item->replicaId, &mainId, &found);
  if (status != NOERROR) {
    if (DebugOn()) LogLine("Sorvane: ERROR ProcessElement::SearchForMainDoc - %s", item->mailFile);
    return status;
  }
  status = CreateMainDoc(profile, item, oldDocCount, found == 1 ? &mainId : nullptr, found == 1 ? 1 : 0);
  if (status != NOERROR) {
    if (DebugOn()) LogLine("Sorvane: ERROR ProcessElement::CreateMainDoc - %s", item->mailFile);
    return status;
  }
  // Year documents come only from a scan that read every entry; the buckets
  // of one that failed part way hold too little.
  if (profile->scanRan != 1) return NOERROR;
  return WriteYearDocs(item);
}

// Every step of ProcessElement after the profile is set up; the profile is
// released by ProcessElement, whichever way this ends.
STATUS AnalyseMailFile(WorkItem* item, MailFileProfile* profile) {
  const char* path = item->mailFile;
  DBHANDLE db = 0;
  STATUS status = OpenDatabaseEx(path, 0, 0, nullptr, &db, nullptr, nullptr);
  if (status != NOERROR) {
    LogApiError(status, path);
    item->readFailed = 1;
    return NOERROR;
  }
  if (DebugOn()) LogLine("Sorvane: Opened database %s", path);

  // A mail-in database is analysed only when built from a mail template.
  // One whose template could not be read may be one: like a mail file that
  // could not be opened, it gets the error line and keeps what is recorded
  // under its path.
  if (item->mailFileType == MAIL_FILE_MAIL_IN) {
    ReadFailure failure{nullptr, NOERROR};
    bool accepted = AcceptedMailIn(db, &failure);
    if (failure.call != nullptr) {
      LogReadFailure(path, failure);
      item->readFailed = 1;
    }
    if (!accepted) {
      status = CloseMailFile(db, path);
      if (status == NOERROR && DebugOn()) LogLine(CLOSED_LINE, path);
      return status;
    }
  }

  DWORD oldDocCount = 0;
  DWORD objectDocCount = 0;
  ReadFailure fact{nullptr, NOERROR};
  STATUS factStatus = ProbeDatabase(db, item, profile, &fact);
  if (factStatus == NOERROR) factStatus = ReadProfiles(db, item, profile, &fact);
  if (factStatus != NOERROR) {
    LogFactFailure(fact, path);
    if (fact.call == CALL_REPLICA_INFO) item->readFailed = 1;
  } else if (gRun.itemScanDisabled != 1 && gScanViewCount > 0) {
    if (!ScanDocuments(db, item, profile, &oldDocCount, &objectDocCount, &status)) return status;
  }

  status = CloseMailFile(db, path);
  if (status != NOERROR) return status;
  if (DebugOn()) {
    if (gRun.itemScanDisabled == 0) {
      LogLine("Sorvane: Total old docs in database %lu", static_cast<unsigned long>(oldDocCount));
      LogLine("Sorvane: Total objects in database %lu", static_cast<unsigned long>(objectDocCount));
    }
    LogLine(CLOSED_LINE, path);
  }

  if (StopRequested()) {
    ObeyStop();
    return NOERROR;
  }

  // A failed probe or profile read leaves the profile short of facts:
  // written, it would replace the mail file's recorded facts with blanks
  // under this run's date (and without the replica ID there is no key to
  // write under). The documents stay as the last complete run left them.
  if (factStatus != NOERROR) return factStatus;

  return WriteResults(item, profile, &oldDocCount);
}

}  // namespace

STATUS ProcessElement(WorkItem* item) {
  MailFileProfile profile;
  InitProfile(&profile);
  STATUS status = AnalyseMailFile(item, &profile);
  ReleaseProfile(&profile);
  return status;
}
