#pragma once
// The run queue of one project server: one worker takes requests strictly one at a time, in
// arrival order, starts the agent in the project folder and reports everything as RunEvents on
// one channel read by the run recorder. Cancel and permission answers reach into the run in
// progress through the Runner.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/channel.hpp"
#include "server/runs/run_types.hpp"

namespace marlevon::server {

// State shared by the Runner and its worker.
struct RunnerShared {
  std::filesystem::path root;
  // annotation id -> cancel signal; present only while that annotation's run has a live process.
  std::mutex cancel_mutex;
  std::map<std::string, core::OneshotSender<bool>> cancels;
  // permission id -> answer (an option id, or none when the request was cancelled).
  std::mutex permission_mutex;
  std::map<std::string, core::OneshotSender<std::optional<std::string>>> permissions;
};

// The current text of the file a "Write" tool call names (input `file_path`, relative to `root`
// when relative), read once the call has arrived; the call was printed after `printed_after`.
// None outside `root`, for a missing, non-regular or non-UTF-8 file, when the file already holds
// the call's `content`, or when it changed after (or shortly before) `printed_after` or while it
// was read: the agent's own write may be under way.
std::optional<std::string> pre_write_snapshot(const std::filesystem::path& root, const core::Json& input,
                                              std::chrono::system_clock::time_point printed_after);

class Runner {
 public:
  // Starts the worker on the process runtime and answers the Runner with the receiving end of
  // its event channel. The worker runs until every Runner is gone and the queue is drained.
  static std::pair<std::shared_ptr<Runner>, RunEventReceiver> create(std::filesystem::path root);

  // Queues a request and returns at once.
  void enqueue(RunRequest request) const;

  // Stops the annotation's run in progress. True only while that run has a live process.
  bool cancel(const std::string& annotation_id) const;

  // Answers a waiting permission request. True only when someone was waiting for it.
  bool answer_permission(const std::string& permission_id, std::optional<std::string> option_id) const;

  const std::filesystem::path& root() const { return shared_->root; }
  const std::shared_ptr<RunnerShared>& shared() const { return shared_; }

  Runner(std::shared_ptr<RunnerShared> shared, core::QueueSender<RunRequest> requests)
      : shared_(std::move(shared)), requests_(std::move(requests)) {}

 private:
  std::shared_ptr<RunnerShared> shared_;
  core::QueueSender<RunRequest> requests_;
};

// Whether a request for the annotation is queued or being run by any Runner of this process, or
// by another program on the same data folder.
bool run_is_live(std::string_view annotation_id);

}  // namespace marlevon::server
