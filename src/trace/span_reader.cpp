// Span-list reader: the payload is indexed by the JSON token layer
// (util/json_tokens.h), then read in one walk over the tokens straight into
// the records. Each record has a reading routine that dispatches on the
// exact key text; a key the record does not define is skipped with its
// whole value, which is checked too, so a message is accepted only when it
// is one valid JSON value. The first problem stops the walk and becomes the
// decoding error, with the index of the span it was found in.
//
// Maps are first collected as views in per-thread scratch lists (keys and
// texts point into the payload, or into unescaped texts for the few that
// held escapes), then built with storage of exactly their size. The first
// span's annotations can be left as views for a LoneSpanVisitor, so that a
// measurement-only message is used straight from the text (63 % of
// BM_DecodeParse/1 against building its map, bench/trace, instructions).
//
// The per-thread scratch keeps its room from message to message, which is
// the point for traces of normal size; after a payload over 1 MiB it is
// given back at once, so that a flood of huge traces does not leave each
// thread holding room for the largest (about five times its size).
//
// A message's records may take at most kAmplification times the memory of
// its text: far above any real trace (about two), it stops a payload of
// empty records ("[{},{},...]") from growing a hundredfold in memory.
#include <algorithm>
#include <memory>
#include <vector>

#include "trace/span_codec.h"
#include "util/json_tokens.h"
#include "util/printf.h"

namespace gl {

namespace {

using json::TokenReader;
using json::UnescapedTexts;

// The keys of each record, matched on the unescaped key text.
enum class SpanKey { kUnknown, kS, kT, kP, kTs, kD, kMs, kMc, kN, kL, kE, kB, kStack, kData, kEc, kA };
enum class EventKey { kUnknown, kV, kT, kD, kMs, kMc, kC };
enum class BatchKey { kUnknown, kS, kD };
enum class StackKey { kUnknown, kFunction, kClass, kFile, kLine, kType, kPreviousException };
enum class PreviousKey { kUnknown, kType, kMessage, kCode };
enum class CallgraphKey { kUnknown, kCt, kWt, kPmu };

SpanKey spanKey(std::string_view k) {
  if (k == "s") return SpanKey::kS;
  if (k == "t") return SpanKey::kT;
  if (k == "p") return SpanKey::kP;
  if (k == "ts") return SpanKey::kTs;
  if (k == "d") return SpanKey::kD;
  if (k == "ms") return SpanKey::kMs;
  if (k == "mc") return SpanKey::kMc;
  if (k == "n") return SpanKey::kN;
  if (k == "l") return SpanKey::kL;
  if (k == "e") return SpanKey::kE;
  if (k == "b") return SpanKey::kB;
  if (k == "stack") return SpanKey::kStack;
  if (k == "data") return SpanKey::kData;
  if (k == "ec") return SpanKey::kEc;
  if (k == "a") return SpanKey::kA;
  return SpanKey::kUnknown;
}

EventKey eventKey(std::string_view k) {
  if (k == "v") return EventKey::kV;
  if (k == "t") return EventKey::kT;
  if (k == "d") return EventKey::kD;
  if (k == "ms") return EventKey::kMs;
  if (k == "mc") return EventKey::kMc;
  if (k == "c") return EventKey::kC;
  return EventKey::kUnknown;
}

BatchKey batchKey(std::string_view k) {
  if (k == "s") return BatchKey::kS;
  if (k == "d") return BatchKey::kD;
  return BatchKey::kUnknown;
}

StackKey stackKey(std::string_view k) {
  if (k == "function") return StackKey::kFunction;
  if (k == "class") return StackKey::kClass;
  if (k == "file") return StackKey::kFile;
  if (k == "line") return StackKey::kLine;
  if (k == "type") return StackKey::kType;
  if (k == "previousException") return StackKey::kPreviousException;
  return StackKey::kUnknown;
}

PreviousKey previousKey(std::string_view k) {
  if (k == "type") return PreviousKey::kType;
  if (k == "message") return PreviousKey::kMessage;
  if (k == "code") return PreviousKey::kCode;
  return PreviousKey::kUnknown;
}

CallgraphKey callgraphKey(std::string_view k) {
  if (k == "ct") return CallgraphKey::kCt;
  if (k == "wt") return CallgraphKey::kWt;
  if (k == "pmu") return CallgraphKey::kPmu;
  return CallgraphKey::kUnknown;
}

// The entries of the annotation map being read. Its room is kept from map
// to map, unless one huge map left it large.
class AnnotationList {
 public:
  void push(std::string_view key, std::string_view value) { items_.push_back({key, value}); }
  void clear() {
    items_.clear();
    // A new vector, not `= {}`: assigning an empty list keeps the room.
    if (items_.capacity() > kKeepLimit) items_ = std::vector<AnnotationView>();
  }
  size_t size() const { return items_.size(); }
  const AnnotationView& operator[](size_t i) const { return items_[i]; }
  std::span<const AnnotationView> view() const { return items_; }
  void swap(AnnotationList& other) noexcept { items_.swap(other.items_); }
  size_t reservedBytes() const { return items_.capacity() * sizeof(AnnotationView); }
  void release() { items_ = std::vector<AnnotationView>(); }

 private:
  static constexpr size_t kKeepLimit = 4096;

  std::vector<AnnotationView> items_;
};

struct PendingCallgraphEntry {
  std::string_view Key;
  CallgraphEntry Value;
};

// Per-thread state kept from message to message: the token index and the
// scratch lists of maps (their room is reused).
struct Scratch {
  json::TokenIndex Index;
  AnnotationList Annotations;
  UnescapedTexts Texts;  // unescaped keys and texts of the map being read
  // The first span's annotations and their texts while its map is not built
  // (swapping deques keeps every string where it is).
  AnnotationList FirstSpan;
  UnescapedTexts FirstSpanTexts;
  std::vector<PendingCallgraphEntry> Callgraph;

  size_t reservedBytes() const {
    return Index.reservedBytes() + Annotations.reservedBytes() + Texts.reservedBytes() + FirstSpan.reservedBytes() +
           FirstSpanTexts.reservedBytes() + Callgraph.capacity() * sizeof(PendingCallgraphEntry);
  }
  void release() {
    Index.release();
    Annotations.release();
    Texts.release();
    FirstSpan.release();
    FirstSpanTexts.release();
    Callgraph = std::vector<PendingCallgraphEntry>();
  }
};

// Payloads above this size leave no room behind in the scratch.
constexpr size_t kKeepScratchLimit = 1 << 20;

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

class SpanReader {
 public:
  SpanReader(const json::TokenIndex& index, Scratch& scratch, PayloadEnd end = PayloadEnd::kText)
      : in_(index), scratch_(scratch), budget_(kAmplification * index.text().size() + kBaseBudget), end_(end) {
    in_.setContext("span list");
  }

  // With `hold`, a first span is read into *hold and joins `out` only when
  // a second one follows, so a lone span takes no list.
  Status readDocument(TraceSpanList& out, TraceSpan* hold = nullptr);
  // The number of spans read.
  size_t spanCount() const { return spanCount_; }

  // Leaves the first span's annotation map unbuilt: its entries stay in
  // scratch.FirstSpan as views of the input and of scratch.FirstSpanTexts
  // until buildFirstSpanAnnotations() or until the caller is done with them.
  void deferFirstSpanAnnotations() { deferFirst_ = true; }
  // Whether the first span's annotation map is left unbuilt.
  bool firstSpanDeferred() const { return firstDeferred_; }
  void buildFirstSpanAnnotations(TraceSpan& first);

 private:
  bool readSpan(TraceSpan& s);
  bool readEvents(std::vector<SpanEvent>& out);
  bool readEvent(SpanEvent& e);
  bool readBatch(std::optional<SpanBatch>& out);
  bool readStacks(std::vector<Stack>& out);
  bool readStack(Stack& s);
  bool readPrevious(PreviousExceptionInfo& p);
  bool readCallgraph(CallgraphMap& out);
  bool readCallgraphEntry(CallgraphEntry& e);
  bool readAnnotations(StringMap& out);
  bool readAnnotationEntries(AnnotationList& entries);
  bool readId(IdText& out);
  // Past the payload's value: whether only its end follows (see PayloadEnd).
  bool atPayloadEnd();

  // Records of a list; a later list replaces an earlier one.
  template <class T, class ReadOne>
  bool readRecords(std::vector<T>& out, ReadOne readOne);

  // Counts the memory of one more record against the budget.
  bool charge(size_t bytes) {
    if (bytes > budget_) {
      in_.setContext("span list");
      return in_.fail("too many records for the size of the payload");
    }
    budget_ -= bytes;
    return true;
  }

  static constexpr size_t kAmplification = 16;
  static constexpr size_t kBaseBudget = 64 * 1024;

  TokenReader in_;
  Scratch& scratch_;
  std::string idScratch_;  // unescaped text of an escaped id
  size_t budget_;
  size_t spanIndex_ = 0;  // of the span being read
  size_t spanCount_ = 0;
  PayloadEnd end_;
  bool deferFirst_ = false;
  bool firstDeferred_ = false;
};

template <class T, class ReadOne>
bool SpanReader::readRecords(std::vector<T>& out, ReadOne readOne) {
  out.clear();
  return in_.readList([&] {
    return charge(sizeof(T)) && (this->*readOne)(out.emplace_back());
  });
}

// always_inline: with the token layer's, 3 % of BM_DecodeParse/0 (bench/trace, instructions).
[[gnu::always_inline]] inline bool SpanReader::readId(IdText& out) {
  std::string_view body;
  bool escaped = false;
  if (!in_.readBody(body, escaped)) return false;
  if (!escaped) {
    out.assign(body);
    return true;
  }
  if (!in_.readEscaped(body, idScratch_)) return false;
  out.assign(idScratch_);
  return true;
}

bool SpanReader::readSpan(TraceSpan& s) {
  return in_.readRecord("span", spanKey, [&](SpanKey key) {
    switch (key) {
      case SpanKey::kS: return readId(s.SpanId);
      case SpanKey::kT: return readId(s.TraceId);
      case SpanKey::kP: return readId(s.ParentSpanId);
      case SpanKey::kTs: return in_.readUnsigned(s.Timestamp);
      case SpanKey::kD: return in_.readUnsigned(s.Duration);
      case SpanKey::kMs: return in_.readUnsigned(s.MemoryStart);
      case SpanKey::kMc: return in_.readUnsigned(s.MemoryChange);
      case SpanKey::kN: return in_.readString(s.Name);
      case SpanKey::kL: return in_.readUnsigned(s.KnowsAboutLayerApi);
      case SpanKey::kE: return readEvents(s.Events);
      case SpanKey::kB: return readBatch(s.Batching);
      case SpanKey::kStack: return readStacks(s.Stack);
      case SpanKey::kData: return readCallgraph(s.Callgraph);
      case SpanKey::kEc: return in_.readUnsigned(s.ErrorCount);
      case SpanKey::kA: return readAnnotations(s.Annotations);
      case SpanKey::kUnknown: break;
    }
    return in_.skipValue();
  });
}

bool SpanReader::readEvent(SpanEvent& ev) {
  return in_.readRecord("event", eventKey, [&](EventKey key) {
    switch (key) {
      case EventKey::kV: return in_.readString(ev.Name);
      case EventKey::kT: return in_.readUnsigned(ev.Timestamp);
      case EventKey::kD: return in_.readUnsigned(ev.Duration);
      case EventKey::kMs: return in_.readUnsigned(ev.MemoryStart);
      case EventKey::kMc: return in_.readUnsigned(ev.MemoryChange);
      case EventKey::kC: return in_.readUnsigned(ev.Category);
      case EventKey::kUnknown: break;
    }
    return in_.skipValue();
  });
}

bool SpanReader::readEvents(std::vector<SpanEvent>& out) { return readRecords(out, &SpanReader::readEvent); }

bool SpanReader::readStacks(std::vector<Stack>& out) { return readRecords(out, &SpanReader::readStack); }

// A later "b" replaces an earlier one whole.
bool SpanReader::readBatch(std::optional<SpanBatch>& out) {
  SpanBatch& b = out.emplace();
  return in_.readRecord("batch", batchKey, [&](BatchKey key) {
    switch (key) {
      case BatchKey::kS: return in_.readUnsigned(b.Count);
      case BatchKey::kD: return in_.readUnsigned(b.Duration);
      case BatchKey::kUnknown: break;
    }
    return in_.skipValue();
  });
}

bool SpanReader::readStack(Stack& s) {
  return in_.readRecord("stack frame", stackKey, [&](StackKey key) {
    switch (key) {
      case StackKey::kFunction: return in_.readString(s.Function);
      case StackKey::kClass: return in_.readString(s.Class);
      case StackKey::kFile: return in_.readString(s.File);
      case StackKey::kLine: return in_.readInt(s.Line);
      case StackKey::kType: return in_.readString(s.Type);
      case StackKey::kPreviousException: {
        PreviousExceptionInfo p;
        bool ok = readPrevious(p);
        s.PreviousException = std::move(p);
        return ok;
      }
      case StackKey::kUnknown: break;
    }
    return in_.skipValue();
  });
}

bool SpanReader::readPrevious(PreviousExceptionInfo& p) {
  return in_.readRecord("previous exception", previousKey, [&](PreviousKey key) {
    switch (key) {
      case PreviousKey::kType: return in_.readString(p.Type);
      case PreviousKey::kMessage: return in_.readString(p.Message);
      case PreviousKey::kCode: return in_.readInt(p.Code);
      case PreviousKey::kUnknown: break;
    }
    return in_.skipValue();
  });
}

bool SpanReader::readCallgraphEntry(CallgraphEntry& c) {
  return in_.readRecord("call graph entry", callgraphKey, [&](CallgraphKey key) {
    switch (key) {
      case CallgraphKey::kCt: return in_.readInt(c.Ct);
      case CallgraphKey::kWt: return in_.readInt(c.Wt);
      case CallgraphKey::kPmu: return in_.readInt(c.Mem);
      case CallgraphKey::kUnknown: break;
    }
    return in_.skipValue();
  });
}

bool SpanReader::readCallgraph(CallgraphMap& out) {
  auto& entries = scratch_.Callgraph;
  entries.clear();
  bool ok = in_.readMap("call graph", scratch_.Texts, [&](std::string_view key) {
    if (!charge(sizeof(CallgraphMap::value_type))) return false;
    auto& entry = entries.emplace_back(key, CallgraphEntry{});
    return readCallgraphEntry(entry.Value);
  });
  // An empty object is the same as no call graph; a repeated key replaces.
  if (ok) {
    out.assignUnsorted(
        entries.size(), [&](size_t i) { return entries[i].Key; }, [&](size_t i) { return entries[i].Value; });
  }
  return ok;
}

// Every annotation value is a string; null is not accepted here.
bool SpanReader::readAnnotationEntries(AnnotationList& entries) {
  if (in_.at() != '{') return in_.wrongKind("object");
  scratch_.Texts.clear();
  if (!in_.enterObject()) return true;
  in_.setContext("annotations");
  bool ok = true;
  do {
    std::string_view key, value;
    if (!in_.readKey(key, scratch_.Texts) || !charge(sizeof(StringMap::value_type)) ||
        !in_.readText(value, scratch_.Texts)) {
      return false;
    }
    entries.push(key, value);
  } while (in_.nextMember('}', ok));
  return ok;
}

bool SpanReader::readAnnotations(StringMap& out) {
  auto& entries = scratch_.Annotations;
  entries.clear();
  if (!readAnnotationEntries(entries)) return false;
  if (spanIndex_ == 0 && deferFirst_) {
    // The entries and the unescaped texts they view are set aside until
    // the list is read; a later "a" replaces an earlier one.
    entries.swap(scratch_.FirstSpan);
    scratch_.Texts.swap(scratch_.FirstSpanTexts);
    firstDeferred_ = true;
    return true;
  }
  out.assignUnsorted(
      entries.size(), [&](size_t i) { return entries[i].Key; }, [&](size_t i) { return entries[i].Value; });
  return true;
}

void SpanReader::buildFirstSpanAnnotations(TraceSpan& first) {
  if (!firstDeferred_) return;
  const auto& entries = scratch_.FirstSpan;
  first.Annotations.assignUnsorted(
      entries.size(), [&](size_t i) { return entries[i].Key; }, [&](size_t i) { return entries[i].Value; });
  firstDeferred_ = false;
}

bool SpanReader::atPayloadEnd() {
  if (end_ == PayloadEnd::kText) return in_.atEnd();
  // The envelope's closing brace, as its last token.
  bool ok = true;
  return in_.at() == '}' && !in_.nextMember('}', ok) && ok && in_.atEnd();
}

Status SpanReader::readDocument(TraceSpanList& out, TraceSpan* hold) {
  const char* afterValue = "json: invalid character after top-level value";
  char first = in_.at();
  if (first == 'n') {
    // "null" and nothing but blanks around it (or the envelope's end).
    if (end_ == PayloadEnd::kText && in_.tokenCount() != 1) return fail(afterValue);
    if (!in_.consumeNull() || !atPayloadEnd()) return fail(afterValue);
    out.clear();
    return {};
  }
  if (first != '[') {
    const char* kind = json::kindOf(first);
    if (kind == nullptr) in_.syntaxError();
    else in_.fail(gl::sprintf("expected array, got %s", kind));
    return fail(in_.takeError());
  }
  // Room for the spans of a typical payload (a span takes a few hundred
  // bytes of text), so the list rarely grows while it is filled.
  // 3.6 % of BM_DecodeParse/0 (bench/trace, instructions).
  auto makeRoom = [&] { out.reserve(std::min<size_t>(in_.textSize() / 256 + 1, 4096)); };
  if (hold == nullptr) makeRoom();
  size_t index = 0;
  bool spanFailed = false;
  bool ok = in_.readList([&] {
    spanIndex_ = index;
    TraceSpan* span = hold;
    if (index > 0 || hold == nullptr) {
      if (index == 1 && hold != nullptr) {
        makeRoom();
        out.push_back(std::move(*hold));
      }
      span = &out.emplace_back();
    }
    if (!charge(sizeof(TraceSpan)) || !readSpan(*span)) {
      spanFailed = true;
      return false;
    }
    ++index;
    return true;
  });
  spanCount_ = index;
  if (!ok) return fail(spanFailed ? gl::sprintf("%s (span %d)", in_.error(), index) : in_.takeError());
  // After the array only blanks may follow (any other byte is a token), or
  // the envelope's end.
  if (!atPayloadEnd()) return fail(afterValue);
  return {};
}

Result<TraceSpanList> decode(std::string_view payload, LoneSpanVisitor* visitor, PayloadEnd end,
                             std::span<char> room = {}) {
  Scratch& s = scratch();
  Status indexed = room.empty() ? s.Index.index(payload) : s.Index.indexInPlace(room, payload.size());
  if (!indexed) return Unexpected<Error>(indexed.error());
  TraceSpanList spans;
  SpanReader reader(s.Index, s, end);
  if (visitor == nullptr) {
    Status st = reader.readDocument(spans);
    if (!st) return Unexpected<Error>(st.error());
    return spans;
  }
  reader.deferFirstSpanAnnotations();
  TraceSpan lone;
  Status st = reader.readDocument(spans, &lone);
  if (!st) return Unexpected<Error>(st.error());
  if (reader.spanCount() == 1) {
    // The views point into the index's text, alive until the next message.
    if (reader.firstSpanDeferred() && visitor->take(lone, s.FirstSpan.view())) return spans;
    spans.push_back(std::move(lone));
  }
  if (!spans.empty()) reader.buildFirstSpanAnnotations(spans.front());
  return spans;
}

// Called once a payload's reading is done (its views are no longer used).
void releaseAfterHuge(std::string_view payload) {
  if (payload.size() > kKeepScratchLimit) scratch().release();
}

}  // namespace

size_t spanReaderScratchBytes() { return scratch().reservedBytes(); }

Result<TraceSpanList> decodeSpanList(std::string_view payload) {
  auto spans = decode(payload, nullptr, PayloadEnd::kText);
  releaseAfterHuge(payload);
  return spans;
}

Result<TraceSpanList> decodeSpanList(std::string_view payload, LoneSpanVisitor& visitor, PayloadEnd end) {
  auto spans = decode(payload, &visitor, end);
  releaseAfterHuge(payload);
  return spans;
}

Result<TraceSpanList> decodeSpanListInPlace(std::span<char> room, size_t size, LoneSpanVisitor& visitor,
                                            PayloadEnd end) {
  std::string_view payload(room.data(), std::min(size, room.size()));
  auto spans = decode(payload, &visitor, end, room);
  releaseAfterHuge(payload);
  return spans;
}

}  // namespace gl
