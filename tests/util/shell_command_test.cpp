#include "util/shell_command.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(ShellProgramName, FirstWordAfterAssignmentsAndExec) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/usr/bin/mysqldump --password=x shop", "mysqldump"},
      {"exec 'php' script.php", "php"},
      {"exec \"/usr/bin/php\" s", "php"},
      {"exec", "exec"},
      {"", "."},
      {" ls", "."},  // words are split at single blanks
      {"PGPASSWORD=x psql -h db", "psql"},
      {"A=1 B_2=y exec /bin/sh -c x", "sh"},
      {"A=1", "."},
      {"=x ls", "=x"},  // not a variable name
      {"1A=x ls", "1A=x"},
      {"bin/", "bin"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(shellProgramName(in), want) << in;
}

TEST(ShellProgramName, AssignmentWords) {
  EXPECT_TRUE(isShellAssignment("A=1"));
  EXPECT_TRUE(isShellAssignment("_a9="));
  EXPECT_FALSE(isShellAssignment("9a=1"));
  EXPECT_FALSE(isShellAssignment("a-b=1"));
  EXPECT_FALSE(isShellAssignment("plain"));
  EXPECT_EQ(withoutLeadingAssignments("X=1 Y=2 cmd a=b"), "cmd a=b");
  EXPECT_EQ(withoutLeadingAssignments("X=1"), "");
}

}  // namespace
}  // namespace gl
