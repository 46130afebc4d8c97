// process() and its parts. The message rules of sanitize() are written for
// the messages of known PHP libraries that carry credentials, cookies, SQL
// parameters or personal data; each rule keeps what helps to tell errors
// apart and drops the rest.
//
// Where the libraries' messages vary, the rules are wider than a plain
// text match: header names and "Exit code:" in any case, the Doctrine base
// exception as well as the types below it, the parameter list found by its
// quoting, the values the database driver repeats masked, and the
// credentials of URLs of every scheme, up to the last "@" of the address.
#include "errors/process.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "errors/excerpt.h"
#include "errors/fingerprint.h"
#include "util/decimal.h"
#include "util/shell_command.h"
#include "util/text.h"

namespace gl::errors {

namespace {

constexpr int64_t kExcerptContext = 5;
// Trace lines whose excerpts are read for an already structured trace.
constexpr size_t kExcerptLines = 15;

constexpr std::string_view kStackTrace = "Stack trace:";

// Case-insensitive search for an ASCII needle.
size_t findFold(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return std::string_view::npos;
  for (size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (text::equalFold(haystack.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

bool containsFold(std::string_view haystack, std::string_view needle) {
  return findFold(haystack, needle) != std::string_view::npos;
}

// "<file>(<digits>)": the file (no "(" in it) and the line, or false.
bool splitFileLine(std::string_view text, std::string_view& file, int64_t& line) {
  size_t open = text.find('(');
  if (open == 0 || open == std::string_view::npos || !text.ends_with(')')) return false;
  std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
  file = text.substr(0, open);
  // A number beyond 64 bits still names the file; its line is unknown.
  line = parseDecimal(digits).value_or(0);
  return true;
}

void useEvalCaller(ErrorData& d) {
  if (!text::contains(d.Source, "eval()'d code:1")) return;
  // Greedy: the last parenthesised number is the line of the eval call.
  static const RE2* evalCaller = new RE2("(.+)\\((\\d+)\\)");
  std::string file, line;
  if (RE2::PartialMatch(d.Source, *evalCaller, &file, &line)) d.Source = file + ":" + line;
}

// The message's "Stack trace:" tail, cut off; its "#<n> ..." lines become
// the text trace.
void takeTraceFromMessage(Error& e, bool errorsCodeEnabled) {
  ErrorData& d = e.Error;
  size_t p = d.Message.find(kStackTrace);
  if (p == std::string::npos) return;
  std::string tail = d.Message.substr(p + kStackTrace.size());
  // The byte before "Stack trace:" (normally a line feed) goes too.
  d.Message.resize(p == 0 ? 0 : p - 1);
  static const RE2* traceLine = new RE2("(#[\\d]+[^#]+)");
  re2::StringPiece input(tail);
  std::string line;
  std::string joined;
  bool found = false;
  while (RE2::FindAndConsume(&input, *traceLine, &line)) {
    if (found) joined += '\n';
    joined += line;
    found = true;
  }
  if (!found) return;
  d.StringTrace = std::move(joined);
  parseTrace(e, errorsCodeEnabled, true);
}

bool stopsAfterFirstLine(std::string_view level) {
  return level == "deprecated" || level == "warning" || level == "notice";
}

// ---- message rules ----

constexpr std::string_view kResourceNotFound = "Symfony\\Component\\Routing\\Exception\\ResourceNotFoundException";
constexpr std::string_view kCustomerNotFound = "Shopware\\Core\\Checkout\\Customer\\Exception\\CustomerNotFoundException";
constexpr std::string_view kProcessFailed = "Symfony\\Component\\Process\\Exception\\ProcessFailedException";
constexpr std::string_view kSolrHttp = "Solarium\\Exception\\HttpException";
constexpr std::string_view kDbalException = "Doctrine\\DBAL\\Exception";

constexpr std::string_view kCookieNotice =
    "[Gloamery daemon stripped Error Message due to potential Cookie headers included]";
constexpr std::string_view kAuthorizationNotice =
    "[Gloamery daemon stripped Error Message due to potential Authorization headers included]";
constexpr std::string_view kSqlParametersNotice =
    "[Gloamery daemon stripped Error Message due to potential SQL Query parameters included]";
constexpr std::string_view kSolrNotice =
    "[Gloamery daemon stripped Error Message due to potential Solr response data included]";

bool isDbalException(std::string_view type) {
  return type == kDbalException || (type.starts_with(kDbalException) && type.size() > kDbalException.size() &&
                                     type[kDbalException.size()] == '\\');
}

// The "docs" key of a Solr response: "docs", JSON blanks, ":".
bool hasDocsKey(std::string_view message) {
  for (size_t at = message.find("\"docs\""); at != std::string_view::npos; at = message.find("\"docs\"", at + 1)) {
    size_t next = message.find_first_not_of(" \t\r\n", at + 6);
    if (next != std::string_view::npos && message[next] == ':') return true;
  }
  return false;
}

// "The command "<command line>" failed." with the command's arguments
// dropped, as for shell spans: they may hold passwords.
std::string withoutCommandArguments(std::string_view text) {
  constexpr std::string_view kOpen = "The command \"";
  constexpr std::string_view kClose = "\" failed.";
  size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::string(text);
  size_t from = open + kOpen.size();
  size_t close = text.rfind(kClose);
  bool closed = close != std::string_view::npos && close >= from;
  std::string_view command = closed ? text.substr(from, close - from) : text.substr(from);
  std::string out(text.substr(0, from));
  out += text::trim(shellProgramName(command), "'\"");
  out += " [...]";
  out += closed ? text.substr(close) : std::string_view("\"");
  return out;
}

// The offset of the "]" that closes the list opening at `open`, honouring
// double-quoted strings with backslash escapes and nested lists, or npos.
size_t closingBracket(std::string_view text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;
      }
      if (i >= text.size()) return std::string_view::npos;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Everything from the first to the last single quote becomes '?': the
// driver repeats values there (Duplicate entry 'a@b.c' for key ...), and a
// value may itself hold quotes, so no pairing of quotes is trusted.
std::string maskQuotedValues(std::string_view text) {
  size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::string(text);
  size_t last = text.rfind('\'');
  std::string out(text.substr(0, first));
  out += "'?'";
  if (last > first) out += text.substr(last + 1);
  return out;
}

// "... with params [<parameters>]: <driver message>": the driver message
// with its quoted values masked, or the notice when the list cannot be
// found whole.
std::string dbalDriverMessage(std::string_view message) {
  size_t with = message.find("with params");
  size_t open = message.find_first_not_of(' ', with + 11);
  if (open == std::string_view::npos || message[open] != '[') return std::string(kSqlParametersNotice);
  size_t close = closingBracket(message, open);
  if (close == std::string_view::npos || close + 1 >= message.size() || message[close + 1] != ':' ||
      message.size() <= close + 3) {
    return std::string(kSqlParametersNotice);
  }
  return maskQuotedValues(message.substr(close + 3));
}

void applyMessageRules(std::string_view type, std::string& message) {
  if (type == "PDOException" && text::contains(message, "Access denied for user")) {
    message = "Access denied for user";
  } else if (type == kResourceNotFound && containsFold(message, "Cookie:")) {
    message = kCookieNotice;
  } else if (type == kResourceNotFound && containsFold(message, "Authorization:")) {
    message = kAuthorizationNotice;
  } else if (type == kCustomerNotFound && text::contains(message, "No matching customer for the email")) {
    message = "No matching customer for the email \"{{ email }}\" was found.";
  } else if (size_t exit = type == kProcessFailed ? findFold(message, "Exit code:") : std::string::npos;
             exit != std::string::npos) {
    // Symfony writes "Exit Code:"; what follows it is the process's output.
    message = withoutCommandArguments(std::string_view(message).substr(0, exit));
  } else if (isDbalException(type) && text::contains(message, "with params")) {
    message = dbalDriverMessage(message);
  } else if (type == kSolrHttp && hasDocsKey(message)) {
    message = kSolrNotice;
  }
}

}  // namespace

void redactUrlCredentials(std::string& message) {
  // After "://", the text up to the next blank; its last "@" ends the user
  // information (a password may hold "@" or "/").
  for (size_t sep = message.find("://"); sep != std::string::npos; sep = message.find("://", sep + 3)) {
    size_t start = sep + 3;
    size_t end = message.find(' ', start);
    if (end == std::string::npos) end = message.size();
    size_t at = std::string_view(message).substr(start, end - start).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    message.replace(start, at, "[redacted]");
  }
}

void parseTrace(Error& e, bool getCode, bool removeArguments) {
  ErrorData& d = e.Error;
  std::vector<ErrorTraceLine> lines;
  std::string_view rest(d.StringTrace);
  while (!rest.empty() && lines.size() < kMaxTraceLines) {
    size_t nl = rest.find('\n');
    std::string_view line = text::trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || text::contains(line, "{main}") || !line.starts_with('#')) continue;
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos) continue;
    std::vector<std::string> pieces = text::split(line.substr(blank), ": ");
    if (pieces.size() != 2 && pieces.size() != 3) continue;
    ErrorTraceLine t;
    t.Function = pieces.back();
    if (removeArguments) t.Function.resize(std::min(t.Function.size(), t.Function.find('(')));
    std::string_view file;
    int64_t number = 0;
    if (splitFileLine(text::trimSpace(pieces[0]), file, number)) {
      t.File = text::trimSpace(file);
      t.Line = number;
      if (getCode) t.Code = getErrorTraceCode(t.File, t.Line, kExcerptContext);
    }
    lines.push_back(std::move(t));
  }
  d.Trace = std::move(lines);
  d.StringTrace.clear();
}

void sanitize(Error& e) {
  ErrorData& d = e.Error;
  if (!d.Type) d.Message.clear();
  applyMessageRules(d.Type ? std::string_view(*d.Type) : std::string_view(), d.Message);
  redactUrlCredentials(d.Message);
  if (d.Trace.size() > kMaxTraceLines) d.Trace.resize(kMaxTraceLines);
}

void process(Error& e, bool errorsCodeEnabled) {
  ErrorData& d = e.Error;
  if (d.Source.empty()) d.Source = d.File.empty() ? "Unknown" : d.File + ":" + std::to_string(d.Line);
  useEvalCaller(d);

  const bool structured = !d.Trace.empty();
  if (!structured) {
    if (!d.StringTrace.empty()) {
      parseTrace(e, errorsCodeEnabled, false);
    } else {
      takeTraceFromMessage(e, errorsCodeEnabled);
    }
  } else if (errorsCodeEnabled) {
    size_t n = stopsAfterFirstLine(d.Level) ? 1 : std::min(d.Trace.size(), kExcerptLines);
    for (size_t i = 0; i < n; ++i) d.Trace[i].Code = getErrorTraceCode(d.Trace[i].File, d.Trace[i].Line, kExcerptContext);
  }

  if (!d.Trace.empty() && !d.File.empty()) {
    const ErrorTraceLine& first = d.Trace.front();
    if (!text::contains(first.File, d.File) || first.Line != d.Line) {
      ErrorTraceLine own;
      own.Function = "...";
      own.File = d.File;
      own.Line = d.Line;
      if (errorsCodeEnabled) own.Code = getErrorTraceCode(d.File, d.Line, kExcerptContext);
      d.Trace.insert(d.Trace.begin(), std::move(own));
    }
  }

  sanitize(e);
  computeFingerprint(e);
}

}  // namespace gl::errors
