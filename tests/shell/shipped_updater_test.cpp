// The updater as the shipped program has it: MARLEVON_UPDATER_ENDPOINT and MARLEVON_UPDATER_PUBKEY
// change nothing and plain HTTP is refused, even to loopback, both in the library and in the
// window program. (The updater's other tests use the test build, which takes both.)
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/json.hpp"
#include "shell/updater.hpp"
#include "shell/updater_support.hpp"
#include "shell/window_support.hpp"
#include "support/test_support.hpp"

using namespace marlevon;
using namespace marlevon::shell;
using namespace marlevon::test;
using core::Json;

namespace {

// A loopback feed that offers 0.9.0 signed by a key of the test's own.
struct OfferedUpdate {
  FeedServer server;
  TestKey key;
  OfferedUpdate() {
    const std::string package = "#!/bin/sh\necho replaced\n";
    server.route("/marlevon", {200, package});
    server.route("/latest.json", {200, feed("0.9.0", {{updater::platform_key(),
                                                       {{"url", server.url("/marlevon")}, {"signature", sign(key, package)}}}})
                                           .dump()});
  }
  std::vector<std::string> environment() const {
    return {"MARLEVON_UPDATER_ENDPOINT=" + server.url("/latest.json"), "MARLEVON_UPDATER_PUBKEY=" + key.public_file()};
  }
};

}  // namespace

TEST(ShippedUpdater, IgnoresTheEnvironmentAndRefusesPlainHttp) {
  OfferedUpdate offer;
  for (const std::string& e : offer.environment()) {
    const std::size_t eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  auto active = updater::active_config();
  ::unsetenv("MARLEVON_UPDATER_ENDPOINT");
  ::unsetenv("MARLEVON_UPDATER_PUBKEY");
  ASSERT_TRUE(active) << active.error().message;
  const updater::Config builtin = updater::builtin_config();
  EXPECT_EQ(active->endpoints, builtin.endpoints);
  EXPECT_EQ(active->pubkey, builtin.pubkey);

  for (const char* url : {"http://127.0.0.1:8123/latest.json", "http://localhost:9/latest.json", "http://[::1]:9/latest.json"}) {
    auto r = updater::check_url(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, std::string("The update address must use HTTPS: ") + url);
  }
  EXPECT_TRUE(updater::check_url("https://updates.example.com/latest.json"));

  // Handed a loopback feed and its key directly, the updater still asks nothing over plain HTTP.
  const updater::Config loopback{{offer.server.url("/latest.json")}, offer.key.public_file()};
  auto checked = updater::check(loopback, "0.8.5");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "The update address must use HTTPS: " + offer.server.url("/latest.json"));
  updater::Release release;
  release.version = "0.9.0";
  release.url = offer.server.url("/marlevon");
  release.signature = sign(offer.key, "#!/bin/sh\necho replaced\n");
  auto fetched = updater::download(release, loopback, {});
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().message, "The update address must use HTTPS: " + offer.server.url("/marlevon"));
  EXPECT_EQ(offer.server.connections(), 0);
}

TEST(ShippedUpdater, WindowProgramDoesNotAskTheFeedNamedInItsEnvironment) {
  if (auto missing = window_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
  OfferedUpdate offer;
  TempDir home;
  Display display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Driver driver(home.path(), display.name(), offer.environment());
  ASSERT_TRUE(driver.running());
  const std::string sid = driver.open_window(binary_dir() / "marlevon");
  ASSERT_FALSE(sid.empty());
  // The check goes to the built-in feed, which does not offer the test's 0.9.0 (here it cannot be
  // reached at all).
  Json checked = driver.invoke(sid, "plugin:updater|check");
  EXPECT_TRUE(checked.contains("err") || checked["ok"].is_null() || checked["ok"]["version"] != Json("0.9.0"))
      << checked.dump();
  EXPECT_EQ(offer.server.connections(), 0);
  driver.close_window(sid);
}
