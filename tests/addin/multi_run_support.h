// Runs of the task one after the other on servers that share one statistics
// database: each run builds a fresh server from its description with the
// statistics database the previous run left, and the result is read as one
// line per document.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "addin/process_support.h"
#include "addin/scan_support.h"
#include "support/server_fixture.h"
#include "support/task_runner.h"

namespace mr {

using sv::Json;
using Lines = std::vector<std::string>;

// The day of each run: its clock, and the date its documents carry.
inline std::string Clock(int day) { return "2026-07-0" + std::to_string(day) + "T08:00:00Z"; }

inline Json PersonOn(const std::string& fullName, const std::string& mailFile, const std::string& server) {
  Json person = sv::Person(fullName, mailFile);
  person["items"]["MailServer"] = server;
  return person;
}

// A mail file with a memo of 2024, a memo and an appointment of 2025: its
// Main document counts 3, and it has two "mailStats" and one "calStats"
// document.
inline Json MailFile(const std::string& path, const std::string& replicaId) {
  Json db = sv::MailDb(path + ".nsf", replicaId);
  db["documents"] = Json::array({scan::Document("Memo", "2024-03-01T00:00:00Z"),
                                 scan::Document("Memo", "2025-03-01T00:00:00Z"),
                                 scan::Document("Appointment", "2025-05-01T00:00:00Z")});
  return db;
}

// A server named `server` on the given day, with the directory, the mail
// files homed on it and the statistics database as an earlier run left it
// (a dump; empty for a new one).
inline Json ServerOn(const std::string& server, int day, const Json& directory, const Json& mailFiles,
                     const std::string& stats = "", const Json& faults = Json::array()) {
  Json description = sv::Server(directory, mailFiles, Json::array(), faults);
  description["server"] = server;
  description["clock"] = Clock(day);
  if (!stats.empty()) {
    Json db = Json::parse(stats);
    db["path"] = "sorvane.nsf";
    description["databases"].back() = db;
  }
  return description;
}

struct RunResult {
  std::string stats;  // dump of sorvane.nsf after the run
  Lines log;
};

inline RunResult RunOn(const Json& description, const std::vector<std::string>& taskArgs = {}) {
  test::TempServer server(description.dump());
  test::RunTask(taskArgs);
  RunResult result{server.Dump("sorvane.nsf"), server.Log()};
  EXPECT_EQ(server.Shutdown(), "");
  return result;
}

// The documents of one mail file in a dump ("RepID" exactly the text), as
// stored, modification time included.
inline std::vector<Json> RawDocsOf(const std::string& stats, const std::string& replicaId) {
  std::vector<Json> docs;
  for (const sv::Doc& doc : sv::Documents(stats))
    if (doc.Count("RepID") > 0 && doc.Text("RepID") == replicaId) docs.push_back(doc.raw);
  return docs;
}

// One line per document, in note ID order: the form, "RepID", what tells the
// documents of a mail file apart and the day of the run that last wrote it.
//   Main <RepID> <mfPath> <mfServer> items=<TotItem> day=<n>
//   mailStats <RepID> <InfoDate> items=<itmTotal> day=<n>
inline Lines Entries(const std::string& stats) {
  auto text = [](const sv::Doc& doc, const char* name) { return doc.Count(name) > 0 ? doc.Text(name) : "-"; };
  auto number = [](const sv::Doc& doc, const char* name) {
    return doc.Count(name) > 0 ? std::to_string(static_cast<long>(doc.Number(name))) : "-";
  };
  auto day = [](const sv::Doc& doc) {
    return doc.Count("ItemStatsDate") > 0 ? "day=" + doc.Time("ItemStatsDate").substr(9, 1) : "day=-";
  };
  Lines lines;
  for (const sv::Doc& doc : sv::Documents(stats)) {
    std::string form = text(doc, "Form");
    if (form == "Main")
      lines.push_back(form + " " + text(doc, "RepID") + " " + text(doc, "mfPath") + " " + text(doc, "mfServer") +
                      " items=" + number(doc, "TotItem") + " " + day(doc));
    else
      lines.push_back(form + " " + text(doc, "RepID") + " " + number(doc, "InfoDate") +
                      " items=" + number(doc, "itmTotal") + " " + day(doc));
  }
  return lines;
}

// The lines of Entries for one mail file as a run on `day` writes them.
inline Lines EntriesOf(const std::string& replicaId, const std::string& path, const std::string& server, int day) {
  const std::string on = " day=" + std::to_string(day);
  return {"Main " + replicaId + " " + path + " " + server + " items=3" + on,
          "mailStats " + replicaId + " 2024 items=1" + on, "mailStats " + replicaId + " 2025 items=1" + on,
          "calStats " + replicaId + " 2025 items=1" + on};
}

// The parts joined and sorted, to compare with Entries sorted: which
// documents exist matters, not the order the runs created them in.
inline Lines Sorted(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  return all;
}

}  // namespace mr
