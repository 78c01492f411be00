#include "server/events.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/channel.hpp"
#include "net/http.hpp"
#include "server/types.hpp"

namespace marlevon::server {

namespace asio = boost::asio;
using Item = std::shared_ptr<const std::string>;

struct Hub::Impl {
  explicit Impl(std::size_t capacity) : tx(core::make_broadcast<Item>(capacity).first) {}
  core::BroadcastSender<Item> tx;
};

namespace {

// One client's subscription, as the body of its event stream.
class Subscription final : public net::EventSource {
 public:
  Subscription(core::BroadcastReceiver<Item> rx, std::string first)
      : rx_(std::move(rx)), first_(std::move(first)), closer_(core::make_shutdown()) {}

  asio::awaitable<std::optional<std::string>> next(std::chrono::milliseconds timeout) override {
    if (first_) {
      std::string f = std::move(*first_);
      first_.reset();
      co_return f;
    }
    if (closer_.second.triggered()) co_return std::nullopt;
    if (auto item = rx_.try_receive()) co_return **item;
    auto ex = co_await asio::this_coro::executor;
    if (on_strand(ex)) co_return co_await wait_next(timeout);
    // Racing with `||` on a plain multi-threaded executor would let the branches run at once
    // on several threads: race on a strand of our own instead.
    auto wait = wait_next(timeout);
    co_return co_await asio::co_spawn(asio::make_strand(ex), std::move(wait), asio::use_awaitable);
  }

  void close() override { closer_.first.trigger(); }

 private:
  static bool on_strand(const asio::any_io_executor& ex) {
    return ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
           ex.target<asio::strand<asio::any_io_executor>>() != nullptr;
  }

  // The next item, a keep-alive when `timeout` runs out, or none once closed; on a strand.
  asio::awaitable<std::optional<std::string>> wait_next(std::chrono::milliseconds timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    auto r = co_await (rx_.receive() || timer.async_wait(asio::use_awaitable) || closer_.second.wait());
    if (r.index() == 0) {
      auto& item = std::get<0>(r);
      if (!item) co_return std::nullopt;  // the hub is gone
      co_return **item;
    }
    if (r.index() == 1) co_return std::string();  // time ran out: keep-alive
    co_return std::nullopt;
  }

  core::BroadcastReceiver<Item> rx_;
  std::optional<std::string> first_;
  std::pair<core::ShutdownSender, core::ShutdownReceiver> closer_;
};

}  // namespace

Hub::Hub(std::size_t capacity) : impl_(std::make_shared<Impl>(capacity)) {}
Hub::~Hub() = default;

namespace {
// The start of an event's frame, up to its data.
void open_frame(std::string& out, std::string_view name) {
  out += "event: ";
  out += name;
  out += "\ndata: ";
}
}  // namespace

std::string Hub::encode(std::string_view name, std::string_view data) {
  std::string out;
  out.reserve(name.size() + data.size() + 16);
  open_frame(out, name);
  out += data;
  out += "\n\n";
  return out;
}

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
  broadcast_text(name, data);
}

void Hub::broadcast_text(std::string_view name, std::string_view data) const {
  if (subscriber_count() == 0) return;
  impl_->tx.send(std::make_shared<const std::string>(encode(name, data)));
}

Hub::Frame Hub::frame_of_pretty(std::string_view name, std::span<const std::string_view> pretty) const {
  if (subscriber_count() == 0) return nullptr;
  auto frame = std::make_shared<std::string>();
  open_frame(*frame, name);
  core::append_compact(*frame, pretty);
  *frame += "\n\n";
  return frame;
}

void Hub::send(Frame frame) const {
  if (frame) impl_->tx.send(std::move(frame));
}

std::shared_ptr<net::EventSource> Hub::subscribe(std::string first) const {
  return std::make_shared<Subscription>(impl_->tx.subscribe(), std::move(first));
}

std::size_t Hub::subscriber_count() const { return impl_->tx.receiver_count(); }

}  // namespace marlevon::server
