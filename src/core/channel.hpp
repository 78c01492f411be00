#pragma once
// Channels between tasks and threads: an unbounded queue, a one-shot, a broadcast ring
// and a shutdown signal. All are thread-safe; waiting is an `asio::awaitable` that honours
// per-operation cancellation (so `receive() || timer` works), and every receiving side also
// has a blocking form with a deadline for plain threads and tests. A coroutine that races a
// receive against something else with `||` must run on a strand (asio's rule for `||`).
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
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Unbounded queue: many senders, one receiver. `send` never blocks; `receive` yields nullopt
// once every sender is gone and the queue is drained (or when the wait is cancelled).

template <class T>
struct QueueState : detail::WaitState {
  std::deque<T> items;
  std::atomic<std::size_t> senders{1};
  bool senders_gone = false;   // guarded by mutex
  bool receiver_gone = false;  // guarded by mutex
};

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<QueueState<T>> st) : st_(std::move(st)) {}
  QueueSender(const QueueSender& o) : st_(o.st_) {
    if (st_) st_->senders.fetch_add(1);
  }
  QueueSender(QueueSender&& o) noexcept : st_(std::move(o.st_)) {}
  QueueSender& operator=(QueueSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~QueueSender() { release(); }

  // False when the receiver is gone (the item is dropped).
  bool send(T item) const {
    if (!st_) return false;
    std::unique_lock lock(st_->mutex);
    if (st_->receiver_gone) return false;
    st_->items.push_back(std::move(item));
    st_->wake_all(lock);
    return true;
  }
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  void release() {
    if (!st_) return;
    if (st_->senders.fetch_sub(1) == 1) {
      std::unique_lock lock(st_->mutex);
      st_->senders_gone = true;
      st_->wake_all(lock);
    }
    st_.reset();
  }
  std::shared_ptr<QueueState<T>> st_;
};

template <class T>
class QueueReceiver {
 public:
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
    for (;;) {
      if (auto v = try_receive()) co_return v;
      {
        std::lock_guard lock(st->mutex);
        if (st->senders_gone && st->items.empty()) co_return std::nullopt;
      }
      auto ready = [p = st.get()] { return !p->items.empty() || p->senders_gone; };
      bool cancelled = co_await detail::wait(*st, ready);
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cancelled || cs.cancelled() != boost::asio::cancellation_type::none) {
        co_return std::nullopt;
      }
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(st_->mutex);
    if (st_->items.empty()) return std::nullopt;
    T v = std::move(st_->items.front());
    st_->items.pop_front();
    return v;
  }

  // For plain threads: waits at most `timeout`; nullopt on timeout or when closed and drained.
  std::optional<T> receive_blocking(std::chrono::milliseconds timeout) {
    std::unique_lock lock(st_->mutex);
    st_->cv.wait_for(lock, timeout, [&] { return !st_->items.empty() || st_->senders_gone; });
    if (st_->items.empty()) return std::nullopt;
    T v = std::move(st_->items.front());
    st_->items.pop_front();
    return v;
  }

  // True when all senders are gone (items may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(st_->mutex);
    return st_->senders_gone;
  }

  // Refuses further sends and drops what is queued.
  void close() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_gone = true;
      dropped.swap(st_->items);
    }
  }

 private:
  std::shared_ptr<QueueState<T>> st_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto st = std::make_shared<QueueState<T>>();
  return {QueueSender<T>(st), QueueReceiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------
// One-shot: one value, once. Dropping an unused sender closes the receiver (nullopt).

template <class T>
struct OneshotState : detail::WaitState {
  std::optional<T> value;
  bool sender_gone = false;    // set after a send too
  bool receiver_gone = false;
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
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->value) {
          auto v = std::move(st->value);
          st->value.reset();
          co_return v;
        }
        if (st->sender_gone) co_return std::nullopt;
      }
      auto ready = [p = st.get()] { return p->value.has_value() || p->sender_gone; };
      bool cancelled = co_await detail::wait(*st, ready);
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cancelled || cs.cancelled() != boost::asio::cancellation_type::none) {
        co_return std::nullopt;
      }
    }
  }

  std::optional<T> receive_blocking(std::chrono::milliseconds timeout) {
    if (!st_) return std::nullopt;
    std::unique_lock lock(st_->mutex);
    st_->cv.wait_for(lock, timeout, [&] { return st_->value.has_value() || st_->sender_gone; });
    auto v = std::move(st_->value);
    st_->value.reset();
    return v;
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
};

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<BroadcastState<T>> st) : st_(std::move(st)) {}
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) {
    if (st_) st_->senders.fetch_add(1);
  }
  BroadcastSender(BroadcastSender&& o) noexcept : st_(std::move(o.st_)) {}
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Number of subscribers that will see the item; with none the item is simply lost.
  std::size_t send(T item) const {
    if (!st_) return 0;
    std::unique_lock lock(st_->mutex);
    std::size_t n = st_->receivers;
    if (n == 0) {
      // Nobody can read what is held; new subscribers start after it anyway.
      st_->first_seq = st_->next_seq();
      st_->ring.clear();
      return 0;
    }
    st_->ring.push_back(std::move(item));
    while (st_->ring.size() > st_->capacity) {
      st_->ring.pop_front();
      ++st_->first_seq;
    }
    st_->wake_all(lock);
    return n;
  }

  BroadcastReceiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(st_->mutex);
    return st_->receivers;
  }

 private:
  void release() {
    if (!st_) return;
    if (st_->senders.fetch_sub(1) == 1) {
      std::unique_lock lock(st_->mutex);
      st_->closed = true;
      st_->wake_all(lock);
    }
    st_.reset();
  }
  std::shared_ptr<BroadcastState<T>> st_;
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
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (auto v = take_locked()) co_return v;
        if (st->closed) co_return std::nullopt;
      }
      auto ready = [p = st.get(), this] { return pos_ < p->next_seq() || p->closed; };
      bool cancelled = co_await detail::wait(*st, ready);
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cancelled || cs.cancelled() != boost::asio::cancellation_type::none) {
        co_return std::nullopt;
      }
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(st_->mutex);
    return take_locked();
  }

  std::optional<T> receive_blocking(std::chrono::milliseconds timeout) {
    std::unique_lock lock(st_->mutex);
    st_->cv.wait_for(lock, timeout, [&] { return pos_ < st_->next_seq() || st_->closed; });
    return take_locked();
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
  std::lock_guard lock(st_->mutex);
  ++st_->receivers;
  return BroadcastReceiver<T>(st_, st_->next_seq());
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
};

class ShutdownReceiver {
 public:
  explicit ShutdownReceiver(std::shared_ptr<ShutdownState> st) : st_(std::move(st)) {}
  bool triggered() const { return st_->fired_flag.load(); }
  // Completes once triggered; returns false when the wait was cancelled instead.
  boost::asio::awaitable<bool> wait() const {
    auto st = st_;
    for (;;) {
      if (st->fired_flag.load()) co_return true;
      auto ready = [p = st.get()] { return p->fired; };
      bool cancelled = co_await detail::wait(*st, ready);
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cancelled || cs.cancelled() != boost::asio::cancellation_type::none) {
        co_return st->fired_flag.load();
      }
    }
  }
  bool wait_blocking(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(st_->mutex);
    return st_->cv.wait_for(lock, timeout, [&] { return st_->fired; });
  }

 private:
  std::shared_ptr<ShutdownState> st_;
};

class ShutdownSender {
 public:
  explicit ShutdownSender(std::shared_ptr<ShutdownState> st) : st_(std::move(st)) {}
  ShutdownSender(const ShutdownSender& o) : st_(o.st_) {
    if (st_) st_->senders.fetch_add(1);
  }
  ShutdownSender(ShutdownSender&& o) noexcept : st_(std::move(o.st_)) {}
  ShutdownSender& operator=(ShutdownSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~ShutdownSender() {
    if (st_ && st_->senders.fetch_sub(1) == 1) st_->fire();
  }
  void trigger() const {
    if (st_) st_->fire();
  }
  bool triggered() const { return st_ && st_->fired_flag.load(); }
  ShutdownReceiver subscribe() const { return ShutdownReceiver(st_); }

 private:
  std::shared_ptr<ShutdownState> st_;
};

inline std::pair<ShutdownSender, ShutdownReceiver> make_shutdown() {
  auto st = std::make_shared<ShutdownState>();
  return {ShutdownSender(st), ShutdownReceiver(st)};
}

}  // namespace marlevon::core
