// The monitor's inbox: one bounded FIFO per kind of item behind one mutex.
// Producers (workers, submission tasks) wait while their kind is full —
// that is the daemon's back-pressure; the monitor waits until any kind has
// an item or its tick deadline passes, and takes kinds round-robin,
// starting after the kind it served last, so that no kind starves.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace gl {

template <class... Ts>
class Inbox {
 public:
  static constexpr size_t kKinds = sizeof...(Ts);
  using Item = std::variant<Ts...>;
  template <size_t I>
  using Kind = std::tuple_element_t<I, std::tuple<Ts...>>;

  explicit Inbox(std::array<size_t, kKinds> capacities) : capacity_(capacities) {}

  // Appends an item of kind I, waiting while that kind is full. Returns
  // false (dropping nothing the caller still owns) once the inbox is closed.
  template <size_t I>
  bool push(Kind<I> item) {
    std::unique_lock lock(mu_);
    notFull_[I].wait(lock, [&] { return closed_ || queue<I>().size() < capacity_[I]; });
    if (closed_) return false;
    queue<I>().push_back(std::move(item));
    ++size_;
    lock.unlock();
    notEmpty_.notify_one();
    return true;
  }

  // Takes the next item, waiting until one is ready or `deadline` passes
  // (no item) or the inbox is closed and empty (no item).
  template <class Clock, class Duration>
  std::optional<Item> take(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_until(lock, deadline, [&] { return size_ > 0 || closed_; })) return std::nullopt;
    if (size_ == 0) return std::nullopt;
    return takeLocked(lock);
  }

  // Takes an item if one is ready, without waiting.
  std::optional<Item> poll() {
    std::unique_lock lock(mu_);
    if (size_ == 0) return std::nullopt;
    return takeLocked(lock);
  }

  // Wakes every waiter; later pushes fail.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    notEmpty_.notify_all();
    for (auto& c : notFull_) c.notify_all();
  }

  size_t size() const {
    std::lock_guard lock(mu_);
    return size_;
  }

 private:
  template <size_t I>
  std::deque<Kind<I>>& queue() {
    return std::get<I>(queues_);
  }

  std::optional<Item> takeLocked(std::unique_lock<std::mutex>& lock) {
    std::optional<Item> out;
    size_t served = kKinds;
    for (size_t step = 1; step <= kKinds && !out; ++step) {
      size_t kind = (last_ + step) % kKinds;
      out = takeKind(kind, std::make_index_sequence<kKinds>{});
      if (out) served = kind;
    }
    last_ = served;
    --size_;
    lock.unlock();
    notFull_[served].notify_one();
    return out;
  }

  template <size_t... Is>
  std::optional<Item> takeKind(size_t kind, std::index_sequence<Is...>) {
    std::optional<Item> out;
    auto takeFrom = [&](auto index) {
      constexpr size_t kIndex = decltype(index)::value;
      if (kind != kIndex || queue<kIndex>().empty()) return false;
      out.emplace(std::in_place_index<kIndex>, std::move(queue<kIndex>().front()));
      queue<kIndex>().pop_front();
      return true;
    };
    (void)(takeFrom(std::integral_constant<size_t, Is>{}) || ...);
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::array<std::condition_variable, kKinds> notFull_;
  std::tuple<std::deque<Ts>...> queues_;
  std::array<size_t, kKinds> capacity_;
  size_t size_ = 0;
  size_t last_ = kKinds - 1;
  bool closed_ = false;
};

}  // namespace gl
