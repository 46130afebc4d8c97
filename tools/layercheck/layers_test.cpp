// Tests of the layer checker on small trees written to a temporary
// directory.
#include "layers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace gl::layers {
namespace {
namespace fs = std::filesystem;

// A small tree in a fresh temporary directory: util <- base <- app.
class Tree : public ::testing::Test {
 protected:
  // The directory name joins the process id and the test name, so tests running at the same time
  // in separate processes do not share a tree. Clearing it first drops what an earlier process
  // with the same id may have left behind.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("layercheck-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    write("layers.txt", "# bottom to top\nutil:\nbase: util\napp: base util\n");
    write("util/text.h", "#pragma once\n#include <string>\n");
    write("base/log.h", "#pragma once\n#include \"util/text.h\"\n");
    // app lists both base and util, so it has to include a header of each; without one of these
    // lines the tree would not pass as it stands.
    write("app/app.cpp", "#include \"app/app.h\"\n#include \"base/log.h\"\n#include \"util/text.h\"\n");
    write("app/app.h", "#pragma once\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Replaces a file that is already there, which lets a test swap layers.txt. The temporary stream
  // closes at the end of the statement, so the text is on disk before run() reads it.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::vector<std::string> run() { return check(root_, root_ / "layers.txt"); }

  fs::path root_;
};

TEST_F(Tree, PassesWhenIncludesFollowTheLayers) { EXPECT_EQ(run(), std::vector<std::string>{}); }

TEST_F(Tree, PlantedUpwardIncludeFails) {
  write("base/log.cpp", "#include \"base/log.h\"\n\n#include \"app/app.h\"\n");
  auto problems = run();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("base/log.cpp:3: base includes app"), std::string::npos) << problems[0];
}

TEST_F(Tree, Violations) {
  struct {
    const char* Name;
    const char* Layers;
    const char* Want;
  } cases[] = {
      {"cycle in the written order", "util: base\nbase: util\napp: base util\n", "util uses base, which does not stand on an earlier line"},
      {"library without a directory", "util:\nbase: util\napp: base util\nextra:\n", "extra has no directory"},
      {"named twice", "util:\nbase: util\nbase: util\napp: base util\n", "base is named twice"},
      {"directory missing from the file", "util:\nbase: util\n", "app: directory is no library"},
  };
  for (const auto& c : cases) {
    write("layers.txt", c.Layers);
    auto problems = run();
    if (!c.Want) {
      EXPECT_TRUE(problems.empty()) << c.Name;
      continue;
    }
    bool found = false;
    // One bad layers file can cause several violations, so the wanted text may stand in any of
    // them.
    for (const auto& p : problems) found = found || p.find(c.Want) != std::string::npos;
    EXPECT_TRUE(found) << c.Name << ": " << ::testing::PrintToString(problems);
  }
}

TEST_F(Tree, DeclaredButUnusedLibraryFails) {
  write("layers.txt", "util:\nbase: util\napp: base util\ntool: app base util\n");
  // tool includes base and util but not app, which leaves exactly one violation.
  write("tool/main.cpp", "#include \"base/log.h\"\n#include \"util/text.h\"\n");
  auto problems = run();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_NE(problems[0].find("tool uses app but includes none of its headers"), std::string::npos) << problems[0];
}

}  // namespace
}  // namespace gl::layers
