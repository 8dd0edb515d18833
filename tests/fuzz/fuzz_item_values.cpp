// Fuzz target: the stored item values as the add-in reads them. The input
// chooses the items of the directory's person documents, of two mail files'
// documents and profiles, and the server's settings: wrong types, texts of
// 100,000 bytes with NUL and control characters, text lists at the
// 65,535-byte limit, dates far in the past and future, negative, huge and
// non-finite numbers, more than 100 years of mail, and mail file paths that
// lead out of the data directory. One pass of the add-in runs over it.
//
// Every pass must end through its normal way out with nothing left open,
// write only whole log lines of its own form, and change nothing outside the
// data directory.
#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator/descriptions/description.h"
#include "emulator/emulator.h"
#include "fuzz/fuzz_support.h"
#include "platform/platform.h"
#include "task/task.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr char kServerName[] = "CN=Mail01/O=Acme";
constexpr size_t kMaxTextList = 65535;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

Json Raw(WORD type, const std::string& bytes) { return Json{{"type", type}, {"hex", Hex(bytes)}}; }

std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

// A text of the given length made from a short fuzzed pattern, so that long
// texts cost the input little.
std::string Repeated(FuzzedDataProvider& in, size_t length) {
  std::string pattern = in.ConsumeRandomLengthString(16);
  if (pattern.empty()) pattern = "x";
  std::string text;
  text.reserve(length);
  while (text.size() < length) text += pattern;
  text.resize(length);
  return text;
}

// A text list whose stored form is exactly `bytes` long (at most 65,535):
// the count WORD, then a length WORD and the text of every entry.
std::string TextListOfSize(FuzzedDataProvider& in, size_t bytes) {
  size_t entries = in.ConsumeIntegralInRange<size_t>(1, 8);
  if (bytes < 2 + 2 * entries) bytes = 2 + 2 * entries;
  size_t textBytes = bytes - 2 - 2 * entries;
  std::string value;
  WORD count = static_cast<WORD>(entries);
  value += Bytes(&count, 2);
  std::string texts;
  for (size_t i = 0; i < entries; ++i) {
    WORD length = static_cast<WORD>(i + 1 == entries ? textBytes - textBytes / entries * i
                                                     : textBytes / entries);
    value += Bytes(&length, 2);
    texts += Repeated(in, length);
  }
  return value + texts;
}

TIMEDATE FuzzTime(FuzzedDataProvider& in) {
  TIMEDATE time{};
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:  // a real date anywhere from year 1 to 9999
      emu::TimeFromIso(std::to_string(1000 + in.ConsumeIntegralInRange(0, 8999)) + "-06-15T12:00:00Z",
                       &time);
      if (in.ConsumeBool()) emu::TimeFromIso("0001-01-01T00:00:00Z", &time);
      break;
    case 1:  // the years around the server's clock
      emu::TimeFromIso(std::to_string(1900 + in.ConsumeIntegralInRange(0, 200)) + "-01-01T00:00:00Z",
                       &time);
      break;
    default:  // any two words, most of them no real date
      time.Innards[0] = in.ConsumeIntegral<uint32_t>();
      time.Innards[1] = in.ConsumeIntegral<uint32_t>();
      break;
  }
  return time;
}

Json FuzzValue(FuzzedDataProvider& in) {
  // The long texts and lists are picked less often than the rest: they cost
  // most of a pass's time.
  int kind = in.ConsumeIntegralInRange(0, 11);
  if ((kind == 2 || kind == 3) && in.ConsumeIntegralInRange(0, 3) != 0) kind = 1;
  switch (kind) {
    case 0:
      return in.ConsumeRandomLengthString(64);
    case 1:  // raw text: NUL and control characters included
      return Raw(TYPE_TEXT, in.ConsumeRandomLengthString(300));
    case 2:  // a text of 100,000 bytes
      return Raw(TYPE_TEXT, Repeated(in, in.ConsumeBool() ? 100000 : in.ConsumeIntegralInRange(250, 70000)));
    case 3:  // a text list at (or near) the limit
      return Raw(TYPE_TEXT_LIST,
                 TextListOfSize(in, kMaxTextList - in.ConsumeIntegralInRange<size_t>(0, 3)));
    case 4: {
      Json list = Json::array();
      size_t entries = in.ConsumeIntegralInRange(0, 4);
      for (size_t i = 0; i < entries; ++i) list.push_back(in.ConsumeRandomLengthString(40));
      return list;
    }
    case 5: {  // numbers: negative, huge, non-finite, any bit pattern
      double number = 0;
      switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: number = static_cast<double>(in.ConsumeIntegral<int64_t>()); break;
        case 1: number = in.ConsumeFloatingPoint<double>(); break;
        default: {
          uint64_t bits = in.ConsumeIntegral<uint64_t>();
          std::memcpy(&number, &bits, sizeof number);
          break;
        }
      }
      return Raw(TYPE_NUMBER, Bytes(&number, sizeof number));
    }
    case 6: {
      TIMEDATE time = FuzzTime(in);
      return Json{{"time", Json::array({time.Innards[0], time.Innards[1]})}};
    }
    case 7: {  // any type, any bytes
      WORD type = in.ConsumeIntegral<WORD>();
      if (type == TYPE_NUMBER || type == TYPE_TIME || type == TYPE_TEXT_LIST || type == TYPE_OBJECT)
        type = 0x0001;
      return Raw(type, in.ConsumeRandomLengthString(64));
    }
    case 8:
      return Json{{"attachment", {{"name", "f" + std::to_string(in.ConsumeIntegral<uint8_t>())},
                                  {"size", in.ConsumeIntegral<uint32_t>()}}}};
    case 9:
      return Raw(TYPE_TEXT, "");
    case 10:
      return Json::array();
    default:
      return static_cast<double>(in.ConsumeIntegralInRange<int32_t>(-1000, 1000));
  }
}

// Item names the add-in reads, and a few it does not.
const char* const kItemNames[] = {
    "Form", "PostedDate", "DeliveredDate", "$FILE", "MailFile", "MailServer", "FullName",
    "CurrentStatus", "GeneralSubject", "GeneralMessage", "FirstDayOut", "FirstDayBack",
    "ExcludeInternet", "SpecialPeople", "ExcludePeople", "ExcludeDomains", "Owner",
    "Subject", "Body", "$TITLE"};

const char* const kForms[] = {"Memo", "Reply", "Task", "Notice", "Appointment", "Person", "Database"};

// Items: the expected ones with a fuzzed chance of a wrong value, then extra
// items by name.
Json FuzzItems(FuzzedDataProvider& in, const std::vector<std::pair<const char*, Json>>& expected) {
  Json items = Json::array();
  for (const auto& [name, value] : expected)
    items.push_back(Json::array({name, in.ConsumeIntegralInRange(0, 3) == 0 ? FuzzValue(in) : value}));
  size_t extra = in.ConsumeIntegralInRange(0, 4);
  for (size_t i = 0; i < extra; ++i) {
    const char* name = kItemNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kItemNames) - 1)];
    items.push_back(Json::array({name, FuzzValue(in)}));
  }
  return items;
}

std::string MailFilePath(FuzzedDataProvider& in, const std::string& scratch) {
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0: return "../outside/victim";
    case 1: return scratch + "/outside/victim.nsf";
    case 2: return "mail/../../outside/victim.nsf";
    case 3: return ".queues/x";
    case 4: return "sorvane.nsf";
    case 5: return in.ConsumeRandomLengthString(40);
    case 6: return "mail\\u1";
    default: return in.ConsumeBool() ? "mail/u0" : "mail/u1.nsf";
  }
}

Json Description(FuzzedDataProvider& in, const std::string& scratch) {
  Json root = Json::object();
  root["server"] = kServerName;
  root["clock"] = "2026-06-30T08:00:00Z";
  root["config"] = Json{{"SORVANE_DEBUG", in.ConsumeBool() ? "1" : "0"},
                        {"SORVANE_OLD_DOCS", std::to_string(in.ConsumeIntegral<int32_t>())}};
  Json databases = Json::array();

  Json people = Json::array();
  size_t persons = in.ConsumeIntegralInRange(1, 3);
  for (size_t i = 0; i < persons; ++i) {
    bool mailIn = in.ConsumeIntegralInRange(0, 3) == 0;
    Json doc = Json::object();
    doc["items"] = FuzzItems(
        in, {{"Form", mailIn ? "Database" : "Person"},
             {"FullName", Json::array({"CN=User " + std::to_string(i) + "/O=Acme"})},
             {"MailServer", kServerName},
             {"MailFile", MailFilePath(in, scratch)}});
    people.push_back(doc);
  }
  databases.push_back(Json{{"path", "names.nsf"}, {"design", "directory"}, {"documents", people}});

  for (int m = 0; m < 2; ++m) {
    Json mail = Json::object();
    mail["path"] = "mail/u" + std::to_string(m) + ".nsf";
    mail["design"] = "mail";
    if (in.ConsumeBool())
      mail["templateBuild"] = Json{{"name", in.ConsumeBool() ? "StdR85Mail" : in.ConsumeRandomLengthString(20)},
                                   {"version", in.ConsumeRandomLengthString(12)}};
    mail["profiles"] = Json{
        {"outofofficeprofile",
         FuzzItems(in, {{"CurrentStatus", in.ConsumeBool() ? "1" : "0"},
                        {"GeneralSubject", "Away"},
                        {"FirstDayOut", FuzzValue(in)},
                        {"SpecialPeople", Json::array({"A", "B"})}})},
        {"CalendarProfile", FuzzItems(in, {{"Owner", "CN=User " + std::to_string(m) + "/O=Acme"}})}};
    Json docs = Json::array();
    size_t count = in.ConsumeIntegralInRange(0, 12);
    // Sometimes a document for each of more than 100 years.
    bool manyYears = in.ConsumeIntegralInRange(0, 7) == 0;
    if (manyYears) count = 101 + in.ConsumeIntegralInRange(0, 4);
    int firstYear = 1900 + in.ConsumeIntegralInRange(0, 20);
    for (size_t i = 0; i < count; ++i) {
      Json doc = Json::object();
      const char* form = kForms[in.ConsumeIntegralInRange<size_t>(0, std::size(kForms) - 1)];
      Json posted;
      if (manyYears) {
        TIMEDATE time{};
        emu::TimeFromIso(std::to_string(firstYear + static_cast<int>(i)) + "-03-01T10:00:00Z", &time);
        posted = Json{{"time", Json::array({time.Innards[0], time.Innards[1]})}};
      } else {
        TIMEDATE time = FuzzTime(in);
        posted = Json{{"time", Json::array({time.Innards[0], time.Innards[1]})}};
      }
      doc["items"] = manyYears ? Json::array({Json::array({"Form", form}), Json::array({"PostedDate", posted})})
                               : FuzzItems(in, {{"Form", form}, {"PostedDate", posted}});
      if (in.ConsumeIntegralInRange(0, 3) == 0) {
        Json files = Json::array();
        size_t n = in.ConsumeIntegralInRange(1, 3);
        for (size_t k = 0; k < n; ++k)
          files.push_back(Json{{"name", "a" + std::to_string(k) + ".pdf"}, {"size", in.ConsumeIntegral<uint32_t>()}});
        doc["attachments"] = files;
      }
      docs.push_back(doc);
    }
    mail["documents"] = docs;
    databases.push_back(mail);
  }
  databases.push_back(Json{{"path", "sorvane.nsf"}, {"design", "statistics"}});
  root["databases"] = databases;
  return root;
}

std::string ReadWhole(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A database outside the data directory that no pass may touch.
struct Outside {
  std::string dir;
  std::string victim;
  std::string bytes;
};

const Outside& OutsideVictim() {
  static const Outside outside = [] {
    Outside o;
    o.dir = fuzz::ScratchDir() + "/outside";
    std::string error = emu::LoadServerFromJson(
        R"({"server": "CN=Other/O=Acme", "databases": [{"path": "victim.nsf", "design": "mail"}]})",
        o.dir);
    fuzz::Require(error.empty(), "cannot write the outside database: " + error);
    o.victim = o.dir + "/victim.nsf";
    o.bytes = ReadWhole(o.victim);
    return o;
  }();
  return outside;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& scratch = fuzz::ScratchDir();
  const Outside& outside = OutsideVictim();
  const std::vector<std::string> outsideEntries = fuzz::Entries(outside.dir);
  const std::string dir = scratch + "/server";

  FuzzedDataProvider in(data, size);
  bool scanDisabled = in.ConsumeIntegralInRange(0, 5) == 0;
  std::string error = emu::LoadServerFromDescription(Description(in, scratch), dir);
  // The generator keeps within the format; a refusal is still one line.
  fuzz::Require(fuzz::OneLineText(error), "a refusal is not one line: " + error);
  if (!error.empty()) return 0;

  emu::SetLogEcho(false);
  std::string initError;
  fuzz::Require(emu::PlatformInit(dir, &initError) == NOERROR, "PlatformInit: " + initError);
  char program[] = "sorvane";
  char scanSwitch[] = "-s";
  char* argv[] = {program, scanSwitch, nullptr};
  STATUS status = TaskMain(nullptr, scanDisabled ? 2 : 1, argv);
  fuzz::Require(status == NOERROR, "TaskMain returned " + std::to_string(status));

  std::vector<std::string> log = emu::LogTexts();
  fuzz::Require(!log.empty() && log.back() == "Sorvane: Shutdown", "the pass did not end with its shut-down line");
  for (const std::string& line : log) {
    fuzz::Require(line.rfind("Sorvane: ", 0) == 0, "a log line of another form: " + line);
    fuzz::Require(fuzz::OneLineText(line), "a log line with a control character: " + line);
  }
  emu::LeakReport report = emu::PlatformShutdown();
  fuzz::Require(report.Clean(), "handles left open: " + report.Text());

  const std::vector<std::string> expected = {"outside", "server"};
  fuzz::Require(fuzz::Entries(scratch) == expected, "something was written beside the data directory");
  fuzz::Require(fuzz::Entries(outside.dir) == outsideEntries, "a file appeared outside the data directory");
  fuzz::Require(ReadWhole(outside.victim) == outside.bytes, "the database outside the data directory changed");
  return 0;
}
