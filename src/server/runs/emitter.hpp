#pragma once
// The sending side of one run's events: what the run queue, the protocol session and the line
// readers hand their events to. It holds a channel end, so it brings Asio with it.
#include <optional>
#include <string>
#include <utility>

#include "core/channel.hpp"
#include "server/runs/run_types.hpp"

namespace marlevon::server {

// Copies may be held by several tasks of the run.
struct Emitter {
  std::string annotation_id;
  RunEventSender sender;
  // Never waits; a closed channel drops the event silently.
  void send(RunEvent event) const { sender.send(RunEventItem{annotation_id, std::move(event)}); }
  void agent(AgentEvent event) const { send(RunAgent{std::move(event), std::nullopt}); }
};

}  // namespace marlevon::server
