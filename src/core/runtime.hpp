#pragma once
// The process-wide async runtime: one io_context run by a pool of threads (at least 4), started on
// first use, and one thread pool for blocking work (git, file work, child processes waited on).
//
//   co_spawn(core::io(), task(), ...)            // or core::spawn(task(), "what")
//   auto r = co_await core::run_blocking([&] { return slow(); });   // resumes on the caller's executor
//
// Beware g++ 12: a lambda that captures by value, written as a temporary inside a co_await
// expression (`co_await run_blocking([x] {...})`, `co_await async_initiate([p](auto h) {...}, ...)`)
// is destroyed twice. Capture by reference (the coroutine frame outlives the call), or name the
// lambda first and pass it with std::move.
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace marlevon::core {

// The one io_context; its threads start on the first call and run until shutdown_runtime().
boost::asio::io_context& io();

// The pool for blocking work.
boost::asio::thread_pool& blocking_pool();

// Number of threads running io().
unsigned runtime_threads();

// Runs `f` on the runtime (fire and forget).
void post(std::function<void()> f);

// Starts a coroutine on the runtime; an exception escaping it becomes one "[server] <what>: …" line.
void spawn(boost::asio::awaitable<void> task, std::string what);

// The completion of a task given to co_spawn that nobody waits for (in place of `detached`): an
// exception that escapes the task, of any type, becomes one "[server] <what>: …" line.
struct ReportFailure {
  std::string what;
  void operator()(std::exception_ptr e) const;
};

// Stops the runtime and joins its threads (for a clean exit of a program; idempotent).
void shutdown_runtime();

namespace detail {
// Posts `done` back to the executor associated with `handler` once `work` has run on `pool`.
template <class Handler>
void run_on_pool_then(boost::asio::thread_pool& pool, std::function<void()> work, Handler handler) {
  boost::asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
    work();
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, std::move(handler));
  });
}
}  // namespace detail

// Runs a blocking function on `pool` and resumes the awaiting coroutine with its result. An
// exception thrown by `f` is rethrown in the coroutine (functions should return Result instead).
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_on(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, int, R>> out;
  auto work = [&]() {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        out.emplace(0);
      } else {
        out.emplace(f());
      }
    } catch (...) {
      error = std::current_exception();
    }
  };
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&pool, &work](auto handler) { detail::run_on_pool_then(pool, std::function<void()>(work), std::move(handler)); },
      boost::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// The same on the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
  return run_blocking_on(blocking_pool(), std::move(f));
}

}  // namespace marlevon::core
