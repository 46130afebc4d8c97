// The monitor's inbox: one bounded FIFO per kind of item behind one mutex.
// Producers (workers, submission tasks) wait while their kind is full —
// that is the daemon's back-pressure; the I/O thread, which must not wait,
// pushes all items of a message at once or none (tryPushAll). The one
// consumer, the monitor, waits until any kind has an item or its tick
// deadline passes, and takes kinds round-robin, starting after the kind it
// served last, so that no kind starves; it takes whatever is ready in one
// batch per wake-up. While items keep coming it does not sleep until
// woken but looks again after a short period (takeBatch's `poll`), and
// producers do not wake it: a busy monitor is not woken once per item.
// Only when a period found nothing does it sleep until woken; the next
// push wakes it. Kinds marked urgent, and any kind half full, always wake it.
// A kind may also have a budget in bytes: a push says what its item holds,
// and waits while the items of its kind already hold the budget (an item
// bigger than the whole budget still goes in alone), so that a few huge
// items cannot fill the memory before the count is reached.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

namespace gl {

template <class... Ts>
class Inbox {
 public:
  static constexpr size_t kKinds = sizeof...(Ts);
  using Item = std::variant<Ts...>;
  template <size_t I>
  using Kind = std::tuple_element_t<I, std::tuple<Ts...>>;

  explicit Inbox(std::array<size_t, kKinds> capacities, std::array<bool, kKinds> urgent = {},
                 std::array<size_t, kKinds> budgets = {})
      : capacity_(capacities), urgent_(urgent), budget_(budgets) {}

  // Appends an item of kind I, waiting while that kind is full. Returns
  // false (dropping nothing the caller still owns) once the inbox is closed.
  // `bytes` counts against the kind's budget, when it has one.
  template <size_t I>
  bool push(Kind<I> item, size_t bytes = 0) {
    std::unique_lock lock(mu_);
    notFull_[I].wait(lock, [&] {
      return closed_ || (queue<I>().size() < capacity_[I] &&
                         (budget_[I] == 0 || held_[I] == 0 || held_[I] + bytes <= budget_[I]));
    });
    if (closed_) return false;
    queue<I>().push_back(std::move(item));
    addWeight(I, bytes);
    ++size_;
    bool wake = wakeFor(I, queue<I>().size());
    lock.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Appends every item when each kind has room for all of its items,
  // without waiting; else appends none and returns false (the items stay
  // with the caller). Also false once the inbox is closed.
  bool tryPushAll(std::vector<Item>& items) {
    std::array<size_t, kKinds> wanted{};
    for (const auto& item : items) ++wanted[item.index()];
    std::unique_lock lock(mu_);
    if (closed_) return false;
    for (size_t k = 0; k < kKinds; ++k)
      if (wanted[k] && sizeOf(k, std::make_index_sequence<kKinds>{}) + wanted[k] > capacity_[k]) return false;
    for (auto& item : items) {
      addWeight(item.index(), 0);  // small items: what they hold is not counted
      appendItem(std::move(item), std::make_index_sequence<kKinds>{});
    }
    size_ += items.size();
    bool wake = false;
    for (size_t k = 0; k < kKinds; ++k)
      if (wanted[k]) wake = wake || wakeFor(k, sizeOf(k, std::make_index_sequence<kKinds>{}));
    items.clear();
    lock.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Takes up to `max` items that are ready (round-robin over the kinds),
  // waiting for the first until `deadline`; the number taken, 0 when the
  // deadline passed or the inbox is closed and empty.
  template <class Clock, class Duration>
  size_t takeBatch(std::chrono::time_point<Clock, Duration> deadline, std::vector<Item>& out, size_t max,
                   std::chrono::microseconds poll = std::chrono::microseconds(0)) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return size_ > 0 || closed_; };
    if (!ready() && busy_ && poll.count() > 0) {
      // Busy lately: look again after the period instead of being woken.
      auto until = std::chrono::time_point_cast<Duration>(Clock::now() + poll);
      notEmpty_.wait_until(lock, std::min(deadline, until), ready);
    }
    if (!ready()) {
      busy_ = false;
      sleeping_ = true;
      bool got = notEmpty_.wait_until(lock, deadline, ready);
      sleeping_ = false;
      if (!got) return 0;
    }
    busy_ = true;
    std::array<bool, kKinds> served{};
    size_t taken = 0;
    while (size_ > 0 && taken < max) {
      // When one kind holds every ready item, round-robin would look at
      // each empty kind before coming back to it for the next item: its
      // items are taken in one run instead, the same items in the same
      // order. Gain: 147 -> 29 instructions per measurement taken
      // (callgrind, monitor_bench).
      if (size_t sole = soleKind(std::make_index_sequence<kKinds>{}); sole != kKinds) {
        size_t run = std::min(size_, max - taken);
        takeRun(sole, out, run, std::make_index_sequence<kKinds>{});
        served[sole] = true;
        last_ = sole;
        size_ -= run;
        taken += run;
        break;
      }
      for (size_t step = 1; step <= kKinds; ++step) {
        size_t kind = (last_ + step) % kKinds;
        // Straight into `out`, without an optional item per look: a third
        // of the monitor's time per measurement went to building and
        // destroying empty ones (monitor_bench: 2.11 -> 2.95 M measurements/s).
        if (!takeInto(kind, out, std::make_index_sequence<kKinds>{})) continue;
        served[kind] = true;
        last_ = kind;
        --size_;
        ++taken;
        break;
      }
    }
    lock.unlock();
    for (size_t k = 0; k < kKinds; ++k)
      if (served[k]) notFull_[k].notify_all();
    return taken;
  }

  // Takes the next item, waiting until one is ready or `deadline` passes
  // (no item) or the inbox is closed and empty (no item).
  template <class Clock, class Duration>
  std::optional<Item> take(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mu_);
    sleeping_ = true;
    bool got = notEmpty_.wait_until(lock, deadline, [&] { return size_ > 0 || closed_; });
    sleeping_ = false;
    if (!got || size_ == 0) return std::nullopt;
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

  // True once close() was called.
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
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

  // The bytes of each queued item of a kind with a budget (under the lock).
  void addWeight(size_t kind, size_t bytes) {
    if (budget_[kind] == 0) return;
    weights_[kind].push_back(bytes);
    held_[kind] += bytes;
  }
  void dropWeight(size_t kind) {
    if (budget_[kind] == 0) return;
    held_[kind] -= weights_[kind].front();
    weights_[kind].pop_front();
  }

  // Whether a push that left `kindSize` items of `kind` must wake the
  // consumer (under the lock).
  bool wakeFor(size_t kind, size_t kindSize) const {
    return sleeping_ || urgent_[kind] || kindSize * 2 >= capacity_[kind];
  }

  template <size_t... Is>
  size_t sizeOf(size_t kind, std::index_sequence<Is...>) const {
    size_t n = 0;
    (void)((kind == Is ? (n = std::get<Is>(queues_).size(), true) : false) || ...);
    return n;
  }

  template <size_t... Is>
  void appendItem(Item&& item, std::index_sequence<Is...>) {
    (void)((item.index() == Is ? (std::get<Is>(queues_).push_back(std::move(std::get<Is>(item))), true) : false) ||
           ...);
  }

  // Moves the oldest item of `kind` to the end of `out`; false when there is none.
  template <size_t... Is>
  bool takeInto(size_t kind, std::vector<Item>& out, std::index_sequence<Is...>) {
    auto takeFrom = [&](auto index) {
      constexpr size_t kIndex = decltype(index)::value;
      if (kind != kIndex || queue<kIndex>().empty()) return false;
      out.emplace_back(std::in_place_index<kIndex>, std::move(queue<kIndex>().front()));
      queue<kIndex>().pop_front();
      dropWeight(kIndex);
      return true;
    };
    return (takeFrom(std::integral_constant<size_t, Is>{}) || ...);
  }

  // The kind that holds every queued item, or kKinds when none does.
  template <size_t... Is>
  size_t soleKind(std::index_sequence<Is...>) const {
    size_t sole = kKinds;
    (void)((std::get<Is>(queues_).size() == size_ ? (sole = Is, true) : false) || ...);
    return sole;
  }

  // Moves the n oldest items of `kind` (which holds at least n) to the end
  // of `out`.
  template <size_t... Is>
  void takeRun(size_t kind, std::vector<Item>& out, size_t n, std::index_sequence<Is...>) {
    auto takeFrom = [&](auto index) {
      constexpr size_t kIndex = decltype(index)::value;
      if (kind != kIndex) return false;
      auto& q = queue<kIndex>();
      out.reserve(out.size() + n);
      for (size_t i = 0; i < n; ++i) {
        out.emplace_back(std::in_place_index<kIndex>, std::move(q.front()));
        q.pop_front();
        dropWeight(kIndex);
      }
      return true;
    };
    (void)(takeFrom(std::integral_constant<size_t, Is>{}) || ...);
  }

  template <size_t... Is>
  std::optional<Item> takeKind(size_t kind, std::index_sequence<Is...>) {
    std::optional<Item> out;
    auto takeFrom = [&](auto index) {
      constexpr size_t kIndex = decltype(index)::value;
      if (kind != kIndex || queue<kIndex>().empty()) return false;
      out.emplace(std::in_place_index<kIndex>, std::move(queue<kIndex>().front()));
      queue<kIndex>().pop_front();
      dropWeight(kIndex);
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
  std::array<bool, kKinds> urgent_;
  std::array<size_t, kKinds> budget_;              // bytes; 0: none
  std::array<size_t, kKinds> held_{};              // bytes queued per kind
  std::array<std::deque<size_t>, kKinds> weights_; // per queued item, kinds with a budget
  size_t size_ = 0;
  bool sleeping_ = false;  // the consumer waits until woken
  bool busy_ = false;      // its last wait found items
  size_t last_ = kKinds - 1;
  bool closed_ = false;
};

}  // namespace gl
