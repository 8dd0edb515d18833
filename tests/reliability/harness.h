// What the fault sweep and the crash test share: building a server with
// statistics of an earlier run, one pass in this process, the statistics
// database as a comparable dump, and the checks a run must pass.
#pragma once

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "emulator/emulator.h"

namespace reliability {

using Json = nlohmann::ordered_json;

// Which server to build. With mailFiles 0 the bundled small server
// (tests/reliability/sweep-server.json), else a sample server.
struct ServerChoice {
  std::string fixtureFile;
  emu::SampleOptions sample;
  bool useSample = false;
};

// Builds the server in dir as a later run meets it: the server is written,
// one clean pass records its statistics, and then a mail file leaves the
// server, one is new to the statistics and one has the statistics of a year
// it holds no documents of any more. "" or what went wrong.
std::string BuildServer(const ServerChoice& choice, const std::string& dir);

// The server in dir as a description that loads back to it.
std::string DescribeServer(const std::string& dir, Json* description);
// Database files of a data directory, relative, in a fixed order; the
// server's own folders (".queues") are passed by.
std::vector<std::string> DatabaseFiles(const std::string& dir);
std::string ReadWhole(const std::string& path);

// A data directory copied file by file (dest is replaced).
std::string CopyTree(const std::string& from, const std::string& to);
void RemoveTree(const std::string& dir);
// A fresh temporary directory.
std::string MakeTempDir(const std::string& prefix);

struct PassResult {
  STATUS status = 0;
  std::vector<std::string> log;
  std::string leaks;  // the leak report, "" when every handle was released
  std::string error;  // the platform could not be opened on the directory
};
// One pass of the task in this process on the server in dir, with the rules
// armed and the task arguments given (e.g. {"-s"}).
PassResult RunPass(const std::string& dir, const std::vector<emu::FaultRule>& rules,
                   const std::vector<std::string>& args);

// The dump of one database file, parsed; "" or the dump's error in *error.
Json DumpFile(const std::string& file, std::string* error);
// A dump reduced to what a run must reproduce: documents without note ID and
// run time ("ItemStatsDate"), their items sorted by name, the documents sorted.
Json Comparable(const Json& dump);
// The first document only one of two comparable dumps holds, briefly.
std::string Difference(const Json& got, const Json& want);
// "" when every Main and year document of the statistics dump holds each of
// its items exactly once, else the first one that does not.
std::string CheckWholeDocuments(const Json& dump);
// The key under which the task finds a statistics document again: "Main" and
// the replica ID, or the form, the replica ID and the year ("InfoDate").
std::string DocumentKey(const Json& doc);
// The keys of the statistics documents of the server in dir that belong to a
// mail file the directory homes on this server: no run may lose one of them.
std::string HomedKeys(const std::string& dir, std::set<std::string>* keys);
// "" when the statistics dump holds every key of kept and no key twice, else
// the first key that is gone or doubled.
std::string CheckKeys(const Json& dump, const std::set<std::string>& kept);
// "" when SQLite's integrity check of the file says "ok".
std::string CheckIntegrity(const std::string& file);

// The forms of every line the task writes. Built for one server: the mail
// file paths of its directory and the message texts of its platform.
class LogForms {
 public:
  // Needs the platform open (for the message texts) and the directory dump.
  LogForms(const Json& directoryDump);
  // "" when every line has a known form, else the first line that has none.
  std::string Check(const std::vector<std::string>& lines);

 private:
  bool Known(const std::string& line);
  std::vector<std::regex> plain_;
  std::regex error_;       // "Sorvane: ERROR <context> - <message>"
  std::regex withStatus_;  // lines that carry a status's message text
  std::unordered_set<std::string> messages_;
  std::unordered_set<std::string> seen_;
};

// The server log's last line when the run ended through its normal way out.
constexpr char SHUTDOWN_LINE[] = "Sorvane: Shutdown";

}  // namespace reliability
