#pragma once
// Channels between tasks and threads: a queue (unbounded, or with a bound that senders may wait
// for), a one-shot, a broadcast ring and a shutdown signal. All are thread-safe; waiting is an
// `asio::awaitable` that honours per-operation cancellation (so `receive() || timer` works), and
// every receiving side also has a blocking form with a deadline for plain threads and tests. A
// coroutine that races a receive against something else with `||` must run on a strand (asio's
// rule for `||`).
//
// A wait never holds an item: a waiter is only told "look again", so a receive that loses a
// race against cancellation loses no item.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/channel_fwd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marlevon::core {

namespace detail {

// One pending asynchronous wait.
// (Not any_completion_handler: in Boost 1.81 it takes over the cancellation slot and its move
// assignment recurses.)
struct WaitOp {
  WaitOp(std::move_only_function<void(bool)> h, boost::asio::any_io_executor w)
      : handler(std::move(h)), work(std::move(w)) {}
  std::move_only_function<void(bool)> handler;  // argument: cancelled
  boost::asio::any_io_executor work;                        // keeps the context running
  bool done = false;                                        // guarded by WaitState::mutex

  void complete(bool cancelled) {
    auto ex = std::move(work);
    boost::asio::post(ex, [h = std::move(handler), cancelled]() mutable { std::move(h)(cancelled); });
  }
};

// Mutex, condition variable and async waiters shared by every channel's state.
struct WaitState : std::enable_shared_from_this<WaitState> {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<WaitOp>> waiters;

  // Wakes every waiter; call with the lock held, it is released on return.
  void wake_all(std::unique_lock<std::mutex>& lock) {
    auto woken = std::move(waiters);
    waiters.clear();
    for (auto& w : woken) w->done = true;
    lock.unlock();
    cv.notify_all();
    for (auto& w : woken) w->complete(false);
  }
  // The same without releasing the lock (completions are only posted, never run here).
  void wake_all_held() {
    auto woken = std::move(waiters);
    waiters.clear();
    for (auto& w : woken) {
      w->done = true;
      w->complete(false);
    }
    cv.notify_all();
  }
};

// Completes (with `cancelled`) once `ready()` holds at registration or the state is woken.
// `ready` is evaluated with the lock held. The caller re-checks its condition afterwards.
// Arguments are references and callers pass named objects: g++ 12 may destroy a temporary
// of a co_await expression twice.
template <class Ready>
boost::asio::awaitable<bool> wait(WaitState& state, const Ready& ready) {
  namespace asio = boost::asio;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
      [&state, &ready](auto handler) {
        std::shared_ptr<WaitState> st = state.shared_from_this();
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<WaitOp>(
            [h = std::move(handler)](bool c) mutable { std::move(h)(c); }, asio::prefer(asio::any_io_executor(ex), asio::execution::outstanding_work.tracked));
        std::unique_lock lock(st->mutex);
        if (ready()) {
          op->done = true;
          lock.unlock();
          op->complete(false);
          return;
        }
        st->waiters.push_back(op);
        if (slot.is_connected()) {
          // The slot handler may outlive the wait; `done` makes a late signal harmless.
          slot.assign([st, weak = std::weak_ptr<WaitOp>(op)](asio::cancellation_type) {
            auto o = weak.lock();
            if (!o) return;
            std::unique_lock l(st->mutex);
            if (o->done) return;
            o->done = true;
            std::erase(st->waiters, o);
            l.unlock();
            o->complete(true);
          });
        }
      },
      asio::use_awaitable);
}

// The receive loop of every channel. With the state's lock held, `take()` answers the next item
// or none, `closed()` tells that none will come any more, and `ready()` is "an item or closed".
// Nullopt when closed (and nothing is left) or when the wait is cancelled. Arguments are named
// objects of the caller's frame, as for `wait`.
template <class T, class Take, class Ready, class Closed>
boost::asio::awaitable<std::optional<T>> receive(WaitState& state, const Take& take, const Ready& ready,
                                                 const Closed& closed) {
  for (;;) {
    {
      std::lock_guard lock(state.mutex);
      if (std::optional<T> v = take()) co_return v;
      if (closed()) co_return std::nullopt;
    }
    bool cancelled = co_await wait(state, ready);
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (cancelled || cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
  }
}

// The same for plain threads: waits at most `timeout` for `ready()`, then answers `take()`.
template <class Take, class Ready>
auto receive_blocking(WaitState& state, std::chrono::milliseconds timeout, const Take& take, const Ready& ready) {
  std::unique_lock lock(state.mutex);
  state.cv.wait_for(lock, timeout, ready);
  return take();
}

// The sending end of the channels with many senders: copies are counted, and when the last one
// goes `State::last_sender_gone()` runs (with no lock held).
template <class State>
class CountedSender {
 public:
  explicit CountedSender(std::shared_ptr<State> st) : st_(std::move(st)) {}
  CountedSender(const CountedSender& o) : st_(o.st_) {
    if (st_) st_->senders.fetch_add(1);
  }
  CountedSender(CountedSender&& o) noexcept : st_(std::move(o.st_)) {}
  CountedSender& operator=(CountedSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~CountedSender() {
    if (st_ && st_->senders.fetch_sub(1) == 1) st_->last_sender_gone();
  }

 protected:
  std::shared_ptr<State> st_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Queue: many senders, one receiver. `send` never blocks; `receive` yields nullopt once every
// sender is gone and the queue is drained (or when the wait is cancelled).
// A send wakes the receiver only when it finds the queue empty: a receiver is waiting only then,
// and one that is busy finds the later items when it looks again. `receive_many` takes
// everything waiting at once, so a fast sender costs one wake per batch rather than per item.
//
// A queue made with a bound weighs each item as it is sent. Sending still never waits (so an
// item that must get through always does); a sender that produces without end waits with
// `wait_for_room` before it produces more, and so the backlog stays near the bound.

template <class T>
struct QueueState : detail::WaitState {
  using Batch = std::deque<T>;
  using Weigh = std::size_t (*)(const T&);
  std::deque<T> items;
  std::atomic<std::size_t> senders{1};
  bool senders_gone = false;   // guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
  // Bounded queues only (`weigh` set): the weight of each item in `items`, their sum, and
  // whether a sender waits for the sum to fall below `bound`. Guarded by mutex.
  Weigh weigh = nullptr;
  std::size_t bound = 0;
  std::deque<std::size_t> weights;
  std::size_t weight = 0;
  bool room_wanted = false;

  void last_sender_gone() {
    std::unique_lock lock(mutex);
    senders_gone = true;
    wake_all(lock);
  }
  // With the lock held.
  bool has_room() const { return !weigh || weight < bound || receiver_gone; }
  // With the lock held: appends `batch`, whose weights (when bounded) are `batch_weights`.
  void push(Batch& batch, std::deque<std::size_t>& batch_weights) {
    if (weigh) {
      for (std::size_t w : batch_weights) weight += w;
      if (weights.empty()) {
        weights.swap(batch_weights);
      } else {
        weights.insert(weights.end(), batch_weights.begin(), batch_weights.end());
      }
    }
    if (items.empty()) {
      items.swap(batch);
    } else {
      items.insert(items.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    }
  }
  // With the lock held: after items were taken, lets a sender that waits for room go on.
  void taken() {
    if (room_wanted && has_room()) {
      room_wanted = false;
      wake_all_held();
    }
  }
  // With the lock held.
  std::optional<T> take() {
    if (items.empty()) return std::nullopt;
    T v = std::move(items.front());
    items.pop_front();
    if (weigh) {
      weight -= weights.front();
      weights.pop_front();
      taken();
    }
    return v;
  }
  // With the lock held: up to `max` items (at least one) in order, none when the queue is empty.
  std::optional<Batch> take_many(std::size_t max) {
    if (items.empty()) return std::nullopt;
    if (max == 0) max = 1;
    Batch out;
    if (items.size() <= max) {
      out.swap(items);
      weights.clear();
      weight = 0;
    } else {
      auto end = items.begin() + static_cast<std::ptrdiff_t>(max);
      out.assign(std::make_move_iterator(items.begin()), std::make_move_iterator(end));
      items.erase(items.begin(), end);
      if (weigh) {
        auto wend = weights.begin() + static_cast<std::ptrdiff_t>(max);
        for (auto it = weights.begin(); it != wend; ++it) weight -= *it;
        weights.erase(weights.begin(), wend);
      }
    }
    if (weigh) taken();
    return out;
  }
};

template <class T>
class QueueSender : public detail::CountedSender<QueueState<T>> {
 public:
  using detail::CountedSender<QueueState<T>>::CountedSender;

  // False when the receiver is gone (the item is dropped).
  bool send(T item) const {
    auto& st = this->st_;
    if (!st) return false;
    const std::size_t w = st->weigh ? st->weigh(item) : 0;
    std::unique_lock lock(st->mutex);
    if (st->receiver_gone) return false;
    const bool was_empty = st->items.empty();
    st->items.push_back(std::move(item));
    if (st->weigh) {
      st->weights.push_back(w);
      st->weight += w;
    }
    if (was_empty) st->wake_all(lock);
    return true;
  }
  // Sends every item of `items` in order, under one lock and with at most one wake.
  bool send_many(typename QueueState<T>::Batch items) const {
    auto& st = this->st_;
    if (!st) return false;
    std::deque<std::size_t> weights;
    if (st->weigh) {
      for (const auto& item : items) weights.push_back(st->weigh(item));
    }
    std::unique_lock lock(st->mutex);
    if (st->receiver_gone) return false;
    if (items.empty()) return true;
    const bool was_empty = st->items.empty();
    st->push(items, weights);
    if (was_empty) st->wake_all(lock);
    return true;
  }
  // Completes once the queue's weight is below its bound (at once for a queue without one), the
  // receiver is gone, or the wait is cancelled. Items sent meanwhile by others still go in.
  boost::asio::awaitable<void> wait_for_room() const {
    auto st = this->st_;
    if (!st || !st->weigh) co_return;
    auto room = [p = st.get()] {
      if (p->has_room()) return true;
      p->room_wanted = true;
      return false;
    };
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->has_room()) co_return;
      }
      bool cancelled = co_await detail::wait(*st, room);
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cancelled || cs.cancelled() != boost::asio::cancellation_type::none) co_return;
    }
  }
  bool is_closed() const {
    auto& st = this->st_;
    if (!st) return true;
    std::lock_guard lock(st->mutex);
    return st->receiver_gone;
  }
};

template <class T>
class QueueReceiver {
 public:
  using Batch = typename QueueState<T>::Batch;
  static constexpr std::size_t kNoLimit = static_cast<std::size_t>(-1);

  explicit QueueReceiver(std::shared_ptr<QueueState<T>> st) : st_(std::move(st)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // Next item; nullopt when all senders are gone and nothing is left, or on cancellation.
  boost::asio::awaitable<std::optional<T>> receive() {
    auto st = st_;
    auto take = [p = st.get()] { return p->take(); };
    auto ready = [p = st.get()] { return !p->items.empty() || p->senders_gone; };
    auto closed = [p = st.get()] { return p->senders_gone; };
    co_return co_await detail::receive<T>(*st, take, ready, closed);
  }

  // Everything waiting (at most `max` items, in order), after waiting for the first; empty when
  // all senders are gone and nothing is left, or on cancellation.
  boost::asio::awaitable<Batch> receive_many(std::size_t max = kNoLimit) {
    auto st = st_;
    auto take = [p = st.get(), max] { return p->take_many(max); };
    auto ready = [p = st.get()] { return !p->items.empty() || p->senders_gone; };
    auto closed = [p = st.get()] { return p->senders_gone; };
    std::optional<Batch> got = co_await detail::receive<Batch>(*st, take, ready, closed);
    co_return got ? std::move(*got) : Batch();
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(st_->mutex);
    return st_->take();
  }

  // What is waiting now, without waiting.
  Batch try_receive_many(std::size_t max = kNoLimit) {
    std::lock_guard lock(st_->mutex);
    auto got = st_->take_many(max);
    return got ? std::move(*got) : Batch();
  }

  // For plain threads: waits at most `timeout`; nullopt on timeout or when closed and drained.
  std::optional<T> receive_blocking(std::chrono::milliseconds timeout) {
    auto take = [p = st_.get()] { return p->take(); };
    auto ready = [p = st_.get()] { return !p->items.empty() || p->senders_gone; };
    return detail::receive_blocking(*st_, timeout, take, ready);
  }

  // receive_many for plain threads: empty on timeout or when closed and drained.
  Batch receive_many_blocking(std::chrono::milliseconds timeout, std::size_t max = kNoLimit) {
    auto take = [p = st_.get(), max] { return p->take_many(max); };
    auto ready = [p = st_.get()] { return !p->items.empty() || p->senders_gone; };
    auto got = detail::receive_blocking(*st_, timeout, take, ready);
    return got ? std::move(*got) : Batch();
  }

  // True when all senders are gone (items may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(st_->mutex);
    return st_->senders_gone;
  }

  // True while a sender of a bounded queue waits for room.
  bool sender_waits_for_room() const {
    std::lock_guard lock(st_->mutex);
    return st_->room_wanted && !st_->has_room();
  }

  // Refuses further sends and drops what is queued; a sender waiting for room goes on.
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    std::unique_lock lock(st_->mutex);
    st_->receiver_gone = true;
    dropped.swap(st_->items);
    st_->weights.clear();
    st_->weight = 0;
    st_->wake_all(lock);
  }

 private:
  std::shared_ptr<QueueState<T>> st_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto st = std::make_shared<QueueState<T>>();
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

// A queue whose senders may wait for its weight, by `weigh`, to fall below `bound`.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t bound, typename QueueState<T>::Weigh weigh) {
  auto st = std::make_shared<QueueState<T>>();
  st->bound = bound;
  st->weigh = weigh;
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------
// One-shot: one value, once. Dropping an unused sender closes the receiver (nullopt).

template <class T>
struct OneshotState : detail::WaitState {
  std::optional<T> value;
  bool sender_gone = false;    // set after a send too
  bool receiver_gone = false;
  // With the lock held.
  std::optional<T> take() { return std::exchange(value, std::nullopt); }
};

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;
  ~OneshotSender() { release(); }

  // Delivers the value; false when the receiver is gone or the sender was already used.
  bool send(T value) {
    if (!st_) return false;
    std::unique_lock lock(st_->mutex);
    bool ok = !st_->receiver_gone;
    if (ok) st_->value = std::move(value);
    st_->sender_gone = true;
    st_->wake_all(lock);
    st_.reset();
    return ok;
  }
  // True when nobody can receive any more (receiver dropped) or the value was sent.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  void release() {
    if (!st_) return;
    std::unique_lock lock(st_->mutex);
    st_->sender_gone = true;
    st_->wake_all(lock);
    st_.reset();
  }
  std::shared_ptr<OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(const OneshotReceiver&) = delete;
  ~OneshotReceiver() { release(); }

  // The value, or nullopt when the sender went away without one (or on cancellation).
  boost::asio::awaitable<std::optional<T>> receive() {
    auto st = st_;
    if (!st) co_return std::nullopt;
    auto take = [p = st.get()] { return p->take(); };
    auto ready = [p = st.get()] { return p->value.has_value() || p->sender_gone; };
    auto closed = [p = st.get()] { return p->sender_gone; };
    co_return co_await detail::receive<T>(*st, take, ready, closed);
  }

  std::optional<T> receive_blocking(std::chrono::milliseconds timeout) {
    if (!st_) return std::nullopt;
    auto take = [p = st_.get()] { return p->take(); };
    auto ready = [p = st_.get()] { return p->value.has_value() || p->sender_gone; };
    return detail::receive_blocking(*st_, timeout, take, ready);
  }

 private:
  void release() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lock(st->mutex);
    st->receiver_gone = true;
    st->value.reset();
  }
  std::shared_ptr<OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------
// Broadcast ring: every subscriber sees every item sent after it subscribed, in send order.
// The ring holds `capacity` items; a subscriber that falls further behind skips silently to
// the oldest item still held. Sending never waits. Store a shared pointer as T when items
// are large: each receive copies the item.

template <class T>
struct BroadcastState : detail::WaitState {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const std::size_t capacity;
  std::deque<T> ring;
  std::uint64_t first_seq = 0;  // sequence number of ring.front()
  std::size_t receivers = 0;
  std::atomic<std::size_t> senders{1};
  bool closed = false;  // all senders gone
  std::uint64_t next_seq() const { return first_seq + ring.size(); }
  void last_sender_gone() {
    std::unique_lock lock(mutex);
    closed = true;
    wake_all(lock);
  }
};

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender : public detail::CountedSender<BroadcastState<T>> {
 public:
  using detail::CountedSender<BroadcastState<T>>::CountedSender;

  // Number of subscribers that will see the item; with none the item is simply lost.
  std::size_t send(T item) const {
    auto& st = this->st_;
    if (!st) return 0;
    std::unique_lock lock(st->mutex);
    std::size_t n = st->receivers;
    if (n == 0) {
      // Nobody can read what is held; new subscribers start after it anyway.
      st->first_seq = st->next_seq();
      st->ring.clear();
      return 0;
    }
    st->ring.push_back(std::move(item));
    while (st->ring.size() > st->capacity) {
      st->ring.pop_front();
      ++st->first_seq;
    }
    st->wake_all(lock);
    return n;
  }

  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(this->st_->mutex);
    return this->st_->receivers;
  }
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<BroadcastState<T>> st, std::uint64_t pos) : st_(std::move(st)), pos_(pos) {}
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : st_(std::move(o.st_)), pos_(o.pos_), skipped_(o.skipped_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
      pos_ = o.pos_;
      skipped_ = o.skipped_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // Next item; nullopt once every sender is gone and everything held was read, or on
  // cancellation (no item is consumed then).
  boost::asio::awaitable<std::optional<T>> receive() {
    auto st = st_;
    auto take = [this] { return take_locked(); };
    auto ready = [p = st.get(), this] { return pos_ < p->next_seq() || p->closed; };
    auto closed = [p = st.get()] { return p->closed; };
    co_return co_await detail::receive<T>(*st, take, ready, closed);
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(st_->mutex);
    return take_locked();
  }

  std::optional<T> receive_blocking(std::chrono::milliseconds timeout) {
    auto take = [this] { return take_locked(); };
    auto ready = [p = st_.get(), this] { return pos_ < p->next_seq() || p->closed; };
    return detail::receive_blocking(*st_, timeout, take, ready);
  }

  // How many items this subscriber has missed by falling behind.
  std::uint64_t skipped() const { return skipped_; }

 private:
  std::optional<T> take_locked() {
    auto& s = *st_;
    if (pos_ < s.first_seq) {
      skipped_ += s.first_seq - pos_;
      pos_ = s.first_seq;
    }
    if (pos_ >= s.next_seq()) return std::nullopt;
    T v = s.ring[static_cast<std::size_t>(pos_ - s.first_seq)];
    ++pos_;
    return v;
  }
  void release() {
    auto st = std::move(st_);
    if (!st) return;
    std::lock_guard lock(st->mutex);
    --st->receivers;
  }
  std::shared_ptr<BroadcastState<T>> st_;
  std::uint64_t pos_ = 0;
  std::uint64_t skipped_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  auto& st = this->st_;
  std::lock_guard lock(st->mutex);
  ++st->receivers;
  return BroadcastReceiver<T>(st, st->next_seq());
}

// The receiving side made with the channel; drop it at once when subscribers come later.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto st = std::make_shared<BroadcastState<T>>(capacity);
  BroadcastSender<T> tx(st);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------------------------
// Shutdown signal: one trigger seen by any number of receivers; dropping the last sender
// triggers it too, so a task never waits on an owner that is gone.

struct ShutdownState : detail::WaitState {
  std::atomic<std::size_t> senders{1};
  bool fired = false;  // guarded by mutex
  std::atomic<bool> fired_flag{false};
  void fire() {
    std::unique_lock lock(mutex);
    fired = true;
    fired_flag.store(true);
    wake_all(lock);
  }
  void last_sender_gone() { fire(); }
};

class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(std::shared_ptr<ShutdownState> st) : st_(std::move(st)) {}
  bool triggered() const { return st_->fired_flag.load(); }
  // Completes once triggered; returns false when the wait was cancelled instead.
  boost::asio::awaitable<bool> wait() const {
    auto st = st_;
    auto take = [p = st.get()] { return p->fired ? std::optional<bool>(true) : std::nullopt; };
    auto ready = [p = st.get()] { return p->fired; };
    auto closed = [] { return false; };
    std::optional<bool> fired = co_await detail::receive<bool>(*st, take, ready, closed);
    // A cancelled wait answers whether the signal came all the same.
    co_return fired || st->fired_flag.load();
  }
  bool wait_blocking(std::chrono::milliseconds timeout) const {
    auto take = [p = st_.get()] { return p->fired; };
    auto ready = [p = st_.get()] { return p->fired; };
    return detail::receive_blocking(*st_, timeout, take, ready);
  }

 private:
  std::shared_ptr<ShutdownState> st_;
};

class ShutdownSender : public detail::CountedSender<ShutdownState> {
 public:
  using detail::CountedSender<ShutdownState>::CountedSender;
  void trigger() const {
    if (st_) st_->fire();
  }
  bool triggered() const { return st_ && st_->fired_flag.load(); }
  ShutdownReceiver subscribe() const { return ShutdownReceiver(st_); }
};

inline std::pair<ShutdownSender, ShutdownReceiver> make_shutdown() {
  auto st = std::make_shared<ShutdownState>();
  return {ShutdownSender(st), ShutdownReceiver(st)};
}

}  // namespace marlevon::core
