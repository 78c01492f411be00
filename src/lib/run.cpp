#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "core/child_groups.hpp"
#include "server/review/annotations.hpp"
#include "server/runs/run_routes.hpp"
#include "server/store/store.hpp"

namespace marlevon::lib {

namespace {
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ThreadJob {
  std::string name;
  std::function<void()> job;
};

void* thread_main(void* arg) {
  std::unique_ptr<ThreadJob> job(static_cast<ThreadJob*>(arg));
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  job->job();
  return nullptr;
}
}  // namespace

void startup_hook() {
  // A project list that cannot be written must not stop the window from opening.
  (void)server::store::clear_running_ports();
  // Tasks left in progress by an earlier run of the application, and run by no program now, read
  // as interrupted from the start, not only once their project's server starts; the same for file
  // work that an approve or revert left unfinished.
  for (const server::Project& p : server::store::list_projects()) {
    server::runs::fail_interrupted_runs(p.id);
    server::annotations::settle_unfinished_work(p);
  }
}

core::Result<void> run_on_context_thread(const std::string& name, std::function<void()> job) {
  pthread_attr_t attr;
  if (int err = pthread_attr_init(&attr); err != 0) return core::fail(std::strerror(err));
  int err = pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread{};
  auto* payload = new ThreadJob{name, std::move(job)};
  if (err == 0) err = pthread_create(&thread, &attr, &thread_main, payload);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    delete payload;
    return core::fail(std::strerror(err));
  }
  pthread_join(thread, nullptr);
  return {};
}

int run(const Shell& shell) {
  // Agents end with the application: at exit, on a terminal's or the system's signal.
  core::end_child_groups_with_process();
  if (shell.register_plugins) shell.register_plugins();

  core::Result<void> context = core::fail("no context was made");
  auto started = run_on_context_thread("make-context", [&] {
    context = shell.make_context ? shell.make_context() : core::Result<void>{};
  });
  if (!started) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", started.error().message.c_str());
    return 101;
  }
  if (!context) {
    std::fprintf(stderr, "failed to make the generated application context: %s\n", context.error().message.c_str());
    return 101;
  }
  auto ran = shell.run_app(&startup_hook);
  // The window has closed: its agents go before anything else is torn down.
  core::end_child_groups();
  if (!ran) {
    std::fprintf(stderr, "error while running the application: %s\n", ran.error().message.c_str());
    return 101;
  }
  return *ran;
}

}  // namespace marlevon::lib
