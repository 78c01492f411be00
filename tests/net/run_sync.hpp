#pragma once
// Runs a coroutine on the runtime and waits for its result (tests only).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace marlevon::test {

template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(core::io(), std::move(task), boost::asio::use_future).get();
}

}  // namespace marlevon::test
