// Server descriptions and sorvane-sim: load, dump, streams, sample, refusals,
// and loads and samples killed half-way.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator/descriptions/description.h"
#include "emulator/emulator.h"
#include "emulator/storage/storage.h"
#include "platform/platform.h"
#include "support/process_runner.h"
#include "support/server_fixture.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A description that uses every form of the format.
const char kRichServer[] = R"({
  "server": "CN=Mail01/O=Acme",
  "clock": "2026-06-30T08:00:00Z",
  "config": { "SORVANE_OLD_DOCS": "18", "SORVANE_DEBUG": 1 },
  "readBufferLimit": 512,
  "databases": [
    { "path": "names.nsf", "design": "directory",
      "documents": [
        { "items": { "Form": "Person", "FullName": ["CN=Jane Doe/O=Acme", "Jane Doe"],
                     "MailServer": "CN=Mail01/O=Acme", "MailFile": "mail\\jdoe" } } ] },
    { "path": "mail\\jdoe", "design": "mail", "replicaId": "C1257A2B0056C3F1",
      "title": "Jane Doe", "inheritsFrom": "StdR85Mail",
      "templateBuild": { "name": "StdR85Mail", "version": "8.5.3" },
      "quota": { "warningKB": 1, "limitKB": 2097152, "sizeKB": 524288, "maxKB": 4194304 },
      "fullTextIndex": { "size": 10485760 }, "replicationDisabled": true, "allowDelete": false,
      "profiles": {
        "CalendarProfile": { "Owner": "CN=Jane Doe/O=Acme" },
        "outofofficeprofile": { "CurrentStatus": "1", "SpecialPeople": ["A", "B", "C"],
                                "FirstDayOut": { "time": "2026-07-01T00:00:00Z" } } },
      "views": [ { "name": "ByForm", "select": "all", "key": { "item": "Form" } } ],
      "documents": [
        { "created": "2009-03-02T10:00:00Z", "modified": "2009-03-03T11:00:00.25Z",
          "items": { "Form": "Memo", "PostedDate": { "time": "2009-03-02T10:00:00Z" },
                     "Size": 12.5, "Empty": [], "Zero": { "time": [0, 0] },
                     "Odd": { "type": 1280, "hex": "ff00fe" },
                     "Flagged": { "type": 1280, "hex": "6869", "flags": 0 },
                     "Custom": { "type": 7, "hex": "" } },
          "attachments": [ { "name": "plan.pdf", "size": 1048577 },
                           { "name": "big.zip", "size": 52428800 } ] },
        { "items": [ ["Form", "Reply"], ["Body", "one"], ["BODY", "two"],
                     ["$FILE", { "attachment": { "name": "inline.txt", "size": 10 } }],
                     ["Tail", "after the file"] ],
          "created": "2010-01-05T09:00:00Z", "parent": 0 },
        { "items": { "Form": "Reply" }, "parent": 1 },
        { "items": { "Subject": "no form" }, "parentNoteId": 1000 },
        { "noteId": 400, "class": 4, "items": { "$TITLE": "A form" } } ] },
    { "path": "sorvane.nsf", "design": "statistics" },
    { "path": "bare.nsf", "templateBuild": { "version": "1.0" } }
  ]
})";

using test::ReadWhole;

// Binary mode writes the bytes as given, and truncation replaces what an earlier call left, so one
// path can serve a whole loop of inputs. The stream closes on return, so a process started next
// reads the complete text. A failed write is not reported here.
void WriteFile(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every database file under dir, by path, with its dump.
std::map<std::string, std::string> DumpAll(const std::string& dir) {
  std::map<std::string, std::string> dumps;
  // Recursive, because database paths may have directories of their own: mail/jdoe.nsf lies one
  // level below dir.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    // The extension is what tells a database from the other files of a server, such as server.json
    // and notes.ini.
    if (entry.path().extension() != ".nsf") continue;
    std::string json;
    std::string error = emu::DumpDatabase(entry.path().string(), &json);
    // EXPECT and not ASSERT: the fatal form returns from the function without a value and compiles
    // only in void functions. After a failure the entry is still added, with whatever text the
    // call left.
    EXPECT_EQ(error, "") << entry.path();
    // The key is relative to dir and uses forward slashes, so the maps of two servers in different
    // temporary directories can be compared with ==.
    dumps[fs::relative(entry.path(), dir).generic_string()] = json;
  }
  return dumps;
}

// Every note of every database file under dir as stored, with the times a
// dump does not show (design notes, view notes): what makes two loads of one
// description the same files and not only the same dumps.
std::map<std::string, std::string> StoredNotes(const std::string& dir) {
  std::map<std::string, std::string> notes;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".nsf") continue;
    std::shared_ptr<emu::Store> store;
    // A file that does not open fails the test but not the walk: the null check below skips it,
    // and its path is then missing from the map, which a later comparison shows as well.
    EXPECT_EQ(emu::Store::Open(entry.path().string(), &store), NOERROR) << entry.path();
    if (!store) continue;
    // The lookup creates the entry before any note is read, so a database without notes still
    // appears, with an empty text. The reference stays valid for the callback because nothing is
    // inserted in the map meanwhile.
    std::string& text = notes[fs::relative(entry.path(), dir).generic_string()];
    store->ForEachNote([&text](const emu::StoredNote& note) {
      // One line for each note: id, class, modification time, and the time in its originator ID.
      // The lines follow the order in which the store hands out its notes, so a different order
      // counts as a difference too.
      text += std::to_string(note.id) + " " + std::to_string(note.noteClass) + " " +
              emu::IsoFromTime(note.modified) + " " + emu::IsoFromTime(note.originator.Note) + "\n";
      return true;
    });
  }
  return notes;
}

// A description made of the dumps of a server's databases.
std::string DescriptionOf(const std::map<std::string, std::string>& dumps, const std::string& extra) {
  // The caller's text supplies the top-level keys other than the databases, such as server and
  // clock. A "databases" key in it would be overwritten by the next line.
  Json root = Json::parse(extra);
  root["databases"] = Json::array();
  // A dump has the form of one entry of "databases", so it goes in unchanged. The entries come in
  // the order of the map, sorted by path, and not in the order of the description first loaded.
  for (const auto& [path, json] : dumps) root["databases"].push_back(Json::parse(json));
  return root.dump();
}

using SimRun = test::ProcessResult;

// Runs the built binary as its own process, so that exit codes, standard error and argument
// handling are tested as a user meets them; the other helpers call the emulator library directly.
SimRun RunSim(const std::vector<std::string>& args) {
  return test::RunProgram(std::string(SORVANE_BIN_DIR) + "/sorvane-sim", args);
}

// Streams a description part by part: the server, then each database and
// its documents one at a time. The first refusal, or "".
std::string StreamServer(const Json& description, const std::string& dir) {
  emu::ServerStream stream;
  Json head = description;
  // Begin refuses a head that has the key at all, even with an empty array, so it has to go before
  // the call and not merely be emptied.
  head.erase("databases");
  std::string error = stream.Begin(head, dir);
  if (description.contains("databases")) {
    // Taken by value: the documents are cut out of this copy, while the caller's description stays
    // whole.
    for (Json db : description["databases"]) {
      Json documents = db.value("documents", Json::array());
      db.erase("documents");
      // From here on each call is made only while error is empty. The first refusal therefore
      // skips all later calls, Finish included, and is the text returned.
      if (error.empty()) error = stream.BeginDatabase(db);
      for (const Json& doc : documents)
        if (error.empty()) error = stream.AddDocument(doc);
      if (error.empty()) error = stream.EndDatabase();
    }
  }
  // Reached without a refusal only when each database has been begun, filled and ended. A
  // description without databases goes straight from Begin to here.
  if (error.empty()) error = stream.Finish();
  return error;
}

// Names beside dir that a load may leave (it must not).
std::vector<std::string> SiblingsOf(const std::string& dir) {
  std::vector<std::string> names;
  // dir must come without a trailing slash. With one, filename() would be empty and match every
  // name in the parent directory.
  fs::path path(dir);
  for (const fs::directory_entry& entry : fs::directory_iterator(path.parent_path())) {
    std::string name = entry.path().filename().string();
    // A match anywhere in the name counts, so both "X-fresh" and ".X.tmp" would be found beside a
    // directory X. The directory itself is left out by comparing the whole path.
    if (name.find(path.filename().string()) != std::string::npos && entry.path() != path)
      names.push_back(name);
  }
  return names;
}

// The description goes through load, dump, and a second load made of the dumps. The single checks
// in between are needed because a round trip alone would not notice a value lost in the first
// load: it would be absent from both sets of dumps.
TEST(Description, LoadDumpLoadGivesTheSameBytes) {
  std::string first = test::MakeTempDir("sorvane-rich");
  ASSERT_EQ(emu::LoadServerFromJson(kRichServer, first), "");
  std::map<std::string, std::string> dumps = DumpAll(first);
  // Fatal, because the at() calls below throw when a database is missing.
  ASSERT_EQ(dumps.size(), 4u);

  // Each dump shows what was described.
  Json mail = Json::parse(dumps.at("mail/jdoe.nsf"));
  // The description says "mail\\jdoe": the load turns the backslash into a slash and adds the
  // extension, and the dump shows the path in that form.
  EXPECT_EQ(mail["path"], "mail/jdoe.nsf");
  EXPECT_EQ(mail["replicaId"], "C1257A2B0056C3F1");
  EXPECT_EQ(mail["replicationDisabled"], true);
  EXPECT_EQ(mail["allowDelete"], false);
  EXPECT_EQ(mail["fullTextIndex"]["size"], 10485760);
  EXPECT_EQ(mail["templateBuild"], Json::parse(R"({"name": "StdR85Mail", "version": "8.5.3"})"));
  EXPECT_EQ(mail["views"].size(), 1u);
  EXPECT_EQ(mail["profiles"]["outofofficeprofile"]["SpecialPeople"], Json::parse(R"(["A","B","C"])"));
  const Json& docs = mail["documents"];
  ASSERT_EQ(docs.size(), 5u);
  // The form with noteId 400 is described last and dumped last, so an explicit ID does not move a
  // document out of its place, on which the "parent" indexes depend.
  EXPECT_EQ(docs[4]["noteId"], 400);
  // The quarter of a second has to survive, so times are kept finer than whole seconds.
  EXPECT_EQ(docs[0]["modified"], "2009-03-03T11:00:00.25Z");
  EXPECT_EQ(docs[0]["items"]["Zero"], Json::parse(R"({"time": [0, 0]})"));
  EXPECT_EQ(docs[0]["items"]["Odd"], Json::parse(R"({"type": 1280, "hex": "ff00fe"})"));
  // Flags of 0 were written out in the description, and the dump has to keep them explicit; the
  // item "Odd", of the same type but without flags, is dumped without the key.
  EXPECT_EQ(docs[0]["items"]["Flagged"]["flags"], 0);
  EXPECT_EQ(docs[0]["attachments"][1], Json::parse(R"({"name": "big.zip", "size": 52428800})"));
  // Several items of one name: pairs, in the document's order, the inline
  // attachment in its place.
  ASSERT_TRUE(docs[1]["items"].is_array());
  EXPECT_EQ(docs[1]["items"].size(), 5u);
  // "Body" and "BODY" differ only in case and are two items here. Each keeps its own spelling,
  // which an object keyed by name without regard to case could not hold.
  EXPECT_EQ(docs[1]["items"][2], Json::parse(R"(["BODY", "two"])"));
  EXPECT_EQ(docs[1]["items"][3][1]["attachment"]["size"], 10);
  // "parent" is an index into the documents of the same database: the second document answers the
  // first (0), and the third answers the second (1).
  EXPECT_EQ(docs[1]["parent"], 0);
  EXPECT_EQ(docs[2]["parent"], 1);
  // 1000 is the ID of no note in the description. The number is kept as it is and not resolved to
  // a document, unlike "parent".
  EXPECT_EQ(docs[3]["parentNoteId"], 1000);
  EXPECT_EQ(docs[4]["class"], 4);
  Json bare = Json::parse(dumps.at("bare.nsf"));
  // The description gives a version but no name, and the dump must not make up the missing half.
  EXPECT_EQ(bare["templateBuild"], Json::parse(R"({"version": "1.0"})"));
  EXPECT_FALSE(Json::parse(dumps.at("sorvane.nsf")).contains("templateBuild"));

  // Loading the dumps back gives the same databases, byte for byte.
  std::string second = test::MakeTempDir("sorvane-rich-again");
  // Server name and clock are passed again because they belong to the server and not to a
  // database, so no dump contains them. The config is left out, so only the databases of the two
  // servers are compared.
  ASSERT_EQ(emu::LoadServerFromJson(
                DescriptionOf(dumps, R"({"server": "CN=Mail01/O=Acme", "clock": "2026-06-30T08:00:00Z"})"),
                second),
            "");
  EXPECT_EQ(DumpAll(second), dumps);
  // The settings keep the order of the description, and the integer 1 of SORVANE_DEBUG is written
  // like the text "18" before it.
  EXPECT_EQ(ReadWhole(first + "/notes.ini"), "SORVANE_OLD_DOCS=18\nSORVANE_DEBUG=1\n");
  fs::remove_all(first);
  fs::remove_all(second);
}

// A dump goes out piece by piece as it reads; the pieces make the bytes of
// the whole database object written at once, and an output that takes no
// more ends the dump.
TEST(Description, ADumpIsWrittenAsItIsReadAndStopsWhereTheOutputDoes) {
  std::string dir = test::MakeTempDir("sorvane-streamed");
  ASSERT_EQ(emu::LoadServerFromJson(kRichServer, dir), "");
  for (const auto& [path, dump] : DumpAll(dir)) {
    EXPECT_EQ(Json::parse(dump).dump(2) + "\n", dump) << path;
  }
  int pieces = 0;
  std::string taken;
  EXPECT_EQ(emu::DumpDatabase(dir + "/mail/jdoe.nsf",
                              [&](std::string_view text) {
                                taken.append(text);
                                return ++pieces < 2;
                              }),
            "cannot write the output");
  EXPECT_EQ(pieces, 2);
  EXPECT_FALSE(taken.empty());
  fs::remove_all(dir);
}

TEST(Description, AStreamGivesTheServerALoadOfTheSameDescriptionGives) {
  std::string loaded = test::MakeTempDir("sorvane-loaded");
  std::string streamed = test::MakeTempDir("sorvane-streamed");
  ASSERT_EQ(emu::LoadServerFromJson(kRichServer, loaded), "");
  ASSERT_EQ(StreamServer(Json::parse(kRichServer), streamed), "");
  EXPECT_EQ(DumpAll(streamed), DumpAll(loaded));
  // The dumps leave out the times of design and view notes, so a stream that stamped those
  // differently from a load would pass the line above and fail here.
  EXPECT_EQ(StoredNotes(streamed), StoredNotes(loaded));
  for (const char* file : {"/server.json", "/notes.ini"})
    EXPECT_EQ(ReadWhole(streamed + file), ReadWhole(loaded + file)) << file;
  // The stream has finished, so nothing it may have used for its work beside the target may be
  // left there.
  EXPECT_EQ(SiblingsOf(streamed), std::vector<std::string>{});
  fs::remove_all(loaded);
  fs::remove_all(streamed);
}

TEST(Description, ARefusedStreamLeavesTheServerAsItWas) {
  struct Case {
    const char* description;
    const char* message;  // the start of the refusal
  };
  const Case cases[] = {
      {R"({"server": "S", "databases": [{"path": "a.nsf"}, {"path": "A"}]})",
       "databases[1].path: \"A.nsf\" is already used by databases[0]"},
      {R"({"server": "S", "databases": [{"path": "a"}, {"path": "a.nsf/b"}]})",
       "databases[1].path: lies inside the database file \"a.nsf\""},
      {R"({"server": "S", "databases": [{"path": "a.nsf/b"}, {"path": "a"}]})",
       "databases[1].path: holds the database file \"a.nsf/b.nsf\""},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{}, {"items": {"X": true}}]}]})",
       "databases[0].documents[1].items.X: not a valid item value"},
      // A stream knows only the documents before: a parent comes first.
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"parent": 1}, {}]}]})",
       "databases[0].documents[0].parent: no document has this index"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{}, {"noteId": 4}]}]})",
       "databases[0].documents[1].noteId: already used by another note of the database"},
      {R"({"server": "S", "clock": "yesterday"})", "clock: not a valid time"},
  };
  // The refusals run against a directory that already holds a server, so the test can see both a
  // wrong message and damage to what was there.
  std::string dir = test::MakeTempDir("sorvane-stream-refused");
  ASSERT_EQ(emu::LoadServerFromJson(kRichServer, dir), "");
  std::map<std::string, std::string> before = DumpAll(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::string error = StreamServer(Json::parse(c.description), dir);
    // rfind with position 0 can match only at the start, so this is a prefix test: 0 when the
    // refusal begins with the message, npos otherwise.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    // Checked after every case, so the trace names the description that changed the server. Some
    // cases are refused only at a second database or document, when the stream has already taken
    // the first.
    EXPECT_EQ(DumpAll(dir), before);
    EXPECT_EQ(SiblingsOf(dir), std::vector<std::string>{});
  }
  // A stream takes its databases one at a time, and each step in its turn.
  emu::ServerStream stream;
  // The array is empty, yet the key alone is refused: a head never carries databases.
  EXPECT_EQ(stream.Begin(Json::parse(R"({"server": "S", "databases": []})"), dir),
            "databases: a stream is given its databases one at a time");
  emu::ServerStream early;
  // No Begin has been called on this stream, so a document has no database to go to.
  EXPECT_NE(early.AddDocument(Json::object()), "");
  EXPECT_EQ(early.Finish(), early.AddDocument(Json::object()));  // the first refusal stays
  EXPECT_EQ(DumpAll(dir), before);
  fs::remove_all(dir);
}

TEST(Description, LargeObjectsAndRepeatedKeysReadAsTheJsonReaderReadsThem) {
  // Enough items that their object is read through its key index, a key
  // repeated in it, and one repeated in a small object: a repeated key keeps
  // its first place and takes the later value.
  std::string items;
  // Each entry ends with a comma and a space, which the entries appended on the next line continue
  // without a separator of their own.
  for (int i = 0; i < 100; ++i) items += "\"I" + std::to_string(i) + "\": \"v" + std::to_string(i) + "\", ";
  items += "\"I7\": \"later\", \"I50\": {\"time\": \"2020-01-01T00:00:00Z\"}, \"Last\": [\"x\"]";
  // "created" stands both before and after the items, which gives the small document object its
  // repeated key. The later value, from 2002, is the one expected below.
  std::string text = R"({"server": "S", "databases": [{"path": "a", "documents": [{"created": "2001-01-01T00:00:00Z", "items": {)" +
                     items + R"(}, "created": "2002-02-02T00:00:00Z"}]}]})";
  // The JSON library reads the same text and serves as the reference, so the expected order and
  // values are not worked out by hand.
  Json expected = Json::parse(text)["databases"][0]["documents"][0];
  // 100 keys from I0 to I99 plus "Last" make 101. The second I7 and I50 replace values and add no
  // keys; a count of 103 would mean that the repeats were kept.
  ASSERT_EQ(expected["items"].size(), 101u);

  std::string dir = test::MakeTempDir("sorvane-large-object");
  ASSERT_EQ(emu::LoadServerFromJson(text, dir), "");
  Json doc = Json::parse(DumpAll(dir).at("a.nsf"))["documents"][0];
  // Json is ordered_json here, whose objects compare key by key in sequence, so this checks the
  // place of I7 and I50 as well as their new values.
  EXPECT_EQ(doc["items"], expected["items"]);
  EXPECT_EQ(doc["created"], "2002-02-02T00:00:00Z");
  fs::remove_all(dir);
}

TEST(Description, TheBundledExampleLoadsAndRoundTrips) {
  std::string first = test::MakeTempDir("sorvane-example");
  ASSERT_EQ(emu::LoadServerFromFile(SORVANE_SOURCE_DIR "/examples/small-server.json", first), "");
  std::map<std::string, std::string> dumps = DumpAll(first);
  EXPECT_EQ(dumps.size(), 5u);
  std::string second = test::MakeTempDir("sorvane-example-again");
  // Only the server name is passed along. The comparison below therefore holds only if the dumps
  // carry everything else that they show.
  ASSERT_EQ(emu::LoadServerFromJson(DescriptionOf(dumps, R"({"server": "CN=Mail01/O=Acme"})"), second), "");
  EXPECT_EQ(DumpAll(second), dumps);
  fs::remove_all(first);
  fs::remove_all(second);
}

// What the platform sees of a loaded server.
TEST(Description, ThePlatformSeesTheDescribedFacts) {
  test::TempServer server(kRichServer);
  ASSERT_TRUE(server.IsOpen());
  // One byte more than the longest name, for the terminating zero.
  char name[MAXUSERNAME + 1];
  ASSERT_EQ(GetServerName(name), NOERROR);
  EXPECT_STREQ(name, "CN=Mail01/O=Acme");
  EXPECT_EQ(ReadConfigInt("SORVANE_DEBUG"), 1);
  TIMEDATE now, clock;
  CurrentTimeDate(&now);
  ASSERT_TRUE(emu::TimeFromIso("2026-06-30T08:00:00Z", &clock));
  // Equal to the instant, not merely close: the platform reports the described clock and does not
  // let real time since the load show.
  EXPECT_EQ(CompareTimeDates(&now, &clock), 0);

  DBHANDLE db = 0;
  ASSERT_EQ(OpenDatabase("mail/jdoe.nsf", &db), NOERROR);
  DBREPLICAINFO replica{};
  ASSERT_EQ(NSFDbReplicaInfoGet(db, &replica), NOERROR);
  // The 16 digits are split into two 32-bit halves, the leading one in Innards[1]:
  // C1257A2B0056C3F1 gives C1257A2B there and 0056C3F1 in Innards[0].
  EXPECT_EQ(replica.ID.Innards[1], 0xC1257A2Bu);
  EXPECT_EQ(replica.ID.Innards[0], 0x0056C3F1u);
  EXPECT_TRUE(replica.Flags & REPLFLG_DISABLE);
  DBQUOTAINFO quota{};
  ASSERT_EQ(NSFDbQuotaGet("mail/jdoe.nsf", &quota), NOERROR);
  // The quota fields are in kilobytes, as in the description, and are compared without conversion.
  // The full-text size further down is in bytes.
  EXPECT_EQ(quota.SizeLimit, 2097152u);
  EXPECT_EQ(quota.CurrentDbSize, 524288u);
  DWORD options = 0, ftSize = 0;
  ASSERT_EQ(NSFDbGetOptions(db, &options), NOERROR);
  EXPECT_TRUE(options & DBOPTION_FT_INDEX);
  ASSERT_EQ(NSFDbFTSizeGet("mail/jdoe.nsf", &ftSize), NOERROR);
  EXPECT_EQ(ftSize, 10485760u);
  char info[NSF_INFO_SIZE], designClass[NSF_INFO_SIZE];
  ASSERT_EQ(NSFDbInfoGet(db, info), NOERROR);
  // The length passed is one less than the array, which leaves a byte for the terminating zero.
  // GetTextItem below is called in the same way.
  ParseDbInfo(info, INFOPARSE_DESIGN_CLASS, designClass, sizeof designClass - 1);
  EXPECT_STREQ(designClass, "StdR85Mail");

  NOTEID templateNote = 0;
  ASSERT_EQ(FindDesignNote(db, "$TemplateBuild", NOTE_CLASS_FIELD, &templateNote), NOERROR);
  NOTEHANDLE note = 0;
  ASSERT_EQ(NSFNoteOpen(db, templateNote, 0, &note), NOERROR);
  char text[128];
  GetTextItem(note, "$TemplateBuildName", text, sizeof text - 1);
  EXPECT_STREQ(text, "StdR85Mail");
  // The description names a template and a version but no date, so the item must be absent. 18 is
  // the length of the item name, which is passed without its terminator.
  EXPECT_NE(NSFItemInfo(note, "$TemplateBuildDate", 18, nullptr, nullptr, nullptr, nullptr), NOERROR);
  ASSERT_EQ(NSFNoteClose(note), NOERROR);

  // The first document: creation time, attachments with their sizes, and
  // deletions refused.
  NOTEID first = Json::parse(server.Dump("mail/jdoe"))["documents"][0]["noteId"];
  // The ID comes from the dump because the description gives this document none; it was assigned
  // by the load.
  ORIGINATORID oid{};
  ASSERT_EQ(NSFDbGetNoteInfo(db, first, &oid, nullptr, nullptr), NOERROR);
  // The creation time lives in the originator ID. The document was modified a day later, on 3
  // March, so mixing up the two times would fail here.
  EXPECT_EQ(emu::IsoFromTime(oid.Note), "2009-03-02T10:00:00Z");
  ASSERT_EQ(NSFNoteOpen(db, first, 0, &note), NOERROR);
  EXPECT_TRUE(NoteHasObjects(note, nullptr));
  BLOCKID item{}, value{};
  WORD type = 0;
  // The first $FILE item is plan.pdf. The next call continues from that item and overwrites item,
  // type and value with those of big.zip, the one checked below.
  ASSERT_EQ(NSFItemInfo(note, "$FILE", 5, &item, &type, &value, nullptr), NOERROR);
  ASSERT_EQ(NSFItemInfoNext(note, item, "$FILE", 5, &item, &type, &value, nullptr), NOERROR);
  EXPECT_EQ(type, TYPE_OBJECT);
  // The value of an item begins with a WORD holding its type, and the object record starts after
  // it. The address is valid only while the pool is locked, so the record is copied into object
  // before the unlock.
  const char* block = static_cast<const char*>(LockHandle(value.pool)) + value.block + sizeof(WORD);
  FILEOBJECT object{};
  const void* stored = block;
  ASSERT_EQ(ReadOnDiskRecord(&stored, RECORD_FILEOBJECT, &object, 1), NOERROR);
  UnlockHandle(value.pool);
  DWORD size = 0;
  ASSERT_EQ(NSFDbGetObjectSize(db, object.ObjectID, OBJECT_FILE, &size, nullptr, nullptr), NOERROR);
  // 50 * 1024 * 1024, the described size of big.zip. It exceeds what a 16-bit length could hold,
  // and it is reported without the description having supplied any content.
  EXPECT_EQ(size, 52428800u);
  ASSERT_EQ(NSFNoteClose(note), NOERROR);
  // The database was described with "allowDelete": false. The note is closed first, so the refusal
  // comes from the access rule and not from an open handle.
  EXPECT_EQ(StatusCode(NSFNoteDelete(db, first, 0)), ERR_NOACCESS);

  ASSERT_EQ(NSFDbClose(db), NOERROR);
  // Both opened notes and the database are closed by now, and the shut-down must have nothing to
  // report.
  EXPECT_EQ(server.Shutdown(), "");
}

TEST(Sample, SameOptionsSameServerAndAnotherSeedAnother) {
  emu::SampleOptions options{.mailFiles = 6, .docsPerMailFile = 40, .years = 5, .seed = 7};
  std::string a = test::MakeTempDir("sorvane-sample-a");
  std::string b = test::MakeTempDir("sorvane-sample-b");
  std::string c = test::MakeTempDir("sorvane-sample-c");
  ASSERT_EQ(emu::WriteSampleServer(options, a), "");
  ASSERT_EQ(emu::WriteSampleServer(options, b), "");
  // Only the seed changes between the second and the third sample, so the difference found below
  // can come from nothing else.
  options.seed = 8;
  ASSERT_EQ(emu::WriteSampleServer(options, c), "");
  std::map<std::string, std::string> dumpsA = DumpAll(a), dumpsB = DumpAll(b), dumpsC = DumpAll(c);
  EXPECT_EQ(dumpsA, dumpsB);
  // Covers the note times that dumps leave out: a sample that took one of them from the real clock
  // would have equal dumps and still fail here.
  EXPECT_EQ(StoredNotes(a), StoredNotes(b));
  EXPECT_EQ(ReadWhole(a + "/server.json"), ReadWhole(b + "/server.json"));
  EXPECT_NE(dumpsA, dumpsC);
  EXPECT_EQ(dumpsA.size(), 8u);  // directory, six mail files, statistics

  // The cases the add-in has to meet are there.
  Json names = Json::parse(dumpsA.at("names.nsf"));
  int persons = 0, mailIns = 0, elsewhere = 0;
  for (const Json& doc : names["documents"]) {
    const Json& items = doc["items"];
    if (items["Form"] == "Person") ++persons;
    if (items["Form"] == "Database") ++mailIns;
    // Counts entries homed on a server other than the sample's own. The key is tested first
    // because items is const, and operator[] on a const object requires the key to exist.
    if (items.contains("MailServer") && items["MailServer"] != "CN=Mail01/O=Acme") ++elsewhere;
  }
  EXPECT_GE(persons, 4);
  EXPECT_GE(mailIns, 2);
  EXPECT_GE(elsewhere, 2);
  Json stats = Json::parse(dumpsA.at("sorvane.nsf"));
  EXPECT_EQ(stats["design"], "statistics");
  EXPECT_FALSE(stats.contains("templateBuild"));  // the design's own: "sorvane" "1.2.3"
  std::map<std::string, int> forms;
  int bigAttachments = 0, smallAttachments = 0, responses = 0, withoutForm = 0, oooOn = 0;
  std::set<std::string> templates;
  for (const auto& [path, dump] : dumpsA) {
    if (path.rfind("mail/", 0) != 0) continue;
    Json db = Json::parse(dump);
    // A database whose template build is that of its design has no such key in the dump, so it is
    // filed under a label instead of a name.
    templates.insert(db.contains("templateBuild") ? db["templateBuild"]["name"].get<std::string>()
                                                  : "the design's own");
    if (db.contains("profiles") && db["profiles"].contains("outofofficeprofile") &&
        db["profiles"]["outofofficeprofile"]["CurrentStatus"] == "1")
      ++oooOn;
    for (const Json& doc : db["documents"]) {
      if (doc["items"].contains("Form"))
        ++forms[doc["items"]["Form"].get<std::string>()];
      else
        ++withoutForm;
      if (doc.contains("parent")) ++responses;
      // Large means strictly more than 10 MiB, so a file of exactly 10485760 bytes counts as
      // small. The conditional expression picks one of the two counters, and the increment applies
      // to the one picked.
      if (doc.contains("attachments"))
        for (const Json& file : doc["attachments"])
          (file["size"].get<uint64_t>() > 10u * 1024 * 1024 ? bigAttachments : smallAttachments)++;
    }
  }
  // operator[] yields 0 for a form never seen, so a missing form fails the comparison with its
  // name and does not throw.
  for (const char* form : {"Memo", "Reply", "Task", "Notice", "Appointment"}) EXPECT_GT(forms[form], 0) << form;
  // Exactly one over all six mail files together, not one in each.
  EXPECT_EQ(withoutForm, 1);
  EXPECT_GT(responses, 0);
  EXPECT_GT(smallAttachments, bigAttachments);
  EXPECT_TRUE(templates.count("StdR85Disc"));  // the foreign mail-in database
  (void)oooOn;
  fs::remove_all(a);
  fs::remove_all(b);
  fs::remove_all(c);
}

// FNV-1a over every database's path and dump.
uint64_t DigestOf(const std::map<std::string, std::string>& dumps) {
  uint64_t hash = 1469598103934665603ull;
  // The map is sorted by path, so the digest does not depend on the order in which the file system
  // lists the files. The line break keeps path and dump apart, and unsigned char stops bytes above
  // 127 from being sign-extended before the XOR.
  for (const auto& [path, dump] : dumps)
    for (unsigned char c : path + "\n" + dump) {
      hash ^= c;
      // The product wraps modulo 2^64, which is well defined for unsigned integers and part of the
      // digest.
      hash *= 1099511628211ull;
    }
  return hash;
}

TEST(Sample, TheSameOptionsGiveTheServerTheyHaveAlwaysGiven) {
  // The digest of the server these options gave when the sample was first
  // written; any change in what is drawn, or in which order, changes it.
  const emu::SampleOptions options{.mailFiles = 5, .docsPerMailFile = 12, .years = 4, .seed = 99};
  std::string dir = test::MakeTempDir("sorvane-sample-digest");
  ASSERT_EQ(emu::WriteSampleServer(options, dir), "");
  std::map<std::string, std::string> dumps = DumpAll(dir);
  // Five mail files, the directory and the statistics database. A wrong count is easier to
  // understand than a changed digest, so it is checked first.
  EXPECT_EQ(dumps.size(), 7u);
  // Covers the paths and dumps only: server.json and the note times missing from dumps do not
  // enter it. A change in the format of the dumps alters the value just as a change in the sample
  // does.
  EXPECT_EQ(DigestOf(dumps), 0xd886f08bc2922e2dull);
  EXPECT_EQ(SiblingsOf(dir), std::vector<std::string>{});
  fs::remove_all(dir);
}

TEST(Sample, TheAddInRunsOnItCleanly) {
  emu::SampleOptions options;
  options.mailFiles = 5;
  options.docsPerMailFile = 30;
  std::string dir = test::MakeTempDir("sorvane-sample-run");
  ASSERT_EQ(emu::WriteSampleServer(options, dir), "");
  std::string error;
  ASSERT_EQ(emu::PlatformInit(dir, &error), NOERROR) << error;
  // Keeps the platform's log from being echoed into the output of the test run.
  emu::SetLogEcho(false);
  DBHANDLE db = 0;
  ASSERT_EQ(OpenDatabase("sorvane.nsf", &db), NOERROR);
  NOTEID view = 0;
  // The view is looked up by the name the add-in's database must offer; it comes with the
  // statistics design and is not something this test creates.
  EXPECT_EQ(NIFFindView(db, "$AllMainByServer", NOTE_CLASS_VIEW, DFLAGPAT_VIEWS_AND_FOLDERS, &view, 0), NOERROR);
  ASSERT_EQ(NSFDbClose(db), NOERROR);
  EXPECT_EQ(emu::PlatformShutdown().Text(), "");
  fs::remove_all(dir);
}

// A sample under another server's name, with some mail files near and over
// their quota, and a pass of the add-in over it: every mail file it lists is
// found under that name, and the clean-up knows the stale entry as its own.
TEST(Sample, ServerNameAndQuotaLevelsAreThoseAskedFor) {
  const std::string server = "CN=Mail02/O=Acme";
  std::string dir = test::MakeTempDir("sorvane-sample-quota");
  // Two near and three over make five, which fits: of the eight mail files one is a foreign
  // database, so seven can be given a quota level.
  SimRun made = RunSim({"sample", dir, "--mail-files", "8", "--docs", "10", "--server", server,
                        "--near-quota", "2", "--over-quota", "3"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  std::map<std::string, std::string> dumps = DumpAll(dir);

  // The sample takes the name; the colleagues elsewhere move to the other one.
  int homed = 0, elsewhere = 0;
  const Json names = Json::parse(dumps.at("names.nsf"));
  for (const Json& doc : names["documents"]) {
    const Json& items = doc["items"];
    if (!items.contains("MailServer")) continue;
    if (items["MailServer"] == server) ++homed;
    else if (items["MailServer"] == "CN=Mail01/O=Acme") ++elsewhere;
    else ADD_FAILURE() << items.dump();
  }
  // Mail-in entries and persons count alike here, as long as their MailServer is the name asked
  // for.
  EXPECT_EQ(homed, 8 + 1);  // and the person without a mail file
  EXPECT_GE(elsewhere, 2);

  int over = 0, near = 0, analysed = 0;
  for (const auto& [path, dump] : dumps) {
    if (path.rfind("mail/", 0) != 0) continue;
    Json db = Json::parse(dump);
    const Json& quota = db["quota"];
    double limit = quota["limitKB"].get<double>(), size = quota["sizeKB"].get<double>();
    bool foreign = db["templateBuild"]["name"] == "StdR85Disc";
    if (!foreign) ++analysed;
    // A limit of 0 stands for no quota. Such a file has no level to check, and going on would
    // divide by zero.
    if (limit == 0) continue;
    // The warning is nine tenths of the limit, rounded down to whole kilobytes: a limit of 1001
    // gives 900.9 and so 900.
    EXPECT_EQ(quota["warningKB"].get<double>(), std::floor(limit * 9 / 10)) << path;
    double use = size / limit;
    // A file exactly at its limit counts as over. With a limit of 1000 KB, a size of 900 to 999 is
    // near and one of 1000 or more is over, so the two counts never overlap.
    if (use >= 1.0) ++over;
    if (use >= 0.9 && use < 1.0) ++near;
    if (use >= 0.9) {
      EXPECT_FALSE(foreign) << path;
    }
  }
  // Eight mail files less the foreign one. The number is used again at the end, where the pass has
  // to write as many results.
  EXPECT_EQ(analysed, 7);
  EXPECT_EQ(over, 3);
  EXPECT_EQ(near, 2);

  // The same options on the default server give other mail files, not
  // copies under the same replica IDs.
  std::string first = test::MakeTempDir("sorvane-sample-first");
  // The server name is the option that matters here; the quota options are left out as well, and
  // they are not what the replica IDs are compared for.
  ASSERT_EQ(RunSim({"sample", first, "--mail-files", "8", "--docs", "10"}).exitCode, 0);
  auto mailReplicaIds = [](const std::map<std::string, std::string>& of) {
    std::set<std::string> ids;
    for (const auto& [path, dump] : of)
      if (path.rfind("mail/", 0) == 0) ids.insert(Json::parse(dump)["replicaId"].get<std::string>());
    return ids;
  };
  std::set<std::string> here = mailReplicaIds(dumps), there = mailReplicaIds(DumpAll(first));
  // A set, so eight entries also prove that no two mail files of one sample share an ID.
  EXPECT_EQ(here.size(), 8u);
  for (const std::string& id : there) EXPECT_FALSE(here.count(id)) << id;
  fs::remove_all(first);

  test::ProcessResult pass = test::RunProgram(std::string(SORVANE_BIN_DIR) + "/sorvane", {"--data", dir});
  ASSERT_EQ(pass.exitCode, 0) << pass.err;
  // The exit code alone is not enough: a pass in which single mail files failed still ends with 0,
  // and its error lines show only in the log on standard output.
  EXPECT_EQ(pass.out.find("ERROR"), std::string::npos) << pass.out;
  int mains = 0;
  std::string stats;
  ASSERT_EQ(emu::DumpDatabase(dir + "/sorvane.nsf", &stats), "");
  const Json statsDb = Json::parse(stats);
  for (const Json& doc : statsDb["documents"]) {
    const Json& items = doc["items"];
    // This database spells the item "FORM", while the directory uses "Form"; JSON keys are
    // case-sensitive, so the two spellings cannot be swapped.
    if (items["FORM"] != "Main") continue;
    ++mains;
    EXPECT_EQ(items["mfServer"], server);
    EXPECT_NE(items["mfPath"], "mail\\former.nsf");  // the stale entry is gone
  }
  // One main document for each analysed mail file: the foreign database gets none, and no file is
  // written twice.
  EXPECT_EQ(mains, analysed);
  fs::remove_all(dir);
}

// Both texts are string literals, so plain pointers are enough. A message that ends at the colon
// fixes only the path of the offending value and leaves the wording after it free.
struct BadInput {
  const char* json;
  const char* message;  // the start of the message after "sorvane-sim: "
};

TEST(SimTool, BadInputIsRefusedWithItsPathAndNothingIsWritten) {
  const BadInput cases[] = {
      {"{", "(top): not valid JSON"},
      {"[]", "(top): a server description object is expected"},
      {R"({"databases": []})", "server: missing"},
      {R"({"server": "S", "colck": "x"})", "colck: unknown key"},
      {R"({"server": "S", "clock": "yesterday"})", "clock: not a valid time"},
      {R"({"server": "S", "config": {"A": [1]}})", "config.A: a text or an integer is expected"},
      {R"({"server": "S", "config": {"A": "1\n2"}})", "config.A: contains a line break"},
      {R"({"server": "S", "faults": [{"op": "NSFNoteOpen", "nth": 0}]})", "faults[0].nth:"},
      {R"({"server": "S", "faults": [{"db": "x"}]})", "faults[0]."},
      {R"({"server": "S", "faults": [{"op": "NSFNoteOpen"}, {"op": "NSFNoteOpne", "status": 549}]})",
       "faults[1].op: \"NSFNoteOpne\" names no operation (a rule for it would never fire)"},
      {R"({"server": "S", "readBufferLimit": 0})", "readBufferLimit:"},
      {R"({"server": "S", "databases": [{"path": "../out.nsf"}]})", "databases[0].path:"},
      {R"({"server": "S", "databases": [{"path": "/etc/x.nsf"}]})", "databases[0].path:"},
      {R"({"server": "S", "databases": [{"path": "notes.ini"}]})", "databases[0].path:"},
      {R"({"server": "S", "databases": [{"path": "a.nsf"}, {"path": "A"}]})",
       "databases[1].path: \"A.nsf\" is already used by databases[0]"},
      {R"({"server": "S", "databases": [{"path": "b"}, {"path": "b.nsf/z"}, {"path": "a"}, {"path": "b.nsf/c"}]})",
       "databases[1].path: lies inside the database file \"b.nsf\""},
      {R"({"server": "S", "databases": [{"path": "a", "design": "mial"}]})", "databases[0].design:"},
      {R"({"server": "S", "databases": [{"path": "a", "replicaId": "C1257A2B0056C3F"}]})",
       "databases[0].replicaId: 16 hexadecimal digits"},
      {R"({"server": "S", "databases": [{"path": "a", "quota": {"limitKB": -1}}]})",
       "databases[0].quota.limitKB:"},
      {R"({"server": "S", "databases": [{"path": "a", "templateBuild": {"nmae": "x"}}]})",
       "databases[0].templateBuild.nmae: unknown key"},
      {R"({"server": "S", "databases": [{"path": "a", "views": [{"name": 5}]}]})", "databases[0].views[0]"},
      {R"({"server": "S", "databases": [{"path": "a", "profiles": {"P": 5}}]})", "databases[0].profiles.P:"},
      {R"({"server": "S", "databases": [{"path": "a"}, {"path": "b", "documents": [{}, {}, {}, {}, {}, {"items": {"PostedDate": {"time": "2009-13-01T00:00:00Z"}}}]}]})",
       "databases[1].documents[5].items.PostedDate.time: not a valid time"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"items": {"X": true}}]}]})",
       "databases[0].documents[0].items.X: not a valid item value"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"items": {"X": ["a", 1]}}]}]})",
       "databases[0].documents[0].items.X[1]: a text is expected"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"items": {"X": "a\u0000b"}}]}]})",
       "databases[0].documents[0].items.X: contains a NUL character"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"items": {"X": {"type": 768, "hex": "00"}}}]}]})",
       "databases[0].documents[0].items.X: not a valid value of type 0x0300"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"items": [["X"]]}]}]})",
       "databases[0].documents[0].items[0]: a pair [name, value] is expected"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"attachments": [{"name": "x", "size": 4294967296}]}]}]})",
       "databases[0].documents[0].attachments[0].size:"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"parent": 1}]}]})",
       "databases[0].documents[0].parent: no document has this index"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"parent": 1}, {"parent": 0}]}]})",
       "databases[0].documents[0].parent: the parents form a ring"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"noteId": 8}, {"noteId": 8}]}]})",
       "databases[0].documents[1].noteId: already used by databases[0].documents[0]"},
      {R"({"server": "S", "databases": [{"path": "a", "documents": [{"noteId": 6}]}]})",
       "databases[0].documents[0].noteId:"},
      {R"({"server": "S", "databases": [{"path": "a", "design": "mail", "documents": [{"noteId": 4}]}]})",
       "databases[0].documents[0].noteId: already used by a design note"},
  };

  // A server already in place must survive every refused load unchanged.
  std::string dir = test::MakeTempDir("sorvane-refused");
  ASSERT_EQ(emu::LoadServerFromJson(kRichServer, dir), "");
  std::map<std::string, std::string> before = DumpAll(dir);
  std::string input = dir + ".input.json";
  std::string fresh = dir + "-fresh";
  for (const BadInput& bad : cases) {
    SCOPED_TRACE(bad.json);
    WriteFile(input, bad.json);
    SimRun run = RunSim({"load", input, dir});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err.rfind(std::string("sorvane-sim: ") + bad.message, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    SimRun freshRun = RunSim({"load", input, fresh});
    EXPECT_EQ(freshRun.exitCode, 2);
    EXPECT_FALSE(fs::exists(fresh));
  }
  EXPECT_EQ(DumpAll(dir), before);
  fs::remove(input);
  EXPECT_EQ(SiblingsOf(dir), std::vector<std::string>{});

  // Arguments.
  EXPECT_EQ(RunSim({"load", dir + ".missing.json", fresh}).exitCode, 2);
  EXPECT_EQ(RunSim({"load", input}).exitCode, 2);
  EXPECT_EQ(RunSim({"dump", dir + "/none.nsf"}).exitCode, 2);
  EXPECT_EQ(RunSim({"dump", dir + "/notes.ini"}).exitCode, 2);
  EXPECT_EQ(RunSim({"sample", fresh, "--docs", "many"}).exitCode, 2);
  EXPECT_EQ(RunSim({"sample", fresh, "--mail-files", "0"}).exitCode, 2);
  EXPECT_EQ(RunSim({"sample", fresh, "--mail-files", "10001"}).exitCode, 2);
  EXPECT_EQ(RunSim({"sample", fresh, "--docs", "100001"}).exitCode, 2);
  EXPECT_EQ(RunSim({"sample", fresh, "--colour", "1"}).exitCode, 2);
  EXPECT_EQ(RunSim({"frobnicate"}).exitCode, 2);
  // Each refusal of the options is one line that names the option.
  const std::pair<std::vector<std::string>, std::string> refusals[] = {
      {{"sample", fresh, "--docs", "many"},
       "sample: --docs: a number from 0 to 100000 is expected, not \"many\""},
      {{"sample", fresh, "--years=0"}, "sample: --years: a number from 1 to 60 is expected, not \"0\""},
      {{"sample", fresh, "--seed", "-5"}, "sample: --seed: a non-negative integer is expected, not \"-5\""},
      {{"sample", fresh, "--mail-files"}, "sample: --mail-files needs a value"},
      {{"sample", fresh, "--colour=red"}, "sample: unknown option --colour (see sorvane-sim sample --help)"},
      {{"sample", fresh, "again"}, "sample: more than one directory given: again"},
      {{"sample", "--docs", "5"}, "sample: expects DIR (see sorvane-sim sample --help)"},
      {{"sample", fresh, "--server", ""}, "sample: --server: a server name is expected"},
      {{"sample", fresh, "--server", "Mail\n01"}, "sample: --server: contains a control character"},
      {{"sample", fresh, "--mail-files", "5", "--near-quota", "2", "--over-quota", "3"},
       "sample: --near-quota and --over-quota: 5 mail files asked for, but only 4 of the 5 are analysed"},
      {{"load", input, fresh, "--force"}, "load: expects FILE.json DIR (see sorvane-sim load --help)"},
      {{"frobnicate"}, "unknown command \"frobnicate\" (see sorvane-sim --help)"},
  };
  for (const auto& [args, message] : refusals) {
    SimRun run = RunSim(args);
    EXPECT_EQ(run.exitCode, 2) << message;
    EXPECT_EQ(run.err, "sorvane-sim: " + message + "\n");
  }
  EXPECT_FALSE(fs::exists(fresh));
  // A directory that holds something other than a server is not replaced.
  std::string other = test::MakeTempDir("sorvane-not-a-server");
  WriteFile(other + "/precious.txt", "keep me");
  WriteFile(input, R"({"server": "S"})");
  EXPECT_EQ(RunSim({"load", input, other}).exitCode, 2);
  EXPECT_EQ(ReadWhole(other + "/precious.txt"), "keep me");
  fs::remove(input);
  fs::remove_all(other);

  for (const char* command : {"load", "dump", "sample"}) {
    SimRun help = RunSim({command, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind(std::string("usage: sorvane-sim ") + command, 0), 0u);
  }
  EXPECT_EQ(RunSim({"--help"}).exitCode, 0);

  // dump through the binary prints what DumpDatabase gives.
  SimRun dump = RunSim({"dump", dir + "/mail/jdoe.nsf"});
  EXPECT_EQ(dump.exitCode, 0);
  EXPECT_EQ(dump.out, before.at("mail/jdoe.nsf"));
  fs::remove_all(dir);
}

// A description big enough that a load takes a while.
std::string BigDescription(const std::string& marker) {
  Json root = Json::object();
  root["server"] = "CN=Mail01/O=Acme";
  root["clock"] = "2026-06-30T08:00:00Z";
  root["databases"] = Json::array();
  // Three databases of 1000 documents each. The paths and the number of documents do not depend on
  // the marker, so an old and a new server differ only in the subjects, and a mixture of the two
  // would match neither.
  for (int d = 0; d < 3; ++d) {
    Json db = Json::object();
    db["path"] = "mail/user" + std::to_string(d) + ".nsf";
    db["design"] = "mail";
    Json docs = Json::array();
    for (int i = 0; i < 1000; ++i) {
      Json doc = Json::object();
      doc["items"] = Json{{"Form", "Memo"}, {"Subject", marker + " " + std::to_string(i)},
                          {"PostedDate", Json{{"time", "2020-01-01T10:00:00Z"}}}};
      // Every tenth document, 100 in each database, with sizes from 1000 to 1990 bytes, so that a
      // load also has attachments to write.
      if (i % 10 == 0) doc["attachments"] = Json::array({Json{{"name", "a.pdf"}, {"size", 1000 + i}}});
      docs.push_back(doc);
    }
    db["documents"] = docs;
    root["databases"].push_back(db);
  }
  return root.dump();
}

using ServerWrite = std::function<std::string(const std::string& dir)>;

// Kills writeNew at random moments while it replaces the server writeOld
// made in dir: each time, dir must hold the old server or the new one whole.
void KillWhileReplacing(const std::string& name, const ServerWrite& writeOld, const ServerWrite& writeNew) {
  // The new server is first written on its own to learn its dumps. This requires writeNew to give
  // the same server on every call, and one that differs from the old: otherwise the rounds below
  // could not tell them apart.
  std::string reference = test::MakeTempDir(name + "-ref");
  ASSERT_EQ(writeNew(reference), "");
  std::map<std::string, std::string> newDumps = DumpAll(reference);
  fs::remove_all(reference);

  std::string dir = test::MakeTempDir(name);
  ASSERT_EQ(writeOld(dir), "");
  std::map<std::string, std::string> oldDumps = DumpAll(dir);
  auto started = std::chrono::steady_clock::now();
  // Timed while it replaces the old server, as in the rounds, so that the measured span includes
  // the switch from one to the other and not just the writing.
  ASSERT_EQ(writeNew(dir), "");
  long writeMicros = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();

  constexpr int kRounds = 6;
  // A fixed seed repeats the same draws in every run. The delays still vary, because each is
  // reduced by the time measured on this machine.
  std::mt19937_64 random(12345);
  int sawOld = 0, sawNew = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts from the old server.
    ASSERT_EQ(writeOld(dir), "");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      std::string error = writeNew(dir);
      // _exit leaves the child at once: it must not go on with the remaining tests, and it must
      // not flush output buffers copied from the parent a second time.
      _exit(error.empty() ? 0 : 1);
    }
    // A delay from 0 to 1.2 times the measured duration: for 500000 microseconds, up to 600000.
    // The last part lets some writes finish before the kill. Adding 1 makes the upper end
    // reachable and keeps the divisor above zero.
    long delay = static_cast<long>(random() % static_cast<uint64_t>(writeMicros * 6 / 5 + 1));
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    // The child may have finished already. Until waitpid collects it the process ID stays taken,
    // so the signal cannot reach another process.
    kill(child, SIGKILL);
    int status = 0;
    // The status is not examined, because being killed and finishing are both expected. The wait
    // itself is needed: it ensures that the child no longer writes while the directory is read.
    waitpid(child, &status, 0);

    // Checked apart from the dumps and fatally: a directory caught without its server file would
    // be neither of the two servers, whatever databases it holds.
    ASSERT_TRUE(fs::exists(dir + "/server.json")) << "round " << round;
    std::map<std::string, std::string> dumps = DumpAll(dir);
    if (dumps == oldDumps) {
      ++sawOld;
    } else {
      // Not the old server, so it has to equal the new one in full. A missing, additional or
      // half-written database makes the maps differ.
      EXPECT_EQ(dumps, newDumps) << "round " << round << ": neither the old server nor the new one";
      ++sawNew;
    }
  }
  EXPECT_EQ(sawOld + sawNew, kRounds);
  // The next write clears what killed ones left beside the directory.
  ASSERT_EQ(writeOld(dir), "");
  // A killed write has no chance to tidy up after itself, so leftovers are allowed after each
  // round and only have to be gone once a write has completed.
  EXPECT_EQ(SiblingsOf(dir), std::vector<std::string>{});
  fs::remove_all(dir);
}

TEST(Description, AKilledLoadLeavesTheOldServerOrTheNewOneWhole) {
  // Both have the same size and differ in the marker alone, so replacing one by the other changes
  // every mail database.
  std::string oldJson = BigDescription("old"), newJson = BigDescription("new");
  KillWhileReplacing(
      "sorvane-kill", [&oldJson](const std::string& dir) { return emu::LoadServerFromJson(oldJson, dir); },
      [&newJson](const std::string& dir) { return emu::LoadServerFromJson(newJson, dir); });
}

TEST(Sample, AKilledSampleLeavesTheOldServerOrTheNewOneWhole) {
  std::string oldJson = BigDescription("old");
  emu::SampleOptions options;
  // Three mail files of 300 documents make a write long enough to be hit midway. The seed keeps
  // its default, so every call draws the same server as the reference.
  options.mailFiles = 3;
  options.docsPerMailFile = 300;
  KillWhileReplacing(
      "sorvane-kill-sample", [&oldJson](const std::string& dir) { return emu::LoadServerFromJson(oldJson, dir); },
      [&options](const std::string& dir) { return emu::WriteSampleServer(options, dir); });
}

}  // namespace
