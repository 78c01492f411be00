#pragma once
// Waiting for an annotation's agent run to end, for the tests that drive runs through a fake agent.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "server/app_state.hpp"
#include "server/runs/run_routes.hpp"
#include "server/store/store.hpp"
#include "support/store_support.hpp"

namespace marlevon::test {


// The stored annotation once its status is no longer queued/running/applying and no run of it is left.
inline server::Annotation wait_run_done(server::AppState& state, const std::string& project_id, const std::string& id) {
  using server::Status;
  for (int i = 0; i < 400; ++i) {
    auto a = stored_annotation(project_id, id);
    if (a && a->status != Status::Queued && a->status != Status::Running && a->status != Status::Applying &&
        !server::runs::oldest_run(state, id)) {
      return *a;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "run of " << id << " did not end";
  return *stored_annotation(project_id, id);
}

}  // namespace marlevon::test
