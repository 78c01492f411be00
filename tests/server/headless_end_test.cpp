// The real headless program at the end of its input: it stops its servers and lets a save under
// way end before it exits, so that no store file is left cut in the middle.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "net/http_client.hpp"
#include "server/store/store.hpp"
#include "support/headless_program.hpp"
#include "support/test_support.hpp"

namespace marlevon::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::Json;

template <class F>
bool within(std::chrono::milliseconds limit, F done) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(HeadlessEnd, ASaveUnderWayEndsWholeBeforeTheProgramExits) {
  test::TempHome home;
  const fs::path site = home.path() / "site";
  fs::create_directories(site);

  test::Headless program;
  Json started = program.call("start_server", {{"dir", site.string()}, {"port", 0}, {"anyOrigin", false},
                                               {"networkAccess", false}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  const std::string id = started["ok"]["id"].get<std::string>();
  const std::string token = started["ok"]["token"].get<std::string>();
  std::optional<std::uint16_t> port;
  for (const Project& p : store::list_projects())
    if (p.id == id) port = p.running_port;
  ASSERT_TRUE(port);

  // A store of about 16 MB: each save of it takes a while.
  const fs::path file = store::annotations_file(id);
  fs::create_directories(file.parent_path());
  Json records = Json::array();
  for (int i = 0; i < 160; ++i)
    records.push_back(Json{{"id", "a" + std::to_string(i)}, {"projectId", id}, {"url", "http://localhost/"},
                           {"selector", "#x"}, {"feedback", std::string(100'000, 'f')}, {"status", "completed"},
                           {"stage", "Completed"}, {"createdAt", "2025-01-01T00:00:00.000Z"},
                           {"updatedAt", "2025-01-01T00:00:00.000Z"}});
  std::ofstream(file) << core::dump_compact(records);

  test::Connection client(*port);
  const std::string patch = R"({"status":"closed"})";
  ASSERT_TRUE(client.send("PATCH /annotations/a0?token=" + token +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\ncontent-type: application/json\r\ncontent-length: " +
                          std::to_string(patch.size()) + "\r\n\r\n" + patch));
  // The input closes while the change is being saved.
  const fs::path tmp = file.string() + ".tmp";
  ASSERT_TRUE(within(20s, [&] { return fs::exists(tmp); })) << "the save did not begin";
  program.close_input();
  ASSERT_TRUE(program.ended()) << "the program did not end";

  EXPECT_FALSE(fs::exists(tmp)) << "a save was cut: " << fs::file_size(tmp) << " bytes left in " << tmp;
  auto a = store::get_annotation(id, "a0");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->status, Status::Closed);
  EXPECT_EQ(store::list_annotations_without_events(id).size(), 160u);
}

}  // namespace
}  // namespace marlevon::server
