#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>

namespace marlevon::core {
namespace {

// A task nobody waits for that fails, with an exception of any type, says so in one line and
// takes nothing else down.
TEST(ReportFailure, AFailedTaskOfAnyExceptionTypeGivesOneServerLine) {
  testing::internal::CaptureStderr();
  std::promise<void> both;
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto finish = [&both, ended](const char* what) {
    return [&both, ended, report = ReportFailure{what}](std::exception_ptr e) {
      report(e);
      if (++*ended == 2) both.set_value();
    };
  };
  auto standard = []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("broken pipe to the agent");
    co_return;
  };
  auto other = []() -> boost::asio::awaitable<void> {
    throw 7;
    co_return;
  };
  boost::asio::co_spawn(io(), standard(), finish("error output of a run"));
  boost::asio::co_spawn(io(), other(), finish("prompt of a run"));
  both.get_future().wait();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[server] error output of a run: broken pipe to the agent\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[server] prompt of a run: an exception of unknown type\n"), std::string::npos) << err;
  testing::internal::CaptureStderr();
  ReportFailure{"nothing"}(nullptr);  // a task that ended well says nothing
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace marlevon::core
