// The retry buffer: the sender with HttpRetryBuffered against the fake
// backend, on an injected clock, with retry cycles run by the test instead
// of the timer.
#include <atomic>
#include <future>
#include <thread>

#include "base/debug_info.h"
#include "sender_fixture.h"
#include "transport/request_queue.h"

namespace gl {
namespace {

using namespace std::chrono_literals;
using testing::Reply;

// A monotonic clock that moves only when the test says so.
class ManualClock final : public TimeSource {
 public:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
  }
  std::chrono::steady_clock::time_point monotonic() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanos_.load()));
  }
  int64_t randomSeconds(int64_t lo, int64_t) override { return lo; }
  void advance(std::chrono::nanoseconds d) { nanos_ += d.count(); }

 private:
  std::atomic<int64_t> nanos_{std::chrono::nanoseconds(1000h).count()};
};

const Reply kUnavailable{.status = 503, .body = "down"};

class RetryTest : public SenderTest {
 protected:
  void SetUp() override {
    SenderTest::SetUp();
    conf.VerbosityLevel = 3;
  }

  // A buffered sender on the manual clock without the timer thread.
  std::unique_ptr<HttpSender> bufferedSender(std::optional<HttpRetryConfig> config = std::nullopt) {
    SenderSettings s = settingsFor(backend);
    s.RetryMechanism = HttpRetryBuffered;
    s.Clock = &clock;
    s.RetryConfig = config;
    s.StartRetryTimer = false;
    return makeSender(s);
  }

  // Sends on a thread of its own; the caller waits in the retry buffer.
  std::future<SendResult> sendAsync(HttpSender& sender, std::string payload = "payload") {
    return std::async(std::launch::async, [&sender, payload] { return sender.send(payload, "/api/x", {}); });
  }

  // Waits (without any time limit being part of the test) until the buffer
  // holds n requests.
  static void waitForBuffered(HttpSender& sender, size_t n) {
    for (int i = 0; i < 10000 && sender.requestQueue()->size() != n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sender.requestQueue()->size(), n);
  }

  std::vector<std::string> delays() {
    std::vector<std::string> out;
    for (const auto& r : backend.requests()) out.push_back(r.header("Gloamery-Request-Delay"));
    return out;
  }

  ManualClock clock;
};

TEST_F(RetryTest, DirectModeTriesSixTimesAMinuteApartThenGivesUp) {
  backend.setReply(kUnavailable);
  auto sender = bufferedSender(HttpRetryConfig::direct());
  EXPECT_TRUE(logs.contains("HTTP retry config: &{BufferCapacityMB:50 RetryCyclePayloadLimitBytes:5242880 "
                            "MaxRetries:5 RetryIntervalSeconds:60 RequestTtlSeconds:600}"));
  const uint32_t exhaustedBefore = load(debugInfo.RetryDroppedAfterMaxRetries);
  auto result = sendAsync(*sender);
  waitForBuffered(*sender, 1);
  for (int cycle = 1; cycle <= 5; ++cycle) {
    clock.advance(60s);
    sender->retryPreviousRequests();
    EXPECT_EQ(sender->requestQueue()->size(), cycle < 5 ? 1u : 0u) << cycle;
  }
  SendResult got = result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "[HTTP retry] Failed to send message after max amount of retries");
  EXPECT_EQ(delays(), (std::vector<std::string>{"0", "60", "120", "180", "240", "300"}));
  EXPECT_TRUE(logs.contains("[HTTP retry] Retry failed on try 3 - requeueing request"));
  EXPECT_TRUE(logs.contains("[HTTP retry] Dropping request after failing max amount of retries."));
  EXPECT_TRUE(logs.contains("[HTTP retry] Dequeued 1 requests ("));
  EXPECT_EQ(load(debugInfo.RetryDroppedAfterMaxRetries), exhaustedBefore + 1);
  EXPECT_EQ(sender->requestQueue()->sizeBytes(), 0);
}

TEST_F(RetryTest, TheCallerGetsWhatTheRetryGets) {
  struct Case {
    const char* what;
    Reply retryReply;
    bool ok;
    std::string text;
  };
  const Case cases[] = {
      {"success", {.status = 200, .body = R"({"ok":true})"}, true, R"({"ok":true})"},
      {"client error", {.status = 404, .body = "gone", .contentType = "text/plain"}, false,
       "HTTP Error Status Code 404 at path /api/x"},
  };
  for (const auto& c : cases) {
    backend.clear();
    backend.pushReply(kUnavailable);
    backend.pushReply(c.retryReply);
    auto sender = bufferedSender();
    auto result = sendAsync(*sender);
    waitForBuffered(*sender, 1);
    clock.advance(10s);
    sender->retryPreviousRequests();
    SendResult got = result.get();
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    EXPECT_EQ(c.ok ? *got : got.error().text(), c.text) << c.what;
    EXPECT_EQ(backend.requests().size(), 2u) << c.what;
    EXPECT_EQ(sender->requestQueue()->size(), 0u) << c.what;
  }
}

TEST_F(RetryTest, ProxyModeForgetsRequestsOlderThanThirtySeconds) {
  backend.setReply(kUnavailable);
  auto sender = bufferedSender();  // the fake backend's address means proxy mode
  ASSERT_TRUE(sender->proxyMode());
  EXPECT_EQ(sender->retryConfig()->RetryIntervalSeconds, 10u);
  const uint32_t agedBefore = load(debugInfo.RetryDroppedForAge);
  auto result = sendAsync(*sender);
  waitForBuffered(*sender, 1);
  clock.advance(30s);  // exactly the limit: still tried
  sender->retryPreviousRequests();
  EXPECT_EQ(backend.requests().size(), 2u);
  clock.advance(1s);
  sender->retryPreviousRequests();
  SendResult got = result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "[HTTP retry] Request dropped from the retry buffer: older than 30 seconds");
  EXPECT_EQ(backend.requests().size(), 2u) << "a request too old is not attempted again";
  EXPECT_EQ(load(debugInfo.RetryDroppedForAge), agedBefore + 1);
}

TEST_F(RetryTest, ARequestLargerThanTheBufferIsRefusedAtOnce) {
  backend.setReply(kUnavailable);
  HttpRetryConfig small = HttpRetryConfig::proxy();
  small.BufferCapacityMB = 1;
  auto sender = bufferedSender(small);
  SendResult got = sender->send(std::string(1536 * 1024, 'x'), "/api/x", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Payload size exceeds buffer capacity.");
  EXPECT_TRUE(logs.contains(
      "[HTTP retry] Failed to store request in buffer for later retries: Payload size exceeds buffer capacity."));
  EXPECT_EQ(sender->requestQueue()->size(), 0u);
  clock.advance(10s);
  sender->retryPreviousRequests();
  EXPECT_EQ(backend.requests().size(), 1u);
}

TEST_F(RetryTest, ManyCallersEachGetTheirOwnAnswer) {
  backend.setReply(kUnavailable);
  auto sender = bufferedSender();
  std::vector<std::future<SendResult>> results;
  for (int i = 0; i < 8; ++i) results.push_back(sendAsync(*sender, "payload " + std::to_string(i)));
  waitForBuffered(*sender, 8);
  backend.setReply({.status = 200, .body = "accepted"});
  clock.advance(10s);
  sender->retryPreviousRequests();
  for (auto& r : results) {
    SendResult got = r.get();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "accepted");
  }
  std::map<std::string, int> bodies;
  for (const auto& r : backend.requests()) ++bodies[r.body];
  ASSERT_EQ(bodies.size(), 8u);
  for (const auto& [body, n] : bodies) EXPECT_EQ(n, 2) << body << ": one failed attempt, one retry";
}

// The queue alone: sizes, room and the per-cycle limit.
class RequestQueueTest : public ::testing::Test {
 protected:
  RequestData request(int64_t payloadBytes, std::shared_ptr<std::promise<SendResult>> out = nullptr) {
    return RequestData::create(std::string(static_cast<size_t>(payloadBytes), 'p'), "/api/performance/multipart",
                          {{"Content-Type", "multipart/form-data; boundary=x"}}, std::move(out), clock);
  }
  ManualClock clock;
};

constexpr int64_t kMiB = 1048576;

TEST_F(RequestQueueTest, TheEstimateCoversThePayloadAndComesOffAgainExactly) {
  RequestQueue queue(50 * kMiB, clock);
  for (int64_t bytes : {int64_t{0}, int64_t{1}, int64_t{4096}, kMiB}) {
    RequestData r = request(bytes);
    EXPECT_GE(requestSizeEstimate(r), bytes);
    ASSERT_TRUE(queue.enqueueRequest(std::move(r)));
  }
  EXPECT_GT(queue.sizeBytes(), kMiB + 4096);
  while (queue.dequeueRequest()) {
  }
  EXPECT_EQ(queue.sizeBytes(), 0);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.dequeueRequest());
  EXPECT_FALSE(queue.dropBytes(1)) << "nothing left to drop";
}

TEST_F(RequestQueueTest, SixtyMiBIsRefusedAndFortyFivePlusTenDropsTheOldestFirst) {
  RequestQueue queue(50 * kMiB, clock);
  auto refused = queue.enqueueRequest(request(60 * kMiB));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "Payload size exceeds buffer capacity.");
  EXPECT_EQ(queue.size(), 0u);

  std::vector<std::future<SendResult>> callers;
  for (int i = 0; i < 9; ++i) {
    auto out = std::make_shared<std::promise<SendResult>>();
    callers.push_back(out->get_future());
    ASSERT_TRUE(queue.enqueueRequest(request(5 * kMiB, out)));
  }
  const int64_t each = queue.sizeBytes() / 9;
  const uint32_t droppedBefore = load(debugInfo.RetryDroppedForRoom);
  RequestData big = request(10 * kMiB);
  const int64_t excess = queue.sizeBytes() + requestSizeEstimate(big) - queue.capacityBytes();
  ASSERT_GT(excess, 5 * kMiB);
  ASSERT_TRUE(queue.enqueueRequest(std::move(big)));
  // The fewest oldest requests whose estimates reach the excess.
  const int64_t wantDropped = (excess + each - 1) / each;
  EXPECT_EQ(static_cast<int64_t>(queue.size()), 9 - wantDropped + 1);
  EXPECT_LE(queue.sizeBytes(), queue.capacityBytes());
  EXPECT_EQ(load(debugInfo.RetryDroppedForRoom), droppedBefore + wantDropped);
  for (int i = 0; i < 9; ++i) {
    bool answered = callers[i].wait_for(0s) == std::future_status::ready;
    EXPECT_EQ(answered, i < wantDropped) << i;
    if (answered) {
      SendResult r = callers[i].get();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "[HTTP retry] Request dropped from the retry buffer to make room for newer requests");
    }
  }
}

TEST_F(RequestQueueTest, ACycleTakesFiveOfTwentyOneMiBRequests) {
  RequestQueue queue(50 * kMiB, clock);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(queue.enqueueRequest(request(kMiB)));
  auto batch = queue.dequeueUpToBytes(5242880, 600);
  EXPECT_EQ(batch.size(), 5u) << "the fifth reaches the 5 MiB limit";
  EXPECT_EQ(queue.size(), 15u);
  // A request that crosses the limit is still taken.
  ASSERT_TRUE(queue.enqueueRequest(request(8 * kMiB)));
  EXPECT_EQ(queue.dequeueUpToBytes(5242880, 600).size(), 5u);
  EXPECT_EQ(queue.dequeueUpToBytes(1, 600).size(), 1u);
}

TEST_F(RequestQueueTest, OnlyTooOldRequestsAreDroppedOnTheWay) {
  RequestQueue queue(50 * kMiB, clock);
  auto out = std::make_shared<std::promise<SendResult>>();
  auto old = out->get_future();
  ASSERT_TRUE(queue.enqueueRequest(request(10, out)));
  clock.advance(20s);
  ASSERT_TRUE(queue.enqueueRequest(request(20)));
  clock.advance(10s + 999ms);  // ages 30.999 s and 10.999 s: whole seconds 30 and 10
  EXPECT_EQ(queue.dequeueUpToBytes(kMiB, 30).size(), 2u);

  ASSERT_TRUE(queue.enqueueRequest(request(10, out = std::make_shared<std::promise<SendResult>>())));
  old = out->get_future();
  clock.advance(31s);
  ASSERT_TRUE(queue.enqueueRequest(request(20)));
  auto batch = queue.dequeueUpToBytes(kMiB, 30);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].Payload.size(), 20u);
  ASSERT_EQ(old.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(old.get());
}

}  // namespace
}  // namespace gl
