/*
 * Checks how a runtime description gets from JSON text into a PhpinfoPayload and back.
 * decodePhpinfoPayload() yields either a payload or an error, and write() turns a payload into
 * text through writeJson(). The first test compares that text as a whole, so a changed name,
 * order, default or number form shows up. The second feeds in texts that must be refused, then
 * looks at what null members leave behind.
 */
#include "env/phpinfo.h"

#include <gtest/gtest.h>

namespace gl {
namespace {

std::string write(const PhpinfoPayload& p) {
  std::string out;
  json::Writer w(out);
  writeJson(w, p);
  return out;
}

// Read as the extension sends it (keys in any case and order, unknown keys)
// and written back as the backend expects it: every field in order, maps
// never set as null, map keys ascending, decimals in their shortest form.
TEST(PhpinfoPayload, WrittenInFullInFieldOrder) {
  // Request_Type still fills request_type, and the nested unknown member is skipped. 1e3 comes
  // back as 1000. Members that were not sent are written as 0 or empty, except sample_rate, which
  // becomes -1. ini_diff was not sent and is written as null, while the empty composer map stays
  // {}.
  auto p = decodePhpinfoPayload(R"({
    "Request_Type": "w", "is_web_request": true, "unknown": {"x": [1, 2]},
    "runtime": {"opcache.used_memory": 8765432.5, "opcache.free_memory": 0.1, "opcache.num_cached_keys": 1e3,
                "opcache.max_cached_keys": 16229, "opcache.interned_free_memory": 3e-7,
                "realpath_cache.size": 4096, "opcache.oom_restarts": 2},
    "php": {"opcache.enable": 1, "date.timezone": "Europe/Berlin", "realpath_cache_size_str": "4096K",
            "max_execution_time": 30, "open_basedir": 1},
    "gloamery": {"collect": "full", "monitor": "basic", "dynamic_tracepoints": {"web": 1, "interval": 60}},
    "extensions": {"xdebug": "3.3.1", "php": "8.2", "gloamery": "1.9.2"},
    "composer": {},
    "service": "shop", "api_key": "k", "sapi": "fpm-fcgi", "fpm_args": "php-fpm: pool www", "pid": 42, "ppid": 1
  })");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(write(*p),
            R"({"service":"shop","api_key":"k","sapi":"fpm-fcgi","fpm_args":"php-fpm: pool www","pid":42,"ppid":1,)"
            R"("extensions":{"gloamery":"1.9.2","php":"8.2","xdebug":"3.3.1"},)"
            R"("gloamery":{"dynamic_tracepoints":{"web":1,"cli":0,"interval":60},"enable_cli":0,"log_segfaults":0,)"
            R"("slow_sql":0,"deprecations":0,"warnings":0,"notices":0,"collect":"full","monitor":"basic",)"
            R"("sample_rate":-1},"ini_diff":null,)"
            R"("php":{"opcache.enable":1,"opcache.memory_consumption":0,"opcache.max_accelerated_files":0,)"
            R"("opcache.interned_strings_buffer":0,"date.timezone":"Europe/Berlin","memory_limit":0,)"
            R"("max_execution_time":30,"default_socket_timeout":0,"display_errors":0,)"
            R"("realpath_cache_size_str":"4096K","open_basedir":1},)"
            R"("runtime":{"realpath_cache.size":4096,"opcache.disabled":0,"opcache.cache_full":0,)"
            R"("opcache.used_memory":8765432.5,"opcache.free_memory":0.1,"opcache.wasted_memory":0,)"
            R"("opcache.interned_free_memory":3e-7,"opcache.interned_buffer_size":0,)"
            R"("opcache.num_cached_keys":1000,"opcache.max_cached_keys":16229,"opcache.last_restart_time":0,)"
            R"("opcache.oom_restarts":2,"opcache.manual_restarts":0},)"
            R"("composer":{},"is_web_request":true,"request_type":"w"})");
}

TEST(PhpinfoPayload, WrongKindsInvalidateTheDescription) {
  // One member of the wrong kind is enough to refuse the whole text; it is not replaced by a
  // default. A number is no string, 1 is no boolean, and 4.5 is no pid.
  for (const char* bad : {R"({"pid":"42"})", R"({"pid":4.5})", R"({"php":{"memory_limit":"128M"}})",
                          R"({"extensions":{"php":8.2}})", R"({"runtime":{"opcache.used_memory":"1"}})",
                          R"({"is_web_request":1})", R"([])",
                          // Only the literal null stands for an absent value.
                          R"({"pid":nope})", R"({"gloamery":nul})", R"({"extensions":nulll})", "nope"}) {
    EXPECT_FALSE(decodePhpinfoPayload(bad)) << bad;
  }
  // A null object is accepted and treated like an absent one. The sample rate of -1 is therefore
  // set by the decoder and not by the type, whose own default is 0; code that builds a payload by
  // hand starts from 0.
  auto empty = decodePhpinfoPayload(R"({"gloamery":null,"extensions":null})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GloameryInfo.SampleRate, -1);
  EXPECT_FALSE(empty->Extensions);
  EXPECT_EQ(PhpinfoPayload().GloameryInfo.SampleRate, 0) << "an empty description has no -1";
}

}  // namespace
}  // namespace gl
