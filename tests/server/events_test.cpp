#include "server/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include "core/runtime.hpp"
#include "core/json_write.hpp"
#include "net/http.hpp"

namespace marlevon::server {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> next_of(net::EventSource& s, std::chrono::milliseconds timeout) {
  return boost::asio::co_spawn(core::io(), s.next(timeout), boost::asio::use_future).get();
}

TEST(Hub, EncodesOnceInWireForm) {
  EXPECT_EQ(Hub::encode("annotation:created", R"({"a":1})"), "event: annotation:created\ndata: {\"a\":1}\n\n");
  Hub hub;
  auto sub = hub.subscribe("first");
  hub.broadcast("x", core::Json{{"b", "c"}, {"a", 1}});
  EXPECT_EQ(next_of(*sub, 1s), "first");
  EXPECT_EQ(next_of(*sub, 1s), "event: x\ndata: {\"b\":\"c\",\"a\":1}\n\n");
  // Nothing more: the time runs out with an empty piece.
  EXPECT_EQ(next_of(*sub, 20ms), "");
}

TEST(Hub, EventsBeforeSubscribingAreNotDelivered) {
  Hub hub;
  hub.broadcast("early", core::Json::object());
  auto sub = hub.subscribe("g");
  hub.broadcast("late", core::Json::object());
  EXPECT_EQ(next_of(*sub, 1s), "g");
  EXPECT_EQ(next_of(*sub, 1s), "event: late\ndata: {}\n\n");
}

TEST(Hub, CloseEndsAPendingWait) {
  Hub hub;
  for (int i = 0; i < 20; ++i) {
    auto sub = hub.subscribe("");
    EXPECT_EQ(next_of(*sub, 1s), "");
    auto fut = boost::asio::co_spawn(core::io(), sub->next(10s), boost::asio::use_future);
    std::this_thread::sleep_for(2ms);
    sub->close();
    ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(fut.get(), std::nullopt);
  }
  EXPECT_EQ(hub.subscriber_count(), 0u);
}

// Waiting straight on the multi-threaded runtime, not on a strand, while events arrive from
// another thread and subscriptions are closed under the waiters.
TEST(Hub, WaitsOffAStrandUnderBroadcastsAndClosesStaySound) {
  Hub hub;
  std::atomic<bool> stop{false};
  std::thread publisher([&] {
    while (!stop) hub.broadcast("x", core::Json{{"a", 1}});
  });
  std::vector<std::thread> clients;
  std::atomic<int> stuck{0};
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&hub, &stuck, t] {
      for (int i = 0; i < 4000; ++i) {
        auto sub = hub.subscribe("");
        auto task = [sub]() -> boost::asio::awaitable<void> {
          for (int k = 0; k < 5; ++k) {
            auto piece = co_await sub->next(1ms);
            if (!piece) break;
          }
        };
        auto fut = boost::asio::co_spawn(core::io(), task, boost::asio::use_future);
        if ((i + t) % 2) sub->close();
        if (fut.wait_for(10s) != std::future_status::ready) {
          ++stuck;
          return;
        }
        fut.get();
      }
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  publisher.join();
  EXPECT_EQ(stuck.load(), 0);
  EXPECT_EQ(hub.subscriber_count(), 0u);
}

TEST(Hub, StalledSubscriberSkipsToTheOldestHeldAndGoesOn) {
  Hub hub;
  auto sub = hub.subscribe("hello");
  for (int i = 0; i < 300; ++i) hub.broadcast("n", core::Json(i));
  EXPECT_EQ(next_of(*sub, 1s), "hello");
  // 300 sent, 256 held: the oldest still held is event 44.
  for (int i = 44; i < 300; ++i) ASSERT_EQ(next_of(*sub, 1s), Hub::encode("n", std::to_string(i)));
  hub.broadcast("n", core::Json(300));
  EXPECT_EQ(next_of(*sub, 1s), Hub::encode("n", "300"));
}

TEST(Hub, OrderPerPublisherUnderFourThreads) {
  Hub hub;
  auto sub = hub.subscribe("");
  constexpr int kPerThread = 60;  // 240 in all: within the ring, nothing skipped
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&hub, t] {
      for (int i = 0; i < kPerThread; ++i) hub.broadcast("p", core::Json{{"t", t}, {"i", i}});
    });
  }
  for (auto& th : threads) th.join();
  next_of(*sub, 1s);
  std::vector<int> last(4, -1);
  for (int n = 0; n < 4 * kPerThread; ++n) {
    auto piece = next_of(*sub, 1s);
    ASSERT_TRUE(piece && !piece->empty());
    auto data = core::Json::parse(piece->substr(piece->find("data: ") + 6));
    int t = data["t"], i = data["i"];
    EXPECT_EQ(i, last[t] + 1);
    last[t] = i;
  }
}

// The three ways an event is published give the same frames; the default stream carries them
// exactly as written, the light one without an annotation's top-level `events` (a failed one
// keeps its error output) and without the raw agent updates.
TEST(Hub, LightStreamLeavesOutEventsAndRawUpdatesTheDefaultOneKeepsAll) {
  struct Case {
    const char* name;
    const char* data;   // compact, as published
    const char* light;  // what the light stream carries; nullptr: nothing
  };
  const Case cases[] = {
      {"annotation:created", R"({"id":"a","feedback":"f","events":[{"t":"x"}],"createdAt":"c"})",
       R"({"id":"a","feedback":"f","createdAt":"c"})"},
      // Nested `events` keys and brackets or quotes inside strings are not the member.
      {"annotation:updated",
       R"({"id":"b","messages":[{"text":"\"events\":[1] ]}"}],"siteContext":{"events":[2]},"events":[{"a":"]}\\"},[]],"updatedAt":"u"})",
       R"({"id":"b","messages":[{"text":"\"events\":[1] ]}"}],"siteContext":{"events":[2]},"updatedAt":"u"})"},
      {"annotation:updated", R"({"id":"c","status":"running","events":[]})", R"({"id":"c","status":"running"})"},
      {"annotation:updated", R"({"events":[1],"id":"d"})", R"({"id":"d"})"},
      {"annotation:updated", R"({"id":"e","status":"queued"})", R"({"id":"e","status":"queued"})"},
      // A failed one keeps the agent's error output.
      {"annotation:updated",
       R"({"id":"f","status":"failed","events":[{"type":"stderr","data":{"text":"boom"}},{"type":"assistant"},{"type":"raw","data":{"text":"x"}}],"u":1})",
       R"({"id":"f","status":"failed","events":[{"type":"stderr","data":{"text":"boom"}},{"type":"raw","data":{"text":"x"}}],"u":1})"},
      {"annotation:run", R"({"id":"a","event":{"type":"assistant"}})", nullptr},
      {"annotation:permission", R"({"id":"a","permissionId":"p","events":[1]})", R"({"id":"a","permissionId":"p","events":[1]})"},
  };
  for (int form = 0; form < 3; ++form) {
    SCOPED_TRACE(form);
    Hub hub;
    auto plain = hub.subscribe("");
    auto light = hub.subscribe("", true);
    next_of(*plain, 1s);
    next_of(*light, 1s);
    for (const Case& c : cases) {
      if (form == 0) {
        hub.broadcast(c.name, core::Json::parse(c.data));
      } else if (form == 1) {
        hub.broadcast_text(c.name, c.data);
      } else {
        std::string pretty = core::Json::parse(c.data).dump(2);
        std::string_view pieces[] = {std::string_view(pretty).substr(0, 5), std::string_view(pretty).substr(5)};
        hub.send(hub.frame_of_pretty(c.name, pieces));
      }
    }
    for (const Case& c : cases) {
      EXPECT_EQ(next_of(*plain, 1s), Hub::encode(c.name, core::dump_compact(core::Json::parse(c.data)))) << c.data;
      if (c.light) {
        EXPECT_EQ(next_of(*light, 1s), Hub::encode(c.name, c.light)) << c.data;
      }
    }
    EXPECT_EQ(next_of(*plain, 20ms), "");
    EXPECT_EQ(next_of(*light, 20ms), "");
  }
}

// Copies of one annotation that come faster than the light stream paces them: the light stream
// skips to the newest, which always arrives; another annotation's copy is not held back by it;
// the default stream gets every copy.
TEST(Hub, LightStreamGivesAFastChangingAnnotationItsNewestCopy) {
  Hub hub;
  auto plain = hub.subscribe("");
  auto light = hub.subscribe("", true);
  next_of(*plain, 1s);
  next_of(*light, 1s);
  const std::string big(200 * 1024, 'x');  // paced at most about once per 0.8 s
  auto copy = [&](const std::string& id, int n) {
    return core::Json{{"id", id}, {"n", n}, {"text", big}, {"events", core::Json::array({n})}};
  };
  constexpr int kCopies = 40;
  for (int n = 0; n < kCopies; ++n) hub.broadcast("annotation:updated", copy("a", n));
  hub.broadcast("annotation:updated", copy("b", 0));
  for (int n = 0; n < kCopies; ++n)
    EXPECT_EQ(next_of(*plain, 1s), Hub::encode("annotation:updated", core::dump_compact(copy("a", n))));

  auto light_copy = [&](const std::string& id, int n) {
    auto c = copy(id, n);
    c.erase("events");
    return Hub::encode("annotation:updated", core::dump_compact(c));
  };
  EXPECT_EQ(next_of(*light, 1s), light_copy("a", 0));
  EXPECT_EQ(next_of(*light, 1s), light_copy("b", 0));
  EXPECT_EQ(next_of(*light, 10s), light_copy("a", kCopies - 1));
  EXPECT_EQ(next_of(*light, 20ms), "");
}

}  // namespace
}  // namespace marlevon::server
