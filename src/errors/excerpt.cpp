// The excerpt reader: a line reader over the file (or a text), the window
// with its per-line checks and quote blanking, then five comment
// replacements over the joined excerpt, in a fixed order.
#include "errors/excerpt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace gl::errors {

namespace {

// Longest line (with its line feed) the reader takes.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kReadBlock = 16 * 1024;

// Lines of a file descriptor (read block by block), or of a text when the
// descriptor is -1. A line is the text before a line feed, without a
// carriage return before it; the last line needs no line feed.
class LineReader {
 public:
  LineReader(int fd, std::string_view text) : fd_(fd), buf_(text), eof_(fd < 0) {}

  // False at the end, on a read error and at a line longer than kMaxLine.
  bool next(std::string_view& line) {
    for (;;) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos && nl - pos_ < kMaxLine) return take(nl, nl + 1, line);
      if (buf_.size() - pos_ >= kMaxLine) return false;
      if (eof_) return pos_ < buf_.size() && take(buf_.size(), buf_.size(), line);
      refill();
    }
  }

 private:
  bool take(size_t end, size_t after, std::string_view& line) {
    line = std::string_view(buf_).substr(pos_, end - pos_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos_ = after;
    return true;
  }

  void refill() {
    buf_.erase(0, pos_);
    pos_ = 0;
    size_t had = buf_.size();
    buf_.resize(had + kReadBlock);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + had, kReadBlock);
    } while (n < 0 && errno == EINTR);
    buf_.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) eof_ = true;
  }

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_;
};

// Closes the descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Every run from a quote to the next quote of the same kind becomes "...".
// False when a quote is left without its partner: then a string runs on
// to another line (a quote of one kind inside a string of the other can
// make both counts even: ' " ' "secret).
bool appendBlanked(std::string& out, std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"' || c == '\'') {
      size_t close = line.find(c, i + 1);
      if (close == std::string_view::npos) return false;
      out += "\"...\"";
      i = close;
      continue;
    }
    out += c;
  }
  return true;
}

// Blanks the comments of the joined excerpt, in this order: line comments,
// "#" comments (not "#[" attributes), complete block comments, a block
// comment still open at the end, a block comment closed before any opening.
void blankComments(std::string& text) {
  struct Rule {
    RE2 Pattern;
    std::string_view Rewrite;
  };
  static const std::array<Rule, 5>* rules = new std::array<Rule, 5>{{
      {RE2("//[^\n]+"), "// [...]"},
      {RE2("#[^\\[][^\n]*"), "# [...]"},
      {RE2("(/\\*\\*?)(?:.|[\r\n])*?(\\*/)"), "\\1 [...] \\2"},
      {RE2("(/\\*\\*?)([^\\*]|\\*[^/])*?$"), "\\1 [...]"},
      {RE2("^([^/]|/[^\\*])*?(\\*/)"), "[...] \\2"},
  }};
  for (const Rule& r : *rules) RE2::GlobalReplace(&text, r.Pattern, r.Rewrite);
}

// The window [line - context, line + context], computed without overflow.
struct Window {
  int64_t First, Last;
};

Window windowOf(int64_t line, int64_t context) {
  Window w;
  if (__builtin_sub_overflow(line, context, &w.First)) w.First = line < 0 ? INT64_MIN : INT64_MAX;
  if (__builtin_add_overflow(line, context, &w.Last)) w.Last = line < 0 ? INT64_MIN : INT64_MAX;
  return w;
}

std::string excerpt(LineReader& reader, int64_t line, int64_t context) {
  Window w = windowOf(line, context);
  std::string out;
  std::string_view text;
  for (int64_t n = 1; n <= w.Last && reader.next(text); ++n) {
    if (n < w.First) continue;
    if (n != w.First) out += '\n';
    if (text.find("<<<") != std::string_view::npos || std::count(text.begin(), text.end(), '"') % 2 != 0 ||
        std::count(text.begin(), text.end(), '\'') % 2 != 0 || !appendBlanked(out, text)) {
      return {};
    }
  }
  blankComments(out);
  return out;
}

bool endsWithFold(std::string_view s, std::string_view lowerSuffix) {
  if (s.size() < lowerSuffix.size()) return false;
  s = s.substr(s.size() - lowerSuffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerSuffix[i]) return false;
  }
  return true;
}

}  // namespace

bool isExcerptSource(std::string_view file) {
  if (!file.starts_with('/') || file.find('\0') != std::string_view::npos) return false;
  for (std::string_view ext : {".php", ".phtml", ".inc", ".module"}) {
    if (endsWithFold(file, ext)) return true;
  }
  return false;
}

std::string getErrorTraceCode(std::string_view file, int64_t line, int64_t context) {
  if (file.empty() || line == 0 || !isExcerptSource(file)) return {};
  // Non-blocking, so that a pipe under a PHP name cannot hold the monitor;
  // not through a final symbolic link, whose target might be anything.
  Fd fd(::open(std::string(file).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return {};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  LineReader reader(fd.get(), {});
  return excerpt(reader, line, context);
}

std::string errorTraceCodeOfText(std::string_view source, int64_t line, int64_t context) {
  if (line == 0) return {};
  LineReader reader(-1, source);
  return excerpt(reader, line, context);
}

}  // namespace gl::errors
