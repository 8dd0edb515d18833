#include "report/compared_keys.h"

#include <set>

namespace report {

// The keys at the top, and in the objects of the lists "mailFiles" and
// "servers"; the rest (years, totals) is dropped while it is parsed, so that
// memory stays that of the mail files' few fields.
bool ComparedKey(int depth, const std::string& key) {
  static const std::set<std::string> top = {"schema", "section", "asOf", "mailFiles", "servers"};
  static const std::set<std::string> inList = {"server", "owner",    "path",          "replicaId",
                                               "size",   "documents", "analysed",     "name",
                                               "dataDirectory", "mailFiles"};
  if (depth == 1) return top.count(key) != 0;
  if (depth == 3) return inList.count(key) != 0;
  return true;
}

}  // namespace report
