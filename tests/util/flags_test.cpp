#include "util/flags.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

struct Opts {
  std::string server;
  int64_t verbosity = 0;
  bool debug = false;
  bool retry = true;
};

FlagSet make(Opts& o) {
  FlagSet f("prog");
  f.text("server", &o.server, "https://x", "Server");
  f.integer("verbosity", &o.verbosity, 0, "Verbosity");
  f.flag("debug", &o.debug, false, "Debug");
  f.flag("retry", &o.retry, true, "Retry");
  return f;
}

TEST(FlagSet, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    int64_t verbosity;
    bool debug, retry;
    size_t rest;
  } cases[] = {
      {{}, "https://x", 0, false, true, 0},
      {{"-server", "a"}, "a", 0, false, true, 0},
      {{"--server", "a"}, "a", 0, false, true, 0},
      {{"-server=a=b"}, "a=b", 0, false, true, 0},
      {{"--server=a"}, "a", 0, false, true, 0},
      {{"-verbosity", "3"}, "https://x", 3, false, true, 0},
      {{"--verbosity=-2"}, "https://x", -2, false, true, 0},
      {{"-verbosity=0x10"}, "https://x", 16, false, true, 0},
      {{"-debug"}, "https://x", 0, true, true, 0},
      {{"--debug"}, "https://x", 0, true, true, 0},
      {{"-debug=false"}, "https://x", 0, false, true, 0},
      {{"-retry=false"}, "https://x", 0, false, false, 0},
      {{"--retry=false"}, "https://x", 0, false, false, 0},
      {{"-retry"}, "https://x", 0, false, true, 0},
      // A bare word ends the options; "false" after a flag does not switch it off.
      {{"-debug", "false", "-verbosity", "4"}, "https://x", 0, true, true, 3},
      {{"--", "-debug"}, "https://x", 0, false, true, 1},
      {{"extra", "-debug"}, "https://x", 0, false, true, 2},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet f = make(o);
    auto r = f.parse(c.args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->HelpAsked);
    EXPECT_EQ(o.server, c.server);
    EXPECT_EQ(o.verbosity, c.verbosity);
    EXPECT_EQ(o.debug, c.debug);
    EXPECT_EQ(o.retry, c.retry);
    EXPECT_EQ(r->Rest.size(), c.rest);
  }
}

TEST(FlagSet, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: help asked
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-verbosity", "high"}, "invalid value \"high\" for flag -verbosity: parse error"},
      {{"-verbosity", "0x"}, "invalid value \"0x\" for flag -verbosity: parse error"},
      {{"-verbosity", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -verbosity: parse error"},
      {{"-server"}, "flag needs an argument: -server"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-h"}, ""},
      {{"--help", "-nope"}, ""},
  };
  for (const auto& c : cases) {
    Opts o;
    FlagSet f = make(o);
    auto r = f.parse(c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.args[0];
      EXPECT_TRUE(r->HelpAsked) << c.args[0];
    } else {
      ASSERT_FALSE(r) << c.args[0];
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(FlagSet, UsageListsNameKindHelpAndDefault) {
  Opts o;
  FlagSet f = make(o);
  EXPECT_EQ(f.usage(),
            "Usage of prog:\n"
            "  -debug\n    \tDebug\n"
            "  -retry\n    \tRetry (default true)\n"
            "  -server string\n    \tServer (default \"https://x\")\n"
            "  -verbosity int\n    \tVerbosity\n");
}

}  // namespace
}  // namespace gl
