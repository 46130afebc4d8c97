// Path -> route -> one render function per page, each writing through the
// escaping builder (html.h) from the store's view. The shared frame
// (layout) names the page's generation, which the page script compares
// with /api/status to reload when new requests arrived. Figures in tables
// are whole numbers as decoded (milliseconds, counts), so what a reader
// sees is what the daemon sent; percentiles come from the histogram
// snapshots through the payload decoder, never from a second reading.
#include "console_pages.h"

#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "charts.h"
#include "html.h"

namespace gl::console {
namespace {

using payload::Application;
using payload::Decoded;
using payload::ErrorAggregate;
using payload::Histogram;
using payload::RequestKind;
using payload::Service;
using payload::Trace;
using Entries = std::vector<std::shared_ptr<const Received>>;

// Caps that bound the length of a page: sections on the overview, rows of the traces and
// transactions tables, and links in the interval chooser. The errors and raw pages have no cap of
// their own and list whatever the store still keeps.
constexpr size_t kIntervalsShown = 30;
constexpr size_t kTracesListed = 500;
constexpr size_t kTransactionsListed = 200;
constexpr size_t kIntervalChoices = 20;

// Ties a menu entry, its route and its render function together. A new section needs an entry in
// kNav and a case in the second switch of renderPage.
enum class Section { kOverview, kResponseTimes, kTransactions, kTraces, kErrors, kEnvironment, kRaw };

struct NavItem {
  Section Which;
  const char* Href;
  const char* Label;
};
// Read in three places: layoutStart draws the menu from it, route() compares the path with Href,
// and renderPage takes the page title from Label. The order here is the order of the menu.
constexpr NavItem kNav[] = {
    {Section::kOverview, "/", "Overview"},
    {Section::kResponseTimes, "/response-times", "Response times"},
    {Section::kTransactions, "/transactions", "Transactions"},
    {Section::kTraces, "/traces", "Traces"},
    {Section::kErrors, "/errors", "Errors"},
    {Section::kEnvironment, "/environment", "Environment"},
    {Section::kRaw, "/raw", "Raw"},
};

std::string ms(int64_t v) { return formatCount(v) + " ms"; }

// A column heading; the columns of figures are right-aligned like their cells.
void th(Html& h, const char* name) {
  // Built once, on the first call. The match is by exact heading text, so a heading that is
  // renamed on a page has to be renamed here too, or its column heading loses the right alignment.
  static const std::set<std::string_view> kFigures = {
      "#", "Requests", "Errors", "p50", "p95", "p99", "Max", "SQL", "HTTP", "Cache", "Queue", "Error rate",
      "Intervals", "Count", "Total time", "Avg", "Memory avg", "Memory max", "Wall time", "Spans", "Start",
      "Duration", "Folded", "Answer", "Sent", "JSON", "Traced requests", "Interval"};
  if (kFigures.contains(name)) {
    h.element("th", name, {{"class", "num"}});
  } else {
    h.element("th", name);
  }
}

// ---- what the pages read from the view ----

std::vector<const Received*> intervalsOf(const Entries& entries) {
  // Keeps the order of the entries, oldest first, which callers rely on when they walk backwards
  // for the newest. The pointers are borrowed from the view's shared_ptrs, so they hold only as
  // long as the view's entries do.
  std::vector<const Received*> out;
  for (const auto& e : entries) {
    if (e->Content.Kind == RequestKind::kMeasurements) out.push_back(e.get());
  }
  return out;
}

// Looks from the newest interval backwards and skips those without metadata, so one that could not
// be fully read does not blank the host facts. Null means that no interval has any. The pointer
// leads into the view.
const payload::Metadata* latestMetadata(const std::vector<const Received*>& intervals) {
  for (auto it = intervals.rbegin(); it != intervals.rend(); ++it) {
    if ((*it)->Content.Meta) return &*(*it)->Content.Meta;
  }
  return nullptr;
}

// From and Index together identify a trace in a link: the request's Seq and the trace's position
// within that request. Item is the same trace, kept to save the lookup; like From it is borrowed
// from the view.
struct TraceRef {
  const Received* From;
  size_t Index;
  const Trace* Item;
};

// Takes traces from requests of any kind, so batches and single uploads appear in one list, in
// order of arrival.
std::vector<TraceRef> tracesOf(const Entries& entries) {
  std::vector<TraceRef> out;
  for (const auto& e : entries) {
    for (size_t i = 0; i < e->Content.Traces.size(); i++) out.push_back({e.get(), i, &e->Content.Traces[i]});
  }
  return out;
}

// Counts aggregates, not occurrences: an error that happened 50 times in an interval adds 1, and
// adds 1 again in the next interval that reports it.
size_t errorCount(const std::vector<const Received*>& intervals) {
  size_t n = 0;
  for (const auto* r : intervals) {
    for (const auto& a : r->Content.Applications) n += a.Errors.size();
  }
  return n;
}

// Tells the pages whether service labels need the application's key. Two applications may both
// have a service of the same name, and without the key their rows would look alike.
bool multipleApplications(const std::vector<const Received*>& intervals) {
  std::set<std::string> keys;
  for (const auto* r : intervals) {
    for (const auto& a : r->Content.Applications) keys.insert(a.ApiKey);
  }
  return keys.size() > 1;
}

// The interval a "?interval=N" names, else the latest one with requests,
// else the latest.
const Received* chosenInterval(const std::vector<const Received*>& intervals, std::string_view param) {
  // An empty, malformed or unknown number is no error; it falls through to the default below. The
  // result is null only when there are no intervals at all, so that is the one case callers have
  // to handle.
  if (auto n = parseNumber(param)) {
    for (const auto* r : intervals) {
      if (r->Interval == *n) return r;
    }
  }
  for (auto it = intervals.rbegin(); it != intervals.rend(); ++it) {
    // An interval without metadata counts as one without requests here, though it can still be
    // picked by number or as the last resort.
    if ((*it)->Content.Meta && (*it)->Content.Meta->Requests > 0) return *it;
  }
  return intervals.empty() ? nullptr : intervals.back();
}

std::string intervalName(const Received& r) { return "Interval " + std::to_string(r.Interval); }

// Downstream time shares of a service, from its histograms.
struct Shares {
  // Fractions of the service's response time, where 1 is all of it. They come from separate
  // histograms, so their sum is not bound to 1; shareBar copes with that when it draws.
  double Sql = 0, Http = 0, Cache = 0, Queue = 0, Other = 0;
};
// Divides the estimated time of each downstream by that of the service: 500 ms of SQL in 2000 ms
// gives 0.25. A service without a histogram, or with a sum of zero, gets all zeros, which also
// avoids the division by zero.
Shares sharesOf(const Service& s) {
  Shares out;
  if (!s.Times) return out;
  double total = s.Times->estimatedSum();
  if (total <= 0) return out;
  for (const auto& d : s.Downstreams) {
    if (!d.Times) continue;
    double part = d.Times->estimatedSum() / total;
    const std::string& n = d.Name;
    if (n == "sql") {
      out.Sql += part;
    } else if (n == "http") {
      out.Http += part;
    } else if (n == "cache" || n == "redis" || n == "apcu" || n == "memcache") {
      out.Cache += part;
    } else if (n == "queue") {
      out.Queue += part;
    } else {
      out.Other += part;
    }
  }
  return out;
}

// ---- the frame ----

void layoutStart(Html& h, Section active, const std::string& title, const ConsoleStore::View& view, bool live) {
  // Leaves html, body and main open for the page function to write into; layoutEnd closes them.
  // The two calls therefore belong around the content of each page, early returns of the page
  // function included.
  h.markup("<!doctype html>\n");
  h.open("html", {{"lang", "en"}});
  h.open("head");
  h.empty("meta", {{"charset", "utf-8"}});
  h.empty("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  h.element("title", title + " \xC2\xB7 gloameryd console");
  h.empty("link", {{"rel", "stylesheet"}, {"href", "/static/console.css"}});
  // Deferred, so the script runs once the document has been parsed. A script element needs its own
  // end tag, hence open and close instead of empty.
  h.open("script", {{"src", "/static/console.js"}, {"defer", "defer"}}).close("script");
  h.close("head");
  std::string generation = std::to_string(view.Generation);
  // The generation is that of the view being rendered, so the number in the page and its content
  // belong together. Live is 1 for the menu's pages and 0 for a single trace and the not-found
  // page.
  h.open("body", {{"data-generation", generation}, {"data-live", live ? "1" : "0"}});
  h.open("header", {{"class", "top"}});
  h.open("a", {{"class", "brand"}, {"href", "/"}}).text("gloameryd").element("span", "local console").close("a");
  h.open("nav");
  for (const auto& item : kNav) {
    // The active entry stays a link, and aria-current tells screen readers what the class shows by
    // colour.
    if (item.Which == active) {
      h.element("a", item.Label, {{"href", item.Href}, {"class", "active"}, {"aria-current", "page"}});
    } else {
      h.element("a", item.Label, {{"href", item.Href}});
    }
  }
  h.close("nav");
  h.open("div", {{"class", "status"}});
  h.element("span", std::to_string(view.Generation) + " requests received", {{"id", "live"}});
  h.open("label", {{"class", "auto"}});
  h.empty("input", {{"type", "checkbox"}, {"id", "auto-refresh"}, {"checked", "checked"}});
  h.text(" live");
  h.close("label");
  h.close("div");
  h.close("header");
  h.open("main");
}

// Counterpart of layoutStart: closes main, adds the footer, then closes body and html in that
// order.
void layoutEnd(Html& h, const ConsoleStore::View& view, const PageContext& context) {
  h.close("main");
  h.open("footer");
  h.text("Everything here is what the daemon sent to the local backend at " + context.BackendUrl +
         ", decoded (multipart fields, Base64 and gzip undone) and shown as it arrived. "
         "Texts that came from the daemon are shown as text and never run.");
  // Shown only once the store has dropped requests, so that a reader knows why early intervals are
  // missing and why "since start" totals cover less than the whole run.
  if (view.Forgotten > 0) {
    h.text(" The " + std::to_string(view.Forgotten) + " oldest requests are no longer kept (memory bound).");
  }
  h.close("footer");
  h.close("body").close("html");
}

// Writes the page's own sentence and a common hint on when data arrives. It opens and closes its
// own card, so it can stand anywhere in main.
void emptyState(Html& h, const std::string& what) {
  h.open("div", {{"class", "card empty"}});
  h.element("p", what);
  h.element("p",
            "The daemon submits its first interval right after its first request, then once a minute "
            "(or as the backend's answer says). This page updates by itself.",
            {{"class", "muted"}});
  h.close("div");
}

// A row with an empty value is kept and shows a dash. Callers use that by passing "" for a figure
// that was not sent, so the list has the same rows whatever is missing.
void keyValues(Html& h, const std::vector<std::pair<std::string, std::string>>& rows, const char* cls = "facts") {
  h.open("dl", {{"class", cls}});
  for (const auto& [k, v] : rows) {
    h.element("dt", k);
    h.element("dd", v.empty() ? "\xE2\x80\x94" : v);
  }
  h.close("dl");
}

// With no rows it writes the given sentence instead of an empty table. Pairs keep the order in
// which they were decoded.
void pairsTable(Html& h, const payload::Pairs& rows, const char* emptyText) {
  if (rows.empty()) {
    h.element("p", emptyText, {{"class", "muted"}});
    return;
  }
  h.open("table", {{"class", "kv"}}).open("tbody");
  for (const auto& [k, v] : rows) {
    h.open("tr").element("th", k).open("td").element("code", v).close("td").close("tr");
  }
  h.close("tbody").close("table");
}

void intervalChooser(Html& h, const char* href, const std::vector<const Received*>& intervals,
                     const Received* chosen) {
  h.open("nav", {{"class", "chooser"}});
  h.element("span", "Interval:", {{"class", "muted"}});
  // Links the latest 20 intervals: of 50, those from position 30 on. An older interval can still
  // be opened by its number in the URL; then no link is marked as active.
  size_t from = intervals.size() > kIntervalChoices ? intervals.size() - kIntervalChoices : 0;
  for (size_t i = from; i < intervals.size(); i++) {
    const Received* r = intervals[i];
    std::string link = std::string(href) + "?interval=" + std::to_string(r->Interval);
    int64_t req = r->Content.Meta ? r->Content.Meta->Requests : 0;
    std::string tip = formatClock(r->ReceivedAt) + ", " + formatCount(req) + " requests";
    // Comparing pointers is enough, since chosenInterval returns an element of this same list.
    if (r == chosen) {
      h.element("a", std::to_string(r->Interval), {{"href", link}, {"class", "active"}, {"title", tip}});
    } else {
      h.element("a", std::to_string(r->Interval), {{"href", link}, {"title", tip}});
    }
  }
  h.close("nav");
}

// withKey is the answer of multipleApplications, worked out once per page, so a page labels all
// its services in the same way.
std::string serviceLabel(const Application& app, const Service& s, bool withKey) {
  return withKey ? s.Name + " (" + shortKey(app.ApiKey) + ")" : s.Name;
}

// Expects nothing of the runtime: one without a description gets a fixed phrase, and the service
// is added only when it is named.
std::string runtimeLine(const payload::Runtime& r) {
  if (!r.described()) return "not described yet";
  std::string out = r.Sapi + ", PHP " + r.phpVersion();
  if (!r.Service.empty()) out += ", service " + r.Service;
  return out;
}

// ---- overview ----

void hostFacts(Html& h, const payload::Metadata& m) {
  // Joins the system variables into one line, such as "name value, name value"; with none the text
  // stays empty and keyValues shows a dash.
  std::string vars;
  for (const auto& [k, v] : m.Variables) vars += (vars.empty() ? "" : ", ") + k + " " + v;
  // A startup time of 0 is passed as empty text, so the row shows a dash and not a date made from
  // 0.
  keyValues(h, {{"Server name", m.Server},
                {"Environment", m.Environment},
                {"Host type", m.HostType},
                {"Machine id", m.MachineId},
                {"Daemon started", m.StartupTime ? formatDateTime(m.StartupTime) : ""},
                {"System", vars},
                {"Web runtime", runtimeLine(m.Web)},
                {"Command-line runtime", runtimeLine(m.Cli)}});
}

// Splits the daemon's counters into groups by their names. Dropped data, backend failures and
// decoding failures are marked as bad once they are above zero; memory figures and plain counts
// are not.
void daemonHealth(Html& h, const payload::Metadata& m) {
  h.open("div", {{"class", "counters"}});
  // Writes one titled list. An empty group still appears, with "none sent", so that a missing
  // group is not mistaken for one full of zeros.
  auto group = [&](const char* title, const payload::Counts& counts, bool badWhenSet) {
    h.open("div", {{"class", "counter-group"}});
    h.element("h4", title);
    h.open("ul");
    for (const auto& [k, v] : counts) {
      h.open("li", {{"class", badWhenSet && v > 0 ? "bad" : ""}, {"data-counter", k}});
      h.element("span", k).element("b", formatCount(v));
      h.close("li");
    }
    if (counts.empty()) h.element("li", "none sent", {{"class", "muted"}});
    h.close("ul");
    h.close("div");
  };
  group("Dropped by the daemon", m.Dropped, true);
  group("Backend failures", m.BackendErrors, true);
  payload::Counts decoding, memory, counted;
  for (const auto& [k, v] : m.Counters) {
    // The order of the tests matters: a name that contains "json" goes to the decoding failures
    // even if it starts with "memory". A name that fits neither test goes to the general counts.
    if (k.find("json") != std::string::npos) {
      decoding.emplace_back(k, v);
    } else if (k.starts_with("memory")) {
      memory.emplace_back(k, v);
    } else {
      counted.emplace_back(k, v);
    }
  }
  group("Decoding failures", decoding, true);
  group("Memory (MiB, garbage-collection runs)", memory, false);
  // Only the general counts drop their zeros, to keep the list short, and the number left out is
  // stated: 12 counters with 3 above or below zero give "9 other counters are 0." The other groups
  // show zeros as well.
  payload::Counts nonZero;
  for (const auto& c : counted) {
    if (c.second != 0) nonZero.push_back(c);
  }
  group("Counted since start", nonZero, false);
  if (nonZero.size() < counted.size()) {
    h.element("p", std::to_string(counted.size() - nonZero.size()) + " other counters are 0.",
              {{"class", "muted small"}});
  }
  h.close("div");
}

// Sums for one service label over the intervals kept. Intervals counts the service entries with
// requests that went into the sum, not all intervals received.
struct ServiceTotals {
  int64_t Requests = 0, Errors = 0, Intervals = 0;
};

// Writes one interval as a card: a row per service with requests, a line on the size and content
// of the submission, then whatever the decoder could not read. A missing metadata part only turns
// the request count into 0; the services are still listed.
void intervalSection(Html& h, const Received& r, bool withKey) {
  const Decoded& d = r.Content;
  int64_t requests = d.Meta ? d.Meta->Requests : 0;
  std::string id = std::to_string(r.Interval);
  h.open("section", {{"class", "card interval"}, {"id", "interval-" + id}, {"data-interval", id}});
  h.open("h3").text(intervalName(r));
  h.element("span", "received " + formatClock(r.ReceivedAt) +
                        (d.Meta && d.Meta->Time ? ", built " + formatClock(d.Meta->Time) : "") + " \xC2\xB7 " +
                        formatCount(requests) + " requests",
            {{"class", "muted"}});
  h.close("h3");
  bool any = false;
  h.open("table", {{"class", "services"}});
  h.open("thead").open("tr");
  for (const char* c : {"Service", "Requests", "Errors", "p50", "p95", "p99", "Max", "SQL", "HTTP", "Cache", "Queue",
                        "Time split"}) {
    th(h, c);
  }
  h.close("tr").close("thead").open("tbody");
  for (const auto& app : d.Applications) {
    for (const auto& s : app.Services) {
      if (s.Requests == 0) continue;  // every interval starts with an empty "__default"
      any = true;
      Shares sh = sharesOf(s);
      // Null when the service sent no histogram. The cells then show a dash, because a 0 would
      // read as a measured time.
      const Histogram* t = s.Times ? &*s.Times : nullptr;
      h.open("tr", {{"data-service", s.Name}, {"data-app", app.ApiKey}});
      h.element("th", serviceLabel(app, s, withKey));
      h.element("td", formatCount(s.Requests), {{"class", "num"}, {"data-figure", "requests"}});
      h.element("td", formatCount(s.Errors), {{"class", s.Errors > 0 ? "num bad" : "num"}, {"data-figure", "errors"}});
      h.element("td", t ? ms(t->valueAtPercentile(50)) : "\xE2\x80\x94", {{"class", "num"}, {"data-figure", "p50"}});
      h.element("td", t ? ms(t->valueAtPercentile(95)) : "\xE2\x80\x94", {{"class", "num"}, {"data-figure", "p95"}});
      h.element("td", t ? ms(t->valueAtPercentile(99)) : "\xE2\x80\x94", {{"class", "num"}, {"data-figure", "p99"}});
      h.element("td", t ? ms(t->maxValue()) : "\xE2\x80\x94", {{"class", "num"}, {"data-figure", "max"}});
      // Shares.Other has no column. It appears only in the bar below, under the name "es", which
      // categoryClass turns into the colour class cat-db.
      for (double part : {sh.Sql, sh.Http, sh.Cache, sh.Queue}) {
        h.element("td", formatPercent(part), {{"class", "num"}});
      }
      h.open("td");
      shareBar(h, {{"sql", sh.Sql}, {"http", sh.Http}, {"cache", sh.Cache}, {"queue", sh.Queue}, {"es", sh.Other}});
      h.close("td");
      h.close("tr");
    }
  }
  h.close("tbody").close("table");
  // The table head is already written at this point, so the note stands below an empty table.
  if (!any) {
    h.element("p", "No requests in this interval.", {{"class", "muted"}});
  }
  // Counted over all services, including those without requests that the table skipped, since they
  // can carry observations too.
  size_t errors = 0, observations = 0;
  for (const auto& app : d.Applications) {
    errors += app.Errors.size();
    for (const auto& s : app.Services) observations += s.Observations.size();
  }
  // The first size is that of the body as it travelled, the second that of the decoded JSON.
  // Base64 adds a third to the compressed size, yet the sent figure is usually still the smaller
  // one.
  std::string line = "Sent " + formatBytes(static_cast<double>(r.Raw.bodyBytes())) + " (Base64 of gzip), " +
                     formatBytes(static_cast<double>(d.JsonBytes)) + " of JSON \xC2\xB7 " +
                     std::to_string(d.Applications.size()) + " application(s) \xC2\xB7 " + std::to_string(errors) +
                     " error aggregate(s) \xC2\xB7 " + std::to_string(observations) + " observation change(s)";
  h.element("p", line, {{"class", "muted small"}});
  // One line per problem, so a partly decoded submission shows both what was read and what was
  // not.
  for (const auto& p : d.Problems) h.element("p", "Could not read: " + p, {{"class", "problem"}});
  h.close("section");
}

// Builds the start page from the whole view: tiles, the host and health of the latest metadata,
// totals per service, then the newest intervals in full. With nothing received it stops after the
// empty state, and the code below can rely on at least one entry.
void overviewPage(Html& h, const ConsoleStore::View& view) {
  auto intervals = intervalsOf(view.Entries);
  auto traces = tracesOf(view.Entries);
  h.element("h1", "What this host sent");
  if (view.Entries.empty()) {
    emptyState(h, "Nothing received yet.");
    return;
  }
  int64_t requests = 0;
  double bytes = 0;
  // Requests come from the metadata of the measurements, while the bytes on the next line cover
  // all requests kept, trace uploads included.
  for (const auto* r : intervals) requests += r->Content.Meta ? r->Content.Meta->Requests : 0;
  for (const auto& e : view.Entries) bytes += static_cast<double>(e->Raw.bodyBytes());
  h.open("div", {{"class", "tiles"}});
  auto tile = [&](const std::string& value, const char* label, const char* href) {
    h.open("a", {{"class", "tile"}, {"href", href}}).element("b", value).element("span", label).close("a");
  };
  tile(std::to_string(intervals.size()), "intervals", "#intervals");
  tile(formatCount(requests), "requests measured", "/transactions");
  tile(formatCount(static_cast<int64_t>(traces.size())), "traces uploaded", "/traces");
  tile(formatCount(static_cast<int64_t>(errorCount(intervals))), "error aggregates", "/errors");
  tile(formatBytes(bytes), "sent to the backend", "/raw");
  // back() needs a non-empty list, which the early return above guarantees; it is the request that
  // arrived last.
  tile(formatClock(view.Entries.back()->ReceivedAt), "last request", "/raw");
  h.close("div");

  bool withKey = multipleApplications(intervals);
  // When only traces have arrived there is no metadata, and both cards are left out rather than
  // shown empty.
  if (const auto* m = latestMetadata(intervals)) {
    h.open("div", {{"class", "columns"}});
    h.open("section", {{"class", "card"}}).element("h2", "Host, as the backend sees it");
    hostFacts(h, *m);
    h.close("section");
    h.open("section", {{"class", "card"}}).element("h2", "Daemon health (latest debug section)");
    daemonHealth(h, *m);
    h.close("section");
    h.close("div");
  }

  // Totals per service since the first interval kept.
  std::map<std::string, ServiceTotals> totals;
  for (const auto* r : intervals) {
    for (const auto& app : r->Content.Applications) {
      for (const auto& s : app.Services) {
        if (s.Requests == 0) continue;
        // The label is the key of the map, so it both merges a service across intervals and sorts
        // the table. With several applications it holds the shortened key, which keeps services of
        // the same name apart.
        auto& t = totals[serviceLabel(app, s, withKey)];
        t.Requests += s.Requests;
        t.Errors += s.Errors;
        t.Intervals++;
      }
    }
  }
  if (!totals.empty()) {
    h.open("section", {{"class", "card"}}).element("h2", "Services since start");
    h.open("table", {{"class", "totals"}}).open("thead").open("tr");
    for (const char* c : {"Service", "Requests", "Errors", "Error rate", "Intervals"}) th(h, c);
    h.close("tr").close("thead").open("tbody");
    for (const auto& [name, t] : totals) {
      h.open("tr").element("th", name);
      h.element("td", formatCount(t.Requests), {{"class", "num"}});
      h.element("td", formatCount(t.Errors), {{"class", t.Errors ? "num bad" : "num"}});
      // Errors divided by requests, as a fraction: 3 of 200 is 0.015. The test for zero keeps the
      // division defined.
      h.element("td", formatPercent(t.Requests ? static_cast<double>(t.Errors) / t.Requests : 0), {{"class", "num"}});
      h.element("td", formatCount(t.Intervals), {{"class", "num"}});
      h.close("tr");
    }
    h.close("tbody").close("table").close("section");
  }

  h.open("h2", {{"id", "intervals"}}).text("Intervals, newest first").close("h2");
  // Reached when traces came before the first measurements. The page goes on, since the tiles
  // above already hold something.
  if (intervals.empty()) emptyState(h, "No measurements submission yet.");
  h.element("p",
            "Percentiles and maximum are read from each service's histogram as sent. SQL, HTTP, Cache and Queue: "
            "the downstream time the daemon recorded, as a share of the service's response time (both from the "
            "histograms).",
            {{"class", "muted small"}});
  size_t shown = 0;
  // Walks backwards for newest first. `shown` ends as the number of sections written, which the
  // line after the loop needs: of 45 intervals, 30 are shown and 15 are named as older.
  for (auto it = intervals.rbegin(); it != intervals.rend() && shown < kIntervalsShown; ++it, ++shown) {
    intervalSection(h, **it, withKey);
  }
  if (intervals.size() > shown) {
    h.open("p", {{"class", "muted"}}).text(std::to_string(intervals.size() - shown) + " older intervals: see ");
    h.element("a", "Raw", {{"href", "/raw"}}).text(".").close("p");
  }
}

// ---- response times ----

void responseTimesPage(Html& h, const ConsoleStore::View& view, std::string_view param) {
  // Shows two charts per service: the histogram of the chosen interval, and the percentiles over
  // all intervals kept. The choice therefore changes the first chart and which services appear,
  // but not the points of the second.
  auto intervals = intervalsOf(view.Entries);
  h.element("h1", "Response times");
  const Received* chosen = chosenInterval(intervals, param);
  if (!chosen) {
    emptyState(h, "No interval received yet.");
    return;
  }
  intervalChooser(h, "/response-times", intervals, chosen);
  bool withKey = multipleApplications(intervals);
  bool any = false;
  for (const auto& app : chosen->Content.Applications) {
    for (const auto& s : app.Services) {
      // A service without a histogram has nothing to draw and is left out, even if it counted
      // requests.
      if (s.Requests == 0 || !s.Times) continue;
      any = true;
      const Histogram& t = *s.Times;
      h.open("section", {{"class", "card chart-card"}, {"data-service", s.Name}});
      h.open("h2").text(serviceLabel(app, s, withKey));
      h.element("span", intervalName(*chosen) + " \xC2\xB7 " + formatCount(s.Requests) + " requests \xC2\xB7 p50 " +
                            ms(t.valueAtPercentile(50)) + " \xC2\xB7 p95 " + ms(t.valueAtPercentile(95)) +
                            " \xC2\xB7 p99 " + ms(t.valueAtPercentile(99)) + " \xC2\xB7 max " + ms(t.maxValue()),
                {{"class", "muted"}});
      h.close("h2");
      h.open("div", {{"class", "chart-pair"}});
      h.open("figure");
      histogramChart(h, t);
      h.element("figcaption", "Requests by response time in this interval (the HDR histogram as sent)");
      h.close("figure");
      std::vector<PercentilePoint> points;
      // Looks for the same service in each interval by key and name, since a name alone may belong
      // to two applications. Intervals in which it had no requests add no point. The list runs
      // oldest first, as percentileChart expects.
      for (const auto* r : intervals) {
        for (const auto& a : r->Content.Applications) {
          if (a.ApiKey != app.ApiKey) continue;
          for (const auto& other : a.Services) {
            if (other.Name != s.Name || other.Requests == 0 || !other.Times) continue;
            points.push_back({std::to_string(r->Interval), other.Times->valueAtPercentile(50),
                              other.Times->valueAtPercentile(95), other.Times->valueAtPercentile(99), other.Requests});
          }
        }
      }
      h.open("figure");
      // There is at least one point here, because the chosen interval is among those searched and
      // passed the same tests.
      percentileChart(h, points);
      h.element("figcaption", "p50, p95 and p99 in every interval with requests");
      h.close("figure");
      h.close("div");
      h.close("section");
    }
  }
  if (!any) h.element("p", "No requests in this interval.", {{"class", "muted"}});
}

// ---- transactions ----

void transactionsPage(Html& h, const ConsoleStore::View& view, std::string_view param) {
  // Lists the transactions of one interval, across all its services, by their total time. The sum
  // is taken over all of them before the table is cut, so a share refers to the whole interval and
  // not to the rows shown.
  auto intervals = intervalsOf(view.Entries);
  h.element("h1", "Transactions by total time");
  const Received* chosen = chosenInterval(intervals, param);
  if (!chosen) {
    emptyState(h, "No interval received yet.");
    return;
  }
  intervalChooser(h, "/transactions", intervals, chosen);
  bool withKey = multipleApplications(intervals);
  // Holds a pointer, so sorting moves a label and an address and not a transaction with its
  // histogram. The pointer leads into the chosen interval, which the view keeps alive.
  struct Row {
    std::string Service;
    const payload::Transaction* Item;
  };
  std::vector<Row> rows;
  int64_t total = 0;
  for (const auto& app : chosen->Content.Applications) {
    for (const auto& s : app.Services) {
      for (const auto& t : s.Transactions) {
        rows.push_back({serviceLabel(app, s, withKey), &t});
        // Negative impacts count as 0, and the sum stops at INT64_MAX. Since `total` is therefore
        // never negative, the subtraction in the test cannot overflow.
        total = t.Impact > INT64_MAX - total ? INT64_MAX : total + std::max<int64_t>(t.Impact, 0);
      }
    }
  }
  // Largest total time first; the stable sort leaves transactions of equal time in the order in
  // which they were sent.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Item->Impact > b.Item->Impact; });
  if (rows.empty()) {
    h.element("p", "No transactions in this interval.", {{"class", "muted"}});
    return;
  }
  h.open("section", {{"class", "card"}});
  h.element("p",
            "p95, average, maximum and total time are the daemon's own figures; p50 and p99 come from the "
            "transaction's histogram, which the daemon sends only for services with transaction details.",
            {{"class", "muted small"}});
  h.open("table", {{"class", "transactions"}}).open("thead").open("tr");
  for (const char* c : {"Service", "Transaction", "Requests", "Errors", "Total time", "Share", "Avg", "p50", "p95",
                        "p99", "Max", "Memory avg", "Memory max"}) {
    th(h, c);
  }
  h.close("tr").close("thead").open("tbody");
  size_t n = 0;
  for (const auto& row : rows) {
    // Ends after 200 rows. As the list is sorted, those left out have the smallest total times, or
    // equal ones.
    if (n++ >= kTransactionsListed) break;
    const auto& t = *row.Item;
    const Histogram* hist = t.Times ? &*t.Times : nullptr;
    // A fraction of the summed time: 300 ms of 1200 ms is 0.25, drawn as 30 of the bar's 120
    // units. With a total of zero it is 0 instead of a division by zero.
    double share = total > 0 ? static_cast<double>(std::max<int64_t>(t.Impact, 0)) / static_cast<double>(total) : 0;
    h.open("tr", {{"data-transaction", t.Name}});
    h.element("td", row.Service);
    h.open("td").element("code", t.Name).close("td");
    h.element("td", formatCount(t.Requests), {{"class", "num"}});
    h.element("td", formatCount(t.Errors), {{"class", t.Errors ? "num bad" : "num"}});
    h.element("td", ms(t.Impact), {{"class", "num"}});
    h.open("td");
    // The name "app" picks the bar's colour here; it says nothing about the kind of transaction.
    shareBar(h, {{"app", share}});
    h.close("td");
    h.element("td", ms(t.Average), {{"class", "num"}});
    // A slot of one significant figure spans up to a tenth of its value:
    // capped at the exact maximum, as the daemon caps its p95.
    auto percentile = [&](double q) {
      return hist ? ms(std::min(hist->valueAtPercentile(q), t.Max)) : std::string("\xE2\x80\x94");
    };
    h.element("td", percentile(50), {{"class", "num"}});
    h.element("td", ms(t.Percentile95), {{"class", "num"}});
    h.element("td", percentile(99), {{"class", "num"}});
    h.element("td", ms(t.Max), {{"class", "num"}});
    // The memory figures are in KiB while formatBytes takes bytes, hence the factor of 1024.
    // Converting to double first rules out an integer overflow.
    h.element("td", formatBytes(static_cast<double>(t.MemoryAverage) * 1024), {{"class", "num"}});
    h.element("td", formatBytes(static_cast<double>(t.MemoryMax) * 1024), {{"class", "num"}});
    h.close("tr");
  }
  h.close("tbody").close("table");
  if (rows.size() > kTransactionsListed) {
    h.element("p", std::to_string(rows.size() - kTransactionsListed) + " more transactions not listed.",
              {{"class", "muted"}});
  }
  h.close("section");
}

// ---- traces ----

std::string traceHref(const TraceRef& t) {
  // The counterpart of the "/traces/" branch in route(): trace 0 of request 12 is "/traces/12/0".
  // The index counts within its request, so a link keeps its meaning when newer requests arrive.
  return "/traces/" + std::to_string(t.From->Seq) + "/" + std::to_string(t.Index);
}

// One row per trace, from any request that carried some. Traces have no interval chooser, as they
// are listed over everything the store keeps.
void tracesPage(Html& h, const ConsoleStore::View& view) {
  auto traces = tracesOf(view.Entries);
  h.element("h1", "Traces uploaded");
  if (traces.empty()) {
    emptyState(h, "No trace received yet.");
    h.element("p",
              "The daemon keeps as many traces per interval as the backend's answer allows (\"num_keep_traces\"), "
              "and uploads developer-triggered traces at once.",
              {{"class", "muted"}});
    return;
  }
  h.open("section", {{"class", "card"}});
  h.open("table", {{"class", "traces"}}).open("thead").open("tr");
  for (const char* c : {"Received", "Service", "Transaction", "Wall time", "Spans", "Status", "Kind", ""}) {
    th(h, c);
  }
  h.close("tr").close("thead").open("tbody");
  size_t n = 0;
  // Backwards through the list, so the latest request comes first, and within one request its last
  // trace. At most 500 rows are written.
  for (auto it = traces.rbegin(); it != traces.rend() && n < kTracesListed; ++it, ++n) {
    const Trace& t = *it->Item;
    h.open("tr", {{"class", t.Error ? "trace failed" : "trace"}});
    h.element("td", formatClock(it->From->ReceivedAt));
    h.element("td", t.Service);
    h.open("td").element("code", t.Transaction).close("td");
    h.element("td", ms(t.WallTime), {{"class", "num"}});
    h.element("td", formatCount(static_cast<int64_t>(t.Spans.size())), {{"class", "num"}});
    // A status code of 0 means that none was sent; a failed trace then shows the word "error", any
    // other an empty cell.
    h.element("td", t.StatusCode ? std::to_string(t.StatusCode) : (t.Error ? "error" : ""),
              {{"class", t.Error ? "bad" : ""}});
    h.element("td", t.developerTriggered() ? "developer" : "sampled");
    h.open("td").element("a", "waterfall", {{"href", traceHref(*it)}, {"class", "trace-link"}}).close("td");
    h.close("tr");
  }
  h.close("tbody").close("table").close("section");
}

// Looks up the trace that traceHref linked to. The frame is already being written when this runs,
// so a missing trace is reported through `status`, which the caller passes as the page's status,
// along with a message in the page body.
void tracePage(Html& h, const ConsoleStore::View& view, uint64_t seq, uint64_t index, int& status) {
  const Received* from = nullptr;
  for (const auto& e : view.Entries) {
    if (e->Seq == seq) from = e.get();
  }
  // The request may have been dropped from the store since the link was made. The index comes from
  // the URL and is unsigned, so one comparison with the size covers it; testing `from` first keeps
  // a null pointer from being followed.
  if (!from || index >= from->Content.Traces.size()) {
    status = 404;
    h.element("h1", "No such trace");
    h.open("p").text("It may be older than what the console keeps. ").element("a", "All traces", {{"href", "/traces"}});
    h.close("p");
    return;
  }
  const Trace& t = from->Content.Traces[index];
  h.open("p", {{"class", "crumbs"}}).element("a", "Traces", {{"href", "/traces"}}).text(" /").close("p");
  h.open("h1").element("code", t.Transaction).close("h1");
  std::string vars;
  for (const auto& [k, v] : t.Variables) vars += (vars.empty() ? "" : ", ") + k + "=" + v;
  std::string tags;
  for (const auto& tag : t.Tags) tags += (tags.empty() ? "" : ", ") + tag;
  h.open("section", {{"class", "card"}});
  // Texts that were not sent, a status code of 0 among them, are passed as "" and show as a dash.
  // Memory is converted from KiB to bytes for formatBytes.
  keyValues(h, {{"Service", t.Service},
                {"Wall time", ms(t.WallTime)},
                {"Memory", formatBytes(static_cast<double>(t.Memory) * 1024)},
                {"Status", t.StatusCode ? std::to_string(t.StatusCode) : ""},
                {"Failed", t.Error ? "yes" + (t.ErrorType.empty() ? "" : " (" + t.ErrorType + ")") : "no"},
                {"Kind", t.developerTriggered() ? "developer-triggered" : "sampled"},
                {"Server", t.Server},
                {"Environment", t.Environment},
                {"Application", shortKey(t.ApiKey)},
                {"Trace id", t.TraceId},
                {"Parent span", t.ParentSpanId},
                {"Correlation id", t.CorrelationId},
                {"Variables", vars},
                {"Transaction tags", tags},
                {"Call-graph entries", std::to_string(t.CallgraphEntries)},
                {"Prepared for upload", t.Prepared ? "yes" : "NO (the daemon should never send this)"},
                {"Received", formatDateTime(from->ReceivedAt) + " in request #" + std::to_string(from->Seq)}});
  h.close("section");
  h.open("section", {{"class", "card"}});
  h.element("h2", "Waterfall");
  h.open("div", {{"class", "legend"}});
  // Takes the swatches from categoryClass, as the waterfall does, so the legend cannot drift from
  // the bars. One name stands for its whole colour class: "es" also covers mongo, and "view"
  // covers twig and smarty.
  for (const char* c : {"app", "sql", "http", "cache", "queue", "view", "php", "es", "other"}) {
    h.open("span").open("i", {{"class", "swatch " + categoryClass(c)}}).close("i").text(c).close("span");
  }
  h.close("div");
  waterfallChart(h, t);
  h.close("section");
  h.open("section", {{"class", "card"}});
  h.element("h2", "Spans as sent (SQL and URLs as the daemon anonymized them)");
  h.open("table", {{"class", "spans"}}).open("thead").open("tr");
  for (const char* c : {"#", "Category", "Start", "Duration", "Folded", "Annotations"}) th(h, c);
  h.close("tr").close("thead").open("tbody");
  for (const auto& s : t.Spans) {
    h.open("tr", {{"class", "span-row"}});
    h.element("td", std::to_string(s.Index), {{"class", "num"}});
    h.open("td").open("i", {{"class", "swatch " + categoryClass(s.Name)}}).close("i").text(s.Name).close("td");
    h.element("td", formatMicros(s.Start), {{"class", "num"}});
    // Subtracted as doubles, where extreme times cannot overflow, and clamped to 9.2e18 either way
    // so that the cast back stays within 64 bits. Differences above 2^53 microseconds lose their
    // last digits, which does not matter for display.
    double duration = static_cast<double>(s.Stop) - static_cast<double>(s.Start);
    h.element("td", formatMicros(static_cast<int64_t>(std::clamp(duration, -9.2e18, 9.2e18))), {{"class", "num"}});
    // Filled only for a span that stands for several calls: their number and the time recorded for
    // the batch, which is a separate figure from the span's own duration.
    h.element("td", s.BatchCount > 1 ? std::to_string(s.BatchCount) + " calls, " + formatMicros(s.BatchDuration) : "",
              {{"class", "num"}});
    h.open("td");
    h.open("dl", {{"class", "annotations"}});
    for (const auto& [k, v] : s.Annotations) {
      h.element("dt", k);
      h.open("dd").element("code", v).close("dd");
    }
    h.close("dl");
    h.close("td");
    h.close("tr");
  }
  h.close("tbody").close("table").close("section");
}

// ---- errors ----

void errorRow(Html& h, const ErrorAggregate& e, bool withKey, const Application& app) {
  // An aggregate without a level is labelled and styled as "error".
  std::string level = e.Level.empty() ? "error" : e.Level;
  h.open("tr", {{"class", "error-row level-" + level}, {"data-fingerprint", e.Fingerprint},
                {"data-count", std::to_string(e.Occurrences)}});
  // A deprecation changes the word on the badge, while the class still follows the level.
  h.open("td").element("span", e.Deprecation ? "deprecated" : level, {{"class", "badge level-" + level}}).close("td");
  h.element("td", formatCount(e.Occurrences), {{"class", "num"}});
  h.open("td", {{"class", "message"}});
  h.element("div", e.Message.empty() ? "(no message)" : e.Message, {{"class", "error-message"}});
  // Stack, code, annotations and ids sit in a closed details element, so that a row stays short
  // until it is opened. The summary gives the counts, which tell whether opening it is worthwhile.
  h.open("details");
  h.element("summary", std::to_string(e.Trace.size()) + " trace lines, " + std::to_string(e.Annotations.size()) +
                           " annotations");
  if (!e.Trace.empty()) {
    h.open("ol", {{"class", "stack"}});
    for (const auto& l : e.Trace) {
      h.open("li");
      h.element("code", l.Function.empty() ? "(no function)" : l.Function);
      // File, previous exception and code are written only where the line has them; the function
      // alone gets a placeholder, so that no stack entry is blank.
      if (!l.File.empty()) h.element("span", " " + l.File + ":" + std::to_string(l.Line), {{"class", "muted"}});
      if (!l.PreviousException.empty()) h.element("div", "previous: " + l.PreviousException, {{"class", "muted"}});
      if (!l.Code.empty()) h.element("pre", l.Code);
      h.close("li");
    }
    h.close("ol");
  }
  if (!e.Code.empty()) h.element("pre", e.Code);
  pairsTable(h, e.Annotations, "No annotations.");
  // Zero for the time or the delay counts as not sent and becomes a dash.
  keyValues(h, {{"Aggregate id", e.Id}, {"Sent under", e.Key}, {"Recorded at", e.RecordedAt ? formatDateTime(e.RecordedAt) : ""},
                {"Delay", e.Delay ? std::to_string(e.Delay) + " s" : ""}});
  h.close("details");
  h.close("td");
  // A type that is null is set apart from one that is an empty text, which shows as an empty cell.
  h.element("td", e.Type ? *e.Type : "(null)");
  h.open("td").element("code", e.Source).close("td");
  // The same form as serviceLabel, spelled out here because an aggregate holds the service's name
  // and not a Service.
  h.element("td", withKey ? e.Service + " (" + shortKey(app.ApiKey) + ")" : e.Service);
  h.open("td");
  // The transactions in which the error occurred, each with its number of occurrences, one per
  // line.
  for (const auto& [op, n] : e.Transactions) {
    h.open("div").element("code", op).text(" \xC3\x97" + formatCount(n)).close("div");
  }
  h.close("td");
  h.open("td").element("code", e.Fingerprint, {{"class", "fingerprint"}}).close("td");
  h.close("tr");
}

// One card per interval with errors, newest first. Aggregates are not merged across intervals, so
// a recurring error appears once under each interval that reported it.
void errorsPage(Html& h, const ConsoleStore::View& view) {
  auto intervals = intervalsOf(view.Entries);
  h.element("h1", "Errors as sent");
  bool withKey = multipleApplications(intervals);
  bool any = false;
  for (auto it = intervals.rbegin(); it != intervals.rend(); ++it) {
    const Received& r = **it;
    size_t n = 0;
    for (const auto& app : r.Content.Applications) n += app.Errors.size();
    // Tested before the card is opened, so intervals without errors leave no trace on the page.
    if (n == 0) continue;
    any = true;
    std::string id = std::to_string(r.Interval);
    h.open("section", {{"class", "card"}, {"data-interval", id}});
    h.open("h2").text(intervalName(r)).element("span", " received " + formatClock(r.ReceivedAt) + " \xC2\xB7 " +
                                                           std::to_string(n) + " aggregates",
                                               {{"class", "muted"}});
    h.close("h2");
    h.open("table", {{"class", "errors"}}).open("thead").open("tr");
    for (const char* c : {"Level", "Count", "Message", "Type", "Source", "Service", "Transactions", "Fingerprint"}) {
      th(h, c);
    }
    h.close("tr").close("thead").open("tbody");
    // Errors before warnings and the rest, the most frequent first.
    std::vector<std::pair<const ErrorAggregate*, const Application*>> rows;
    // Each aggregate is paired with its application, because errorRow may need the key and the
    // sort mixes the applications. The pointers lead into the interval and outlive this list.
    for (const auto& app : r.Content.Applications) {
      for (const auto& e : app.Errors) rows.emplace_back(&e, &app);
    }
    // The level decides first: an error seen twice stands above a warning seen 900 times. Within
    // the same group the higher count wins, and ties keep the order in which they were sent.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
      bool ea = a.first->Level == "error", eb = b.first->Level == "error";
      return ea != eb ? ea : a.first->Occurrences > b.first->Occurrences;
    });
    for (const auto& [e, app] : rows) errorRow(h, *e, withKey, *app);
    h.close("tbody").close("table").close("section");
  }
  if (!any) emptyState(h, "No error aggregate received yet.");
}

// ---- environment ----

void runtimeCard(Html& h, const char* title, const payload::Runtime& r) {
  // Writes a card for one runtime. Without a description the card still appears, with a sentence
  // in it, and closes its section before returning so that the markup stays balanced.
  h.open("section", {{"class", "card"}});
  h.element("h2", title);
  if (!r.described()) {
    h.element("p", "The daemon has not received a runtime description of this kind.", {{"class", "muted"}});
    h.close("section");
    return;
  }
  // The key is shown shortened. An empty one is spelled out as "(empty)", unlike the other rows,
  // where an empty value becomes a dash.
  keyValues(h, {{"SAPI", r.Sapi},
                {"PHP", r.phpVersion()},
                {"Service", r.Service},
                {"FPM process", r.FpmArgs},
                {"Process id", std::to_string(r.ProcessId)},
                {"Parent process id", std::to_string(r.ParentProcessId)},
                {"Request type", r.RequestType},
                {"API key field", r.ApiKey.empty() ? "(empty)" : shortKey(r.ApiKey)}});
  h.element("h3", "PHP settings");
  pairsTable(h, r.Settings, "None sent.");
  h.element("h3", "Runtime figures");
  pairsTable(h, r.Figures, "None sent.");
  h.element("h3", "Extension settings");
  pairsTable(h, r.ExtensionSettings, "None sent.");
  h.element("h3", "Settings that differ from PHP's defaults");
  pairsTable(h, r.IniDiff, "None sent.");
  // Extensions and packages can be long lists, so they are folded away behind their counts.
  h.open("details").element("summary", std::to_string(r.Extensions.size()) + " extensions");
  pairsTable(h, r.Extensions, "None sent.");
  h.close("details");
  h.open("details").element("summary", std::to_string(r.Composer.size()) + " Composer packages");
  pairsTable(h, r.Composer, "None sent.");
  h.close("details");
  h.close("section");
}

// Words for the numeric state of an observation. The caller prints the number as well, so an
// unknown state can still be told from another.
const char* stateName(int64_t state) {
  switch (state) {
    case 0: return "absent";
    case 1: return "present";
    case 2: return "error";
    default: return "unknown";
  }
}

// Words for the numeric kind of a process group. Here the number is not printed, so all other
// kinds read "other".
const char* groupType(int64_t type) {
  switch (type) {
    case 1: return "FPM";
    case 2: return "command line";
    case 3: return "Apache";
    default: return "other";
  }
}

// Combines the latest state with the past: host facts and runtimes from the newest metadata,
// process groups from the newest interval that has some, and observation changes from all
// intervals kept.
void environmentPage(Html& h, const ConsoleStore::View& view) {
  auto intervals = intervalsOf(view.Entries);
  h.element("h1", "Environment");
  const auto* m = latestMetadata(intervals);
  if (!m) {
    emptyState(h, "No interval received yet.");
    return;
  }
  bool withKey = multipleApplications(intervals);
  h.open("section", {{"class", "card"}}).element("h2", "Host facts (latest interval)");
  hostFacts(h, *m);
  h.close("section");
  h.open("div", {{"class", "columns"}});
  runtimeCard(h, "Web runtime", m->Web);
  runtimeCard(h, "Command-line runtime", m->Cli);
  h.close("div");

  // Process groups travel only every so often: the latest interval that
  // carried any.
  const Received* withGroups = nullptr;
  // Stops at the newest interval with groups in any of its services. The table below then shows
  // that whole interval, so services without groups in it have no row, even if an older interval
  // had some.
  for (auto it = intervals.rbegin(); it != intervals.rend() && !withGroups; ++it) {
    for (const auto& app : (*it)->Content.Applications) {
      for (const auto& s : app.Services) {
        if (!s.Groups.empty()) withGroups = *it;
      }
    }
  }
  h.open("section", {{"class", "card"}});
  h.element("h2", "PHP process groups");
  if (!withGroups) {
    h.element("p", "No interval carried process groups yet (the daemon sends them with the first interval, "
                   "when a new group appears, and every two hours).",
              {{"class", "muted"}});
  } else {
    h.element("p", "As sent with " + intervalName(*withGroups) + ".", {{"class", "muted"}});
    h.open("table", {{"class", "groups"}}).open("thead").open("tr");
    for (const char* c : {"Service", "Group", "Kind", "PHP", "Pool", "Traced requests", "Primary", "Described"}) {
      th(h, c);
    }
    h.close("tr").close("thead").open("tbody");
    for (const auto& app : withGroups->Content.Applications) {
      for (const auto& s : app.Services) {
        for (const auto& g : s.Groups) {
          // PrimaryGroup may be missing, so it is tested before its identifier is compared. The
          // identifier links the two, as the primary group is held apart from the list.
          bool primary = s.PrimaryGroup && s.PrimaryGroup->Identifier == g.Identifier;
          h.open("tr").element("th", serviceLabel(app, s, withKey));
          h.open("td").element("code", g.Identifier).close("td");
          h.element("td", groupType(g.Type));
          h.element("td", g.PhpVersion);
          h.element("td", g.Name);
          h.element("td", formatCount(g.Requests), {{"class", "num"}});
          h.element("td", primary ? "primary" : "");
          // A group without a description is marked "no"; otherwise the same line as in the host
          // facts is shown.
          h.element("td", g.Description.described() ? runtimeLine(g.Description) : "no");
          h.close("tr");
        }
      }
    }
    h.close("tbody").close("table");
  }
  h.close("section");

  h.open("section", {{"class", "card"}});
  h.element("h2", "Observation changes");
  bool any = false;
  // Newest changes first, all in one table. It lists changes as they were reported, so one
  // observation can appear several times with different states.
  for (auto it = intervals.rbegin(); it != intervals.rend(); ++it) {
    for (const auto& app : (*it)->Content.Applications) {
      for (const auto& s : app.Services) {
        for (const auto& o : s.Observations) {
          // The table is opened at the first observation found, which avoids an empty table
          // without a separate pass to count them. `any` then also tells the code after the loops
          // whether there is a table to close.
          if (!any) {
            h.open("table", {{"class", "observations"}}).open("thead").open("tr");
            for (const char* c : {"Interval", "Service", "Observation", "State", "Value", "Origin"}) th(h, c);
            h.close("tr").close("thead").open("tbody");
            any = true;
          }
          h.open("tr", {{"class", "observation"}});
          h.element("td", std::to_string((*it)->Interval), {{"class", "num"}});
          h.element("td", serviceLabel(app, s, withKey));
          h.open("td").element("code", o.Type).close("td");
          // The text shows the state as sent, while the class is limited to five values from -1 to
          // 3: a state of 7 reads "7 unknown" and is styled as state-3.
          h.open("td").element("span", std::to_string(o.State) + " " + stateName(o.State),
                               {{"class", "badge state-" + std::to_string(std::clamp<int64_t>(o.State, -1, 3))}});
          h.close("td");
          h.element("td", o.Value);
          h.element("td", o.Origin);
          h.close("tr");
        }
      }
    }
  }
  if (any) {
    h.close("tbody").close("table");
  } else {
    h.element("p", "None received.", {{"class", "muted"}});
  }
  // back() needs at least one interval, and the early return above ensures it: without intervals
  // there would have been no metadata.
  const Received* latest = intervals.back();
  // Collected from the latest interval alone, so this list shows what is in error now, in contrast
  // to the history in the table above.
  std::vector<std::string> errorObservations;
  for (const auto& app : latest->Content.Applications) {
    for (const auto& s : app.Services) {
      for (const auto& k : s.ErrorObservations) errorObservations.push_back(serviceLabel(app, s, withKey) + ": " + k);
    }
  }
  h.element("h3", "In the error state (latest interval)");
  if (errorObservations.empty()) {
    h.element("p", "None.", {{"class", "muted"}});
  } else {
    h.open("ul");
    for (const auto& e : errorObservations) h.element("li", e, {{"class", "bad"}});
    h.close("ul");
  }
  h.close("section");
}

// ---- raw ----

const char* kindName(RequestKind k) {
  // Without a default the compiler can warn when a new kind is added but not named here. The
  // return after the switch serves values outside the enumeration.
  switch (k) {
    case RequestKind::kMeasurements: return "measurements";
    case RequestKind::kTraceBatch: return "trace batch";
    case RequestKind::kSingleTrace: return "single trace";
    case RequestKind::kOther: return "other";
  }
  return "other";
}

// Lists all requests kept, whatever their kind and whether or not they could be decoded, so one
// that is missing from the other pages can still be found here.
void rawPage(Html& h, const ConsoleStore::View& view) {
  h.element("h1", "Every request, decoded");
  if (view.Entries.empty()) {
    emptyState(h, "Nothing received yet.");
    return;
  }
  h.open("section", {{"class", "card"}});
  h.element("p",
            "Each download is one request as the daemon sent it: its headers, and every multipart field or body "
            "with Base64 and gzip undone, as JSON.",
            {{"class", "muted small"}});
  h.open("table", {{"class", "raw"}}).open("thead").open("tr");
  for (const char* c : {"#", "Received", "Request", "Kind", "Answer", "Sent", "JSON", "Problems", ""}) {
    th(h, c);
  }
  h.close("tr").close("thead").open("tbody");
  for (auto it = view.Entries.rbegin(); it != view.Entries.rend(); ++it) {
    const Received& r = **it;
    std::string seq = std::to_string(r.Seq);
    h.open("tr");
    h.element("td", seq, {{"class", "num"}});
    h.element("td", formatClock(r.ReceivedAt));
    h.open("td").element("code", r.Raw.method + " " + r.Raw.path).close("td");
    // An interval number of 0 counts as none, and then only the kind is shown.
    h.element("td", r.Interval ? std::string(kindName(r.Content.Kind)) + " (interval " + std::to_string(r.Interval) + ")"
                               : std::string(kindName(r.Content.Kind)));
    h.element("td", std::to_string(r.Raw.replyStatus), {{"class", "num"}});
    h.element("td", formatBytes(static_cast<double>(r.Raw.bodyBytes())), {{"class", "num"}});
    h.element("td", formatBytes(static_cast<double>(r.Content.JsonBytes)), {{"class", "num"}});
    // The cell is marked as bad if the decoder reported anything, and each problem gets its own
    // line.
    h.open("td", {{"class", r.Content.Problems.empty() ? "" : "bad"}});
    for (const auto& p : r.Content.Problems) h.element("div", p);
    h.close("td");
    // The link matches the "/raw/" branch in route(), and the file name is the one that renderPage
    // sets for the same request.
    h.open("td").element("a", "JSON", {{"href", "/raw/" + seq + ".json"}, {"download", "gloamery-request-" + seq + ".json"}});
    h.close("td");
    h.close("tr");
  }
  h.close("tbody").close("table").close("section");
}

// A decoded text as JSON: the value itself when it is JSON, else a string.
void appendJsonValue(std::string& out, const std::optional<std::string>& text) {
  // A text that is missing becomes null, which keeps it apart from an empty text; that one is not
  // valid JSON and ends as "" in the last branch.
  if (!text) {
    out += "null";
    return;
  }
  // The parser owns the parsed document and the element only refers to it, so the parser has to
  // live until the text has been written out.
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  if (parser.parse(text->data(), text->size()).get(e) == simdjson::SUCCESS) {
    // "<", ">" and "&" occur in JSON only inside strings, where their \u
    // escapes mean the same: the download then holds no markup at all.
    for (char c : simdjson::minify(e)) {
      if (c == '<') {
        out += "\\u003c";
      } else if (c == '>') {
        out += "\\u003e";
      } else if (c == '&') {
        out += "\\u0026";
      } else {
        out += c;
      }
    }
  } else {
    // Plain text and broken JSON end here as one escaped string, so the surrounding document stays
    // valid whatever was sent.
    appendJsonString(out, *text);
  }
}

// Assembles the download by hand: numbers and fixed keys are appended as they are, and texts from
// the request go through appendJsonString or appendJsonValue. That split is what keeps the result
// valid JSON, so a new text field has to follow it.
std::string rawJson(const Received& r) {
  std::string out = "{\"seq\":" + std::to_string(r.Seq) + ",\"interval\":" + std::to_string(r.Interval) +
                    ",\"received\":" + std::to_string(r.ReceivedAt) + ",\"method\":";
  appendJsonString(out, r.Raw.method);
  out += ",\"path\":";
  appendJsonString(out, r.Raw.path);
  out += ",\"answer\":" + std::to_string(r.Raw.replyStatus) + ",\"headers\":[";
  bool first = true;
  // Headers are written as pairs in a list, not as an object, which keeps their order and any name
  // that occurs twice.
  for (const auto& [k, v] : r.Raw.headers) {
    // `first` decides on the comma before an item. It is set anew before each of the three lists.
    out += first ? "[" : ",[";
    first = false;
    appendJsonString(out, k);
    out += ",";
    appendJsonString(out, v);
    out += "]";
  }
  out += "],\"parts\":[";
  first = true;
  for (const auto& p : r.Raw.parts) {
    out += first ? "{\"name\":" : ",{\"name\":";
    first = false;
    appendJsonString(out, p.name);
    // The size of the part as received, before decoding, so it will often differ from the length
    // of the content next to it.
    out += ",\"bytes\":" + std::to_string(p.content.size()) + ",\"content\":";
    // The metadata part is used as it came; the other parts use their decoded form, which becomes
    // null where there is none.
    appendJsonValue(out, p.name == "metadata" ? std::optional<std::string>(p.content) : p.decoded);
    out += "}";
  }
  out += "],\"body\":";
  // The decoded body has priority. Without one, an empty body becomes null, and any other is given
  // as received.
  if (r.Raw.decodedBody) {
    appendJsonValue(out, r.Raw.decodedBody);
  } else if (r.Raw.body.empty()) {
    out += "null";
  } else {
    appendJsonValue(out, r.Raw.body);
  }
  out += ",\"problems\":[";
  first = true;
  for (const auto& p : r.Content.Problems) {
    if (!first) out += ",";
    first = false;
    appendJsonString(out, p);
  }
  out += "]}\n";
  return out;
}

// The small answer that the page script polls. It is built from the same view as the pages, so its
// generation can be compared with the one in the body tag.
std::string statusJson(const ConsoleStore::View& view) {
  size_t intervals = 0;
  // The comparison adds 1 for each measurements request and 0 for the rest.
  for (const auto& e : view.Entries) intervals += e->Content.Kind == RequestKind::kMeasurements;
  int64_t last = view.Entries.empty() ? 0 : view.Entries.back()->ReceivedAt;
  std::string out = "{\"generation\":" + std::to_string(view.Generation) + ",\"intervals\":" +
                    std::to_string(intervals) + ",\"last\":" + std::to_string(last) + ",\"lastClock\":";
  // The clock text is formatted on the server, as on the pages. With nothing received it is empty
  // and "last" is 0.
  appendJsonString(out, last ? formatClock(last) : "");
  out += "}";
  return out;
}

// ---- routes ----

struct Route {
  // The default is kNotFound, so `return {}` in route() means that no page matched. Page matters
  // for kPage; Seq is set for a trace and a raw download, and Index for a trace alone.
  enum Which { kPage, kTrace, kRawJson, kStatus, kCss, kJs, kNotFound } Kind = kNotFound;
  Section Page = Section::kOverview;
  uint64_t Seq = 0;
  uint64_t Index = 0;
};

// Turns a path into a Route without looking at the data. Whether the request or trace exists is
// checked later, while rendering, so a well-formed path can still end in a 404.
Route route(std::string_view path) {
  for (const auto& item : kNav) {
    // The whole path has to match, so "/" does not catch everything, and "/traces/12/0" passes on
    // to the branch for single traces.
    if (path == item.Href) return {Route::kPage, item.Which};
  }
  if (path == "/api/status") return {Route::kStatus};
  if (path == "/static/console.css") return {Route::kCss};
  if (path == "/static/console.js") return {Route::kJs};
  if (path.starts_with("/traces/")) {
    // 8 is the length of "/traces/". For "/traces/12/0" the rest is "12/0", which gives Seq 12 and
    // Index 0. A further slash ends up in the second number and makes parseNumber refuse it.
    std::string_view rest = path.substr(8);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return {};
    auto seq = parseNumber(rest.substr(0, slash));
    auto index = parseNumber(rest.substr(slash + 1));
    if (seq && index) return {Route::kTrace, Section::kTraces, *seq, *index};
    return {};
  }
  if (path.starts_with("/raw/") && path.ends_with(".json")) {
    // 10 is the length of "/raw/" and ".json" together, so "/raw/12.json" leaves "12". The two
    // cannot overlap, so a path that passed both tests has at least 10 characters and the
    // subtraction does not wrap around.
    if (auto seq = parseNumber(path.substr(5, path.size() - 10))) return {Route::kRawJson, Section::kRaw, *seq};
  }
  return {};
}

}  // namespace

// Accepts plain digits only: no sign, no spaces, no empty text. Leading zeros are allowed, so
// "007" is 7. It serves both the paths and the interval parameter.
std::optional<uint64_t> parseNumber(std::string_view text) {
  // Eighteen digits stay below 10^18, which fits both signed and unsigned 64-bit numbers, so the
  // loop needs no overflow check and the result can be compared with either.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

// Works in two steps. The first switch answers what has its own content type, frame or error
// status and returns; only the menu's pages go on to the second. All of it reads the one view
// passed in, so the parts of a page agree with each other.
Page renderPage(const ConsoleStore::View& view, std::string_view path, std::string_view interval,
                const PageContext& context) {
  Route r = route(path);
  Page page;
  switch (r.Kind) {
    case Route::kStatus:
      page.ContentType = "application/json";
      page.Body = statusJson(view);
      return page;
    case Route::kCss:
      page.ContentType = "text/css; charset=utf-8";
      page.Body = kConsoleCss;
      return page;
    case Route::kJs:
      page.ContentType = "text/javascript; charset=utf-8";
      page.Body = kConsoleJs;
      return page;
    case Route::kRawJson:
      // A plain search by Seq, since the oldest requests may be gone and a number is not a
      // position in the list.
      for (const auto& e : view.Entries) {
        if (e->Seq == r.Seq) {
          page.ContentType = "application/json";
          page.Body = rawJson(*e);
          page.Filename = "gloamery-request-" + std::to_string(r.Seq) + ".json";
          return page;
        }
      }
      // Plain text without the frame, as the link is a download and not a page.
      page.Status = 404;
      page.ContentType = "text/plain; charset=utf-8";
      page.Body = "no such request (it may be older than what the console keeps)\n";
      return page;
    case Route::kNotFound: {
      page.Status = 404;
      Html h;
      // There is no section for this page, so Overview is marked in the menu. Live is false,
      // because new requests would not change the page.
      layoutStart(h, Section::kOverview, "Not found", view, false);
      h.element("h1", "Not found");
      // The path is the visitor's own input; it goes through element(), as text, and not through
      // markup().
      h.open("p").text("No page at ").element("code", path).text(". ").element("a", "Overview", {{"href", "/"}});
      h.close("p");
      layoutEnd(h, view, context);
      page.Body = std::move(h.str());
      return page;
    }
    case Route::kTrace: {
      Html h;
      layoutStart(h, Section::kTraces, "Trace", view, false);
      // Page.Status is handed over by reference, so tracePage can turn the answer into a 404
      // although the frame has already been started.
      tracePage(h, view, r.Seq, r.Index, page.Status);
      layoutEnd(h, view, context);
      page.Body = std::move(h.str());
      return page;
    }
    case Route::kPage:
      break;
  }
  Html h;
  const char* title = "Overview";
  // The title is the menu's label of the section; the initial value only serves a section that is
  // not in kNav.
  for (const auto& item : kNav) {
    if (item.Which == r.Page) title = item.Label;
  }
  layoutStart(h, r.Page, title, view, true);
  // The interval parameter reaches only the two pages that have a chooser; the others ignore it.
  switch (r.Page) {
    case Section::kOverview: overviewPage(h, view); break;
    case Section::kResponseTimes: responseTimesPage(h, view, interval); break;
    case Section::kTransactions: transactionsPage(h, view, interval); break;
    case Section::kTraces: tracesPage(h, view); break;
    case Section::kErrors: errorsPage(h, view); break;
    case Section::kEnvironment: environmentPage(h, view); break;
    case Section::kRaw: rawPage(h, view); break;
  }
  layoutEnd(h, view, context);
  page.Body = std::move(h.str());
  return page;
}

}  // namespace gl::console
