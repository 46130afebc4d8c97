// Runs a command-line tool for a test: its arguments, a standard input fed
// through a temporary file, its standard output and exit status.
//
//   ToolRun r = runTool(GL_INSPECT_BIN, "sql --help", "");
//   r.status; r.out;
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace gl::testing {

struct ToolRun {
  int status = -1;  // the exit status, -1 when the tool did not exit normally
  std::string out;  // standard output (standard error is dropped)
};

// A file holding `content`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char p[] = "/tmp/gl-tool-input-XXXXXX";
    int fd = mkstemp(p);
    if (fd < 0) return;
    path_ = p;
    std::FILE* f = fdopen(fd, "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  ~TempFile() {
    if (!path_.empty()) std::remove(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `binary` with `args` (a shell word list, quoted by the caller) and
// `input` on its standard input.
inline ToolRun runTool(const std::string& binary, const std::string& args, const std::string& input) {
  TempFile in(input);
  if (in.path().empty()) return {};
  std::string cmd = "'" + binary + "' " + args + " < " + in.path() + " 2>/dev/null";
  ToolRun run;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) run.out.append(buf, n);
    int st = pclose(p);
    run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  return run;
}

}  // namespace gl::testing
