// Annotation records: the typed view of a span's free-form annotations ("a")
// for the span categories the daemon interprets. Each field takes the
// annotation whose key is exactly its key; failing that, one whose key
// equals it when letter case is ignored; else it stays empty. Values are
// copied unchanged and other annotations are ignored, so decoding never
// fails. Keys beginning with "gl." are the product's own.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "trace/flat_map.h"

namespace gl {

// Root span ("php").
struct PhpAnnotations {
  std::string ApiKey;            // "gl.key"
  std::string Service;           // "gl.s"
  std::string IsWebTransaction;  // "gl.web": "1" for a web request
  std::string RequestType;       // "gl.rt": "w" web, "c" command line
  std::string Memory;            // "php.memory" (not used)
  std::string Transaction;       // "gl.tx"
  std::string HttpMethod;        // "http.method"
  std::string HttpUrl;           // "http.url"
  std::string HttpHost;          // "http.host"
  std::string HttpStatus;        // "http.status"
  std::string SAPI;              // "php.sapi"
  std::string ExitStatus;        // "php.exit_status"
  std::string FpmArgs;           // "fpm.args"
  std::string Version;           // "php.version"
  std::string Script;            // "php.script"
  std::string Reference;         // "gl.ref"
  std::string DeveloperId;       // "gl.uid"
  std::string Mode;              // "mode": "2" means full trace
  std::string TransactionTags;   // "gl.tags"
  std::string UserAgent;         // "user_agent"
};

// "http"
struct HttpAnnotations {
  std::string Method;             // "http.method"
  std::string Url;                // "http.url"
  std::string PeerIp;             // "peer.ip" (not used)
  std::string StatusCode;         // "http.status"
  std::string NetIn;              // "net.in"
  std::string NetOut;             // "net.out"
  std::string SoapAction;         // "soap.action"
  std::string CurlNamelookup;     // "curl.namelookup"
  std::string CurlConnect;        // "curl.connect"
  std::string CurlAppConnect;     // "curl.appconnect"
  std::string CurlPreTransfer;    // "curl.pretransfer"
  std::string CurlStartTransfer;  // "curl.starttransfer"
  std::string CurlRedirect;       // "curl.redirect"
};

// "pdo"
struct PdoAnnotations {
  std::string Dsn;        // "pdo.dsn"
  std::string Driver;     // "pdo.driver"
  std::string Statement;  // "pdo.stmt"
  std::string Error;      // "pdo.error" (not used)
};

// "mysql"
struct ExtMysqlAnnotations {
  std::string Statement;  // "mysql.stmt"
  std::string Host;       // "mysql.host"
  std::string Error;      // "mysql.error" (not used)
};

// "mysqli"
struct ExtMysqliAnnotations {
  std::string Statement;  // "mysqli.stmt"
  std::string Dsn;        // "mysqli.dsn"
  std::string Error;      // "mysqli.error" (not used)
};

// "oci8"
struct OracleAnnotations {
  std::string Statement;  // "oci8.stmt"
  std::string Dsn;        // "oci8.conn"
  std::string Error;      // "oci8.error_code" (not used)
};

// Any SQL span.
struct SqlAnnotations {
  std::string Slow;  // "sql.slow": non-empty when the query is marked slow
};

// "doctrine"
struct DoctrineAnnotations {
  std::string Dql;     // "dql"
  std::string Type;    // "type": "dql" for a query, else a load
  std::string Entity;  // "entity"
};

// "php.error"
struct ErrorAnnotations {
  std::string Type;     // "error.type"
  std::string Message;  // "error.msg"
  std::string File;     // "error.file"
  std::string Line;     // "error.line"
  std::string Code;     // "error.code"
  std::string Trace;    // "error.trace"
  std::string Level;    // "error.level"
};

// "fn"
struct FnAnnotations {
  std::string Class;     // "fn.class", may be empty
  std::string Function;  // "fn.name"
};

// "graphql"
struct GraphqlAnnotations {
  std::string Query;  // "graphql.query"
};

// "session"
struct SessionAnnotations {
  std::string Handler;  // "session.save_handler"
};

// "shell"
struct ShellAnnotations {
  std::string Command;  // "shell.cmd"
};

// "shopware", "shopware6"
struct ShopwareAnnotations {
  std::string Enviroment;  // "environment"
  std::string Debug;       // "debug"
};

// "twig", "view", "smarty"
struct TemplateAnnotations {
  std::string Template;  // "template"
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

// decodeAnnotations<PdoAnnotations>(span.Annotations)
template <class R>
R decodeAnnotations(const StringMap& a) {
  R r;
  decodeAnnotations(a, r);
  return r;
}

// The building block: fills each slot's target from the map by its key
// (exact first, then ignoring case). Keys of slots are lower case.
struct AnnotationSlot {
  std::string_view key;
  std::string* target;
};
void decodeAnnotationSlots(const StringMap& a, std::span<const AnnotationSlot> slots);

}  // namespace gl
