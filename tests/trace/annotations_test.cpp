#include "trace/annotations.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

TEST(Annotations, ExactKeyFirstThenIgnoringCase) {
  struct Case {
    StringMap map;
    std::string_view PhpAnnotations::*field;
    std::string want;
  };
  const Case cases[] = {
      {{{"gl.key", "exact"}}, &PhpAnnotations::ApiKey, "exact"},
      {{{"GL.KEY", "upper"}}, &PhpAnnotations::ApiKey, "upper"},
      {{{"Gl.Key", "mixed"}, {"gl.key", "exact"}}, &PhpAnnotations::ApiKey, "exact"},
      {{{"gl.\xE2\x84\xAA"
         "ey",
         "kelvin"}},
       &PhpAnnotations::ApiKey,
       "kelvin"},  // U+212A folds to k
      {{{"gl.keys", "other"}}, &PhpAnnotations::ApiKey, ""},
      {{{"gl.kéy", "other"}}, &PhpAnnotations::ApiKey, ""},
      {{}, &PhpAnnotations::ApiKey, ""},
      // The only key of other case differs after its eighth byte, among
      // keys that are all found exactly.
      {{{"gl.key", "k"}, {"gl.s", "s"}, {"php.exit_Status", "3"}}, &PhpAnnotations::ExitStatus, "3"},
      {{{"gl.key", "k"}, {"php.exit_\xC5\xBFtatus", "4"}}, &PhpAnnotations::ExitStatus, "4"},  // U+017F folds to s
      {{{"gl.key", "k"}, {"php.exit_status2", "5"}}, &PhpAnnotations::ExitStatus, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAnnotations<PhpAnnotations>(c.map).*c.field, c.want) << c.want;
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

// Every field of the two largest records, each under its own key and one
// under a key of other case, among keys that sort before, between and after
// the fields' keys.
TEST(Annotations, EverySlotOfTheLargestRecords) {
  StringMap root;
  for (std::string_view k :
       {"gl.key",     "gl.s",      "gl.web",      "gl.rt",    "php.memory",      "gl.tx",    "http.method",
        "http.url",   "http.host", "http.status", "php.sapi", "php.exit_status", "fpm.args", "php.version",
        "php.script", "gl.ref",    "gl.uid",      "gl.tags",  "user_agent",      "a.z",      "zz"}) {
    root.insert_or_assign(std::string(k), "v:" + std::string(k));
  }
  root.insert_or_assign("MODE", "v:mode");
  auto php = decodeAnnotations<PhpAnnotations>(root);
  const std::pair<std::string_view, std::string_view> phpFields[] = {
      {php.ApiKey, "gl.key"},           {php.Service, "gl.s"},         {php.IsWebTransaction, "gl.web"},
      {php.RequestType, "gl.rt"},       {php.Memory, "php.memory"},    {php.Transaction, "gl.tx"},
      {php.HttpMethod, "http.method"},  {php.HttpUrl, "http.url"},     {php.HttpHost, "http.host"},
      {php.HttpStatus, "http.status"},  {php.SAPI, "php.sapi"},        {php.ExitStatus, "php.exit_status"},
      {php.FpmArgs, "fpm.args"},        {php.Version, "php.version"},  {php.Script, "php.script"},
      {php.Reference, "gl.ref"},        {php.DeveloperId, "gl.uid"},   {php.Mode, "mode"},
      {php.TransactionTags, "gl.tags"}, {php.UserAgent, "user_agent"},
  };
  for (const auto& [value, key] : phpFields) EXPECT_EQ(value, "v:" + std::string(key)) << key;

  StringMap http{{"http.method", "GET"},   {"http.url", "/u"},        {"peer.ip", "10.0.0.1"},
                 {"http.status", "200"},   {"net.in", "1"},           {"net.out", "2"},
                 {"soap.action", "A"},     {"curl.namelookup", "3"},  {"curl.connect", "4"},
                 {"curl.appconnect", "5"}, {"curl.pretransfer", "6"}, {"Curl.StartTransfer", "7"},
                 {"curl.redirect", "8"}};
  auto h = decodeAnnotations<HttpAnnotations>(http);
  EXPECT_EQ(h.Method, "GET");
  EXPECT_EQ(h.Url, "/u");
  EXPECT_EQ(h.PeerIp, "10.0.0.1");
  EXPECT_EQ(h.StatusCode, "200");
  EXPECT_EQ(h.NetIn, "1");
  EXPECT_EQ(h.NetOut, "2");
  EXPECT_EQ(h.SoapAction, "A");
  EXPECT_EQ(h.CurlNamelookup, "3");
  EXPECT_EQ(h.CurlConnect, "4");
  EXPECT_EQ(h.CurlAppConnect, "5");
  EXPECT_EQ(h.CurlPreTransfer, "6");
  EXPECT_EQ(h.CurlStartTransfer, "7");
  EXPECT_EQ(h.CurlRedirect, "8");
}

}  // namespace
}  // namespace gl
