// The one reader of what the daemon sends to its ingestion backend, shared
// by the tests' fake backend and the local backend's console.
//
// A request arrives as the transport delivered it (`Request`: path,
// headers, the body or its multipart fields). `decodeContents` undoes the
// transfer encoding (Base64, then gzip) of every field but "metadata" and of
// a body sent with "Content-Transfer-Encoding: base64". `decode` then reads
// the JSON the way the backend reads it and gives a `Decoded` request:
//
//   "/api/performance/multipart"    -> Metadata (host facts, debug section)
//                                      + one Application per API-key field
//                                        (services, transactions, downstream
//                                        times, histograms, errors, process
//                                        groups, observations)
//   "/api/profile/create/multipart" -> TraceBatch (its "metadata") + Traces
//   "/api/profile/create"           -> one Trace
//   anything else                   -> kOther
//
// Histogram snapshots ("ltv", "htv", "sf", run-length "v") are restored to
// their counts, so percentiles and maxima can be read from them
// (`Histogram`). The input is outside data: nothing here trusts a length,
// a count or a nesting depth it reads; what cannot be read is named in
// `Decoded::Problems` and the rest is still decoded.
//
// Thread-safe: the functions keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gl::payload {

// Base64 (standard alphabet, padding) decoded; nullopt when invalid.
std::optional<std::string> decodeBase64(std::string_view text);
// A gzip stream inflated; nullopt when invalid, when trailing bytes follow,
// or when it inflates to more than kMaxInflatedBytes.
std::optional<std::string> gunzip(std::string_view data);
// decodeBase64 then gunzip.
std::optional<std::string> decodeBase64Gzip(std::string_view text);

// Far above any payload the daemon builds (a trace batch of 25 traces of
// the largest kept size is a few MiB), low enough that a small hostile
// stream cannot make a reader inflate it into all memory.
inline constexpr size_t kMaxInflatedBytes = size_t{256} << 20;

struct Part {
  std::string name;
  std::string content;  // as sent
  std::optional<std::string> decoded;  // Base64 -> gzip -> text, when the content is that
};

// One request as the transport delivered it.
struct Request {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;  // names as sent; ordered by name
  std::string body;  // empty for a multipart body, whose fields are in `parts`
  int remotePort = 0;  // the client's port: equal ports mean a reused connection
  int replyStatus = 0;  // the status the backend answered with
  std::vector<Part> parts;  // for multipart/form-data bodies
  // The body decoded (Base64 -> gzip) when it was sent with
  // "Content-Transfer-Encoding: base64".
  std::optional<std::string> decodedBody;

  // The first value of a header (name compared without case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The multipart field of that name, or null.
  const Part* part(std::string_view name) const;
  // The bytes that came over the wire as body (the fields' contents for a
  // multipart body).
  size_t bodyBytes() const;
};

// Fills `decoded` of every field but "metadata" and `decodedBody`.
void decodeContents(Request& req);

// Name and value pairs in the order they were sent; numbers, flags and null
// in their JSON text.
using Pairs = std::vector<std::pair<std::string, std::string>>;
using Counts = std::vector<std::pair<std::string, int64_t>>;

// A histogram snapshot with its counts restored.
class Histogram {
 public:
  struct Slot {
    int64_t Lowest = 0;   // the lowest and highest value the slot stands for
    int64_t Highest = 0;
    int64_t Count = 0;    // above 0
  };

  // Reads {"ltv": .., "htv": .., "sf": .., "v": [..]}; nullopt and a
  // problem text when the parameters are out of range or "v" runs past the
  // counts array.
  static std::optional<Histogram> parse(std::string_view json, std::string& problem);

  int64_t lowestTrackableValue() const { return lowest_; }
  int64_t highestTrackableValue() const { return highest_; }
  int significantFigures() const { return figures_; }
  // The non-empty slots in value order.
  const std::vector<Slot>& slots() const { return slots_; }
  int64_t totalCount() const { return total_; }
  // The highest value of the slot where a walk from the lowest slot first
  // reaches q percent of the total count (rounded half up); 0 when that is
  // no count at all (an empty histogram). q above 100 counts as 100.
  int64_t valueAtPercentile(double q) const;
  // The highest value of the highest non-empty slot; 0 when empty.
  int64_t maxValue() const;
  // Each slot's count times the middle of its range, summed: the total time
  // a histogram of times stands for, as near as its slots tell.
  double estimatedSum() const;

 private:
  friend struct HistogramReader;
  int64_t lowest_ = 1;
  int64_t highest_ = 1;
  int figures_ = 1;
  int64_t total_ = 0;
  std::vector<Slot> slots_;
};

struct Downstream {
  std::string Name;
  int64_t Requests = 0;
  int64_t Dropped = 0;
  std::optional<Histogram> Times;  // ms per request
};

struct Transaction {
  std::string Name;
  int64_t Requests = 0;
  int64_t Errors = 0;
  int64_t Average = 0;  // "avg", ms
  int64_t Max = 0;  // ms
  int64_t Impact = 0;  // sum of the wall times, ms
  int64_t Percentile95 = 0;  // "wt95", ms
  int64_t MemoryAverage = 0;  // KB
  int64_t MemoryMax = 0;  // KB
  int64_t TargetExceeded = 0;  // "rtx"
  int64_t Dropped = 0;
  std::optional<Histogram> Times;  // only for detailed services
  std::vector<Downstream> Downstreams;
};

// A PHP runtime description as it was sent back ("phpinfo").
struct Runtime {
  std::string Service;
  std::string Sapi;
  std::string FpmArgs;
  std::string RequestType;
  std::string ApiKey;
  int64_t ProcessId = 0;
  int64_t ParentProcessId = 0;
  bool IsWebRequest = false;
  Pairs Extensions;  // "extensions": name -> version
  Pairs ExtensionSettings;  // "gloamery", nested keys joined by "."
  Pairs Settings;  // "php": selected PHP settings
  Pairs Figures;  // "runtime": opcache and realpath cache figures
  Pairs IniDiff;
  Pairs Composer;

  bool described() const { return !Sapi.empty(); }
  // The "php" entry of the extensions, or "".
  std::string phpVersion() const;
};

struct ProcessGroup {
  std::string Identifier;
  std::string PhpVersion;
  std::string Name;  // FPM pool
  int64_t Type = 0;  // 1 FPM, 2 command line, 3 Apache
  int64_t Requests = 0;
  Runtime Description;
};

struct Observation {
  int64_t State = 0;  // 0 absent, 1 present, 2 present and an error observation
  std::string Origin;
  std::string Type;
  std::string Value;
};

struct Service {
  std::string Name;
  std::string Id;
  int64_t Requests = 0;
  int64_t Errors = 0;
  int64_t TargetExceeded = 0;  // "rtx"
  int64_t Dropped = 0;
  int64_t PageCacheHits = 0;
  int64_t PageCacheMisses = 0;
  Counts StatusCodes;
  Counts ErrorTypes;
  std::optional<Histogram> Times;  // ms per request
  std::vector<Transaction> Transactions;
  std::vector<Downstream> Downstreams;
  std::optional<ProcessGroup> PrimaryGroup;
  std::vector<ProcessGroup> Groups;
  std::vector<Observation> Observations;
  std::vector<std::string> ErrorObservations;
  std::vector<std::string> IgnoredTransactions;
};

struct ErrorTraceLine {
  std::string Function;
  std::string File;
  int64_t Line = 0;
  std::string Code;
  std::string PreviousException;  // "type: message (code)", or ""
};

// One error aggregate ("errors" or "Deprecations" of an interval).
struct ErrorAggregate {
  std::string Key;  // the map key it was sent under
  std::string Id;
  std::string Service;
  int64_t Occurrences = 0;  // "num"
  Counts Transactions;  // "ops"
  bool Deprecation = false;  // sent under "Deprecations"
  std::string Source;
  std::string File;
  int64_t Line = 0;
  std::string Code;
  std::optional<std::string> Type;  // null when sent as null
  std::string Message;
  std::string Fingerprint;
  std::string Level;
  int64_t Delay = 0;
  int64_t RecordedAt = 0;
  Pairs Annotations;
  std::vector<ErrorTraceLine> Trace;
};

// One application's part of a measurements submission: {key: interval}.
struct Application {
  std::string ApiKey;
  size_t PartBytes = 0;  // the field as sent (Base64 of gzip)
  size_t JsonBytes = 0;  // the JSON it decodes to
  std::vector<Service> Services;
  std::vector<ErrorAggregate> Errors;  // errors first, then deprecations
  Pairs Variables;
};

// The "metadata" field of a measurements submission.
struct Metadata {
  int64_t LastRevision = 0;
  std::vector<std::string> ApiKeys;  // "apps"
  std::string Server;
  int64_t ServerType = 0;
  int64_t Time = 0;  // when the daemon built it, Unix seconds
  Pairs Variables;  // "vars": os, arch, cpu
  std::string Environment;
  int64_t Requests = 0;  // "req"
  // The debug section.
  int64_t StartupTime = 0;
  std::string MachineId;
  std::string HostType;
  std::string Source;
  Counts Counters;  // every other number of "debug", in the order sent
  Counts BackendErrors;  // "backend_errors"
  Counts Dropped;  // "dropped"
  Runtime Cli;  // "phpinfo" "cli"
  Runtime Web;  // "phpinfo" "web"
};

struct Span {
  std::string Name;
  int64_t Start = 0;  // µs from the request's start
  int64_t Stop = 0;
  int64_t Index = 0;
  Pairs Annotations;
  std::string SpanId;
  int64_t MemoryStart = 0;
  int64_t MemoryChange = 0;
  int64_t ErrorCount = 0;
  int64_t BatchCount = 0;  // spans folded into this one; 0 when not folded
  int64_t BatchDuration = 0;  // µs
  size_t StackFrames = 0;
  size_t Events = 0;

  // The annotation of that name, or "".
  std::string annotation(std::string_view name) const;
};

// One trace as the daemon uploads it.
struct Trace {
  std::string ApiKey;
  std::string Transaction;  // "op"
  std::string Service;
  std::string Server;
  std::string Environment;
  std::string TraceId;
  std::string ParentSpanId;
  std::string CorrelationId;
  std::string ErrorType;
  int64_t WallTime = 0;  // ms
  int64_t Memory = 0;  // KiB
  int64_t StatusCode = 0;
  bool Error = false;
  bool Prepared = false;  // "ParsedCanary"
  Pairs Variables;
  std::vector<std::string> Tags;
  size_t CallgraphEntries = 0;
  std::vector<Span> Spans;

  // A trace a developer asked for (it carries "gl.ref" or "user").
  bool developerTriggered() const;
};

// The "metadata" field of a trace batch.
struct TraceBatch {
  Counts Applications;  // API key -> traces, one entry per chunk
  std::string Environment;
  std::string Server;
  std::string MachineId;
};

enum class RequestKind { kMeasurements, kTraceBatch, kSingleTrace, kOther };

struct Decoded {
  RequestKind Kind = RequestKind::kOther;
  std::vector<std::string> Problems;  // what could not be read, one line each
  std::optional<Metadata> Meta;  // measurements
  std::vector<Application> Applications;  // measurements, in "apps" order
  std::optional<TraceBatch> Batch;  // trace batch
  std::vector<Trace> Traces;  // trace batch or single trace
  size_t JsonBytes = 0;  // all decoded JSON texts together
};

// Reads a request whose contents decodeContents has decoded.
Decoded decode(const Request& req);

// The pieces of decode, for readers that hold one JSON text.
std::optional<Metadata> decodeMetadata(std::string_view json, std::vector<std::string>& problems);
std::optional<Application> decodeApplication(std::string_view key, std::string_view json,
                                             std::vector<std::string>& problems);
std::vector<Trace> decodeTraces(std::string_view json, std::vector<std::string>& problems);

}  // namespace gl::payload
