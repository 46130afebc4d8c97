// Request -> record (headers, body or multipart fields, decoded contents)
// -> wake waiters -> pick the reply -> wait its delay -> answer.
// cpp-httplib serves each connection on a pool thread; the recorded state
// is guarded by one mutex.
#include "fake_backend.h"

#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "self_signed.h"

namespace gl::testing {
namespace {

// cpp-httplib adds the peer's addresses to the request headers.
bool isServerAddedHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

std::string makeTempDir(std::string_view prefix) {
  const char* base = getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
  if (!mkdtemp(path.data())) return {};
  return path;
}

struct FakeBackend::Impl {
  std::unique_ptr<SelfSignedCert> cert;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::string dir;

  mutable std::mutex mu;
  mutable std::condition_variable recorded;
  std::vector<RecordedRequest> requests;
  std::deque<Reply> oneShot;
  std::map<std::string, Reply> byPath;
  Reply fallback;
  std::function<void(const RecordedRequest&)> observer;
  bool keep = true;
  size_t seen = 0;  // requests recorded, kept or not

  Reply record(RecordedRequest rec) {
    std::unique_lock lock(mu);
    Reply reply = fallback;
    if (!oneShot.empty()) {
      reply = oneShot.front();
      oneShot.pop_front();
    } else if (auto it = byPath.find(rec.path); it != byPath.end()) {
      reply = it->second;
    }
    rec.replyStatus = reply.status;
    seen++;
    auto notify = observer;
    if (!keep) {
      recorded.notify_all();
      lock.unlock();
      if (notify) notify(rec);
      return reply;
    }
    requests.push_back(std::move(rec));
    recorded.notify_all();
    if (notify) {
      RecordedRequest copy = requests.back();
      lock.unlock();
      notify(copy);
    }
    return reply;
  }

  static RecordedRequest start(const httplib::Request& req) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.remotePort = req.remote_port;
    for (const auto& [k, v] : req.headers) {
      if (!isServerAddedHeader(k)) rec.headers.emplace(k, v);
    }
    return rec;
  }

  static void answer(const Reply& reply, httplib::Response& res) {
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    if (reply.contentType.empty()) {
      res.body = reply.body;
    } else {
      res.set_content(reply.body, reply.contentType.c_str());
    }
  }
};

FakeBackend::FakeBackend(FakeBackendOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& im = *impl_;
  im.keep = options.keepRequests;
  if (options.tls) {
    im.cert = std::make_unique<SelfSignedCert>(options.certNames);
    im.dir = makeTempDir("gl-fake-backend");
    certFile_ = im.dir + "/server-cert.pem";
    std::ofstream(certFile_) << im.cert->pem();
    im.server = std::make_unique<httplib::SSLServer>(im.cert->cert(), im.cert->key());
  } else {
    im.server = std::make_unique<httplib::Server>();
  }

  // Keep connections open for many requests and serve plenty at once: the
  // listen backlog is small (5), so a busy test that keeps opening new
  // connections could otherwise see resets that no real backend would send.
  im.server->set_keep_alive_max_count(1000);
  im.server->new_task_queue = [] { return new httplib::ThreadPool(16); };

  im.server->Post(".*", [&im](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& reader) {
    RecordedRequest rec = Impl::start(req);
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& field) {
            rec.parts.push_back({field.name, {}, std::nullopt});
            return true;
          },
          [&](const char* data, size_t n) {
            rec.parts.back().content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        rec.body.append(data, n);
        return true;
      });
    }
    payload::decodeContents(rec);
    Impl::answer(im.record(std::move(rec)), res);
  });
  im.server->Get(".*", [&im](const httplib::Request& req, httplib::Response& res) {
    Impl::answer(im.record(Impl::start(req)), res);
  });

  if (options.port > 0) {
    port_ = im.server->bind_to_port("127.0.0.1", options.port) ? options.port : -1;
  } else {
    port_ = im.server->bind_to_any_port("127.0.0.1");
  }
  if (port_ <= 0) {
    port_ = -1;
    return;
  }
  // The socket listens from here on; connections wait in its backlog until
  // the server thread accepts them.
  im.thread = std::thread([&im] { im.server->listen_after_bind(); });
  // stop() only ends a server that has started running; wait for that so a
  // backend destroyed at once still shuts down.
  while (!im.server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() {
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(impl_->dir, ec);
  }
}

std::string FakeBackend::url() const {
  return std::string(impl_->cert ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeBackend::setReply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

void FakeBackend::setReply(const std::string& path, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->byPath[path] = std::move(reply);
}

void FakeBackend::setObserver(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

void FakeBackend::pushReply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->oneShot.push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool FakeBackend::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->recorded.wait_for(lock, timeout, [&] { return impl_->seen >= n; });
}

void FakeBackend::clear() {
  std::lock_guard lock(impl_->mu);
  impl_->seen -= impl_->requests.size();
  impl_->requests.clear();
}

}  // namespace gl::testing
