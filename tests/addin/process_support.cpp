/*
 * Turns database dumps and log lines into values that tests can compare, and prepares the global
 * run state for tests that need it. A dump is parsed by Documents, filtered by DocsOfForm and
 * narrowed to a single document by MainDocOf, whose items the typed getters then read through Get.
 * Item names match without regard to case. A missing or wrongly typed item records a test failure
 * and yields a placeholder, so the test carries on.
 */
#include "addin/process_support.h"

#include <strings.h>

#include <gtest/gtest.h>

#include <cstring>

#include "analysis/analysis.h"
#include "task/task.h"

namespace sv {

namespace {
bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }
}  // namespace

std::vector<std::string> Doc::Names() const {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.first);
  return names;
}

int Doc::Count(const std::string& name) const {
  int count = 0;
  for (const auto& item : items) count += SameName(item.first, name) ? 1 : 0;
  return count;
}

// With duplicates the first item wins, so use Count to detect them. A missing item is reported
// twice: here, and again by the typed getter that receives the null.
Json Doc::Get(const std::string& name) const {
  for (const auto& item : items)
    if (SameName(item.first, name)) return item.second;
  ADD_FAILURE() << "no item " << name;
  return nullptr;
}

std::string Doc::Text(const std::string& name) const {
  Json value = Get(name);
  if (value.is_string()) return value.get<std::string>();
  ADD_FAILURE() << name << " is not a text: " << value.dump();
  return "<not a text>";
}

double Doc::Number(const std::string& name) const {
  Json value = Get(name);
  if (value.is_number()) return value.get<double>();
  ADD_FAILURE() << name << " is not a number: " << value.dump();
  return -1;
}

std::vector<std::string> Doc::List(const std::string& name) const {
  Json value = Get(name);
  if (value.is_array()) return value.get<std::vector<std::string>>();
  ADD_FAILURE() << name << " is not a text list: " << value.dump();
  return {"<not a list>"};
}

std::string Doc::Time(const std::string& name) const {
  Json value = Get(name);
  if (value.is_object() && value.contains("time")) {
    const Json& time = value["time"];
    return time.is_string() ? time.get<std::string>() : time.dump();
  }
  ADD_FAILURE() << name << " is not a time: " << value.dump();
  return "<not a time>";
}

std::vector<Doc> Documents(const std::string& dump) {
  std::vector<Doc> docs;
  // The false turns exceptions off, so bad input comes back as a discarded value and becomes a
  // test failure.
  Json db = Json::parse(dump, nullptr, false);
  if (db.is_discarded() || !db.contains("documents")) {
    ADD_FAILURE() << "not a database dump: " << dump.substr(0, 200);
    return docs;
  }
  for (const Json& raw : db["documents"]) {
    Doc doc;
    doc.raw = raw;
    doc.noteId = raw.value("noteId", 0L);
    const Json& items = raw["items"];
    if (items.is_object()) {
      for (auto it = items.begin(); it != items.end(); ++it) doc.items.emplace_back(it.key(), it.value());
    } else {
      // Unlike an object, a list of pairs can hold a name twice and keeps the dump's order. Count
      // and Names depend on both.
      for (const Json& pair : items) doc.items.emplace_back(pair[0].get<std::string>(), pair[1]);
    }
    docs.push_back(doc);
  }
  return docs;
}

std::vector<Doc> DocsOfForm(const std::string& dump, const std::string& form) {
  std::vector<Doc> out;
  for (const Doc& doc : Documents(dump)) {
    for (const auto& item : doc.items) {
      if (SameName(item.first, "Form")) {
        if (item.second == form) out.push_back(doc);
        // Only the first form item decides, whether it matches or not, so a document is never
        // added twice.
        break;
      }
    }
  }
  return out;
}

Doc MainDocOf(const std::string& dump, const std::string& replicaId) {
  std::vector<Doc> found;
  // Count goes first because Get would record a failure for a document without RepID.
  for (const Doc& doc : DocsOfForm(dump, "Main"))
    if (doc.Count("RepID") > 0 && doc.Get("RepID") == replicaId) found.push_back(doc);
  if (found.size() != 1) {
    ADD_FAILURE() << found.size() << " Main documents under " << replicaId;
    return Doc{};
  }
  return found[0];
}

std::vector<std::string> LinesWith(const std::vector<std::string>& log, const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : log)
    if (line.find(text) != std::string::npos) lines.push_back(line);
  return lines;
}

bool HasLine(const std::vector<std::string>& log, const std::string& line) {
  for (const std::string& l : log)
    if (l == line) return true;
  return false;
}

std::vector<std::string> ProcessingLines(const std::vector<std::string>& log, const std::string& path) {
  const std::string opened = "Sorvane: Opened database " + path;
  const std::string closed = "Sorvane: Closed database " + path;
  std::vector<std::string> lines;
  for (const std::string& line : log) {
    // An empty result doubles as the "not opened yet" state. Without a closed line the slice runs
    // to the end of the log, and a later run over the same path is left out.
    if (lines.empty() && line != opened) continue;
    lines.push_back(line);
    if (line == closed) break;
  }
  return lines;
}

STATUS SetUpRunForResults() {
  // Must come first, as it wipes all of gRun. That includes statsDb, so a database left open by an
  // earlier call would lose its handle.
  memset(&gRun, 0, sizeof gRun);
  CurrentTimeDate(&gRun.runTimestamp);
  CurrentTimeDate(&gRun.oldDocCutoff);
  gRun.oldDocAge = 18;
  gRun.debugLevel = 1;
  SetUpScanTables();
  GetServerName(gRun.serverName);
  return OpenDatabase(STATS_DB_PATH, &gRun.statsDb);
}

}  // namespace sv
