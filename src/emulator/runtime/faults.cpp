// Fault rules: which calls of which operation fail, and their JSON form.
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "emulator/runtime/runtime.h"
#include "emulator/runtime/runtime_state.h"

namespace emu {

bool g_faultsArmed = false;

namespace {

struct ArmedRule {
  FaultRule rule;
  uint64_t calls = 0;  // matching calls counted so far
};
std::vector<ArmedRule> g_rules;
bool g_recording = false;
std::vector<RecordedCall> g_recorded;

bool Fails(const ArmedRule& armed) {
  uint64_t first = armed.rule.nth;
  if (armed.calls < first) return false;
  return armed.rule.times == 0 || armed.calls < first + armed.rule.times;
}

}  // namespace

namespace runtime {
void ResetFaults() {
  g_rules.clear();
  // Recording needs the fault check of every operation to run.
  g_faultsArmed = g_recording;
}
}  // namespace runtime

// Operations with no rule are the common case even while rules are set (a
// fault sweep sets one): their check ends here, before the database path of
// the call is looked up.
bool FaultWatched(const char* op, const char* alias) {
  if (g_recording) return true;
  for (const ArmedRule& armed : g_rules) {
    const std::string& ruleOp = armed.rule.op;
    if (ruleOp == op || (alias != nullptr && ruleOp == alias)) return true;
  }
  return false;
}

const FaultRule* FaultHit(const char* op, const char* alias, const std::string& dbPath) {
  if (g_recording) g_recorded.push_back(RecordedCall{op, dbPath});
  const FaultRule* hit = nullptr;
  for (ArmedRule& armed : g_rules) {
    const std::string& ruleOp = armed.rule.op;
    bool opMatches = ruleOp == op || (alias != nullptr && ruleOp == alias);
    if (!opMatches) continue;
    if (!armed.rule.db.empty() && armed.rule.db != dbPath) continue;
    ++armed.calls;
    if (hit == nullptr && Fails(armed)) hit = &armed.rule;
  }
  return hit;
}

const std::vector<std::string>& FaultOperations() {
  // The names the operations pass to EMU_FAULT_STATUS, EMU_FAULT_RESULT,
  // EMU_FAULT_DEFERRED and FaultHit.
  static const std::vector<std::string> names = {
      "AddTextListEntry", "AdjustTimeDate", "AllocTextList", "CloseQueue", "CompareTimeDates",
      "ConvertTIMEDATEToText", "CreateQueue", "CreateStatusLine", "FindDesignNote",
      "FormatServerName", "FreeHandle", "GetNumberItem", "GetServerName", "GetTextItem",
      "GetTextListEntry", "IdleCheck", "ListEntryCount", "ListGetText", "LoadErrorText",
      "LockHandle", "MQOpen", "NIFCloseCollection", "NIFFindByName", "NIFFindView",
      "NIFOpenCollection", "NIFReadEntries", "NSFDbClose", "NSFDbFTSizeGet", "NSFDbGetNoteInfo",
      "NSFDbGetObjectSize", "NSFDbGetOptions", "NSFDbInfoGet", "NSFDbQuotaGet",
      "NSFDbReplicaInfoGet", "NSFItemAppend", "NSFItemDelete", "NSFItemGetTime", "NSFItemInfo",
      "NSFItemInfoNext", "NSFItemSetNumber", "NSFItemSetText", "NSFItemSetTime", "NSFNoteClose",
      "NSFNoteCreate", "NSFNoteDelete", "NSFNoteDeleteExtended", "NSFNoteOpen", "NSFNoteOpenExt",
      "NSFNoteUpdate", "NoteHasObjects", "OSDArrayAddElement", "OSDArrayAlloc",
      "OSDArrayRemoveElement", "OpenDatabase", "OpenDatabaseEx", "OpenProfile", "ParseDbInfo",
      "ReadConfigInt", "ReadOnDiskRecord", "ShouldTerminate", "TextListCount", "TimeDateToFields",
      "UnlockHandle"};
  return names;
}

bool IsFaultOperation(const std::string& op) {
  const std::vector<std::string>& names = FaultOperations();
  return std::binary_search(names.begin(), names.end(), op);
}

void AddFault(const FaultRule& rule) {
  ArmedRule armed{rule, 0};
  std::string normalised;
  if (!rule.db.empty() && NormaliseDbPath(rule.db, &normalised)) armed.rule.db = normalised;
  if (armed.rule.nth == 0) armed.rule.nth = 1;
  g_rules.push_back(armed);
  g_faultsArmed = true;
}

void ClearFaults() { runtime::ResetFaults(); }

void StartCallRecording() {
  g_recorded.clear();
  g_recording = true;
  g_faultsArmed = true;
}

std::vector<RecordedCall> StopCallRecording() {
  g_recording = false;
  g_faultsArmed = !g_rules.empty();
  std::vector<RecordedCall> recorded;
  recorded.swap(g_recorded);
  return recorded;
}

std::string FaultRuleFromJson(const nlohmann::json& json, FaultRule* out) {
  if (!json.is_object()) return "rule: an object is expected";
  FaultRule rule;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string& key = it.key();
    const nlohmann::json& value = it.value();
    if (key == "op") {
      if (!value.is_string() || value.get<std::string>().empty())
        return "op: a non-empty string is expected";
      rule.op = value.get<std::string>();
    } else if (key == "db") {
      if (!value.is_string()) return "db: a string is expected";
      rule.db = value.get<std::string>();
    } else if (key == "nth") {
      if (!value.is_number_integer() || value.get<int64_t>() < 1 ||
          value.get<int64_t>() > std::numeric_limits<uint32_t>::max())
        return "nth: an integer of at least 1 is expected";
      rule.nth = static_cast<uint32_t>(value.get<int64_t>());
    } else if (key == "times") {
      if (value.is_string() && value.get<std::string>() == "all") {
        rule.times = 0;
      } else if (value.is_number_integer() && value.get<int64_t>() >= 1 &&
                 value.get<int64_t>() <= std::numeric_limits<uint32_t>::max()) {
        rule.times = static_cast<uint32_t>(value.get<int64_t>());
      } else {
        return "times: an integer of at least 1 or \"all\" is expected";
      }
    } else if (key == "status") {
      if (!value.is_number_integer() || value.get<int64_t>() < 0 || value.get<int64_t>() > 65535)
        return "status: an integer from 0 to 65535 is expected";
      rule.status = static_cast<STATUS>(value.get<int64_t>());
    } else if (key == "result") {
      if (!value.is_number_integer()) return "result: an integer is expected";
      if (value.is_number_unsigned() &&
          value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return "result: an integer is expected";
      rule.result = value.get<int64_t>();
    } else {
      return key + ": unknown field of a fault rule";
    }
  }
  if (rule.op.empty()) return "op: the operation is missing";
  if (out) *out = rule;
  return "";
}

nlohmann::ordered_json FaultRuleToJson(const FaultRule& rule) {
  nlohmann::ordered_json json;
  json["op"] = rule.op;
  if (!rule.db.empty()) json["db"] = rule.db;
  json["nth"] = rule.nth;
  if (rule.times == 0)
    json["times"] = "all";
  else
    json["times"] = rule.times;
  json["status"] = rule.status;
  if (rule.result) json["result"] = *rule.result;
  return json;
}

}  // namespace emu
