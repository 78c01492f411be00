#pragma once
// The client side of one Agent Client Protocol session (JSON-RPC 2.0, one JSON object a line
// over the agent's standard input and output): initialize, open or load the agent session,
// send the prompt, and turn what the agent streams into run events.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "server/runs/emitter.hpp"

namespace marlevon::server {

struct RunnerShared;

// Agent text since the last flush; shared by the update handler and the end of the session.
struct AcpTextBuffer {
  std::mutex mutex;
  std::string text;
};

struct AcpInputs {
  std::filesystem::path root;
  std::vector<std::filesystem::path> additional_dirs;
  std::string prompt;
  std::optional<std::string> resume_session_id;
  bool auto_approve = false;
  Emitter emitter;
  // Where forwarded permission requests register their answer sender.
  std::shared_ptr<RunnerShared> shared;
};

// One session to its end. An error is the display text of what failed; it emits no stderr event
// itself. Must run on a strand.
boost::asio::awaitable<core::Result<void>> run_acp(core::Child::Pipe in, core::Child::Pipe out, AcpInputs inputs,
                                                   std::shared_ptr<AcpTextBuffer> text);

// The protocol mode of a run: the session raced against the cancel signal. 0 when the turn
// completed, 1 after a failure (reported as one stderr event), none when cancelled.
boost::asio::awaitable<std::optional<std::int32_t>> acp_mode(core::Child& child, AcpInputs inputs,
                                                             core::OneshotReceiver<bool>& cancel);

// One `session/update` payload: a raw update event, then (outside a replay) text or tool use.
void on_update(const core::Json& update, bool replay, AcpTextBuffer& text, const Emitter& emitter);
// Emits the buffered text as one text event unless it is blank; empties the buffer.
void flush_text(AcpTextBuffer& text, const Emitter& emitter);
// {"outcome":{"outcome":"selected","optionId":…}} or {"outcome":{"outcome":"cancelled"}}.
core::Json permission_response(const std::optional<std::string>& option_id);
// A permission option kind as the protocol spells it; "" for anything else.
std::string kind_name(const core::Json& kind);

}  // namespace marlevon::server
