#include "server/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>

#include "core/channel.hpp"
#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "net/http.hpp"
#include "server/store/types.hpp"

namespace marlevon::server {

namespace asio = boost::asio;
using Item = Hub::Frame;
using Clock = std::chrono::steady_clock;

struct Hub::Impl {
  explicit Impl(std::size_t capacity) : tx(core::make_broadcast<Item>(capacity).first) {}
  core::BroadcastSender<Item> tx;
  std::atomic<std::size_t> light_subscribers{0};
};

namespace {

// Pace of an annotation's copies on the light stream.
constexpr std::size_t kLightBytesPerSecond = 256 * 1024;
constexpr auto kLightMinGap = std::chrono::milliseconds(100);

Clock::duration light_gap(std::size_t bytes) {
  auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(bytes) / static_cast<double>(kLightBytesPerSecond)));
  return std::max<Clock::duration>(gap, kLightMinGap);
}

// One client's subscription, as the body of its event stream.
class Subscription final : public net::EventSource {
 public:
  Subscription(core::BroadcastReceiver<Item> rx, std::string first, std::shared_ptr<Hub::Impl> light)
      : rx_(std::move(rx)), first_(std::move(first)), closer_(core::make_shutdown()), light_(std::move(light)) {}
  ~Subscription() override {
    if (light_) --light_->light_subscribers;
  }

  asio::awaitable<std::optional<std::string>> next(std::chrono::milliseconds timeout) override {
    if (first_) {
      std::string f = std::move(*first_);
      first_.reset();
      co_return f;
    }
    const auto keep_alive = Clock::now() + timeout;
    for (;;) {
      if (closer_.second.triggered()) co_return std::nullopt;
      if (auto due = take_due()) co_return std::move(*due);
      std::optional<Item> item;
      if (auto ready = rx_.try_receive()) {
        item = std::move(*ready);
      } else {
        auto until = keep_alive;
        if (auto soonest = soonest_due()) until = std::min(until, *soonest);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        auto got = co_await receive(std::max(wait, std::chrono::milliseconds(0)));
        if (!got) co_return std::nullopt;  // closed, or the hub is gone
        if (!*got) {
          if (Clock::now() >= keep_alive) co_return std::string();  // time ran out: keep-alive
          continue;  // a held copy is due
        }
        item = std::move(**got);
      }
      if (auto out = pass(*item)) co_return std::move(*out);
    }
  }

  void close() override { closer_.first.trigger(); }

 private:
  static bool on_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
           ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
  }

  // The next item, none (inner) when `timeout` ran out, or none once closed.
  asio::awaitable<std::optional<std::optional<Item>>> receive(std::chrono::milliseconds timeout) {
    auto ex = co_await asio::this_coro::executor;
    if (on_strand(ex)) co_return co_await wait_next(timeout);
    // Racing with `||` on a plain multi-threaded executor would let the branches run at once
    // on several threads: race on a strand of our own instead.
    auto wait = wait_next(timeout);
    co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(wait), asio::use_awaitable);
  }

  asio::awaitable<std::optional<std::optional<Item>>> wait_next(std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto r = co_await (rx_.receive() || timer.async_wait(asio::use_awaitable) || closer_.second.wait());
    if (r.index() == 0) {
      auto& item = std::get<0>(r);
      if (!item) co_return std::nullopt;  // the hub is gone
      co_return std::optional<Item>(std::move(*item));
    }
    if (r.index() == 1) co_return std::optional<Item>();
    co_return std::nullopt;
  }

  // What this subscriber writes for `item` now, if anything (a light one may hold it back).
  std::optional<std::string> pass(const Item& item) {
    if (!light_) return item->frame;
    if (item->heavy_only) return std::nullopt;
    if (!item->updated_id.empty()) {
      auto now = Clock::now();
      auto held = held_.find(item->updated_id);
      if (held != held_.end()) {
        held->second.item = item;  // the newest copy goes when the older one would have
        return std::nullopt;
      }
      auto sent = sent_.find(item->updated_id);
      if (sent != sent_.end() && now < sent->second) {
        held_[item->updated_id] = Held{item, sent->second};
        return std::nullopt;
      }
      sent_[item->updated_id] = now + light_gap(light_text(*item).size());
      if (sent_.size() > 1024) forget_old(now);
    }
    return light_text(*item);
  }

  static const std::string& light_text(const Hub::Event& e) { return e.light.empty() ? e.frame : e.light; }

  std::optional<std::string> take_due() {
    auto now = Clock::now();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (it->second.due > now) continue;
      Item item = std::move(it->second.item);
      held_.erase(it);
      sent_[item->updated_id] = now + light_gap(light_text(*item).size());
      return light_text(*item);
    }
    return std::nullopt;
  }

  std::optional<Clock::time_point> soonest_due() const {
    std::optional<Clock::time_point> out;
    for (const auto& [id, h] : held_)
      if (!out || h.due < *out) out = h.due;
    return out;
  }

  void forget_old(Clock::time_point now) {
    for (auto it = sent_.begin(); it != sent_.end();) it = it->second < now ? sent_.erase(it) : std::next(it);
  }

  struct Held {
    Item item;
    Clock::time_point due;
  };

  core::BroadcastReceiver<Item> rx_;
  std::optional<std::string> first_;
  std::pair<core::ShutdownSender, core::ShutdownReceiver> closer_;
  std::shared_ptr<Hub::Impl> light_;  // set for a light subscriber
  std::map<std::string, Clock::time_point, std::less<>> sent_;  // per annotation: when the next copy may go
  std::map<std::string, Held, std::less<>> held_;               // per annotation: its newest copy, waiting
};

// The start of an event's frame, up to its data.
void open_frame(std::string& out, std::string_view name) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
}

bool carries_annotation(std::string_view name) { return name == "annotation:created" || name == "annotation:updated"; }

}  // namespace

Hub::Hub(std::size_t capacity) : impl_(std::make_shared<Impl>(capacity)) {}
Hub::~Hub() = default;

std::string Hub::encode(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  open_frame(out, name);
  out += data;
  out += "\n\n";
  return out;
}

namespace {
// Where the data starts in an event's frame.
std::size_t frame_data_at(std::string_view name) { return name.size() + 14; }

// The channel's item for an event; the light form is made only while someone wants it. An
// annotation's light form comes from its record; without one, from the data read as a value.
Hub::Frame make_event(const Hub::Impl& impl, std::string_view name, std::string frame, std::size_t data_at,
                      const Annotation* record, core::Json* value = nullptr) {
  auto e = std::make_shared<Hub::Event>();
  e->frame = std::move(frame);
  e->heavy_only = name == "annotation:run";
  if (!carries_annotation(name)) return e;
  const bool light = impl.light_subscribers.load() > 0;
  if (record) {
    if (name == "annotation:updated") e->updated_id = record->id;
    if (light) e->light = Hub::encode(name, window_form_text(*record));
    return e;
  }
  core::Result<core::Json> parsed;
  if (!value) {
    std::string_view data = std::string_view(e->frame).substr(data_at, e->frame.size() - data_at - 2);
    parsed = core::parse_json_last_wins(data, core::ParseOptions{core::kMaxFileDepth});
    if (!parsed) return e;
    value = &*parsed;
  }
  if (!value->is_object()) return e;
  if (auto id = value->find("id"); name == "annotation:updated" && id != value->end() && id->is_string())
    e->updated_id = id->get<std::string>();
  if (light && value->contains("events")) {
    to_window_form(*value);
    e->light = Hub::encode(name, core::dump_compact(*value));
  }
  return e;
}
}  // namespace

// Without a subscriber a broadcast reaches nobody, and one who subscribes meanwhile starts after
// it anyway: the frame is not even written then (a long run's annotation is megabytes).
void Hub::broadcast(std::string_view name, core::Json payload) const {
  if (subscriber_count() == 0) return;
  std::string data;
  try {
    data = core::dump_compact(payload);
  } catch (...) {
    return;  // a payload that cannot be written is dropped
  }
  impl_->tx.send(make_event(*impl_, name, encode(name, data), frame_data_at(name), nullptr, &payload));
}

void Hub::broadcast_text(std::string_view name, std::string_view data, const Annotation* record) const {
  if (subscriber_count() == 0) return;
  std::string frame = encode(name, data);
  impl_->tx.send(make_event(*impl_, name, std::move(frame), frame_data_at(name), record));
}

Hub::Frame Hub::frame_of_pretty(std::string_view name, std::span<const std::string_view> pretty,
                                const Annotation* record) const {
  if (subscriber_count() == 0) return nullptr;
  std::string frame;
  open_frame(frame, name);
  core::append_compact(frame, pretty);
  frame += "\n\n";
  return make_event(*impl_, name, std::move(frame), frame_data_at(name), record);
}

void Hub::send(Frame frame) const {
  if (frame) impl_->tx.send(std::move(frame));
}

std::shared_ptr<net::EventSource> Hub::subscribe(std::string first, bool light) const {
  std::shared_ptr<Impl> counted;
  if (light) {
    ++impl_->light_subscribers;
    counted = impl_;
  }
  return std::make_shared<Subscription>(impl_->tx.subscribe(), std::move(first), std::move(counted));
}

std::size_t Hub::subscriber_count() const { return impl_->tx.receiver_count(); }

bool Hub::has_light_subscribers() const { return impl_->light_subscribers.load() > 0; }

}  // namespace marlevon::server
