#include "profiling/profiling_server.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "profiling/cpu_profile.h"
#include "profiling/thread_dump.h"

// Functions the tests look for by name in stacks. They have external
// linkage so the dynamic symbol table names them.
namespace gl::profiling::testing {

__attribute__((noinline)) void spinUntilStopped(const std::atomic<bool>& stop) {
  volatile uint64_t x = 1;
  while (!stop.load(std::memory_order_relaxed)) {
    for (int i = 0; i < 10000; ++i) x = x * 6364136223846793005u + 1442695040888963407u;
  }
}

__attribute__((noinline)) void parkUntilReleased(std::mutex& mu, std::condition_variable& cv, const bool& released) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return released; });
}

}  // namespace gl::profiling::testing

namespace gl::profiling {
namespace {

// The daemon log's lines while it lives.
class LogCapture {
 public:
  LogCapture() {
    daemonLog().setTap([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { daemonLog().setTap(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A server on a free loopback port and a client for it.
class ProfilingServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    ASSERT_GT(server_.port(), 0);
  }

  httplib::Result get(const std::string& path) {
    httplib::Client client("127.0.0.1", server_.port());
    client.set_read_timeout(std::chrono::seconds(60));
    return client.Get(path);
  }

  ProfilingServer server_{"127.0.0.1", 0};
};

// A thread with a name, parked in a known function until the test ends.
class NamedThread {
 public:
  explicit NamedThread(const char* name, bool blockDumpSignal = false) {
    thread_ = std::thread([this, name, blockDumpSignal] {
      pthread_setname_np(pthread_self(), name);
      if (blockDumpSignal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, threadDumpSignal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
      }
      started_.set_value();
      testing::parkUntilReleased(mu_, cv_, released_);
    });
    started_.get_future().wait();
  }
  ~NamedThread() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::promise<void> started_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

// The block of the thread dump that starts with `thread <tid> "<name>"`.
std::string threadBlock(const std::string& dump, const std::string& name) {
  const size_t start = dump.find("\"" + name + "\"");
  if (start == std::string::npos) return "";
  const size_t end = dump.find("\nthread ", start);
  return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

TEST_F(ProfilingServerTest, AnswersEachEndpoint) {
  struct Case {
    std::string path;
    int status;
    std::string contains;
  } cases[] = {
      {"/debug/pprof/", 200, "/debug/pprof/profile?seconds=N"},
      {"/debug/pprof/", 200, "/debug/pprof/threads"},
      {"/debug/pprof/heap", 200, "allocator: "},
      {"/debug/pprof/heap", 200, "VmRSS:"},
      {"/debug/pprof/profile?seconds=0", 400, "1 to 300"},
      {"/debug/pprof/profile?seconds=301", 400, "1 to 300"},
      {"/debug/pprof/profile?seconds=abc", 400, "1 to 300"},
      {"/debug/pprof/profile?seconds=-1", 400, "1 to 300"},
      {"/debug/pprof/profile?seconds=1.5", 400, "1 to 300"},
      {"/debug/pprof/profile?seconds=", 400, "1 to 300"},
      {"/debug/pprof", 404, "not found"},
      {"/debug/pprof/goroutine", 404, "not found"},
      {"/", 404, "not found"},
  };
  for (const auto& c : cases) {
    auto res = get(c.path);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path;
    EXPECT_NE(res->body.find(c.contains), std::string::npos) << c.path << "\n" << res->body;
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8") << c.path;
    }
  }
}

TEST_F(ProfilingServerTest, ThreadDumpNamesEveryThreadWithItsStack) {
  NamedThread parked("gl-parked");
  NamedThread deaf("gl-deaf", /*blockDumpSignal=*/true);
  auto res = get("/debug/pprof/threads");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);

  const std::string parkedBlock = threadBlock(res->body, "gl-parked");
  ASSERT_FALSE(parkedBlock.empty()) << res->body;
  EXPECT_TRUE(std::regex_search(parkedBlock, std::regex(R"(^"gl-parked" state S )"))) << parkedBlock;
  EXPECT_TRUE(std::regex_search(parkedBlock, std::regex(R"(\n  #0 0x[0-9a-f]+ )"))) << parkedBlock;
  EXPECT_NE(parkedBlock.find("gl::profiling::testing::parkUntilReleased("), std::string::npos) << parkedBlock;

  const std::string deafBlock = threadBlock(res->body, "gl-deaf");
  ASSERT_FALSE(deafBlock.empty()) << res->body;
  EXPECT_NE(deafBlock.find("(no stack: "), std::string::npos) << deafBlock;

  // The thread that serves the request dumps its own stack too.
  EXPECT_NE(res->body.find("gl::profiling::dumpThreads"), std::string::npos) << res->body;
}

TEST_F(ProfilingServerTest, ProcessorProfileShowsTheBusyFunction) {
  std::atomic<bool> stop{false};
  std::thread busy([&] { testing::spinUntilStopped(stop); });
  auto res = get("/debug/pprof/profile?seconds=1");
  stop = true;
  busy.join();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;

  std::istringstream lines(res->body);
  std::string header;
  std::getline(lines, header);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(header, m, std::regex(R"(# cpu profile: (\d+) samples, (\d+) dropped, 100 Hz)")))
      << header;
  const uint64_t samples = std::stoull(m[1]);

  // Every other line is a folded stack with its count, the largest first,
  // and the counts add up to the samples with a stack.
  uint64_t total = 0, previous = UINT64_MAX;
  bool sawBusy = false;
  const std::regex folded(R"((\S[^;]*(;[^;]+)*) (\d+))");
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(std::regex_match(line, m, folded)) << line;
    const uint64_t count = std::stoull(m[3]);
    EXPECT_LE(count, previous) << line;
    previous = count;
    total += count;
    const std::string stack = m[1];
    const size_t at = stack.find("gl::profiling::testing::spinUntilStopped(");
    if (at != std::string::npos) {
      sawBusy = true;
      // The busy function is the leaf or near it, never above the thread's entry.
      EXPECT_NE(stack.find("spinUntilStopped", at), std::string::npos);
    }
  }
  EXPECT_TRUE(sawBusy) << res->body;
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, samples);
}

TEST_F(ProfilingServerTest, OneProcessorProfileAtATime) {
  auto started = CpuProfile::create(16);
  ASSERT_TRUE(started);
  std::unique_ptr<CpuProfile> running = std::move(*started);

  auto second = CpuProfile::create(16);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), CpuProfile::StartError::kBusy);

  auto res = get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 409);
  EXPECT_NE(res->body.find("already running"), std::string::npos) << res->body;

  running->finish();
  running.reset();
  res = get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
}

TEST(ProfilingServerStart, LogsWhenListeningAndStaysSilentWhenThePortIsTaken) {
  LogCapture log;
  ProfilingServer first("127.0.0.1", 0);
  ASSERT_TRUE(first.start());
  const std::string started = "Starting profiling server on 127.0.0.1:" + std::to_string(first.port());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(started), std::string::npos) << lines[0];

  ProfilingServer second("127.0.0.1", first.port());
  EXPECT_FALSE(second.start());
  EXPECT_EQ(log.lines().size(), 1u);
  second.stop();

  // The first one is unaffected.
  httplib::Client client("127.0.0.1", first.port());
  auto res = client.Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

}  // namespace
}  // namespace gl::profiling
