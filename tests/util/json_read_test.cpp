// The reused parser's room: kept for documents of normal size, given back
// after a big one.
#include <gtest/gtest.h>

#include <string>

#include "util/json_read.h"

namespace gl::json {
namespace {

size_t parseWithGuard(simdjson::ondemand::parser& parser, const std::string& text) {
  simdjson::padded_string input(text);
  {
    ParserRoomGuard room(parser, text.size());
    simdjson::ondemand::document doc;
    EXPECT_EQ(parser.iterate(input).get(doc), simdjson::SUCCESS);
    size_t n = 0;
    for (auto v : doc.get_array()) n += v.error() == simdjson::SUCCESS;
    EXPECT_GT(n, 0u);
  }
  return parser.capacity();
}

TEST(ParserRoomGuard, KeepsRoomForSmallDocumentsAndFreesItAfterBigOnes) {
  simdjson::ondemand::parser parser;
  std::string small = "[1,2,3]";
  std::string big = "[" + std::string(2 << 20, ' ') + "1]";
  EXPECT_GE(parseWithGuard(parser, small), small.size()) << "reused for the next message";
  EXPECT_EQ(parseWithGuard(parser, big), 0u) << "a 2 MiB document leaves nothing behind";
  EXPECT_GE(parseWithGuard(parser, small), small.size());
}

}  // namespace
}  // namespace gl::json
