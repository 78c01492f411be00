/*
 * Builds one io_context and a separate pool for blocking work on first use, and starts the
 * context's threads in the constructor. Work reaches them through `post`, `spawn` or callers
 * holding `io()`. An exception thrown by a handler is caught in the thread's loop, while one
 * leaving a spawned coroutine goes to `ReportFailure`; both end as a line on stderr. Nothing here
 * restarts a runtime once it is stopped.
 */
#include "core/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

namespace marlevon::core {
namespace {

unsigned pool_size() {
  // The standard lets this answer 0 when the count is unknown; the floor of 4 covers that too.
  unsigned n = std::thread::hardware_concurrency();
  return n < 4 ? 4 : n;
}

struct Runtime {
  boost::asio::io_context ctx{static_cast<int>(pool_size())};
  // Without outstanding work run() would return and its threads would end; the guard holds them
  // until shutdown.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{ctx.get_executor()};
  boost::asio::thread_pool blocking{pool_size() * 2 < 16 ? 16 : pool_size() * 2};
  std::vector<std::thread> threads;
  std::once_flag stopped;

  Runtime() {
    unsigned n = pool_size();
    threads.reserve(n);
    for (unsigned i = 0; i < n; ++i) {
      threads.emplace_back([this] {
        // run() may be entered again after an exception without a restart, so a throwing handler
        // does not cost a thread; a normal return ends it.
        for (;;) {
          try {
            ctx.run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "[server] uncaught error on the runtime: %s\n", e.what());
          } catch (...) {
            std::fprintf(stderr, "[server] uncaught error on the runtime\n");
          }
        }
      });
    }
  }
};

// Never destroyed: threads may still be running while other statics are torn down at exit.
Runtime& runtime() {
  static Runtime* rt = new Runtime();
  return *rt;
}

}  // namespace

boost::asio::io_context& io() { return runtime().ctx; }

boost::asio::thread_pool& blocking_pool() { return runtime().blocking; }

unsigned runtime_threads() { return static_cast<unsigned>(runtime().threads.size()); }

void post(std::function<void()> f) { boost::asio::post(io(), std::move(f)); }

void ReportFailure::operator()(std::exception_ptr e) const {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "[server] %s: %s\n", what.c_str(), ex.what());
  } catch (...) {
    std::fprintf(stderr, "[server] %s: an exception of unknown type\n", what.c_str());
  }
}

void spawn(boost::asio::awaitable<void> task, std::string what) {
  boost::asio::co_spawn(io(), std::move(task), ReportFailure{std::move(what)});
}

void shutdown_runtime() {
  Runtime& rt = runtime();
  std::call_once(rt.stopped, [&rt] {
    rt.guard.reset();
    rt.ctx.stop();
    for (auto& t : rt.threads) {
      // A thread cannot join itself, so a call made on a runtime thread skips its own entry.
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    }
    rt.blocking.stop();
    rt.blocking.join();
  });
}

}  // namespace marlevon::core
