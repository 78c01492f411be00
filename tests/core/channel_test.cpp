/*
 * Exercises the queue, bounded queue, oneshot, broadcast and shutdown channels across real
 * threads: usually a plain thread holds one end while a coroutine started through run_on_pool
 * holds the other. Endings are driven by ownership, so the tests move a handle into a thread or
 * into a short-lived local named drop to decide exactly when that end goes away. Waits of 10 s or
 * 30 s are ceilings that should not be reached, while those of 20 ms and less are meant to run out
 * or to let the other side get waiting first.
 */
#include "core/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <deque>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace asio = boost::asio;
using namespace marlevon::core;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {

// Runs one coroutine to completion on a strand of a small pool and returns its value.
// (A strand, as asio asks of any coroutine that races operations with `||`.)
template <class F>
auto run_on_pool(F f) {
  // Returning only after the result is in keeps f alive for the whole run. That matters because a
  // lambda coroutine reads its captures from the closure object, not from its own frame.
  asio::thread_pool pool(4);
  auto fut = asio::co_spawn(asio::make_strand(pool), f(), asio::use_future);
  // Blocks the calling thread, which is not one of the pool's, so the coroutine can still make
  // progress. An exception thrown in the coroutine comes out here.
  auto v = fut.get();
  pool.join();
  return v;
}

}  // namespace

TEST(Queue, DeliversInOrderAndEndsWhenSendersGone) {
  auto [tx, rx] = make_queue<int>();
  // The thread's closure owns the only sender, so the queue closes when the thread function ends.
  // That close is what gives the receive loop its empty optional and lets it finish.
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(i));
  });
  auto got = run_on_pool([&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  });
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(Queue, ManySendersAllItemsArrive) {
  auto [tx, rx] = make_queue<int>();
  std::vector<std::thread> ts;
  // Each thread gets its own copy of the sender. The test's copy must be dropped as well before
  // receiving, or the queue would never close and the loop below would wait forever.
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([tx = tx, t] {
      for (int i = 0; i < 500; ++i) tx.send(t * 1000 + i);
    });
  { auto drop = std::move(tx); }
  auto got = run_on_pool([&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await rx.receive()) out.push_back(*v);
    co_return out;
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(got.size(), 2000u);
  // Each sender's own items stay in order.
  std::vector<int> last(4, -1);
  // An item encodes its sender and its position: 2317 is sender 2, item 317. Starting from -1 lets
  // item 0 pass the strict comparison, which also catches duplicates.
  for (int v : got) {
    EXPECT_GT(v % 1000, last[v / 1000]);
    last[v / 1000] = v % 1000;
  }
}

TEST(Queue, SendFailsOnceReceiverGoneAndNeverBlocks) {
  auto [tx, rx] = make_queue<std::string>();
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(tx.send("x"));  // unbounded: no wait
  EXPECT_FALSE(tx.is_closed());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.send("late"));
}

TEST(Queue, BlockingReceiveTimesOutAndSeesClose) {
  auto [tx, rx] = make_queue<int>();
  // An empty result here means the time ran out, since tx is still alive. The same value comes
  // back on close further down, so senders_gone() is needed to tell the two apart.
  EXPECT_EQ(rx.receive_blocking(20ms), std::nullopt);
  tx.send(7);
  EXPECT_EQ(rx.receive_blocking(10s), 7);
  std::thread t([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto drop = std::move(tx);
  });
  EXPECT_EQ(rx.receive_blocking(10s), std::nullopt);
  EXPECT_TRUE(rx.senders_gone());
  t.join();
}

TEST(Queue, CancelledReceiveLosesNoItem) {
  // Racing receive against a short timer many times: every item must still arrive exactly once.
  auto [tx, rx] = make_queue<int>();
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 300; ++i) {
      tx.send(i);
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  auto got = run_on_pool([&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    // This is the strand made by run_on_pool; building the timer on it keeps both sides of the
    // race on one strand.
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      asio::steady_timer t(ex, 200us);
      // The first side to finish wins and the other is cancelled: index 0 is the receive, index 1
      // the timer. If a cancelled receive had already removed an item, that item would appear
      // nowhere in r and got would come up short.
      auto r = co_await (rx.receive() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        auto v = std::get<0>(r);
        // The receive won but brought nothing, so the senders are gone and the queue is drained. A
        // timer win just goes round again.
        if (!v) co_return out;
        out.push_back(*v);
      }
    }
  });
  producer.join();
  ASSERT_EQ(got.size(), 300u);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(got[i], i);
}

TEST(Queue, ReceiveManyTakesWhatIsWaitingInOrderUpToItsLimit) {
  auto [tx, rx] = make_queue<int>();
  EXPECT_TRUE(rx.try_receive_many().empty());
  for (int i = 0; i < 10; ++i) tx.send(i);
  EXPECT_EQ(rx.try_receive_many(4), (std::deque<int>{0, 1, 2, 3}));
  EXPECT_EQ(rx.try_receive(), 4);
  // Items are already waiting, so this returns at once with all that is left instead of holding
  // out for more. The next call finds the queue empty and runs its full 20 ms.
  EXPECT_EQ(rx.receive_many_blocking(10s), (std::deque<int>{5, 6, 7, 8, 9}));
  EXPECT_TRUE(rx.receive_many_blocking(20ms).empty());
  { auto drop = std::move(tx); }
  // Empty again, but this time because of the close, which ends the wait without using up the 10
  // s.
  EXPECT_TRUE(rx.receive_many_blocking(10s).empty());
  EXPECT_TRUE(rx.senders_gone());
}

TEST(Queue, BatchedReceiversMissNoWakeAndLoseNoItem) {
  // Bursts, each sent only once the one before has arrived, make the queue go empty and fill
  // again many times while the receiver waits; a send wakes only a receiver that found it empty.
  // A missed wake shows as the long guard timer winning; a receive cancelled by the short timer
  // must lose nothing.
  constexpr int kBurst = 97, kItems = kBurst * 200;
  for (auto race : {30s, std::chrono::seconds::zero()}) {
    SCOPED_TRACE(race.count() ? "guarded by a long timer" : "raced against a short timer");
    auto [tx, rx] = make_queue<int>();
    std::atomic<int> arrived{0};  // -1 once the receiver gave up
    std::thread producer([tx = std::move(tx), &arrived] {
      // After the item that ends a burst the producer waits until arrived passes its index: after
      // i = 96 it needs 97 items to have arrived. The check for -1 in both loops lets it leave
      // when the receiver has given up.
      for (int i = 0; i < kItems && arrived.load() >= 0; ++i) {
        tx.send(i);
        if ((i + 1) % kBurst != 0) continue;
        while (arrived.load() >= 0 && arrived.load() <= i) std::this_thread::sleep_for(20us);
      }
    });
    bool stalled = false;
    auto got = run_on_pool([&rx, &stalled, &arrived, race]() -> asio::awaitable<std::vector<int>> {
      std::vector<int> out;
      auto ex = co_await asio::this_coro::executor;
      for (;;) {
        asio::steady_timer t(ex);
        t.expires_after(race.count() ? std::chrono::microseconds(race) : 100us);
        auto r = co_await (rx.receive_many(64) || t.async_wait(asio::use_awaitable));
        if (r.index() != 0) {
          // In the guarded round a timer win means a missed wake. The -1 must be stored before
          // leaving, or the producer would wait for arrivals that never come and the join below
          // would hang.
          if (race.count()) {
            stalled = true;
            arrived.store(-1);
            co_return out;
          }
          continue;
        }
        auto& batch = std::get<0>(r);
        // receive_many waits for at least one item, so an empty batch that wins the race means the
        // senders are gone.
        if (batch.empty()) co_return out;
        EXPECT_LE(batch.size(), 64u);
        out.insert(out.end(), batch.begin(), batch.end());
        // Stored only after the batch is in out, so the count the producer sees covers items that
        // have really been kept.
        arrived.store(static_cast<int>(out.size()));
      }
    });
    producer.join();
    EXPECT_FALSE(stalled);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  }
}

std::size_t string_weight(const std::string& s) { return s.size(); }

TEST(BoundedQueue, ASenderThatWaitsForRoomStaysNearTheBoundAndEveryItemArrivesInOrder) {
  // Items of weight 4 and a bound of 10: a sender that waits for room before each item can bring
  // the weight to 12 at most, however slow the receiver.
  static constexpr int kItems = 400;
  // There is room while the weight is below the bound. From empty the sender goes 0, 4, 8, and as
  // 8 is below 10 it adds one more to reach 12, then waits.
  auto [tx, rx] = make_queue<std::string>(10, string_weight);
  std::thread consumer([rx = std::move(rx)]() mutable {
    int next = 0;
    std::size_t late = 0;
    while (next < kItems) {
      std::this_thread::sleep_for(200us);
      std::size_t weight = 0;
      auto batch = rx.receive_many_blocking(30s);
      // A failed ASSERT leaves only this lambda. The receiver then goes with the thread, which
      // ends the sender's wait instead of leaving it stuck.
      ASSERT_FALSE(batch.empty()) << "the sender stalled";
      for (auto& item : batch) {
        if (next == kItems) {  // the last take may hold the first plain sends
          EXPECT_EQ(item, "late");
          ++late;
          continue;
        }
        weight += item.size();
        EXPECT_EQ(item, std::to_string(1000 + next));
        ++next;
      }
      // One take can hold no more than was queued at that moment, so its weight shows how far the
      // sender ran ahead. The plain sends are left out of the sum because they ignore the bound.
      ASSERT_LE(weight, 12u);
    }
    // Plain sends never wait: they all get in, whatever the bound. They are sent one by one, so
    // they may arrive over several takes.
    while (late < 20) {
      auto more = rx.receive_many_blocking(10s);
      if (more.empty()) break;
      late += more.size();
    }
    EXPECT_EQ(late, 20u);
  });
  int sent = run_on_pool([&tx]() -> asio::awaitable<int> {
    for (int i = 0; i < kItems; ++i) {
      asio::steady_timer guard(co_await asio::this_coro::executor, 30s);
      auto r = co_await (tx.wait_for_room() || guard.async_wait(asio::use_awaitable));
      // Returning the index makes a stall show up as the number of items sent so far, which the
      // check against kItems then reports.
      if (r.index() != 0) co_return i;  // no take ever let it go on
      tx.send(std::to_string(1000 + i));
    }
    co_return kItems;
  });
  EXPECT_EQ(sent, kItems);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(tx.send("late"));
  consumer.join();
}

TEST(BoundedQueue, AWaitForRoomEndsOnATakeWhenTheReceiverGoesOrWhenCancelled) {
  {
    auto [tx, rx] = make_queue<int>();  // no bound: never waits
    for (int i = 0; i < 1000; ++i) tx.send(i);
    run_on_pool([&tx]() -> asio::awaitable<int> {
      co_await tx.wait_for_room();
      // run_on_pool stores the result in a variable, so the coroutine has to return some value;
      // the 0 itself means nothing.
      co_return 0;
    });
  }
  auto weigh_one = [](const int&) -> std::size_t { return 1; };
  // The unary plus turns the captureless lambda into a plain function pointer. With a weight of 1
  // per item, two items sit exactly at the bound of 2, which already counts as full.
  auto [tx, rx] = make_queue<int>(2, +weigh_one);
  tx.send(1);
  tx.send(2);
  // Full: a wait raced against a timer loses, and takes nothing from the queue.
  bool timer_won = run_on_pool([&tx]() -> asio::awaitable<bool> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (tx.wait_for_room() || t.async_wait(asio::use_awaitable));
    co_return r.index() == 1;
  });
  EXPECT_TRUE(timer_won);
  // A take while a sender waits lets it go on; a receiver that goes lets it go on too.
  for (bool drop_receiver : {false, true}) {
    // The delay gives the coroutine below time to start waiting, so the take or the drop has to
    // wake it.
    std::thread taker([&rx, drop_receiver] {
      std::this_thread::sleep_for(20ms);
      if (drop_receiver) {
        auto drop = std::move(rx);
      } else {
        EXPECT_EQ(rx.try_receive(), 1);
      }
    });
    bool waited = run_on_pool([&tx]() -> asio::awaitable<bool> {
      asio::steady_timer t(co_await asio::this_coro::executor, 30s);
      auto r = co_await (tx.wait_for_room() || t.async_wait(asio::use_awaitable));
      co_return r.index() == 0;
    });
    taker.join();
    EXPECT_TRUE(waited) << (drop_receiver ? "receiver gone" : "item taken");
    if (!drop_receiver) {
      // The first round took item 1, leaving weight 1. This send brings it back to 2, so the
      // second round starts full again and can only be released by the receiver going away.
      EXPECT_TRUE(tx.send(3));
    }
  }
  // A finished wait is no promise that a send will succeed: the last one ended because the
  // receiver went, and this send is refused.
  EXPECT_FALSE(tx.send(4));
}

TEST(Oneshot, ValueDroppedSenderAndDroppedReceiver) {
  {
    auto [tx, rx] = make_oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("yes")); });
    auto v = run_on_pool([&rx]() -> asio::awaitable<std::optional<std::string>> { co_return co_await rx.receive(); });
    t.join();
    EXPECT_EQ(v, "yes");
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      // Dropping the sender without a value ends the receive with an empty optional, so a waiting
      // side is not left hanging.
      auto drop = std::move(tx);
    });
    auto v = run_on_pool([&rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.receive(); });
    t.join();
    EXPECT_EQ(v, std::nullopt);
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto drop = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = make_oneshot<int>();
    // The value is sent before anyone receives and is held until then. The refused second send
    // leaves it untouched, so 3 comes out.
    EXPECT_TRUE(tx.send(3));
    EXPECT_FALSE(tx.send(4));  // only once
    EXPECT_EQ(rx.receive_blocking(1s), 3);
  }
}

TEST(Broadcast, EverySubscriberSeesItemsSentAfterSubscribing) {
  // Creation hands back a first receiver along with the sender. It is dropped so that the counts
  // returned by send, which are the subscribers reached, start from 0.
  auto [tx, first] = make_broadcast<int>(16);
  { auto drop = std::move(first); }
  EXPECT_EQ(tx.send(0), 0u);  // nobody listening: lost
  auto a = tx.subscribe();
  EXPECT_EQ(tx.send(1), 1u);
  // Subscribing here puts b after item 1, so its first item is 2, while a still has both to read.
  auto b = tx.subscribe();
  EXPECT_EQ(tx.send(2), 2u);
  EXPECT_EQ(a.try_receive(), 1);
  EXPECT_EQ(a.try_receive(), 2);
  EXPECT_EQ(a.try_receive(), std::nullopt);
  EXPECT_EQ(b.try_receive(), 2);
  EXPECT_EQ(b.try_receive(), std::nullopt);
}

TEST(Broadcast, LaggingSubscriberSkipsToOldestHeld) {
  // With 256 slots and 300 sends, items 44 to 299 are still held at the end. The fast subscriber
  // reads after each send and so never falls behind.
  auto [tx, rx] = make_broadcast<int>(256);
  auto fast = tx.subscribe();
  for (int i = 0; i < 300; ++i) {
    tx.send(i);
    EXPECT_EQ(fast.try_receive(), i);
  }
  // rx read nothing: 44 are gone, it goes on with the oldest still held.
  EXPECT_EQ(rx.try_receive(), 44);
  EXPECT_EQ(rx.skipped(), 44u);
  for (int i = 45; i < 300; ++i) ASSERT_EQ(rx.try_receive(), i);
  EXPECT_EQ(rx.try_receive(), std::nullopt);
  // Having caught up, the lagging subscriber goes on as usual with the next item.
  tx.send(300);
  EXPECT_EQ(rx.try_receive(), 300);
  EXPECT_EQ(fast.skipped(), 0u);
}

TEST(Broadcast, AsyncReceiversEndWhenSendersGone) {
  auto [tx, rx0] = make_broadcast<int>(8);
  { auto drop = std::move(rx0); }
  asio::thread_pool pool(4);
  std::vector<std::future<std::vector<int>>> futs;
  std::vector<BroadcastReceiver<int>> subs;
  // All three subscribe before the producer starts, so none misses an item, and 5 items fit in the
  // 8 slots, so none can lag. The vector is filled before the coroutines take references into it,
  // since growing it later could move the elements.
  for (int i = 0; i < 3; ++i) subs.push_back(tx.subscribe());
  for (auto& s : subs)
    futs.push_back(asio::co_spawn(
        pool,
        [&s]() -> asio::awaitable<std::vector<int>> {
          std::vector<int> out;
          while (auto v = co_await s.receive()) out.push_back(*v);
          co_return out;
        },
        asio::use_future));
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 5; ++i) tx.send(i);
  });
  producer.join();
  for (auto& f : futs) EXPECT_EQ(f.get(), (std::vector<int>{0, 1, 2, 3, 4}));
  pool.join();
}

TEST(Broadcast, ReceiveRacesTimerWithoutLoss) {
  // The capacity exceeds the 300 items sent, so a slow receiver cannot be overrun. Any gap would
  // therefore come from a cancelled receive.
  auto [tx, rx] = make_broadcast<int>(512);
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < 300; ++i) {
      tx.send(i);
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  auto got = run_on_pool([&rx]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> out;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      asio::steady_timer t(ex, 200us);
      auto r = co_await (rx.receive() || t.async_wait(asio::use_awaitable));
      if (r.index() == 0) {
        auto v = std::get<0>(r);
        if (!v) co_return out;
        out.push_back(*v);
      }
    }
  });
  producer.join();
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(rx.skipped(), 0u);
}

TEST(Shutdown, FiresOnTriggerAndOnSenderDrop) {
  {
    auto [tx, rx] = make_shutdown();
    EXPECT_FALSE(rx.triggered());
    std::thread t([tx = tx] {
      std::this_thread::sleep_for(10ms);
      tx.trigger();
    });
    EXPECT_TRUE(run_on_pool([rx = rx]() -> asio::awaitable<bool> { co_return co_await rx.wait(); }));
    EXPECT_TRUE(tx.triggered());
    t.join();
  }
  {
    auto [tx, rx] = make_shutdown();
    // Shutdown also fires when the last sender goes. Dropping tx alone must not do it while this
    // copy lives; the thread below drops the copy to fire it.
    auto copy = tx;
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.triggered());  // a copy still lives
    std::thread t([copy = std::move(copy)]() mutable {
      std::this_thread::sleep_for(10ms);
      auto drop = std::move(copy);
    });
    EXPECT_TRUE(rx.wait_blocking(10s));
    t.join();
    // A wait begun after the fact completes at once.
    EXPECT_TRUE(run_on_pool([rx = rx]() -> asio::awaitable<bool> { co_return co_await rx.wait(); }));
  }
}

TEST(Shutdown, CancelledWaitReturnsFalse) {
  // tx has to stay in scope for the whole test, because losing the last sender would fire the
  // shutdown and let the wait win.
  auto [tx, rx] = make_shutdown();
  auto r = run_on_pool([rx = rx]() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    auto v = co_await (rx.wait() || t.async_wait(asio::use_awaitable));
    // Folds the outcome into one number: 2 when the timer won, otherwise 1 or 0 for what the wait
    // itself returned.
    co_return v.index() == 0 ? (std::get<0>(v) ? 1 : 0) : 2;
  });
  EXPECT_EQ(r, 2);
  EXPECT_FALSE(rx.triggered());
}
