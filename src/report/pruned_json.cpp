// Most of an earlier report's bytes are the years of its mail files, which
// the comparison does not use; nlohmann's parser lexes them a character at a
// time through the stream. This reader checks them byte by byte over a
// buffer instead and builds only the wanted values. It accepts no more than
// nlohmann's parser does (RFC 8259: well-formed UTF-8, no control character
// in a string, finite numbers, nothing after the value), so that whatever it
// accepts reads the same either way; the rest it leaves to that parser.
#include "report/pruned_json.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace report {
namespace {

using Json = nlohmann::json;

constexpr int END = -1;
// Wanted values of a report nest at most two levels below the top object's
// lists (the index lists of its servers); deeper ones go to nlohmann's parser,
// which is not recursive.
constexpr int MAX_BUILT_DEPTH = 8;
// The longest number a report writes has 24 characters; longer ones that
// may not fit a 64-bit integer are converted to see that they are finite.
constexpr size_t LONGEST_SURE_INTEGER = 19;

class Reader {
 public:
  Reader(int fd, uint64_t maxBytes, WantedKey wanted) : fd_(fd), left_(maxBytes), wanted_(wanted) {}

  bool Document(Json* json) {
    SkipSpace();
    if (Peek() != '{' || !Value(0, json)) return false;
    SkipSpace();
    return Peek() == END && !failed_;
  }

 private:
  int Peek() {
    if (pos_ == end_ && !Refill()) return END;
    return static_cast<unsigned char>(*pos_);
  }
  int Next() {
    const int c = Peek();
    if (c != END) ++pos_;
    return c;
  }
  bool Expect(char c) { return Next() == c; }

  bool Refill() {
    if (failed_ || done_) return false;
    if (left_ == 0) {
      failed_ = true;  // more than the budget: not read on
      return false;
    }
    ssize_t n;
    do n = ::read(fd_, buffer_, left_ < sizeof buffer_ ? left_ : sizeof buffer_);
    while (n < 0 && errno == EINTR);
    if (n < 0) failed_ = true;
    if (n <= 0) {
      done_ = true;
      return false;
    }
    left_ -= static_cast<uint64_t>(n);
    pos_ = buffer_;
    end_ = buffer_ + n;
    return true;
  }

  void SkipSpace() {
    for (;;) {
      while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) ++pos_;
      if (pos_ < end_ || !Refill()) return;
    }
  }

  // A value, built; `depth` is the number of objects and arrays around it.
  bool Value(int depth, Json* out) {
    switch (Peek()) {
      case '{': return Object(depth + 1, out);
      case '[': return Array(depth + 1, out);
      case '"': {
        std::string text;
        if (!String(&text)) return false;
        *out = std::move(text);
        return true;
      }
      case 't': *out = true; return Literal("true");
      case 'f': *out = false; return Literal("false");
      case 'n': *out = nullptr; return Literal("null");
      default: return Number(out);
    }
  }

  bool Object(int depth, Json* out) {
    if (depth > MAX_BUILT_DEPTH) return false;
    *out = Json::object();
    Next();
    SkipSpace();
    if (Peek() == '}') return Next() == '}';
    std::string key;
    for (;;) {
      key.clear();
      if (Peek() != '"' || !String(&key)) return false;
      SkipSpace();
      if (!Expect(':')) return false;
      SkipSpace();
      if (wanted_(depth, key)) {
        // A key given twice keeps its last value, as in nlohmann's parser.
        Json value;
        if (!Value(depth, &value)) return false;
        (*out)[key] = std::move(value);
      } else if (!Skip()) {
        return false;
      }
      SkipSpace();
      const int c = Next();
      if (c == '}') return true;
      if (c != ',') return false;
      SkipSpace();
    }
  }

  bool Array(int depth, Json* out) {
    if (depth > MAX_BUILT_DEPTH) return false;
    *out = Json::array();
    Next();
    SkipSpace();
    if (Peek() == ']') return Next() == ']';
    for (;;) {
      Json value;
      if (!Value(depth, &value)) return false;
      out->push_back(std::move(value));
      SkipSpace();
      const int c = Next();
      if (c == ']') return true;
      if (c != ',') return false;
      SkipSpace();
    }
  }

  // An object's key and its colon, in a value skipped.
  bool SkippedKey() {
    if (Peek() != '"' || !String(nullptr)) return false;
    SkipSpace();
    if (!Expect(':')) return false;
    SkipSpace();
    return true;
  }

  // A value checked and dropped, without recursion: `open_` holds the
  // objects and arrays it is inside.
  bool Skip() {
    open_.clear();
    for (;;) {
      // A value, or the end of the object or array just opened.
      const int c = Peek();
      bool closed = false;
      if (c == '{' || c == '[') {
        Next();
        SkipSpace();
        if (Peek() == (c == '{' ? '}' : ']')) {
          Next();
          closed = true;
        } else {
          open_.push_back(static_cast<char>(c));
          if (c == '{' && !SkippedKey()) return false;
          continue;
        }
      }
      if (!closed) {
        bool read = false;
        if (c == '"') read = String(nullptr);
        else if (c == 't') read = Literal("true");
        else if (c == 'f') read = Literal("false");
        else if (c == 'n') read = Literal("null");
        else read = Number(nullptr);
        if (!read) return false;
      }
      // After a value: the next one, or the ends of what it closes.
      for (;;) {
        if (open_.empty()) return true;
        SkipSpace();
        const int after = Next();
        if (after == ',') {
          SkipSpace();
          if (open_.back() == '{' && !SkippedKey()) return false;
          break;
        }
        if (after != (open_.back() == '{' ? '}' : ']')) return false;
        open_.pop_back();
      }
    }
  }

  bool Literal(const char* word) {
    for (const char* c = word; *c != '\0'; ++c)
      if (Next() != *c) return false;
    return true;
  }

  static bool Digit(int c) { return c >= '0' && c <= '9'; }

  // A number, into *out when it is given. As in nlohmann's parser, an
  // integer is a 64-bit one where it fits, otherwise the double of strtod,
  // which must be finite.
  bool Number(Json* out) {
    number_.clear();
    auto take = [&] { number_.push_back(static_cast<char>(Next())); };
    bool integer = true;
    if (Peek() == '-') take();
    if (Peek() == '0') {
      take();
    } else if (Digit(Peek())) {
      while (Digit(Peek())) take();
    } else {
      return false;
    }
    if (Peek() == '.') {
      integer = false;
      take();
      if (!Digit(Peek())) return false;
      while (Digit(Peek())) take();
    }
    if (Peek() == 'e' || Peek() == 'E') {
      integer = false;
      take();
      if (Peek() == '+' || Peek() == '-') take();
      if (!Digit(Peek())) return false;
      while (Digit(Peek())) take();
    }
    if (out == nullptr && integer && number_.size() <= LONGEST_SURE_INTEGER) return true;
    if (integer) {
      char* stop = nullptr;
      errno = 0;
      if (number_[0] != '-') {
        const unsigned long long value = std::strtoull(number_.c_str(), &stop, 10);
        if (errno == 0) {
          if (out != nullptr) *out = static_cast<std::uint64_t>(value);
          return true;
        }
      } else {
        const long long value = std::strtoll(number_.c_str(), &stop, 10);
        if (errno == 0) {
          if (out != nullptr) *out = static_cast<std::int64_t>(value);
          return true;
        }
      }
    }
    const double value = std::strtod(number_.c_str(), nullptr);
    if (!std::isfinite(value)) return false;
    if (out != nullptr) *out = value;
    return true;
  }

  static int HexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u"; -1 when they are not.
  int CodeUnit() {
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = HexValue(Next());
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    return unit;
  }

  static void AppendUtf8(std::string* out, unsigned long point) {
    if (point < 0x80) {
      out->push_back(static_cast<char>(point));
    } else if (point < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (point >> 6)));
      out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (point >> 12)));
      out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (point >> 18)));
      out->push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
  }

  bool Escape(std::string* out) {
    const int c = Next();
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': {
        const int first = CodeUnit();
        if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF)) return false;
        unsigned long point = static_cast<unsigned long>(first);
        if (first >= 0xD800 && first <= 0xDBFF) {
          if (Next() != '\\' || Next() != 'u') return false;
          const int second = CodeUnit();
          if (second < 0xDC00 || second > 0xDFFF) return false;
          point = 0x10000 + ((point - 0xD800) << 10) + static_cast<unsigned long>(second - 0xDC00);
        }
        if (out != nullptr) AppendUtf8(out, point);
        return true;
      }
      default: return false;
    }
    if (out != nullptr) out->push_back(plain);
    return true;
  }

  // The continuation bytes of a UTF-8 sequence whose lead byte was read:
  // the first within [low, high], the others within 80-BF (the well-formed
  // sequences of Unicode's table 3-7, as nlohmann's lexer takes them).
  bool Continuation(std::string* out, int count, int low, int high) {
    for (int i = 0; i < count; ++i) {
      const int c = Next();
      if (c < (i == 0 ? low : 0x80) || c > (i == 0 ? high : 0xBF)) return false;
      if (out != nullptr) out->push_back(static_cast<char>(c));
    }
    return true;
  }

  bool Utf8(std::string* out, int lead) {
    if (out != nullptr) out->push_back(static_cast<char>(lead));
    if (lead >= 0xC2 && lead <= 0xDF) return Continuation(out, 1, 0x80, 0xBF);
    if (lead == 0xE0) return Continuation(out, 2, 0xA0, 0xBF);
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF)
      return Continuation(out, 2, 0x80, 0xBF);
    if (lead == 0xED) return Continuation(out, 2, 0x80, 0x9F);
    if (lead == 0xF0) return Continuation(out, 3, 0x90, 0xBF);
    if (lead >= 0xF1 && lead <= 0xF3) return Continuation(out, 3, 0x80, 0xBF);
    if (lead == 0xF4) return Continuation(out, 3, 0x80, 0x8F);
    return false;
  }

  // A string from its opening quote, decoded into *out when it is given.
  bool String(std::string* out) {
    Next();
    for (;;) {
      const char* run = pos_;
      while (pos_ < end_) {
        const auto c = static_cast<unsigned char>(*pos_);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++pos_;
      }
      if (out != nullptr) out->append(run, pos_);
      const int c = Next();
      if (c == '"') return true;
      if (c == END || c < 0x20) return false;
      if (c == '\\') {
        if (!Escape(out)) return false;
      } else if (c >= 0x80) {
        if (!Utf8(out, c)) return false;
      } else if (out != nullptr) {
        out->push_back(static_cast<char>(c));  // a plain byte read after a refill
      }
    }
  }

  int fd_;
  uint64_t left_;
  WantedKey wanted_;
  char buffer_[1 << 16];
  const char* pos_ = buffer_;
  const char* end_ = buffer_;
  bool done_ = false;
  bool failed_ = false;
  std::vector<char> open_;
  std::string number_;
};

}  // namespace

bool ParsePrunedJson(int fd, uint64_t maxBytes, WantedKey wanted, Json* json) {
  auto reader = std::make_unique<Reader>(fd, maxBytes, wanted);
  return reader->Document(json);
}

}  // namespace report
