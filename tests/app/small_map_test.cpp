/*
 * Checks the reduced per-application settings that buildApplicationSmallMap takes from an
 * ApplicationMap and that are then looked up by API key. The snapshot shares the configuration's
 * maps instead of copying them, and fills in empty maps where the configuration has none. A caller
 * can therefore follow the map pointers of a known or unknown key without a null check.
 */
#include "appconfig/small_map.h"

#include <gtest/gtest.h>

#include "app/application.h"

namespace gl {
namespace {

TEST(ApplicationSmallMap, UnknownKeyGivesEmptyEntry) {
  // The miss is tried on an empty snapshot and on one that holds a different key.
  for (const ApplicationSmallMap& snapshot : {ApplicationSmallMap{}, ApplicationSmallMap{{{"known", {}}}}}) {
    const ApplicationConfigSmall& e = snapshot.getApplicationConfigSmall("unknown");
    ASSERT_NE(e.Tracepoints, nullptr);
    ASSERT_NE(e.Callbacks, nullptr);
    ASSERT_NE(e.Features, nullptr);
    EXPECT_TRUE(e.Tracepoints->empty());
    EXPECT_TRUE(e.Callbacks->empty());
    EXPECT_TRUE(e.Features->empty());
    EXPECT_EQ(e.TransactionTagsSupport, 0);
    EXPECT_FALSE(e.feature("custom_spans"));
  }
}

TEST(ApplicationSmallMap, SharesTheAppliedMaps) {
  ApplicationMap apps;
  Application& a = getApplication("a0123456789abcdef", apps);
  a.Config.TracepointsForExtension =
      std::make_shared<const TracepointConfigMap>(TracepointConfigMap{{1, {"checkout", true, 100, "r"}}});
  a.Config.Features = std::make_shared<const FlagMap>(FlagMap{{"custom_spans", true}});
  a.Config.Callbacks = nullptr;  // absent in the answer and before
  a.Config.TransactionTagsSupport = 2;
  // The second application keeps its default settings.
  getApplication("b0123456789abcdef", apps);

  auto snapshot = buildApplicationSmallMap(apps);
  ASSERT_EQ(snapshot->Configs.size(), 2u);
  const ApplicationConfigSmall& e = snapshot->getApplicationConfigSmall(std::string_view("a0123456789abcdef"));
  // Comparing shared pointers compares addresses, so an equal copy would fail here.
  EXPECT_EQ(e.Tracepoints, a.Config.TracepointsForExtension);  // the same map, not a copy
  EXPECT_EQ(e.Features, a.Config.Features);
  ASSERT_NE(e.Callbacks, nullptr);
  EXPECT_TRUE(e.Callbacks->empty());
  EXPECT_EQ(e.TransactionTagsSupport, 2);
  EXPECT_TRUE(e.feature("custom_spans"));
  EXPECT_TRUE(snapshot->getApplicationConfigSmall("b0123456789abcdef").Tracepoints->empty());
}

}  // namespace
}  // namespace gl
