#include "appconfig/app_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace gl {
namespace {

// Transaction names as applications have them: long, with a long common
// beginning, some the beginning of others.
std::shared_ptr<const OperationMap> opsOf(int n, int64_t flags) {
  auto ops = std::make_shared<OperationMap>();
  for (int i = 0; i < n; ++i) {
    OperationConfig op;
    op.Flags = flags;
    op.ResponseTimeTarget = i;
    (*ops)["App\\Controller\\CatalogController::action" + std::to_string(i)] = op;
  }
  return ops;
}

// The index answers as the map does, for listed names, for names that are
// the beginning or an extension of listed ones, and for the empty name; and
// an index is never used for a map other than the one it was built from.
TEST(OperationIndex, AnswersAsTheMapDoes) {
  ApplicationConfig c = ApplicationConfig::defaults();
  c.Operations = opsOf(100, 4);
  c.indexOperations();
  ASSERT_TRUE(c.OperationsIndex);
  for (const auto& [name, op] : *c.Operations) EXPECT_EQ(c.operation(name), &op) << name;
  for (const char* missing : {"", "App\\Controller\\CatalogController::action", "App\\Controller\\CatalogController::action100",
                              "App\\Controller\\CatalogController::action10x", "app\\controller\\catalogcontroller::action1"})
    EXPECT_EQ(c.operation(missing), nullptr) << missing;

  // A new map without a new index: the old index is not used.
  c.Operations = opsOf(50, 1);
  const OperationConfig* op = c.operation("App\\Controller\\CatalogController::action7");
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(op->isIgnored());
  EXPECT_EQ(c.operation("App\\Controller\\CatalogController::action70"), nullptr);
  c.indexOperations();
  EXPECT_EQ(c.OperationsIndex->Source, c.Operations);
  EXPECT_TRUE(c.operation("App\\Controller\\CatalogController::action7")->isIgnored());

  // A short list needs no index.
  c.Operations = opsOf(3, 0);
  c.indexOperations();
  EXPECT_FALSE(c.OperationsIndex);
  EXPECT_NE(c.operation("App\\Controller\\CatalogController::action2"), nullptr);
}

}  // namespace
}  // namespace gl
