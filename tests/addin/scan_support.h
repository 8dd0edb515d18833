// Small mail files for the document scan tests, and what the scan should make
// of them, worked out from the descriptions.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "addin/process_support.h"

namespace scan {

using sv::Json;

constexpr char REPID[] = "C1257A2B0056C3F1";
constexpr char PATH[] = "mail/jdoe";
constexpr double MIB = 1048576.0;

inline Json Time(const std::string& iso) { return Json{{"time", iso}}; }

// A document with a form, and optionally a "PostedDate", further items and
// attachments ({"name", "size"} pairs).
inline Json Document(const std::string& form, const std::string& postedDate, const Json& extra = Json::object(),
                     const Json& attachments = Json::array()) {
  Json items = Json::object();
  if (!form.empty()) items["Form"] = form;
  if (!postedDate.empty()) items["PostedDate"] = Time(postedDate);
  for (auto it = extra.begin(); it != extra.end(); ++it) items[it.key()] = it.value();
  Json doc{{"items", items}};
  if (!attachments.empty()) doc["attachments"] = attachments;
  return doc;
}

inline Json Attachment(const std::string& name, long long size) { return Json{{"name", name}, {"size", size}}; }

// Jane Doe's mail file "mail/jdoe" with the documents, on a server with the
// debug lines on and documents older than oldDocMonths counting as old.
inline Json OneMailFile(const Json& documents, const Json& faults = Json::array(), int oldDocMonths = 18) {
  Json mail = sv::MailDb("mail/jdoe.nsf", REPID);
  mail["documents"] = documents;
  Json server =
      sv::Server(Json::array({sv::Person("CN=Jane Doe/O=Acme", PATH)}), Json::array({mail}), Json::array(), faults);
  server["config"]["SORVANE_OLD_DOCS"] = std::to_string(oldDocMonths);
  return server;
}

// The bytes the scan counts for a stored document: every item's value
// without its type word. Texts are their bytes, numbers and times 8 bytes, a
// text list its count, one length per entry and the texts, a "$FILE" item its
// 38-byte file object record and the file name.
inline double ValueSize(const Json& value) {
  if (value.is_string()) return static_cast<double>(value.get<std::string>().size());
  if (value.is_number()) return 8;
  if (value.is_array()) {
    double size = 2;
    for (const Json& entry : value) size += 2 + static_cast<double>(entry.get<std::string>().size());
    return size;
  }
  if (value.contains("time")) return 8;
  if (value.contains("attachment"))
    return 38 + static_cast<double>(value["attachment"]["name"].get<std::string>().size());
  if (value.contains("hex")) return static_cast<double>(value["hex"].get<std::string>().size() / 2);
  ADD_FAILURE() << "no size known for " << value.dump();
  return 0;
}

inline double DocSize(const Json& doc) {
  double size = 0;
  const Json& items = doc["items"];
  if (items.is_array()) {
    for (const Json& pair : items) size += ValueSize(pair[1]);
  } else {
    for (auto it = items.begin(); it != items.end(); ++it) size += ValueSize(it.value());
  }
  if (doc.contains("attachments"))
    for (const Json& file : doc["attachments"])
      size += 38 + static_cast<double>(file["name"].get<std::string>().size());
  return size;
}

inline double AttachmentBytes(const Json& doc) {
  double size = 0;
  if (doc.contains("attachments"))
    for (const Json& file : doc["attachments"]) size += file["size"].get<double>();
  return size;
}

// What one year document should hold. Size classes are numbered 1 to 11.
struct Bucket {
  double year;
  double docs;
  double totalSize;
  std::array<double, 11> attCount{};
  std::array<double, 11> attSize{};
  double attTotal = 0;
};

// Adds an attachment of the size to the class given by hand.
inline void AddAttachment(Bucket* bucket, int sizeClass, double size) {
  bucket->attCount[sizeClass - 1] += 1;
  bucket->attSize[sizeClass - 1] += size;
  bucket->attTotal += size;
  bucket->totalSize += size;
}

inline void ExpectYearDoc(const sv::Doc& doc, const Bucket& want) {
  SCOPED_TRACE("year " + std::to_string(static_cast<int>(want.year)));
  EXPECT_EQ(doc.Number("InfoDate"), want.year);
  EXPECT_EQ(doc.Number("itmTotal"), want.docs);
  EXPECT_EQ(doc.Number("noteTotalSize"), want.totalSize);
  EXPECT_EQ(doc.Number("AttTotal"), want.attTotal);
  for (int k = 1; k <= 11; ++k) {
    EXPECT_EQ(doc.Number("att" + std::to_string(k)), want.attCount[k - 1]) << "att" << k;
    EXPECT_EQ(doc.Number("attTot" + std::to_string(k)), want.attSize[k - 1]) << "attTot" << k;
  }
}

inline void ExpectYearDocs(const std::string& dump, const std::string& form, const std::vector<Bucket>& want) {
  SCOPED_TRACE(form);
  std::vector<sv::Doc> docs = sv::DocsOfForm(dump, form);
  ASSERT_EQ(docs.size(), want.size());
  for (size_t i = 0; i < docs.size(); ++i) ExpectYearDoc(docs[i], want[i]);
}

inline void ExpectMainTotals(const std::string& dump, double items, double oldSize, double attachments,
                             double oldCount) {
  sv::Doc main = sv::MainDocOf(dump, REPID);
  EXPECT_EQ(main.Number("TotItem"), items);
  EXPECT_EQ(main.Number("TotOldSize"), oldSize);
  EXPECT_EQ(main.Number("TotalAtt"), attachments);
  EXPECT_EQ(main.Number("oldCount"), oldCount);
}

}  // namespace scan
