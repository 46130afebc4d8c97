// The console's bounded list of decoded requests.
#include "console_store.h"

namespace gl::console {
namespace {

// What an entry holds: the raw texts (the decoded ones included) twice,
// for the records decoded from them; near enough to bound memory.
size_t sizeOf(const payload::Request& req) {
  size_t n = req.path.size() + req.method.size();
  for (const auto& [k, v] : req.headers) n += k.size() + v.size();
  n += req.body.size() + (req.decodedBody ? req.decodedBody->size() : 0);
  for (const auto& p : req.parts) n += p.name.size() + p.content.size() + (p.decoded ? p.decoded->size() : 0);
  return 2 * n + 1024;
}

}  // namespace

ConsoleStore::ConsoleStore(StoreLimits limits) : limits_(limits) {}

void ConsoleStore::add(payload::Request req, int64_t receivedAt) {
  auto entry = std::make_shared<Received>();
  entry->ReceivedAt = receivedAt;
  entry->Content = payload::decode(req);
  entry->Bytes = sizeOf(req);
  entry->Raw = std::move(req);
  std::lock_guard lock(mu_);
  entry->Seq = ++received_;
  if (entry->Content.Kind == payload::RequestKind::kMeasurements) entry->Interval = ++intervals_;
  bytes_ += entry->Bytes;
  entries_.push_back(std::move(entry));
  while (entries_.size() > 1 && (entries_.size() > limits_.MaxRequests || bytes_ > limits_.MaxBytes)) {
    bytes_ -= entries_.front()->Bytes;
    entries_.pop_front();
    forgotten_++;
  }
}

ConsoleStore::View ConsoleStore::view() const {
  std::lock_guard lock(mu_);
  return {{entries_.begin(), entries_.end()}, received_, forgotten_};
}

uint64_t ConsoleStore::generation() const {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace gl::console
