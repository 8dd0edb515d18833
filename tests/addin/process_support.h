// Small server descriptions and dump readers shared by the mail file
// processing, Main document and out-of-office / owner tests.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace sv {

using Json = nlohmann::ordered_json;

constexpr char SERVER[] = "CN=Mail01/O=Acme";
constexpr char CLOCK[] = "2026-06-30T08:00:00Z";

// A person homed on the server, as the directory lists it.
inline Json Person(const std::string& fullName, const std::string& mailFile) {
  return Json{{"items",
               {{"Form", "Person"}, {"FullName", Json::array({fullName})}, {"MailServer", SERVER},
                {"MailFile", mailFile}}}};
}

inline Json MailInDoc(const std::string& name, const std::string& mailFile) {
  return Json{{"items",
               {{"Form", "Database"}, {"FullName", Json::array({name})}, {"MailServer", SERVER},
                {"MailFile", mailFile}}}};
}

// A mail file with every database-level fact set.
inline Json MailDb(const std::string& path, const std::string& replicaId) {
  return Json{{"path", path},
              {"design", "mail"},
              {"replicaId", replicaId},
              {"inheritsFrom", "StdR85Mail"},
              {"templateBuild", {{"name", "StdR85Mail"}, {"version", "8.5.3"}}},
              {"quota", {{"warningKB", 0}, {"limitKB", 2097152}, {"sizeKB", 524288}, {"maxKB", 4194304}}},
              {"fullTextIndex", {{"size", 10485760}}},
              {"replicationDisabled", true},
              {"documents", Json::array()}};
}

// A server: the directory, the mail files and the statistics database with
// the given documents.
inline Json Server(const Json& directoryDocs, const Json& mailDbs, const Json& statsDocs = Json::array(),
                   const Json& faults = Json::array(), bool debug = true) {
  Json databases = Json::array();
  databases.push_back({{"path", "names.nsf"}, {"design", "directory"}, {"documents", directoryDocs}});
  for (const Json& db : mailDbs) databases.push_back(db);
  databases.push_back({{"path", "sorvane.nsf"}, {"design", "statistics"}, {"documents", statsDocs}});
  Json server{{"server", SERVER},
              {"clock", CLOCK},
              {"config", {{"SORVANE_OLD_DOCS", "18"}, {"SORVANE_DEBUG", debug ? "1" : "0"}}},
              {"databases", databases}};
  if (!faults.empty()) server["faults"] = faults;
  return server;
}

inline Json Fault(const std::string& op, const std::string& db, int nth, int status = 0) {
  Json rule{{"op", op}, {"nth", nth}};
  if (!db.empty()) rule["db"] = db;
  if (status != 0) rule["status"] = status;
  return rule;
}

// A document of a dump, with its items in the document's order (an item name
// may occur more than once).
struct Doc {
  long noteId = 0;
  std::vector<std::pair<std::string, Json>> items;
  Json raw;

  std::vector<std::string> Names() const;
  int Count(const std::string& name) const;
  // The first item of that name (null when missing).
  Json Get(const std::string& name) const;
  std::string Text(const std::string& name) const;
  double Number(const std::string& name) const;
  std::vector<std::string> List(const std::string& name) const;
  std::string Time(const std::string& name) const;
};

std::vector<Doc> Documents(const std::string& dump);
// The documents whose "Form" is the form name, in note ID order.
std::vector<Doc> DocsOfForm(const std::string& dump, const std::string& form);
// The Main document whose "RepID" is the text (the test fails when there is
// not exactly one).
Doc MainDocOf(const std::string& dump, const std::string& replicaId);

// Lines of the log that contain the text.
std::vector<std::string> LinesWith(const std::vector<std::string>& log, const std::string& text);
bool HasLine(const std::vector<std::string>& log, const std::string& line);

// Sets the run-wide state as TaskMain does before the first mail file (run
// time and cut-off now, 18 months, debug on, the scan tables, the server name)
// and opens the statistics database into it; returns the open's status.
STATUS SetUpRunForResults();
// The lines from "Sorvane: Opened database <path>" to the following
// "Sorvane: Closed database <path>", both included: the processing of one
// mail file up to its close (empty when it was not opened).
std::vector<std::string> ProcessingLines(const std::vector<std::string>& log, const std::string& path);

}  // namespace sv
