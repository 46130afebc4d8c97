// computeFingerprint: what each rule hashes, checked against the digest of
// the expected input (the digest itself against RFC 1321's vectors).
#include "errors/fingerprint.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace gl::errors {
namespace {

TEST(Fingerprint, DigestIsMd5InLowerCaseHex) {
  EXPECT_EQ(fingerprintOf(""), "1_d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(fingerprintOf("abc"), "1_900150983cd24fb0d6963f7d28e17f72");
}

// An error of the given level, built field by field.
class In {
 public:
  explicit In(std::string level) { e_.Error.Level = std::move(level); }
  In& type(std::string t) { return set(e_.Error.Type, std::move(t)); }
  In& message(std::string m) { return set(e_.Error.Message, std::move(m)); }
  In& file(std::string f, int64_t line) {
    e_.Error.Line = line;
    return set(e_.Error.File, std::move(f));
  }
  In& code(std::string c) { return set(e_.Error.Code, std::move(c)); }
  In& details(std::string d) { return set(e_.Error.FingerprintDetails, std::move(d)); }
  In& fingerprint(std::string f) { return set(e_.Error.Fingerprint, std::move(f)); }
  // One trace line per function.
  In& functions(std::initializer_list<std::string> fs) {
    for (const auto& f : fs) {
      ErrorTraceLine line;
      line.Function = f;
      line.File = "/x.php";
      line.Line = 1;
      e_.Error.Trace.push_back(line);
    }
    return *this;
  }

  std::string computed() const {
    Error e = e_;
    computeFingerprint(e);
    return e.Error.Fingerprint;
  }

 private:
  template <class T, class V>
  In& set(T& field, V value) {
    field = std::move(value);
    return *this;
  }
  Error e_;
};

TEST(Fingerprint, RulesByLevel) {
  const std::string none;  // no fingerprint
  struct Case {
    const char* name;
    In in;
    std::string want;
  };
  const Case cases[] = {
      {"float conversion", In("deprecated").message("Implicit conversion from float 1.5 to int loses precision"),
       fingerprintOf("php:float-conversion")},
      {"other float", In("deprecated").message("Implicit conversion from float 2.25 to int loses precision"),
       fingerprintOf("php:float-conversion")},
      {"deprecation by message, replacing an old one", In("deprecated").message("Old API").fingerprint("x"),
       fingerprintOf("Old API")},
      {"deprecation without message keeps it", In("deprecated").fingerprint("kept"), "kept"},
      {"notice by file tail and line", In("notice").message("m").file("/var/www/a/src/Foo.php", 12),
       fingerprintOf("src/Foo.php12")},
      {"warning elsewhere, same tail", In("warning").file("/srv/b/src/Foo.php", 12),
       fingerprintOf("src/Foo.php12")},
      {"short path whole", In("warning").file("/Foo.php", 3), fingerprintOf("/Foo.php3")},
      {"notice without file by message", In("notice").message("Undefined index: a"),
       fingerprintOf("Undefined index: a")},
      {"notice without file or message", In("notice").fingerprint("kept"), "kept"},
      {"memory", In("error").type("Error").message("Allowed memory size of 134217728 bytes exhausted").functions({"f"}),
       fingerprintOf("php:memory")},
      {"memory without trace: none", In("error").type("Error").message("Allowed memory size of 1 bytes"), none},
      {"timeout", In("error").message("Maximum execution time of 30 seconds exceeded").functions({"f"}),
       fingerprintOf("php:timeout")},
      {"timeout in text", In("error").message("cURL: Operation exceeded the timeout").functions({"f"}),
       fingerprintOf("php:timeout")},
      {"connection lost", In("error").type("Doctrine\\DBAL\\Exception\\ConnectionLost").functions({"f"}),
       fingerprintOf("doctrine-dbal:connection-lost")},
      {"lock wait", In("error").type("Doctrine\\DBAL\\Exception\\LockWaitTimeoutException").functions({"f"}),
       fingerprintOf("doctrine-dbal:lock-wait-timeout")},
      {"predis without code", In("error").type("Predis\\Connection\\ConnectionException").functions({"f"}),
       fingerprintOf("Predis\\Connection\\ConnectionException")},
      {"predis code 0", In("error").type("Predis\\Connection\\ConnectionException").code("0").functions({"f"}),
       fingerprintOf("Predis\\Connection\\ConnectionException")},
      {"predis code 111", In("error").type("Predis\\Connection\\ConnectionException").code("111").functions({"f"}),
       fingerprintOf("Predis\\Connection\\ConnectionException_111")},
      {"type and functions without arguments",
       In("error").type("RuntimeException").message("boom").functions({"App\\Repo->find(Object(Query), 7)", "", "main"}),
       fingerprintOf("RuntimeExceptionApp\\Repo->findmain")},
      {"type Error of an error is hashed", In("error").type("Error").functions({"f"}), fingerprintOf("Errorf")},
      {"type Error of another level is not", In("fatal").type("Error").functions({"f"}), fingerprintOf("f")},
      {"existing fingerprint kept", In("error").type("E").functions({"f"}).fingerprint("kept"), "kept"},
      {"nothing to hash", In("error").functions({""}), none},
      {"slow query with columns",
       In("slowsql").type("SELECT users").message("SELECT ?").functions({"f"}).details("id, name"),
       fingerprintOf("id, nameSELECT usersslowsql")},
      {"slow query that did not parse", In("slowsql").message("unknown").functions({"f"}),
       fingerprintOf("unknownslowsql")},
      {"slow query without stack", In("slowsql").type("SELECT users"), none},
      {"redis loading",
       In("error").type("RedisException").message("LOADING Redis is loading the dataset in memory").functions({"f"}),
       fingerprintOf("RedisExceptionLOADING Redis is loading the dataset in memory")},
      {"redis gone", In("error").type("RedisException").message("Redis server went away").functions({"f"}),
       fingerprintOf("RedisExceptionRedis server went away")},
      {"other redis failure by trace", In("error").type("RedisException").message("READONLY").functions({"f"}),
       fingerprintOf("RedisExceptionf")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.in.computed(), c.want) << c.name;
}

}  // namespace
}  // namespace gl::errors
