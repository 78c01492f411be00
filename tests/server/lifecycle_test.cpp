/*
 * Runs real project servers inside the test process and checks that three views of them agree: the
 * stored project record, the registry behind servers(), and what a loopback connection gets back.
 * A start yields the project id, which keys the later record lookups, stops and waits. A stop
 * returning and the old server's end are separate events, so tests that depend on the end wait for
 * it. The closing test starts no server and checks how the widget file and resource folder are
 * found.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "net/http_client.hpp"
#include "net/server.hpp"
#include "server/project_server.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"

namespace marlevon::server {
namespace {

using namespace std::chrono_literals;

// TearDown runs before the members are destroyed, so the temporary home still exists while the
// last servers finish.
class Lifecycle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = (home.path() / "site").string();
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // Projects a test has already stopped are stopped again; that succeeds, so tests need not
    // track what is still running.
    for (const auto& p : store::list_projects()) {
      (void)stop_server(p.id);
      wait_until_ended(p.id, 10s);
    }
  }
  // Port 0 lets the system choose a free port, which the test then reads back from the record; any
  // other value asks for exactly that port.
  StartOptions options(std::uint16_t port = 0) const {
    StartOptions o;
    o.dir = dir;
    o.port = port;
    return o;
  }
  // Reads the list afresh on each call and returns a copy, so a value taken before a stop does not
  // change with it.
  std::optional<Project> stored(const std::string& id) {
    for (auto& p : store::list_projects()) {
      if (p.id == id) return p;
    }
    return std::nullopt;
  }
  bool answers_status(std::uint16_t port, const char* address = "127.0.0.1") {
    test::Connection c(port, address);
    if (!c.ok()) return false;
    c.send("GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    auto r = c.read_response(5s);
    return r && r->status == 200;
  }

  test::TempHome home;
  std::string dir;
};

TEST_F(Lifecycle, StartAnswersTheRecordBeforeTheStartAndRecordsThePort) {
  auto first = start_server(options());
  // The streamed text is evaluated only when the check fails, so error() is not touched on a
  // successful result.
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->running_port);
  EXPECT_FALSE(first->port);
  // The returned project predates the start and has no port, so the chosen one has to be read from
  // the store.
  auto rec = stored(first->id);
  ASSERT_TRUE(rec && rec->running_port);
  std::uint16_t port = *rec->running_port;
  EXPECT_EQ(rec->port, port);
  EXPECT_TRUE(servers().contains(first->id));
  EXPECT_TRUE(answers_status(port));

  // A second start answers at once and binds nothing, whatever its options.
  auto second = start_server(options(1));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->running_port, port);
  EXPECT_EQ(servers().port(first->id), port);

  ASSERT_TRUE(stop_server(first->id));
  EXPECT_FALSE(servers().contains(first->id));
  // A stop clears running_port but keeps port, so the record still knows the last port used.
  EXPECT_FALSE(stored(first->id)->running_port);
  EXPECT_EQ(stored(first->id)->port, port);
  EXPECT_FALSE(answers_status(port));
}

TEST_F(Lifecycle, BindFailureKeepsTheNewProjectAndRegistersNothing) {
  auto holder = net::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(holder);
  // The holder keeps its port for the whole test, so this bind must fail. The project is recorded
  // before the bind is tried, hence the record left behind.
  auto r = start_server(options((*holder)->port()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Address already in use");
  auto projects = store::list_projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].path, dir);
  EXPECT_FALSE(projects[0].running_port);
  EXPECT_FALSE(servers().contains(projects[0].id));
}

TEST_F(Lifecycle, RunsOnIpv4AloneWhenIpv6LoopbackIsTaken) {
  auto v4 = net::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(v4);
  std::uint16_t port = (*v4)->port();
  // Taken while the IPv4 listener still holds the number, so both addresses share one port.
  auto v6 = net::Listener::bind("::1", port);
  v4->reset();  // free the IPv4 port, keep ::1 taken (or no IPv6 at all)
  auto r = start_server(options(port));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(answers_status(port));
  if (v6) {
    // The ::1 socket is the test's own and never sends a response, so a 200 here would mean the
    // server had bound it too.
    EXPECT_FALSE(answers_status(port, "::1"));
  }
}

TEST_F(Lifecycle, ServesIpv6LoopbackWhenItCan) {
  // The probe listener is a temporary that is gone once the condition has been evaluated, before
  // the server starts.
  if (!net::Listener::bind("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  auto r = start_server(options());
  ASSERT_TRUE(r);
  auto port = *stored(r->id)->running_port;
  EXPECT_TRUE(answers_status(port, "::1"));
}

TEST_F(Lifecycle, StopWithAStreamOpenThenRestartOnTheSamePort) {
  auto r = start_server(options());
  ASSERT_TRUE(r);
  std::string token = *stored(r->id)->token;
  std::uint16_t port = *stored(r->id)->running_port;
  test::Connection stream(port);
  stream.send("GET /events?token=" + token + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Waiting for this event proves the stream is established before the stop.
  ASSERT_TRUE(stream.read_until("event: connected", 5s));

  ASSERT_TRUE(stop_server(r->id));
  // Asking for the same port works only if the stop released the listener although a stream was
  // still open.
  auto again = start_server(options(port));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(answers_status(port));

  // The old stream is still open; closing it ends the old server, and its supervisor leaves the
  // new registration and the recorded port alone.
  stream.close();
  ASSERT_TRUE(wait_until_ends_left(r->id, 1, 10s));  // the old start has recorded its end
  EXPECT_TRUE(servers().contains(r->id));
  EXPECT_EQ(stored(r->id)->running_port, port);
  EXPECT_TRUE(answers_status(port));
}

TEST_F(Lifecycle, StoppedServerEndsAndClearsThePortItself) {
  auto r = start_server(options());
  ASSERT_TRUE(r);
  ASSERT_TRUE(stop_server(r->id));
  EXPECT_TRUE(wait_until_ended(r->id, 10s));
  EXPECT_FALSE(stored(r->id)->running_port);
}

TEST_F(Lifecycle, StopOfUnknownOrStoppedProjectSucceeds) {
  // An unknown id succeeds without writing anything, so no projects file appears.
  EXPECT_TRUE(stop_server("no-such-project"));
  EXPECT_FALSE(std::filesystem::exists(store::projects_file()));
  auto p = store::get_or_create_project(dir);
  ASSERT_TRUE(p);
  // Marks the project as running on 4000 with no server behind it; the stop must still clear that
  // record.
  ASSERT_TRUE(store::set_project_running(p->id, true, 4000));
  EXPECT_TRUE(stop_server(p->id));
  EXPECT_FALSE(stored(p->id)->running_port);
}

// On a full data disk the stop is done all the same: the port refuses connections, and the
// record that could not be saved is told on standard error, not as the stop's failure.
TEST_F(Lifecycle, StopOnAFullDiskIsDoneAndTellsTheUnsavedRecordApart) {
  std::filesystem::create_directories(home.data_dir());
  test::SmallDisk disk(home.data_dir(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  // Started before the disk is filled, because a start has to save its record.
  auto started = start_server(options());
  ASSERT_TRUE(started) << started.error().message;
  auto port = servers().port(started->id);
  ASSERT_TRUE(port);
  disk.fill();
  testing::internal::CaptureStderr();
  // The second pass stops a project whose server is already stopped while its record still cannot
  // be saved; that must succeed as well.
  for (int i = 0; i < 2; ++i) {
    auto stopped = stop_server(started->id);
    EXPECT_TRUE(stopped) << "stop " << i + 1 << ": " << stopped.error().message;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[server] " + started->id + ": could not record that its server stopped: "), std::string::npos) << err;
  EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
  EXPECT_TRUE(wait_until_ended(started->id, 10s));
  EXPECT_FALSE(test::Connection(*port).ok()) << "the port still takes connections";
  disk.free();
}

TEST_F(Lifecycle, ConcurrentStartsLeaveExactlyOneServer) {
  std::vector<std::future<core::Result<Project>>> starts;
  for (int i = 0; i < 8; ++i) {
    // The async policy gives each start its own thread; the default one could defer them to get()
    // and run them in turn. These futures also wait in their destructors, so an early return
    // leaves no thread using this.
    starts.push_back(std::async(std::launch::async, [this] { return start_server(options()); }));
  }
  std::string id;
  for (auto& f : starts) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message;
    if (id.empty()) id = r->id;
    EXPECT_EQ(r->id, id);
  }
  EXPECT_EQ(store::list_projects().size(), 1u);
  ASSERT_TRUE(servers().contains(id));
  auto port = stored(id)->running_port;
  ASSERT_TRUE(port);
  EXPECT_EQ(servers().port(id), *port);
  EXPECT_TRUE(answers_status(*port));
  ASSERT_TRUE(stop_server(id));
  EXPECT_TRUE(wait_until_ended(id, 10s));
}

TEST(WidgetPath, CandidatesInOrder) {
  test::TempDir tmp;
  auto file = tmp.path() / "w.js";
  test::write_file(file, "x");
  const char* old = std::getenv("MARLEVON_WIDGET_PATH");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("MARLEVON_WIDGET_PATH", file.c_str(), 1);
  EXPECT_EQ(widget_path(), file);
  ::setenv("MARLEVON_WIDGET_PATH", tmp.path().c_str(), 1);  // a folder is skipped
  auto from_folder = widget_path();
  // Only inequality is checked, since the next candidate found depends on the machine.
  EXPECT_NE(from_folder, std::optional<std::filesystem::path>(tmp.path()));
  ::setenv("MARLEVON_WIDGET_PATH", (tmp.path() / "missing.js").c_str(), 1);
  EXPECT_NE(widget_path(), std::optional<std::filesystem::path>(tmp.path() / "missing.js"));
  // The checks above are non-fatal, so this restore is reached even when one fails.
  if (saved) ::setenv("MARLEVON_WIDGET_PATH", saved->c_str(), 1);
  else ::unsetenv("MARLEVON_WIDGET_PATH");
  auto res = resource_dir();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->filename(), "marlevon");
}

}  // namespace
}  // namespace marlevon::server
