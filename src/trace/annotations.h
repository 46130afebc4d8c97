// Annotation records: the typed view of a span's free-form annotations ("a")
// for the span categories the daemon interprets. Each field takes the
// annotation whose key is exactly its key; failing that, one whose key
// equals it when letter case is ignored; else it stays empty. Fields are
// views of the map's values (a record lives no longer than its map; no text
// is copied), other annotations are ignored, and decoding never fails. Keys
// beginning with "gl." are the product's own.
#pragma once

#include <string>
#include <string_view>

#include "util/exact_keys.h"
#include "util/flat_map.h"

namespace gl {

// Root span ("php").
struct PhpAnnotations {
  std::string_view ApiKey;            // "gl.key"
  std::string_view Service;           // "gl.s"
  std::string_view IsWebTransaction;  // "gl.web": "1" for a web request
  std::string_view RequestType;       // "gl.rt": "w" web, "c" command line
  std::string_view Memory;            // "php.memory" (not used)
  std::string_view Transaction;       // "gl.tx"
  std::string_view HttpMethod;        // "http.method"
  std::string_view HttpUrl;           // "http.url"
  std::string_view HttpHost;          // "http.host"
  std::string_view HttpStatus;        // "http.status"
  std::string_view SAPI;              // "php.sapi"
  std::string_view ExitStatus;        // "php.exit_status"
  std::string_view FpmArgs;           // "fpm.args"
  std::string_view Version;           // "php.version"
  std::string_view Script;            // "php.script"
  std::string_view Reference;         // "gl.ref"
  std::string_view DeveloperId;       // "gl.uid"
  std::string_view Mode;              // "mode": "2" means full trace
  std::string_view TransactionTags;   // "gl.tags"
  std::string_view UserAgent;         // "user_agent"
};

// "http"
struct HttpAnnotations {
  std::string_view Method;             // "http.method"
  std::string_view Url;                // "http.url"
  std::string_view PeerIp;             // "peer.ip" (not used)
  std::string_view StatusCode;         // "http.status"
  std::string_view NetIn;              // "net.in"
  std::string_view NetOut;             // "net.out"
  std::string_view SoapAction;         // "soap.action"
  std::string_view CurlNamelookup;     // "curl.namelookup"
  std::string_view CurlConnect;        // "curl.connect"
  std::string_view CurlAppConnect;     // "curl.appconnect"
  std::string_view CurlPreTransfer;    // "curl.pretransfer"
  std::string_view CurlStartTransfer;  // "curl.starttransfer"
  std::string_view CurlRedirect;       // "curl.redirect"
};

// "pdo"
struct PdoAnnotations {
  std::string_view Dsn;        // "pdo.dsn"
  std::string_view Driver;     // "pdo.driver"
  std::string_view Statement;  // "pdo.stmt"
  std::string_view Error;      // "pdo.error" (not used)
};

// "mysql"
struct ExtMysqlAnnotations {
  std::string_view Statement;  // "mysql.stmt"
  std::string_view Host;       // "mysql.host"
  std::string_view Error;      // "mysql.error" (not used)
};

// "mysqli"
struct ExtMysqliAnnotations {
  std::string_view Statement;  // "mysqli.stmt"
  std::string_view Dsn;        // "mysqli.dsn"
  std::string_view Error;      // "mysqli.error" (not used)
};

// "oci8"
struct OracleAnnotations {
  std::string_view Statement;  // "oci8.stmt"
  std::string_view Dsn;        // "oci8.conn"
  std::string_view Error;      // "oci8.error_code" (not used)
};

// Any SQL span.
struct SqlAnnotations {
  std::string_view Slow;  // "sql.slow": non-empty when the query is marked slow
};

// "doctrine"
struct DoctrineAnnotations {
  std::string_view Dql;     // "dql"
  std::string_view Type;    // "type": "dql" for a query, else a load
  std::string_view Entity;  // "entity"
};

// "php.error"
struct ErrorAnnotations {
  std::string_view Type;     // "error.type"
  std::string_view Message;  // "error.msg"
  std::string_view File;     // "error.file"
  std::string_view Line;     // "error.line"
  std::string_view Code;     // "error.code"
  std::string_view Trace;    // "error.trace"
  std::string_view Level;    // "error.level"
};

// "fn"
struct FnAnnotations {
  std::string_view Class;     // "fn.class", may be empty
  std::string_view Function;  // "fn.name"
};

// "graphql"
struct GraphqlAnnotations {
  std::string_view Query;  // "graphql.query"
};

// "session"
struct SessionAnnotations {
  std::string_view Handler;  // "session.save_handler"
};

// "shell"
struct ShellAnnotations {
  std::string_view Command;  // "shell.cmd"
};

// "shopware", "shopware6"
struct ShopwareAnnotations {
  // Misspelled on purpose: the product's records name the field so.
  std::string_view Enviroment;  // "environment"
  std::string_view Debug;       // "debug"
};

// "twig", "view", "smarty"
struct TemplateAnnotations {
  std::string_view Template;  // "template"
};

void decodeAnnotations(const StringMap& a, PhpAnnotations& out);
void decodeAnnotations(const StringMap& a, HttpAnnotations& out);
void decodeAnnotations(const StringMap& a, PdoAnnotations& out);
void decodeAnnotations(const StringMap& a, ExtMysqlAnnotations& out);
void decodeAnnotations(const StringMap& a, ExtMysqliAnnotations& out);
void decodeAnnotations(const StringMap& a, OracleAnnotations& out);
void decodeAnnotations(const StringMap& a, SqlAnnotations& out);
void decodeAnnotations(const StringMap& a, DoctrineAnnotations& out);
void decodeAnnotations(const StringMap& a, ErrorAnnotations& out);
void decodeAnnotations(const StringMap& a, FnAnnotations& out);
void decodeAnnotations(const StringMap& a, GraphqlAnnotations& out);
void decodeAnnotations(const StringMap& a, SessionAnnotations& out);
void decodeAnnotations(const StringMap& a, ShellAnnotations& out);
void decodeAnnotations(const StringMap& a, ShopwareAnnotations& out);
void decodeAnnotations(const StringMap& a, TemplateAnnotations& out);

// The root's fields by exact key.
using PhpExactFields = ExactKeyTable<std::string_view PhpAnnotations::*>;
extern const PhpExactFields kPhpExactFields;

// For annotations that come one by one instead of as a map: sets the field
// of `r` whose key is exactly `key` (no case folding) and returns true, or
// returns false when no field has that key.
[[gnu::always_inline]] inline bool assignExactField(PhpAnnotations& r, std::string_view key, std::string_view value) {
  const auto* member = kPhpExactFields.find(key);
  if (member == nullptr) return false;
  r.*(*member) = value;
  return true;
}
// Whether `key` has an upper-case ASCII letter or a non-ASCII byte, so that
// a map's case-folding rule might match it to a field's key.
bool keyMayFold(std::string_view key);

// decodeAnnotations<PdoAnnotations>(span.Annotations)
template <class R>
R decodeAnnotations(const StringMap& a) {
  R r;
  decodeAnnotations(a, r);
  return r;
}
// The record would point into a map that is gone at the end of the call.
template <class R>
R decodeAnnotations(StringMap&& a) = delete;

}  // namespace gl
