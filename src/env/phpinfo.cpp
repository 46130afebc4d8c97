// Reading and writing PhpinfoPayload. The reader walks the JSON object once
// with simdjson on-demand and dispatches each key through a small table per
// record; the writer emits every field in declaration order.
#include "env/phpinfo.h"

#include <functional>

#include <simdjson.h>

#include "base/api_key.h"
#include "util/json_read.h"
#include "util/printf.h"

namespace gl {
namespace {

using simdjson::ondemand::json_type;
using simdjson::ondemand::value;

// Builds the one message shape shared by the readers for a value of the wrong JSON kind. The key
// is the one in the handler table, not the spelling in the input, so "PID":"7" is reported for
// field pid of type int64.
Error kindError(json_type got, std::string_view key, std::string_view want) {
  return Error(sprintf("json: cannot unmarshal %s into field %s of type %s", std::string_view(json::kindName(got)), key, want));
}

// The kind of a member's value. The kind is told from its first byte alone,
// so a null is checked to be the literal null.
Result<json_type> kindOf(value& v) {
  // Takes the value by reference and only classifies it; the caller reads the content afterwards
  // according to the returned kind.
  json_type t;
  if (v.type().get(t)) return fail("json: invalid value");
  // Without this check a token such as nope would pass as null, and the readers would quietly keep
  // their defaults instead of rejecting the payload.
  if (t == json_type::null) {
    bool isNull = false;
    if (v.is_null().get(isNull) || !isNull) return fail("json: invalid literal");
  }
  return t;
}

// Each reader returns an empty Status on success, else the first error.
Status readInt(value v, std::string_view key, int64_t& out) {
  // A null returns success without touching out, so the field keeps what it held before: the
  // struct default, -1 for the sample rate, or the value of an earlier duplicate key. The scalar
  // readers and readObject share this rule; readTextMap differs and resets its map.
  auto kind = kindOf(v);
  if (!kind) return Unexpected(kind.error());
  const json_type t = *kind;
  if (t == json_type::null) return {};
  if (t != json_type::number) return Unexpected(kindError(t, key, "int64"));
  // The raw text is parsed instead of asking simdjson for an integer, so json::parseInt alone
  // decides what counts as an int64 and the error can quote the number as it was written.
  std::string_view raw = v.raw_json_token();
  // The raw token runs up to the next structural character, so the blanks before a comma or brace
  // belong to it: for "pid": 42 ,  the token is "42 " and has to be cut to "42" before parsing.
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\n' || raw.back() == '\r' || raw.back() == '\t'))
    raw.remove_suffix(1);
  auto n = json::parseInt(raw);
  if (!n) return fail(sprintf("json: cannot unmarshal number %s into field %s of type int64", raw, key));
  // Assigned only after a successful parse, so a rejected number never changes the field.
  out = *n;
  return {};
}

// Accepts any JSON number that simdjson can turn into a double, so 3 and 2.5 are both fine here.
// Null handling and kind errors follow readInt.
Status readDouble(value v, std::string_view key, double& out) {
  auto kind = kindOf(v);
  if (!kind) return Unexpected(kind.error());
  const json_type t = *kind;
  if (t == json_type::null) return {};
  if (t != json_type::number) return Unexpected(kindError(t, key, "float64"));
  if (v.get_double().get(out)) return fail(sprintf("json: cannot unmarshal number into field %s of type float64", key));
  return {};
}

// Accepts strings only; a number or boolean is an error and is not converted to text.
Status readText(value v, std::string_view key, std::string& out) {
  auto kind = kindOf(v);
  if (!kind) return Unexpected(kind.error());
  const json_type t = *kind;
  if (t == json_type::null) return {};
  if (t != json_type::string) return Unexpected(kindError(t, key, "string"));
  std::string_view s;
  if (v.get_string().get(s)) return fail("json: invalid string");
  // The view points into the parser's own string buffer, which the next document reuses, so the
  // text must be copied into the payload.
  out.assign(s);
  return {};
}

// Accepts only true, false and null; 0 and 1 are numbers and give a kind error.
Status readBool(value v, std::string_view key, bool& out) {
  auto kind = kindOf(v);
  if (!kind) return Unexpected(kind.error());
  const json_type t = *kind;
  if (t == json_type::null) return {};
  if (t != json_type::boolean) return Unexpected(kindError(t, key, "bool"));
  if (v.get_bool().get(out)) return fail("json: invalid literal");
  return {};
}

// Reads an object of string values into a map that also records whether it was given: null leaves
// it unset, {} leaves it set but empty. writeTextMap keeps that difference on output.
Status readTextMap(value v, std::string_view key, OptionalTextMap& out) {
  auto kind = kindOf(v);
  if (!kind) return Unexpected(kind.error());
  const json_type t = *kind;
  if (t == json_type::null) {
    out.reset();
    return {};
  }
  if (t != json_type::object) return Unexpected(kindError(t, key, "map[string]string"));
  simdjson::ondemand::object obj;
  if (v.get_object().get(obj)) return fail("json: invalid object");
  // An already filled map is kept, so a repeated key merges:
  // {"extensions":{"a":"1"},"extensions":{"b":"2"}} ends with both a and b, and for the same inner
  // key the later entry wins.
  if (!out) out.emplace();
  for (auto field : obj) {
    std::string_view k;
    if (field.unescaped_key().get(k)) return fail("json: invalid key");
    std::string entry;
    // The entry starts empty on each turn, so a null value is stored as an empty string under its
    // key rather than skipped. Errors name the map's own key, such as extensions, not the inner
    // one.
    if (auto s = readText(field.value(), key, entry); !s) return s;
    (*out)[std::string(k)] = std::move(entry);
  }
  return {};
}

// A record reader: a list of (key, handler) pairs; keys match without
// regard to case, an exact match is preferred.
struct FieldHandler {
  // Points at the string literal given in the table, so it needs no storage of its own.
  std::string_view Key;
  // Reads the value into the field it was built for; an error ends the whole walk.
  std::function<Status(value)> Read;
};

// Walks the object once in input order and hands each value to the matching handler. Handlers for
// nested records call back into this function, so one error at any depth travels up unchanged and
// ends the decoding. Fields already written stay written; that does no harm because
// decodePhpinfoPayload drops its local payload on error. With duplicate keys the handlers run once
// per occurrence, so {"pid":1,"PID":2} leaves 2.
Status readObject(value v, std::string_view key, const std::vector<FieldHandler>& fields) {
  auto kind = kindOf(v);
  if (!kind) return Unexpected(kind.error());
  const json_type t = *kind;
  if (t == json_type::null) return {};
  if (t != json_type::object) return Unexpected(kindError(t, key, "object"));
  simdjson::ondemand::object obj;
  if (v.get_object().get(obj)) return fail("json: invalid object");
  for (auto field : obj) {
    std::string_view k;
    if (field.unescaped_key().get(k)) return fail("json: invalid key");
    const FieldHandler* match = nullptr;
    // An exact match ends the search at once. A match that differs only in case is remembered, the
    // first one found, but the search goes on because a later table entry may still match exactly.
    for (const auto& f : fields) {
      if (f.Key == k) {
        match = &f;
        break;
      }
      if (!match && json::equalFold(f.Key, k)) match = &f;
    }
    if (!match) continue;  // unknown keys are skipped with their value
    // The value must be read before the loop moves on: on-demand parsing goes forward through the
    // text, and the value is only a position in it.
    if (auto s = match->Read(field.value()); !s) return s;
  }
  return {};
}

// Each macro uses the key twice, for matching and for error messages, so the two cannot drift
// apart. The lambdas capture the target by reference; the tables are temporaries used up inside
// the readObject call, so a handler must not be stored beyond it.
#define GL_INT(k, f) FieldHandler{k, [&](value v) { return readInt(v, k, f); }}
#define GL_DBL(k, f) FieldHandler{k, [&](value v) { return readDouble(v, k, f); }}
#define GL_TXT(k, f) FieldHandler{k, [&](value v) { return readText(v, k, f); }}

// Fills the record in place, so keys that are missing or null keep what the caller put there. This
// is how the -1 set in decodePhpinfoPayload survives when sample_rate is not sent, while an
// explicit 0 replaces it.
Status readGloamery(value v, GloameryInfoPayload& g) {
  auto& d = g.DynamicTracepoints;
  return readObject(v, "gloamery",
                    {{"dynamic_tracepoints",
                      [&](value dv) {
                        // The nested object has its own table, so its "cli" and "web" keys are
                        // matched only inside dynamic_tracepoints.
                        return readObject(dv, "dynamic_tracepoints",
                                          {GL_INT("web", d.EnableWeb), GL_INT("cli", d.EnableCli),
                                           GL_INT("interval", d.UpdateIntervalSeconds)});
                      }},
                     GL_INT("enable_cli", g.EnableCli), GL_INT("log_segfaults", g.LogSegfaults),
                     GL_INT("slow_sql", g.SlowSql), GL_INT("deprecations", g.Deprecations),
                     GL_INT("warnings", g.Warnings), GL_INT("notices", g.Notices),
                     GL_TXT("collect", g.CollectMode), GL_TXT("monitor", g.MonitorMode),
                     GL_INT("sample_rate", g.SampleRate)});
}

// The dots in these keys are plain characters of flat key names, not paths into nested objects.
// Sizes and limits have to arrive as numbers: "memory_limit":"128M" is a string and invalidates
// the payload.
Status readIni(value v, PhpIniInfoPayload& p) {
  return readObject(v, "php",
                    {GL_INT("opcache.enable", p.OpcacheEnabled),
                     GL_INT("opcache.memory_consumption", p.OpcacheMemoryConsumption),
                     GL_INT("opcache.max_accelerated_files", p.OpcacheMaxAcceleratedFiles),
                     GL_INT("opcache.interned_strings_buffer", p.OpcacheInternedStringsBuffer),
                     GL_TXT("date.timezone", p.DateTimezone), GL_INT("memory_limit", p.MemoryLimit),
                     GL_INT("max_execution_time", p.MaxExecutionTime),
                     GL_INT("default_socket_timeout", p.DefaultSocketTimeout),
                     GL_INT("display_errors", p.DisplayErrors),
                     GL_TXT("realpath_cache_size_str", p.RealpathCacheSize),
                     GL_INT("open_basedir", p.OpenBasedirEnabled)});
}

// Memory and key figures are read as doubles and so may carry a fraction; flags, restart counts
// and the restart time go through readInt. The realpath cache size here is a number, unlike the
// text of that name in the php record.
Status readRuntime(value v, PhpRuntimePayload& r) {
  return readObject(v, "runtime",
                    {GL_INT("realpath_cache.size", r.RealpathCacheSize),
                     GL_INT("opcache.disabled", r.OpcacheDisabled), GL_INT("opcache.cache_full", r.OpcacheFull),
                     GL_DBL("opcache.used_memory", r.OpcacheUsedMemory),
                     GL_DBL("opcache.free_memory", r.OpcacheFreeMemory),
                     GL_DBL("opcache.wasted_memory", r.OpcacheWastedMemory),
                     GL_DBL("opcache.interned_free_memory", r.OpcacheInternedFreeMemory),
                     GL_DBL("opcache.interned_buffer_size", r.OpcacheInternedBufferSize),
                     GL_DBL("opcache.num_cached_keys", r.OpcacheNumCachedKeys),
                     GL_DBL("opcache.max_cached_keys", r.OpcacheMaxCachedKeys),
                     GL_INT("opcache.last_restart_time", r.OpcacheLastRestartTime),
                     GL_INT("opcache.oom_restarts", r.OpcacheOutOfMemoryRestarts),
                     GL_INT("opcache.manual_restarts", r.OpcacheManualRestarts)});
}

}  // namespace

// Sets up the parser, runs the key table over the root object and then checks that nothing follows
// it. The parameter named json does not get in the way of the json:: calls, since a name before ::
// is looked up only among namespaces, types and templates.
Result<PhpinfoPayload> decodePhpinfoPayload(std::string_view json) {
  // One parser per thread keeps its buffers between calls. It can serve only one open document at
  // a time, so no handler may call this function again while the walk is running.
  thread_local simdjson::ondemand::parser parser;
  // simdjson reads some bytes past the end of the text, so it needs padded input. The buffer must
  // also outlive doc, which refers to it during the whole walk.
  simdjson::padded_string input = json::padded(json);
  // Declared before doc and therefore destroyed after it, on the early error returns as well.
  json::ParserRoomGuard room(parser, json.size());
  simdjson::ondemand::document doc;
  if (parser.iterate(input).get(doc)) return fail("json: invalid payload");
  simdjson::ondemand::value root;
  // simdjson refuses to give a bare scalar document as a value, so a payload of just null or 5
  // fails here. An array gets through and is turned down by readObject as the wrong kind.
  if (doc.get_value().get(root)) return fail("json: invalid payload");
  PhpinfoPayload p;
  // Only a decoded description tells an absent sample rate (-1) from 0; an
  // empty one (a slot or group without description) has 0 like the rest.
  p.GloameryInfo.SampleRate = -1;
  // The handlers write straight into p, which owns its strings and maps, so the result does not
  // depend on the parser or the input buffer once this function returns.
  Status s = readObject(
      root, "payload",
      {GL_TXT("service", p.Service), GL_TXT("api_key", p.ApiKey), GL_TXT("sapi", p.Sapi),
       GL_TXT("fpm_args", p.FpmArgs), GL_INT("pid", p.ProcessId), GL_INT("ppid", p.ParentProcessId),
       {"extensions", [&](value v) { return readTextMap(v, "extensions", p.Extensions); }},
       {"gloamery", [&](value v) { return readGloamery(v, p.GloameryInfo); }},
       {"ini_diff", [&](value v) { return readTextMap(v, "ini_diff", p.IniDiff); }},
       {"php", [&](value v) { return readIni(v, p.IniInfo); }},
       {"runtime", [&](value v) { return readRuntime(v, p.RuntimeInfo); }},
       {"composer", [&](value v) { return readTextMap(v, "composer", p.ComposerVersions); }},
       {"is_web_request", [&](value v) { return readBool(v, "is_web_request", p.IsWebRequest); }},
       GL_TXT("request_type", p.RequestType)});
  if (!s) return Unexpected(s.error());
  // Makes sense only after readObject has gone through the whole object; text such as {} {} is
  // rejected here although the first object is valid.
  if (!json::atEnd(doc)) return fail("json: invalid character after top-level value");
  return p;
}

#undef GL_INT
#undef GL_DBL
#undef GL_TXT

namespace {

// Writes the value only, so the caller must have written the key first. An unset map gives null
// and an empty one {}, which readTextMap reads back as the same two states.
void writeTextMap(json::Writer& w, const OptionalTextMap& m) {
  if (!m) {
    w.null();
    return;
  }
  w.beginObject();
  // The map is sorted, so entries come out in key order whatever order they were received in.
  for (const auto& [k, v] : *m) w.field(k, v);
  w.endObject();
}

}  // namespace

// Emits the same keys that the reader's tables accept, so a written payload can be decoded again.
// A field added here needs its entry in the matching table, and the other way round. Nothing is
// left out when empty or zero.
void writeJson(json::Writer& w, const PhpinfoPayload& p) {
  w.beginObject();
  w.field("service", p.Service);
  // Written exactly as held, unlike in formatValue. Records stored by
  // ServiceMetadata::updatePhpInfo have it emptied beforehand, so they give an empty string here.
  w.field("api_key", p.ApiKey);
  w.field("sapi", p.Sapi);
  w.field("fpm_args", p.FpmArgs);
  // int64_t is long on some platforms and long long on others; the cast hands the writer the same
  // type on each.
  w.field("pid", static_cast<long long>(p.ProcessId));
  w.field("ppid", static_cast<long long>(p.ParentProcessId));
  w.key("extensions");
  writeTextMap(w, p.Extensions);
  const auto& g = p.GloameryInfo;
  w.key("gloamery");
  w.beginObject();
  w.key("dynamic_tracepoints");
  w.beginObject();
  w.field("web", static_cast<long long>(g.DynamicTracepoints.EnableWeb));
  w.field("cli", static_cast<long long>(g.DynamicTracepoints.EnableCli));
  w.field("interval", static_cast<long long>(g.DynamicTracepoints.UpdateIntervalSeconds));
  w.endObject();
  w.field("enable_cli", static_cast<long long>(g.EnableCli));
  w.field("log_segfaults", static_cast<long long>(g.LogSegfaults));
  w.field("slow_sql", static_cast<long long>(g.SlowSql));
  w.field("deprecations", static_cast<long long>(g.Deprecations));
  w.field("warnings", static_cast<long long>(g.Warnings));
  w.field("notices", static_cast<long long>(g.Notices));
  w.field("collect", g.CollectMode);
  w.field("monitor", g.MonitorMode);
  // A decoded description that did not give a rate writes -1; a default-made payload writes 0.
  w.field("sample_rate", static_cast<long long>(g.SampleRate));
  w.endObject();
  w.key("ini_diff");
  writeTextMap(w, p.IniDiff);
  const auto& i = p.IniInfo;
  w.key("php");
  w.beginObject();
  w.field("opcache.enable", static_cast<long long>(i.OpcacheEnabled));
  w.field("opcache.memory_consumption", static_cast<long long>(i.OpcacheMemoryConsumption));
  w.field("opcache.max_accelerated_files", static_cast<long long>(i.OpcacheMaxAcceleratedFiles));
  w.field("opcache.interned_strings_buffer", static_cast<long long>(i.OpcacheInternedStringsBuffer));
  w.field("date.timezone", i.DateTimezone);
  w.field("memory_limit", static_cast<long long>(i.MemoryLimit));
  w.field("max_execution_time", static_cast<long long>(i.MaxExecutionTime));
  w.field("default_socket_timeout", static_cast<long long>(i.DefaultSocketTimeout));
  w.field("display_errors", static_cast<long long>(i.DisplayErrors));
  // Text from the php record; the numeric counterpart is realpath_cache.size in the runtime object
  // below.
  w.field("realpath_cache_size_str", i.RealpathCacheSize);
  w.field("open_basedir", static_cast<long long>(i.OpenBasedirEnabled));
  w.endObject();
  const auto& r = p.RuntimeInfo;
  w.key("runtime");
  w.beginObject();
  w.field("realpath_cache.size", static_cast<long long>(r.RealpathCacheSize));
  w.field("opcache.disabled", static_cast<long long>(r.OpcacheDisabled));
  w.field("opcache.cache_full", static_cast<long long>(r.OpcacheFull));
  // These fields are doubles already and go to the writer without a cast.
  w.field("opcache.used_memory", r.OpcacheUsedMemory);
  w.field("opcache.free_memory", r.OpcacheFreeMemory);
  w.field("opcache.wasted_memory", r.OpcacheWastedMemory);
  w.field("opcache.interned_free_memory", r.OpcacheInternedFreeMemory);
  w.field("opcache.interned_buffer_size", r.OpcacheInternedBufferSize);
  w.field("opcache.num_cached_keys", r.OpcacheNumCachedKeys);
  w.field("opcache.max_cached_keys", r.OpcacheMaxCachedKeys);
  w.field("opcache.last_restart_time", static_cast<long long>(r.OpcacheLastRestartTime));
  w.field("opcache.oom_restarts", static_cast<long long>(r.OpcacheOutOfMemoryRestarts));
  w.field("opcache.manual_restarts", static_cast<long long>(r.OpcacheManualRestarts));
  w.endObject();
  w.key("composer");
  writeTextMap(w, p.ComposerVersions);
  w.field("is_web_request", p.IsWebRequest);
  w.field("request_type", p.RequestType);
  w.endObject();
}

// Both slots are written even if no description was ever stored in them; such a slot shows empty
// strings, zeros and null maps.
void writeJson(json::Writer& w, const PhpinfoMap& m) {
  w.beginObject();
  w.key("cli");
  writeJson(w, m.Cli);
  w.key("web");
  writeJson(w, m.Web);
  w.endObject();
}

namespace {

// Prints entries in key order with single spaces between them, for example map[curl:8.1 json:8.2].
// An unset map and an empty one both print as map[], so this form does not tell them apart.
void formatMap(std::string& out, const OptionalTextMap& m) {
  out += "map[";
  if (m) {
    bool first = true;
    for (const auto& [k, v] : *m) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += v;
    }
  }
  out += ']';
}

}  // namespace

// Appends to out without clearing it. With names the result looks like {Service:shop ApiKey:... },
// without them only the values stand in the same order, separated by spaces. Text is neither
// quoted nor escaped, so the output is meant for reading and cannot be parsed back reliably.
void formatValue(std::string& out, const PhpinfoPayload& p, bool withNames) {
  // Adds the label and colon, or nothing, so the fields below need only one code path for both
  // forms.
  auto name = [&](const char* n) {
    if (withNames) {
      out += n;
      out += ':';
    }
  };
  const auto& g = p.GloameryInfo;
  const auto& i = p.IniInfo;
  const auto& r = p.RuntimeInfo;
  out += '{';
  name("Service"); out += p.Service; out += ' ';
  // Goes through anonymizeApiKey in both forms; keep it that way when changing this line, since
  // the raw key must not reach the text.
  name("ApiKey"); out += anonymizeApiKey(p.ApiKey); out += ' ';
  name("Sapi"); out += p.Sapi; out += ' ';
  name("FpmArgs"); out += p.FpmArgs; out += ' ';
  name("ProcessId"); out += std::to_string(p.ProcessId); out += ' ';
  name("ParentProcessId"); out += std::to_string(p.ParentProcessId); out += ' ';
  name("Extensions"); formatMap(out, p.Extensions); out += ' ';
  name("GloameryInfo");
  // Nested records use one format string per form. Both list the same arguments in the same order,
  // so a new field has to be added to both strings and both argument lists at the same position.
  out += withNames ? sprintf("{DynamicTracepoints:{EnableWeb:%d EnableCli:%d UpdateIntervalSeconds:%d} EnableCli:%d "
                             "LogSegfaults:%d SlowSql:%d Deprecations:%d Warnings:%d Notices:%d CollectMode:%s "
                             "MonitorMode:%s SampleRate:%d}",
                             g.DynamicTracepoints.EnableWeb, g.DynamicTracepoints.EnableCli,
                             g.DynamicTracepoints.UpdateIntervalSeconds, g.EnableCli, g.LogSegfaults, g.SlowSql,
                             g.Deprecations, g.Warnings, g.Notices, g.CollectMode, g.MonitorMode, g.SampleRate)
                   : sprintf("{{%d %d %d} %d %d %d %d %d %d %s %s %d}", g.DynamicTracepoints.EnableWeb,
                             g.DynamicTracepoints.EnableCli, g.DynamicTracepoints.UpdateIntervalSeconds, g.EnableCli,
                             g.LogSegfaults, g.SlowSql, g.Deprecations, g.Warnings, g.Notices, g.CollectMode,
                             g.MonitorMode, g.SampleRate);
  out += ' ';
  name("IniDiff"); formatMap(out, p.IniDiff); out += ' ';
  name("IniInfo");
  out += withNames ? sprintf("{OpcacheEnabled:%d OpcacheMemoryConsumption:%d OpcacheMaxAcceleratedFiles:%d "
                             "OpcacheInternedStringsBuffer:%d DateTimezone:%s MemoryLimit:%d MaxExecutionTime:%d "
                             "DefaultSocketTimeout:%d DisplayErrors:%d RealpathCacheSize:%s OpenBasedirEnabled:%d}",
                             i.OpcacheEnabled, i.OpcacheMemoryConsumption, i.OpcacheMaxAcceleratedFiles,
                             i.OpcacheInternedStringsBuffer, i.DateTimezone, i.MemoryLimit, i.MaxExecutionTime,
                             i.DefaultSocketTimeout, i.DisplayErrors, i.RealpathCacheSize, i.OpenBasedirEnabled)
                   : sprintf("{%d %d %d %d %s %d %d %d %d %s %d}", i.OpcacheEnabled, i.OpcacheMemoryConsumption,
                             i.OpcacheMaxAcceleratedFiles, i.OpcacheInternedStringsBuffer, i.DateTimezone,
                             i.MemoryLimit, i.MaxExecutionTime, i.DefaultSocketTimeout, i.DisplayErrors,
                             i.RealpathCacheSize, i.OpenBasedirEnabled);
  out += ' ';
  name("RuntimeInfo");
  // The integer fields use %d and the seven double fields %v; a field whose type changes needs its
  // specifier changed in both branches.
  out += withNames
             ? sprintf("{RealpathCacheSize:%d OpcacheDisabled:%d OpcacheFull:%d OpcacheUsedMemory:%v "
                       "OpcacheFreeMemory:%v OpcacheWastedMemory:%v OpcacheInternedFreeMemory:%v "
                       "OpcacheInternedBufferSize:%v OpcacheNumCachedKeys:%v OpcacheMaxCachedKeys:%v "
                       "OpcacheLastRestartTime:%d OpcacheOutOfMemoryRestarts:%d OpcacheManualRestarts:%d}",
                       r.RealpathCacheSize, r.OpcacheDisabled, r.OpcacheFull, r.OpcacheUsedMemory,
                       r.OpcacheFreeMemory, r.OpcacheWastedMemory, r.OpcacheInternedFreeMemory,
                       r.OpcacheInternedBufferSize, r.OpcacheNumCachedKeys, r.OpcacheMaxCachedKeys,
                       r.OpcacheLastRestartTime, r.OpcacheOutOfMemoryRestarts, r.OpcacheManualRestarts)
             : sprintf("{%d %d %d %v %v %v %v %v %v %v %d %d %d}", r.RealpathCacheSize, r.OpcacheDisabled,
                       r.OpcacheFull, r.OpcacheUsedMemory, r.OpcacheFreeMemory, r.OpcacheWastedMemory,
                       r.OpcacheInternedFreeMemory, r.OpcacheInternedBufferSize, r.OpcacheNumCachedKeys,
                       r.OpcacheMaxCachedKeys, r.OpcacheLastRestartTime, r.OpcacheOutOfMemoryRestarts,
                       r.OpcacheManualRestarts);
  out += ' ';
  name("ComposerVersions"); formatMap(out, p.ComposerVersions); out += ' ';
  name("IsWebRequest"); out += p.IsWebRequest ? "true" : "false"; out += ' ';
  // The last field, so no space follows before the closing brace.
  name("RequestType"); out += p.RequestType;
  out += '}';
}

}  // namespace gl
