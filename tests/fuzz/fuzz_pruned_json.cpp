// Fuzz target: the quick reader of an earlier report against nlohmann's
// parser. What the quick reader takes, nlohmann's parser must take too and
// read to the same value, type for type, with the keys the comparison drops
// left out; reading the same bytes in small pieces (every token cut by a
// refill of the buffer) must give the same outcome as reading them at once;
// and a document longer than the budget is never taken.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "report/compared_keys.h"
#include "report/pruned_json.h"

namespace {

using Json = nlohmann::json;

std::optional<Json> Nlohmann(const std::string& text) {
  try {
    return Json::parse(text, [](int depth, Json::parse_event_t event, Json& parsed) {
      return event != Json::parse_event_t::key || report::ComparedKey(depth, parsed.get<std::string>());
    });
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

// The same value and the same type at every place; doubles bit for bit, so
// that -0.0 and 0.0 differ.
bool Same(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !Same(*it, *other)) return false;
      }
      return true;
    }
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i)
        if (!Same(a[i], b[i])) return false;
      return true;
    }
    case Json::value_t::number_float: {
      const double x = a.get<double>();
      const double y = b.get<double>();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    default:
      return a == b;
  }
}

std::optional<Json> Quick(int fd, uint64_t maxBytes) {
  Json json;
  if (!report::ParsePrunedJson(fd, maxBytes, report::ComparedKey, &json)) return std::nullopt;
  return json;
}

// The text as a file in memory, read from its start.
std::optional<Json> QuickFromFile(const std::string& text, uint64_t maxBytes) {
  const int fd = ::memfd_create("pruned_json", MFD_CLOEXEC);
  fuzz::Require(fd >= 0, "memfd_create failed");
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    fuzz::Require(n > 0, "cannot write the input to memory");
    done += static_cast<size_t>(n);
  }
  fuzz::Require(::lseek(fd, 0, SEEK_SET) == 0, "cannot rewind the input");
  std::optional<Json> json = Quick(fd, maxBytes);
  ::close(fd);
  return json;
}

// The text through a socket of packets of 1 to 16 bytes, each read() giving
// at most one of them, so that the reader's buffer ends inside every kind of
// token. The lengths follow a fixed cycle that starts where the text's
// length puts it.
std::optional<Json> QuickInPieces(const std::string& text, uint64_t maxBytes) {
  static const size_t kPieces[] = {1, 2, 3, 1, 5, 16, 1, 7, 4, 1, 11, 2, 13, 1, 8, 6};
  constexpr size_t kCycle = sizeof kPieces / sizeof kPieces[0];
  int fds[2];
  fuzz::Require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
  std::thread writer([&text, fd = fds[1]] {
    size_t at = 0;
    for (size_t i = text.size() % kCycle; at < text.size(); ++i) {
      const size_t length = std::min(kPieces[i % kCycle], text.size() - at);
      // Fails once the reader has stopped and closed its end.
      if (::send(fd, text.data() + at, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) break;
      at += length;
    }
    ::close(fd);
  });
  std::optional<Json> json = Quick(fds[0], maxBytes);
  ::close(fds[0]);
  writer.join();
  return json;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::optional<Json> quick = QuickFromFile(text, uint64_t{1} << 30);

  if (quick) {
    const std::optional<Json> expected = Nlohmann(text);
    fuzz::Require(expected.has_value(), "the quick reader takes what nlohmann's parser rejects");
    fuzz::Require(Same(*quick, *expected),
                  "the quick reader reads " + quick->dump() + ", nlohmann's parser " + expected->dump());
  }

  const std::optional<Json> pieces = QuickInPieces(text, size + 1);
  fuzz::Require(pieces.has_value() == quick.has_value(),
                std::string("read in pieces, the document is ") + (pieces ? "taken" : "not taken") +
                    ", read at once " + (quick ? "taken" : "not taken"));
  if (quick) fuzz::Require(Same(*pieces, *quick), "read in pieces, the document reads otherwise");

  if (size > 0) {
    fuzz::Require(!QuickFromFile(text, size - 1), "a document longer than the budget is taken");
  }
  return 0;
}
