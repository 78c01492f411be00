#include "server/runs/run_queue.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/files.hpp"
#include "core/json_read.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/utf8.hpp"
#include "server/runs/acp.hpp"
#include "server/runs/emitter.hpp"
#include "server/runs/providers.hpp"
#include "server/store/settings.hpp"
#include "server/store/store.hpp"

namespace marlevon::server {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;

namespace {

// A whole pipe's worth: an agent that prints fast fills the pipe between two reads.
constexpr std::size_t kReadBuffer = 65536;
// While output flows, reads come at most this often (a few hundred lines of a fast agent): far
// below what anyone could see, and well within what the pipe holds.
constexpr std::chrono::microseconds kReadGather{250};

// The requests queued or running, by annotation id. While an annotation has any, this process
// holds a shared flock on `<data>/runs/<id>.lock`, so another program on the same data folder
// sees the run as live as well; the kernel lets go of it however the process ends.
struct LiveRun {
  std::size_t requests = 0;
  int lock_fd = -1;
};
std::mutex live_runs_mutex;
std::map<std::string, LiveRun, std::less<>> live_runs;

fs::path run_lock_file(std::string_view annotation_id) {
  return store::data_dir() / "runs" / (std::string(annotation_id) + ".lock");
}

void begin_live_run(const std::string& annotation_id) {
  std::lock_guard lock(live_runs_mutex);
  LiveRun& run = live_runs[annotation_id];
  if (run.requests++ > 0 || !store::valid_project_id(annotation_id)) return;
  fs::path file = run_lock_file(annotation_id);
  std::error_code ec;
  if (fs::create_directories(file.parent_path(), ec))
    fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
  run.lock_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (run.lock_fd < 0) {
    std::fprintf(stderr, "[server] run of %s not visible to other programs: %s\n", annotation_id.c_str(),
                 std::strerror(errno));
    return;
  }
  // Shared: the check below takes it exclusively for a moment only.
  while (::flock(run.lock_fd, LOCK_SH) != 0 && errno == EINTR) {
  }
}

void end_live_run(const std::string& annotation_id) {
  std::lock_guard lock(live_runs_mutex);
  auto it = live_runs.find(annotation_id);
  if (it == live_runs.end() || --it->second.requests > 0) return;
  if (it->second.lock_fd >= 0) ::close(it->second.lock_fd);
  live_runs.erase(it);
}
constexpr std::size_t kStderrChunk = 4096;
// A file changed less than this before the moment after which the agent's Write call was printed
// may be the agent's write under way (the call is printed before the tool runs): no snapshot. The
// margin covers file times that lag the clock (a tick) or are kept in whole seconds.
constexpr std::chrono::seconds kQuietBeforeWrite{1};
// How long the end of a run waits for the rest of its error output.
constexpr std::chrono::milliseconds kStderrDrain{2000};

bool inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  fs::path q = fs::weakly_canonical(p, ec);
  if (ec) return false;
  auto ri = r.begin(), qi = q.begin();
  for (; ri != r.end(); ++ri, ++qi) {
    if (ri->empty() && std::next(ri) == r.end()) break;  // trailing slash
    if (qi == q.end() || *ri != *qi) return false;
  }
  return true;
}

}  // namespace

// The text a Write tool call is about to replace, read when the call is reported. The agent may
// already be writing the file as it is read (emptied, or half written): only a file that was left
// alone from a while before the call was printed until after the read gives a snapshot.
std::optional<std::string> pre_write_snapshot(const fs::path& root, const core::Json& input,
                                              std::chrono::system_clock::time_point printed_after) {
  if (!input.is_object()) return std::nullopt;
  auto fp = input.find("file_path");
  if (fp == input.end() || !fp->is_string()) return std::nullopt;
  fs::path p(fp->get<std::string>());
  if (p.is_relative()) p = root / p;
  if (!inside(root, p)) return std::nullopt;
  core::FileRead read = core::read_file(p);  // regular files only, never waiting on open
  if (read.state != core::ReadState::Ok) return std::nullopt;
  // The later of its two times: the status change time moves with every write, even where the
  // modification time stays, and cannot be set back.
  const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::nanoseconds(std::max(read.identity.mtime_ns, read.identity.ctime_ns))));
  if (changed + kQuietBeforeWrite > printed_after || core::file_identity(p) != read.identity) return std::nullopt;
  // An empty text is what a write under way shows first, and it may show with the file's old times:
  // a truncation sets the new size before the new times (ext4 stamps them once the blocks are
  // freed, which can take long on a busy disk). Restoring it would only empty the file again.
  if (read.text.empty()) return std::nullopt;
  if (!core::is_valid_utf8(read.text)) return std::nullopt;
  auto content = input.find("content");
  if (content != input.end() && content->is_string() && content->get_ref<const std::string&>() == read.text) {
    return std::nullopt;  // already written: restoring it would undo nothing
  }
  return std::move(read.text);
}

namespace {

// Error output, forwarded in chunks. `done` goes with the task: the run waits for it (a little)
// so that the run's end comes after what the agent said on its way out.
asio::awaitable<void> forward_stderr(core::Child::Pipe pipe, Emitter emitter, bool progress,
                                     [[maybe_unused]] core::OneshotSender<bool> done) {
  std::array<char, kStderrChunk> buf;
  for (;;) {
    co_await emitter.sender.wait_for_room();
    auto [ec, n] = co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (n > 0) {
      std::string text = core::to_utf8_lossy(std::string_view(buf.data(), n));
      if (progress) {
        core::Json u = core::Json::object();
        u["type"] = "stderr";
        u["data"] = text;
        emitter.send(RunUpdate{std::move(u)});
      }
      emitter.agent(AgentStderr{std::move(text)});
    }
    if (ec) co_return;
  }
}

// Waits until the error output has been forwarded to its end, or `limit` has passed: a process
// that left the group may hold the pipe open.
asio::awaitable<void> wait_forwarded(core::OneshotReceiver<bool>& forwarded, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await (forwarded.receive() || timer.async_wait(asio::use_awaitable));
}

asio::awaitable<void> write_prompt(core::Child::Pipe pipe, std::string prompt) {
  co_await asio::async_write(pipe, asio::buffer(prompt), asio::as_tuple(asio::use_awaitable));
  // Dropping the pipe closes standard input.
}

// The events of the lines of one read, sent together: one lock and at most one wake of the
// recorder per read rather than per event. Sent before the next read, so before any wait.
class LineEvents {
 public:
  explicit LineEvents(const Emitter& emitter) : emitter_(emitter) {}
  void send(RunEvent event) { items_.emplace_back(emitter_.annotation_id, std::move(event)); }
  void agent(AgentEvent event) { send(RunAgent{std::move(event), std::nullopt}); }
  // A Write tool call, sent with the snapshot of its file (read_snapshots).
  void write_call(AgentEvent event) {
    snapshots_.push_back(items_.size());
    agent(std::move(event));
  }
  // A moment before the lines that are coming now were printed.
  void printed_after(std::chrono::system_clock::time_point at) { printed_after_ = at; }
  // The snapshots of the Write calls of these lines, read on the blocking pool: a file of any
  // size, or a slow disk, keeps no runtime thread.
  asio::awaitable<void> read_snapshots(const fs::path& root) {
    if (snapshots_.empty()) co_return;
    auto read = [&] {
      for (std::size_t at : snapshots_) {
        auto& call = std::get<RunAgent>(items_[at].second);
        call.pre_write_snapshot = pre_write_snapshot(root, std::get<AgentToolUse>(call.event).tool_input, printed_after_);
      }
    };
    co_await core::run_blocking(read);
    snapshots_.clear();
  }
  void flush() {
    if (items_.empty()) return;
    emitter_.sender.send_many(std::move(items_));
    items_.clear();
  }

 private:
  const Emitter& emitter_;
  RunEventReceiver::Batch items_;
  std::vector<std::size_t> snapshots_;  // the places of Write calls in items_
  std::chrono::system_clock::time_point printed_after_;
};

void handle_line(std::string_view raw_line, const Launch& launch, LineEvents& emitter) {
  // Agents print valid UTF-8 nearly always: only the rare broken line is copied to mend it.
  std::string lossy;
  if (!core::is_valid_utf8(raw_line)) {
    lossy = core::to_utf8_lossy(raw_line);
    raw_line = lossy;
  }
  std::string_view line = core::trim(raw_line);
  if (line.empty()) return;
  // Agent lines are read at the intake depth: one nested deeper is kept as raw text.
  auto parsed = core::parse_json_last_wins(line);
  if (!parsed) {
    core::Json u = core::Json::object();
    u["type"] = "raw";
    u["line"] = std::string(line);
    emitter.send(RunUpdate{std::move(u)});
    emitter.agent(AgentRaw{std::string(line)});
    return;
  }
  core::Json value = std::move(*parsed);
  auto events = (*launch.parser)(value);
  emitter.send(RunUpdate{std::move(value)});
  for (auto& e : events) {
    if (auto* tool = std::get_if<AgentToolUse>(&e); tool && tool->tool_name == "Write")
      emitter.write_call(std::move(e));
    else
      emitter.agent(std::move(e));
  }
}

// Splits output into lines: those that lie whole in one read are handled where they lie, and
// only a line that spans reads is gathered in `pending_`. A line that grows past kMaxAgentLine is
// cut off: what was gathered goes, `cut` is called once, and the rest of the line is skipped.
class LineSplitter {
 public:
  template <class Handle, class Cut>
  void feed(std::string_view chunk, const Handle& handle, const Cut& cut) {
    std::size_t start = 0;
    if (skipping_ || !pending_.empty()) {
      auto nl = chunk.find('\n');
      std::string_view head = chunk.substr(0, nl);
      if (!skipping_ && pending_.size() + head.size() > kMaxAgentLine) {
        std::string().swap(pending_);
        skipping_ = true;
        cut();
      }
      if (!skipping_) pending_.append(head);
      if (nl == std::string_view::npos) return;
      if (!skipping_) handle(line_of(pending_));
      // A long line's memory goes with it.
      if (pending_.capacity() > kKeptCapacity) std::string().swap(pending_);
      pending_.clear();
      skipping_ = false;
      start = nl + 1;
    }
    for (;;) {
      auto nl = chunk.find('\n', start);
      if (nl == std::string_view::npos) break;
      handle(line_of(chunk.substr(start, nl - start)));
      start = nl + 1;
    }
    pending_.append(chunk.substr(start));
  }
  // The last line, which has no line feed.
  template <class Handle>
  void finish(const Handle& handle) {
    if (!skipping_ && !pending_.empty()) handle(std::string_view(pending_));
    pending_.clear();
    skipping_ = false;
  }

 private:
  static constexpr std::size_t kKeptCapacity = 1u << 20;
  static std::string_view line_of(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  }
  std::string pending_;
  bool skipping_ = false;  // inside a line that was cut off
};

// Whether the pipe holds nothing to read at this moment.
bool pipe_empty(core::Child::Pipe& pipe) {
  int unread = 0;
  return ::ioctl(pipe.native_handle(), FIONREAD, &unread) == 0 && unread == 0;
}

// Reads standard output to its end, then waits for the exit: the code, or none after a signal.
// While the recorder is behind by more than the channel's bound the pipe is left unread, so a
// fast agent waits on its full pipe instead of the backlog growing. `launched`: a moment before
// the agent started.
asio::awaitable<std::optional<std::int32_t>> line_mode(core::Child& child, const Launch& launch,
                                                       const fs::path& root, const Emitter& emitter,
                                                       std::chrono::system_clock::time_point launched) {
  if (child.out) {
    std::vector<char> buf(kReadBuffer);
    LineSplitter lines;
    core::PipeReader reader(*child.out, kReadGather);
    LineEvents events(emitter);
    auto handle = [&](std::string_view l) { handle_line(l, launch, events); };
    auto cut = [&] {
      report_line_cut_off(emitter.annotation_id);
      events.send(RunNotice{std::string(kAgentLineCutOff)});
    };
    // What is read next was printed after this: the start, then the last time the pipe was found
    // empty. Not the moment of the read, which can come long after the printing.
    auto printed_after = launched;
    for (;;) {
      co_await emitter.sender.wait_for_room();
      if (auto now = std::chrono::system_clock::now(); pipe_empty(*child.out)) printed_after = now;
      auto [ec, n] = co_await reader.read_some(asio::buffer(buf));
      if (n > 0) {
        events.printed_after(printed_after);
        lines.feed(std::string_view(buf.data(), n), handle, cut);
        co_await events.read_snapshots(root);
        events.flush();
      }
      if (ec) break;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return std::nullopt;  // output after a cancel is dropped
    lines.finish(handle);
    co_await events.read_snapshots(root);
    events.flush();
    child.out.reset();
  }
  auto status = co_await child.wait();
  if (!child.exited()) co_return std::nullopt;
  co_return status.code;
}

asio::awaitable<std::optional<bool>> wait_cancel(core::OneshotReceiver<bool>& rx) {
  co_return co_await rx.receive();
}

void report_failure(const Emitter& emitter, std::string message, std::int32_t code) {
  emitter.agent(AgentStderr{std::move(message)});
  emitter.send(RunExit{code});
}

asio::awaitable<void> run_one(std::shared_ptr<RunnerShared> shared, RunRequest request, Emitter emitter) {
  auto ex = co_await asio::this_coro::executor;
  Settings settings = store::read_settings();
  std::optional<fs::path> screenshots;
  if (auto dir = store::screenshots_dir(request.project_id)) screenshots = *dir;

  // Without its folder no agent can start; say so rather than blame the program.
  if (auto folder = core::existing_folder(shared->root); !folder) {
    report_failure(emitter, "Project folder " + folder.error().message, 127);
    co_return;
  }
  auto l = launch(settings, request, shared->root, screenshots);
  if (!l) {
    report_failure(emitter, l.error().message, 127);
    co_return;
  }

  core::SpawnOptions opts;
  // Absolute: the child changes into the project folder before the program is looked up.
  std::error_code abs_ec;
  fs::path program = fs::absolute(l->program, abs_ec);
  opts.program = abs_ec ? l->program.native() : program.native();
  opts.args = l->args;
  opts.cwd = shared->root;
  opts.env_set.emplace_back("PATH", joined_search_path(search_path()));
  for (auto& kv : l->env) opts.env_set.push_back(kv);
  opts.env_remove = l->env_remove;
  const auto launched = std::chrono::system_clock::now();
  auto child = core::spawn(ex, opts);
  if (!child) {
    report_failure(emitter, "Failed to start " + l->program.native() + ": " + child.error().message, 127);
    co_return;
  }

  auto [cancel_tx, cancel_rx] = core::make_oneshot<bool>();
  {
    std::lock_guard lock(shared->cancel_mutex);
    shared->cancels.insert_or_assign(request.annotation_id, std::move(cancel_tx));
  }
  emitter.send(RunStarted{});

  // Error output first, then the prompt beside the output reader: neither pipe can fill up
  // and stall the other.
  auto [forwarded_tx, forwarded_rx] = core::make_oneshot<bool>();
  if (child->err) {
    asio::co_spawn(asio::make_strand(ex),
                   forward_stderr(std::move(*child->err), emitter, l->parser.has_value(), std::move(forwarded_tx)),
                   core::ReportFailure{"error output of the run of " + request.annotation_id});
    child->err.reset();
  } else {
    forwarded_tx.send(true);
  }
  if (child->in && l->parser) {
    if (l->prompt_on_stdin) {
      asio::co_spawn(ex, write_prompt(std::move(*child->in), request.prompt),
                     core::ReportFailure{"prompt of the run of " + request.annotation_id});
    }
    child->in.reset();
  }

  std::optional<std::int32_t> code;
  if (l->parser) {
    auto outcome = co_await (line_mode(*child, *l, shared->root, emitter, launched) || wait_cancel(cancel_rx));
    if (outcome.index() == 0) code = std::get<0>(outcome);
  } else {
    AcpInputs acp{shared->root, {}, request.prompt, request.resume_session_id, request.auto_approve, emitter, shared};
    if (screenshots) acp.additional_dirs.push_back(*screenshots);
    auto session = acp_mode(*child, std::move(acp), cancel_rx);
    code = co_await std::move(session);
  }

  // End of the run: the whole group goes (a no-op after a normal exit that was waited for).
  co_await child->terminate();
  bool cancelled = false;
  {
    // A cancel takes the signal out of the table: gone, it reached this run.
    std::lock_guard lock(shared->cancel_mutex);
    cancelled = shared->cancels.erase(request.annotation_id) == 0;
  }
  {
    std::lock_guard lock(shared->permission_mutex);
    std::erase_if(shared->permissions, [](auto& kv) { return kv.second.is_closed(); });
  }
  co_await wait_forwarded(forwarded_rx, kStderrDrain);
  emitter.send(RunExit{code, cancelled});
}

asio::awaitable<void> worker(std::shared_ptr<RunnerShared> shared, core::QueueReceiver<RunRequest> requests,
                             RunEventSender events) {
  for (;;) {
    auto request = co_await requests.receive();
    if (!request) break;
    Emitter emitter{request->annotation_id, events};
    std::string annotation_id = request->annotation_id;
    co_await run_one(shared, std::move(*request), std::move(emitter));
    end_live_run(annotation_id);
  }
}

}  // namespace

std::pair<std::shared_ptr<Runner>, RunEventReceiver> Runner::create(fs::path root) {
  auto shared = std::make_shared<RunnerShared>();
  shared->root = std::move(root);
  auto [req_tx, req_rx] = core::make_queue<RunRequest>();
  auto [ev_tx, ev_rx] = core::make_queue<RunEventItem>(kRunBacklog, run_event_weight);
  // A strand: the worker races its reads against the cancel signal.
  asio::co_spawn(asio::make_strand(core::io()), worker(shared, std::move(req_rx), std::move(ev_tx)),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& x) {
                     std::fprintf(stderr, "[server] run worker ended: %s\n", x.what());
                   } catch (...) {
                     std::fprintf(stderr, "[server] run worker ended\n");
                   }
                 });
  return {std::make_shared<Runner>(std::move(shared), std::move(req_tx)), std::move(ev_rx)};
}

void Runner::enqueue(RunRequest request) const {
  std::string annotation_id = request.annotation_id;
  begin_live_run(annotation_id);
  if (!requests_.send(std::move(request))) end_live_run(annotation_id);
}

bool run_is_live(std::string_view annotation_id) {
  {
    std::lock_guard lock(live_runs_mutex);
    if (live_runs.contains(annotation_id)) return true;
  }
  if (!store::valid_project_id(annotation_id)) return false;
  // Another program's run holds the file's lock; without a file no run was ever seen here.
  int fd = ::open(run_lock_file(annotation_id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  bool held = rc != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

bool Runner::cancel(const std::string& annotation_id) const {
  std::optional<core::OneshotSender<bool>> sender;
  {
    std::lock_guard lock(shared_->cancel_mutex);
    auto it = shared_->cancels.find(annotation_id);
    if (it == shared_->cancels.end()) return false;
    sender.emplace(std::move(it->second));
    shared_->cancels.erase(it);
  }
  return sender->send(true);
}

bool Runner::answer_permission(const std::string& permission_id, std::optional<std::string> option_id) const {
  std::optional<core::OneshotSender<std::optional<std::string>>> sender;
  {
    std::lock_guard lock(shared_->permission_mutex);
    auto it = shared_->permissions.find(permission_id);
    if (it == shared_->permissions.end()) return false;
    sender.emplace(std::move(it->second));
    shared_->permissions.erase(it);
  }
  return sender->send(std::move(option_id));
}

}  // namespace marlevon::server
