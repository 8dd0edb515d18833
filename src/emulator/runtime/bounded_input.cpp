// Input from outside the server (descriptions, server.json, notes.ini) is read
// with bounds on its size and on the nesting depth of its JSON, so that no
// file can exhaust the memory or the stack of a tool, and every message about
// it stays on one line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/runtime/runtime.h"

namespace emu {

std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u != 0x7F) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    }
  }
  return out;
}

std::string ReadBoundedFile(const std::string& file, size_t maxBytes, std::string* text) {
  text->clear();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot read the file: " + std::string(std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    std::string reason = std::strerror(errno);
    ::close(fd);
    return "cannot read the file: " + reason;
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return "cannot read the file: it is a directory";
  }
  if (S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_size) > maxBytes) {
    ::close(fd);
    return "larger than the limit of " + std::to_string(maxBytes) + " bytes";
  }
  // A pipe or device has no size to check in advance: it is read up to one
  // byte past the limit.
  std::vector<char> buffer(64 * 1024);
  std::string error;
  for (;;) {
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "cannot read the file: " + std::string(std::strerror(errno));
      break;
    }
    if (got == 0) break;
    if (text->size() + static_cast<size_t>(got) > maxBytes) {
      error = "larger than the limit of " + std::to_string(maxBytes) + " bytes";
      break;
    }
    text->append(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
  if (!error.empty()) text->clear();
  return error;
}

std::string CheckJsonNesting(const std::string& text) {
  // One frame per open array or object: the member in hand, so that the
  // message can name the path of the container that goes too deep.
  struct Frame {
    bool object = false;
    size_t index = 0;
    std::string key;
  };
  std::vector<Frame> frames;
  bool expectKey = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      size_t start = ++i;
      while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
      if (expectKey && !frames.empty()) {
        frames.back().key.assign(text, start, (i < text.size() ? i : text.size()) - start);
        expectKey = false;
      }
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (frames.size() >= kMaxJsonDepth) {
          std::string path;
          for (const Frame& frame : frames) {
            if (frame.object)
              path += (path.empty() ? "" : ".") + frame.key;
            else
              path += "[" + std::to_string(frame.index) + "]";
          }
          if (path.empty()) path = "(top)";
          return OneLine(path) + ": nested deeper than " + std::to_string(kMaxJsonDepth) +
                 " levels";
        }
        frames.push_back(Frame{c == '{', 0, std::string()});
        expectKey = c == '{';
        break;
      case '}':
      case ']':
        if (!frames.empty()) frames.pop_back();
        expectKey = false;
        break;
      case ',':
        if (frames.empty()) break;
        if (frames.back().object)
          expectKey = true;
        else
          ++frames.back().index;
        break;
      default:
        break;
    }
  }
  return "";
}

}  // namespace emu
