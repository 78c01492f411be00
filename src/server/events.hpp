#pragma once
// The event hub of one project server: named events with a JSON payload, encoded once in their
// server-sent-event wire form ("event: <name>\ndata: <compact json>\n\n") and fanned out to every
// client connected to GET /events at that moment. Ring of 256 events; a client that falls
// further behind skips ahead to the oldest event still held. Sending never waits.
//
// The window subscribes to a lighter stream (GET /events?light=1): annotations come in the
// window's form (below: without their `events`), "annotation:run" is left out, and an annotation that
// changes faster than its size allows gets only its newest copy, about once per its size at
// 256 KiB/s (at least 100 ms apart): a long run's growing record would otherwise cost the window
// the square of the run's length.
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "server/store/types.hpp"

namespace marlevon::net {
class EventSource;
}

namespace marlevon::server {

inline constexpr std::size_t kHubCapacity = 256;

class Hub {
 public:
  explicit Hub(std::size_t capacity = kHubCapacity);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Any thread; never fails towards the caller (a payload that cannot be written is dropped).
  void broadcast(std::string_view name, core::Json payload) const;
  // The same with the payload already written as compact JSON text. For an annotation's event,
  // `record` is the annotation it carries, for the light stream (without it the light form is
  // made from the payload read back as a value).
  void broadcast_text(std::string_view name, std::string_view data, const Annotation* record = nullptr) const;
  // An event's frame made now and sent later with `send`: its payload is given pretty-printed, in
  // pieces (a record as the file holds it), and written compact. None when nobody listens.
  struct Event;
  using Frame = std::shared_ptr<const Event>;
  Frame frame_of_pretty(std::string_view name, std::span<const std::string_view> pretty,
                        const Annotation* record = nullptr) const;
  void send(Frame frame) const;

  // A new subscription as the body of an event stream: `first` (already encoded) comes first,
  // then every event broadcast from now on; `light`: the window's lighter stream.
  std::shared_ptr<net::EventSource> subscribe(std::string first, bool light = false) const;

  std::size_t subscriber_count() const;
  bool has_light_subscribers() const;

  // The wire form of one event.
  static std::string encode(std::string_view name, std::string_view data);

  // One event as the channel carries it.
  struct Event {
    std::string frame;  // the wire form
    // For light subscribers: the wire form without the annotation's `events` (empty: `frame`),
    // and the annotation's id for an "annotation:updated" (they get its newest copy only).
    std::string light;
    std::string updated_id;
    bool heavy_only = false;  // not on the light stream
  };

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace marlevon::server
