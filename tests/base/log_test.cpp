/*
 * Checks the logger's line format by calling the formatter directly with a fixed time. The other
 * tests log for real and read the finished lines back through a tap, which stays set for as long
 * as a Capture object lives. The filter test changes the global verbosity, so it saves the
 * configuration first and restores it afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace gl {
namespace {

// Captures the daemon log's lines for the lifetime of the object.
struct Capture {
  std::vector<std::string> lines;
  Capture() {
    // The tap keeps a pointer to this object, so the destructor must remove it before the vector
    // is gone.
    daemonLog().setTap([this](std::string_view l) { lines.emplace_back(l); });
  }
  ~Capture() { daemonLog().setTap(nullptr); }
};

TEST(Log, LineLayout) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so month 0 prints as 01.
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 8;
  t.tm_sec = 9;
  EXPECT_EQ(Logger::formatLine("[gloamery-daemon] ", "hello", t), "[gloamery-daemon] 2026/01/05 07:08:09 hello\n");
  EXPECT_EQ(Logger::formatLine("", "with end\n", t), "2026/01/05 07:08:09 with end\n");
  EXPECT_EQ(Logger::formatLine("sender: ", "", t), "sender: 2026/01/05 07:08:09 \n");
}

TEST(Log, LevelFilter) {
  Config saved = conf;
  struct Case {
    int64_t verbosity;
    std::vector<int> printed;  // levels 0..4 that appear
  } cases[] = {{0, {0}}, {2, {0, 1, 2}}, {3, {0, 1, 2, 3}}, {4, {0, 1, 2, 3, 4}}};
  for (const auto& c : cases) {
    conf.VerbosityLevel = c.verbosity;
    Capture cap;
    for (int level = 0; level <= 4; ++level) logMsg(level, "level %d", level);
    std::vector<std::string> want;
    for (int l : c.printed) want.push_back("level " + std::to_string(l));
    ASSERT_EQ(cap.lines.size(), want.size()) << "verbosity " << c.verbosity;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(cap.lines[i].ends_with(want[i] + "\n")) << cap.lines[i];
  }
  conf = saved;
}

TEST(Log, PrefixAndDateOnEveryLine) {
  Capture cap;
  logLine("started");
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(cap.lines[0], std::regex(R"(\[gloamery-daemon\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d started\n)")))
      << cap.lines[0];
}

}  // namespace
}  // namespace gl
