#include "trace/annotations.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(Annotations, ExactKeyFirstThenIgnoringCase) {
  struct Case {
    StringMap map;
    std::string apiKey;
  };
  const Case cases[] = {
      {{{"gl.key", "exact"}}, "exact"},
      {{{"GL.KEY", "upper"}}, "upper"},
      {{{"Gl.Key", "mixed"}, {"gl.key", "exact"}}, "exact"},
      {{{"gl.\xE2\x84\xAA"
         "ey",
         "kelvin"}},
       "kelvin"},  // U+212A folds to k
      {{{"gl.keys", "other"}}, ""},
      {{{"gl.kéy", "other"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAnnotations<PhpAnnotations>(c.map).ApiKey, c.apiKey);
  }
}

TEST(Annotations, FillsEveryFieldOfItsRecord) {
  StringMap m{{"oci8.stmt", "SELECT 1"}, {"oci8.conn", "db"}, {"OCI8.ERROR_CODE", "ORA-1"}, {"x", "y"}};
  auto r = decodeAnnotations<OracleAnnotations>(m);
  EXPECT_EQ(r.Statement, "SELECT 1");
  EXPECT_EQ(r.Dsn, "db");
  EXPECT_EQ(r.Error, "ORA-1");

  StringMap root{{"gl.s", "shop"},     {"gl.web", "1"},          {"gl.rt", "w"}, {"gl.tx", "tx"},
                 {"http.url", "/a"},   {"php.sapi", "fpm-fcgi"}, {"mode", "2"},  {"gl.tags", "a,b"},
                 {"user_agent", "ua"}, {"gl.uid", "7"}};
  auto php = decodeAnnotations<PhpAnnotations>(root);
  EXPECT_EQ(php.Service, "shop");
  EXPECT_EQ(php.IsWebTransaction, "1");
  EXPECT_EQ(php.RequestType, "w");
  EXPECT_EQ(php.Transaction, "tx");
  EXPECT_EQ(php.HttpUrl, "/a");
  EXPECT_EQ(php.SAPI, "fpm-fcgi");
  EXPECT_EQ(php.Mode, "2");
  EXPECT_EQ(php.TransactionTags, "a,b");
  EXPECT_EQ(php.UserAgent, "ua");
  EXPECT_EQ(php.DeveloperId, "7");
  EXPECT_EQ(php.HttpStatus, "");
}

}  // namespace
}  // namespace gl
