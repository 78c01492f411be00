// The updater against a real loopback HTTP server: the feed, versions, minisign signatures made
// with keys generated here (and one made by the minisign tool), and installation into a folder
// standing in for the installed program's. Linked with the test build of the updater, which takes
// plain HTTP to loopback and the feed and key from the environment.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "core/base64.hpp"
#include "shell/bridge.hpp"
#include "shell/updater.hpp"
#include "shell/updater_support.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon;
using namespace marlevon::shell;
using namespace marlevon::test;
using core::Json;

namespace {

std::string package_bytes(std::size_t n) {
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape. Each later byte depends only on its index, so a shorter package is a prefix of a
  // longer one: package_bytes(99'999) is package_bytes(100'000) without its last byte.
  std::string out = "\x7f" "ELF";
  for (std::size_t i = out.size(); i < n; ++i) out += static_cast<char>('a' + i % 23);
  return out;
}

// Files in `dir` other than `keep`.
std::vector<std::string> others(const fs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

}  // namespace

// ---- versions ------------------------------------------------------------------------------------

TEST(Versions, Precedence) {
  // Each list is in ascending order.
  const std::vector<std::string> ascending = {
      "0.1.28",      "0.8.4",        "0.8.5-rc.1",       "0.8.5",         "0.8.6",
      "0.9.0-alpha", "0.9.0-alpha.1", "0.9.0-alpha.beta", "0.9.0-beta.2", "0.9.0-beta.11",
      "0.9.0",       "0.10.0",       "1.0.0"};
  // The 13 entries give 12 neighbouring pairs. Some would come out wrong as plain text: beta.2
  // goes before beta.11 and 0.9.0 before 0.10.0 only when the parts are compared as numbers.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = updater::parse_version(ascending[i]), b = updater::parse_version(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " " << ascending[i + 1];
    EXPECT_LT(updater::compare(*a, *b), 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(updater::compare(*b, *a), 0) << ascending[i + 1] << " > " << ascending[i];
  }
  // A leading v and build metadata after + must parse yet leave precedence unchanged, so both
  // spellings compare as 0 with the plain version.
  auto plain = updater::parse_version("0.8.5");
  for (const char* same : {"v0.8.5", "0.8.5+build.7"}) {
    auto v = updater::parse_version(same);
    ASSERT_TRUE(v) << same;
    EXPECT_EQ(updater::compare(*v, *plain), 0) << same;
  }
  // Among these, 08.5.1 and 0.8.5-01 have a numeric part with a leading zero, 0.8.5- has an empty
  // pre-release, and "0.8.5 " has a trailing space, so the parser has to account for the whole
  // string strictly.
  for (const char* bad : {"", "0.8", "0.8.5.1", "08.5.1", "0.8.5-", "0.8.5-01", "x.y.z", "0.8.5 ", "-1.0.0"}) {
    EXPECT_FALSE(updater::parse_version(bad)) << bad;
  }
}

// ---- configuration -------------------------------------------------------------------------------

TEST(UpdaterConfig, BuiltInFeedIsOneHttpsEndpointAndAMinisignKey) {
  updater::Config c = updater::builtin_config();
  ASSERT_EQ(c.endpoints.size(), 1u);
  EXPECT_TRUE(c.endpoints[0].starts_with("https://")) << c.endpoints[0];
  EXPECT_TRUE(c.endpoints[0].ends_with("/latest.json")) << c.endpoints[0];
  EXPECT_EQ(c.pubkey.size(), 152u);
  auto file = core::base64_decode(c.pubkey);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 114u);
  EXPECT_TRUE(file->starts_with("untrusted comment:"));
  EXPECT_TRUE(updater::validate(c)) << updater::validate(c).error().message;
}

TEST(UpdaterConfig, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://updates.example.com/latest.json", true},
      {"HTTPS://updates.example.com/latest.json", true},
      {"http://127.0.0.1:8123/latest.json", true},
      {"http://127.4.5.6/latest.json", true},
      {"http://localhost:9/latest.json", true},
      {"http://[::1]:9/latest.json", true},
      {"http://updates.example.com/latest.json", false},
      {"http://127.0.0.1.example.com/latest.json", false},
      {"http://user@example.com/latest.json", false},
      {"http://10.0.0.1/latest.json", false},
      {"ftp://127.0.0.1/latest.json", false},
      {"file:///tmp/latest.json", false},
      {"not a url", false},
  };
  for (const Case& c : cases) {
    auto r = updater::check_url(c.url);
    EXPECT_EQ(r.has_value(), c.accepted) << c.url;
    if (!c.accepted && !r) {
      EXPECT_NE(r.error().message.find(c.url), std::string::npos) << r.error().message;
    }
  }
}

TEST(UpdaterConfig, EnvironmentOverridesAreChecked) {
  TestKey key;
  ::setenv("MARLEVON_UPDATER_ENDPOINT", "http://127.0.0.1:1/latest.json", 1);
  ::setenv("MARLEVON_UPDATER_PUBKEY", key.public_file().c_str(), 1);
  auto c = updater::active_config();
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->endpoints, std::vector<std::string>{"http://127.0.0.1:1/latest.json"});
  EXPECT_EQ(c->pubkey, key.public_file());

  ::setenv("MARLEVON_UPDATER_ENDPOINT", "http://updates.example.com/latest.json", 1);
  auto insecure = updater::active_config();
  ASSERT_FALSE(insecure);
  EXPECT_EQ(insecure.error().message, "The update address must use HTTPS: http://updates.example.com/latest.json");

  ::unsetenv("MARLEVON_UPDATER_ENDPOINT");
  ::setenv("MARLEVON_UPDATER_PUBKEY", "bm90IGEga2V5", 1);
  auto bad_key = updater::active_config();
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message, "The updater's public key is not a minisign public key");
  ::unsetenv("MARLEVON_UPDATER_PUBKEY");
}

// ---- signatures ----------------------------------------------------------------------------------

// Made by the minisign tool with a throwaway key (its secret half was deleted): our reading of the
// format must match the tool's, in both the prehashed and the legacy form.
TEST(Signatures, MinisignToolSignaturesVerify) {
  const fs::path dir = test::source_dir() / "tests/fixtures/updater";
  auto key = updater::parse_public_key(test::read_file(dir / "test.pub"));
  ASSERT_TRUE(key) << key.error().message;
  const std::string package = test::read_file(dir / "package.bin");
  for (const char* sig : {"package.bin.minisig", "package.bin.legacy.minisig"}) {
    const std::string text = test::read_file(dir / sig);
    EXPECT_TRUE(updater::verify(package, text, *key)) << sig;
    // verify() takes the signature file as text or as Base64 of that text; sign() returns the
    // second form.
    EXPECT_TRUE(updater::verify(package, core::base64_encode(text), *key)) << sig << " as Base64";
    EXPECT_FALSE(updater::verify(package + "\n", text, *key)) << sig;
  }
}

TEST(Signatures, RejectsWhatTheKeyDidNotSign) {
  TestKey key, other;
  auto pub = updater::parse_public_key(key.public_file());
  ASSERT_TRUE(pub);
  // The byte at index 4999 is 'a' + 4999 % 23 = 'a' + 8 = 'i', so replacing it with 'x' below
  // changes exactly one byte and keeps the length.
  const std::string data = package_bytes(5000);
  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    std::string error;  // empty: verifies
  };
  // With the id copied, the comparison of key ids passes and the rejection has to come from the
  // signature check itself. Without the copy this case would repeat the one for another key id.
  TestKey same_id_other_key;
  same_id_other_key.id = key.id;
  // The expected texts show which check refuses: the file's format, the key id, the signature over
  // the package, or the one over the trusted comment. In the changed-comment case the package
  // signature is good and only the second signature fails.
  const Case cases[] = {
      {"prehashed", sign(key, data), data, ""},
      {"legacy", sign(key, data, false), data, ""},
      {"other data", sign(key, data), data.substr(0, 4999) + "x", "the package does not match it"},
      {"truncated data", sign(key, data), data.substr(0, 4000), "the package does not match it"},
      {"other key id", sign(other, data), data, "it was made with key "},
      {"same id, other key", sign(same_id_other_key, data), data, "the package does not match it"},
      {"changed trusted comment", sign(key, data, true, "timestamp:1\tfile:evil"), data,
       "its trusted comment does not verify"},
      {"not a signature", core::base64_encode("hello"), data, "it is not a minisign signature"},
      {"empty", "", data, "it is not a minisign signature"},
  };
  for (const Case& c : cases) {
    auto r = updater::verify(c.data, c.signature, *pub);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().message.starts_with("The update's signature is not valid: ")) << r.error().message;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos) << c.what << ": " << r.error().message;
    }
  }
}

// ---- the feed --------------------------------------------------------------------------------------

TEST(Feed, ChecksTheServedFeed) {
  FeedServer server;
  const std::string platform = updater::platform_key();
  // check() does not verify the package signature: the cases below succeed with this short value,
  // which comes back unchanged in the release. Verification happens in download_and_install().
  const Json entry = {{"url", server.url("/marlevon")}, {"signature", "c2ln"}};
  updater::Config config{{server.url("/latest.json")}, TestKey().public_file()};

  struct Case {
    const char* what;
    Route route;
    std::optional<std::string> offered;  // version offered; none with no error: nothing newer
    std::string error;
  };
  // Served versions are measured against a running 0.8.5. The feed holding only version 0.1.0
  // succeeds with nothing offered, so the version is compared before a package is looked for. The
  // cut-short feed sends 20 bytes under a larger Content-Length, so it must fail as a transfer and
  // not as bad JSON.
  const Case cases[] = {
      {"newer", {200, feed("0.9.0", {{platform, entry}}).dump()}, "0.9.0", ""},
      {"newer patch with v", {200, feed("v0.8.6", {{platform, entry}}).dump()}, "v0.8.6", ""},
      {"same", {200, feed("0.8.5", {{platform, entry}}).dump()}, std::nullopt, ""},
      {"older", {200, feed("0.8.4", {{platform, entry}}).dump()}, std::nullopt, ""},
      {"pre-release of the running one", {200, feed("0.8.5-rc.1", {{platform, entry}}).dump()}, std::nullopt, ""},
      {"older without platforms", {200, Json{{"version", "0.1.0"}}.dump()}, std::nullopt, ""},
      {"missing platform", {200, feed("0.9.0", {{"darwin-aarch64", entry}}).dump()}, std::nullopt,
       "The update feed has no package for " + platform},
      {"entry without signature", {200, feed("0.9.0", {{platform, {{"url", "https://x/y"}}}}).dump()}, std::nullopt,
       "The update feed is not valid: the package for " + platform + " needs a url and a signature"},
      {"not JSON", {200, "<html>"}, std::nullopt, "The update feed is not valid: it is not a JSON object"},
      {"an array", {200, "[1,2]"}, std::nullopt, "The update feed is not valid: it is not a JSON object"},
      {"no version", {200, Json{{"platforms", Json::object()}}.dump()}, std::nullopt,
       "The update feed is not valid: it has no version"},
      {"bad version", {200, feed("latest", {{platform, entry}}).dump()}, std::nullopt,
       "The update feed is not valid: \"latest\" is not a semantic version"},
      {"server error", {500, "oops"}, std::nullopt, "Could not fetch the update feed: the server answered 500"},
      {"cut short", {200, feed("0.9.0", {{platform, entry}}).dump(), 20}, std::nullopt,
       "Could not fetch the update feed: "},
  };
  for (const Case& c : cases) {
    server.route("/latest.json", c.route);
    auto r = updater::check(config, "0.8.5");
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.what << ": " << r.error().message;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    // r is a result that holds an optional: an error, a success with nothing newer, or a success
    // with a release. Hence r->has_value() asks about the inner layer and **r below unwraps both.
    ASSERT_EQ(r->has_value(), c.offered.has_value()) << c.what;
    if (!c.offered) continue;
    const updater::Release& rel = **r;
    // The version is kept as the feed spelled it, so v0.8.6 comes back with its v although parsing
    // ignores it.
    EXPECT_EQ(rel.version, *c.offered);
    EXPECT_EQ(rel.current_version, "0.8.5");
    EXPECT_EQ(rel.date, "2026-11-02T10:00:00Z");
    EXPECT_EQ(rel.body, R"({"title":"Faster","summary":"S.","items":[]})");
    EXPECT_EQ(rel.url, server.url("/marlevon"));
    EXPECT_EQ(rel.signature, "c2ln");
    EXPECT_EQ(rel.raw["platforms"][platform], entry);
  }
}

TEST(Feed, UnreachableFeedFails) {
  // A port that nothing listens on.
  updater::Config config{{"http://127.0.0.1:" + std::to_string(free_loopback_port()) + "/latest.json"},
                         TestKey().public_file()};
  // An unreachable server has to be an error; an empty success would tell the caller that no newer
  // version exists.
  auto r = updater::check(config, "0.8.5");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Could not fetch the update feed: ")) << r.error().message;
}

// ---- download and install ---------------------------------------------------------------------------

class Install : public ::testing::Test {
 protected:
  // Members are constructed before SetUp() runs, so the server already has its port and the key
  // its bytes when config is filled in. The old program gets mode 0644 so that a later 0755 can
  // only come from the installation.
  void SetUp() override {
    target = dir.path() / "marlevon";
    test::write_file(target, "old program");
    ::chmod(target.c_str(), 0644);
    config = {{server.url("/latest.json")}, key.public_file()};
  }

  // Builds by hand what check() would return, so these tests need no feed and can pair the package
  // with whatever signature they like. The package address is fixed, and the test decides through
  // route() what it serves.
  updater::Release release(const std::string& signature) {
    updater::Release r;
    r.version = "0.9.0";
    r.current_version = "0.8.5";
    r.url = server.url("/marlevon");
    r.signature = signature;
    return r;
  }

  // Runs the install and collects its progress events.
  core::Result<void> run(const updater::Release& r, std::vector<Json>& events) {
    return updater::download_and_install(r, config, target, [&](const Json& e) { events.push_back(e); });
  }

  FeedServer server;
  TestKey key;
  test::TempDir dir;
  fs::path target;
  updater::Config config;
};

TEST_F(Install, GoodSignatureReplacesTheProgramWithProgress) {
  const std::string package = package_bytes(300'000);
  server.route("/marlevon", {200, package});
  std::vector<Json> events;
  auto r = run(release(sign(key, package)), events);
  ASSERT_TRUE(r) << r.error().message;

  EXPECT_EQ(test::read_file(target), package);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits, so an
  // unwanted set-id bit would fail here too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(others(dir.path(), "marlevon").empty());

  // One Started, at least one Progress and one Finished make three; how many chunks arrive depends
  // on how the body is split in transit, so the test sums them instead of counting.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(events.back(), (Json{{"event", "Finished"}}));
  std::size_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i]["event"], "Progress") << events[i].dump();
    std::size_t n = events[i]["data"]["chunkLength"].get<std::size_t>();
    EXPECT_GT(n, 0u);
    received += n;
  }
  EXPECT_EQ(received, package.size());
}

TEST_F(Install, NothingIsInstalledWithoutAValidSignature) {
  const std::string package = package_bytes(100'000);
  TestKey other;
  struct Case {
    const char* what;
    Route route;
    std::string signature;
    std::string error;
  };
  // The truncated body and the cut connection both deliver 60,000 bytes. The first announces
  // 60,000, so the transfer succeeds and the signature must refuse it; the second announces
  // 100,000, so the transfer itself fails, and that is the error expected.
  const Case cases[] = {
      {"signature of other bytes", {200, package}, sign(key, package_bytes(99'999)),
       "The update's signature is not valid: the package does not match it"},
      {"other key", {200, package}, sign(other, package), "The update's signature is not valid: it was made with key"},
      {"truncated body", {200, package.substr(0, 60'000)}, sign(key, package),
       "The update's signature is not valid: the package does not match it"},
      {"connection cut mid-way", {200, package, 60'000}, sign(key, package), "Could not fetch the update: "},
      {"package missing", {404, "gone"}, sign(key, package), "Could not fetch the update: the server answered 404"},
      {"garbage signature", {200, package}, "bm9wZQ==", "The update's signature is not valid: "},
  };
  for (const Case& c : cases) {
    server.route("/marlevon", c.route);
    std::vector<Json> events;
    auto r = run(release(c.signature), events);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << c.what << ": " << r.error().message;
    EXPECT_EQ(test::read_file(target), "old program") << c.what;
    EXPECT_TRUE(others(dir.path(), "marlevon").empty()) << c.what;
  }
}

TEST_F(Install, MissingFolderFailsWithItsPath) {
  // install() is given bytes directly, with no signature involved, and the folder "gone" does not
  // exist. The error has to name that folder, which also shows that install() does not create it.
  auto r = updater::install("bytes", dir.path() / "gone" / "marlevon");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Could not install the update: " + (dir.path() / "gone").string()))
      << r.error().message;
}

// ---- the plug-in commands, as the page calls them -------------------------------------------------------

namespace {

lib::Answer call(const PluginTable& table, const std::string& name, const Json& args) {
  // Turns the callback style of handle_call() into a plain return value: done.get() blocks until
  // the answer arrives, whether on this thread or another. The answer must come once; a second
  // set_value() would throw, and with none the call would wait without end.
  std::promise<lib::Answer> answer;
  auto done = answer.get_future();
  handle_call(table, name, args, [&](lib::Answer a) { answer.set_value(std::move(a)); });
  return done.get();
}

}  // namespace

TEST_F(Install, PluginChecksThenInstallsThroughTheChannel) {
  const std::string package = package_bytes(70'000);
  server.route("/marlevon", {200, package});
  server.route("/latest.json", {200, feed("0.9.1", {{updater::platform_key(),
                                                     {{"url", server.url("/marlevon")}, {"signature", sign(key, package)}}}})
                                         .dump()});
  ::setenv("MARLEVON_UPDATER_ENDPOINT", server.url("/latest.json").c_str(), 1);
  ::setenv("MARLEVON_UPDATER_PUBKEY", key.public_file().c_str(), 1);

  // The lock lets events be delivered from a thread other than the test's. Both objects are
  // declared before table, so they outlive it and the callback registered with it, which refers to
  // them.
  std::mutex mutex;
  std::vector<std::pair<std::int64_t, Json>> delivered;
  PluginTable table;
  updater::add_plugins(
      table,
      [&](std::int64_t id, Json m) {
        std::lock_guard lock(mutex);
        delivered.emplace_back(id, std::move(m));
      },
      target);

  lib::Answer handle = call(table, "plugin:updater|check", Json::object());
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(handle->is_object()) << handle->dump();
  EXPECT_EQ((*handle)["version"], "0.9.1");
  // No running version is passed in, so 0.8.5 comes from the updater itself. If that moves, this
  // line has to move too, and the versions served in this test must stay on the right side of it:
  // 0.9.1 and 0.9.2 newer, 0.8.5 not.
  EXPECT_EQ((*handle)["currentVersion"], "0.8.5");
  EXPECT_EQ((*handle)["date"], "2026-11-02T10:00:00Z");
  EXPECT_EQ((*handle)["body"], R"({"title":"Faster","summary":"S.","items":[]})");
  EXPECT_EQ((*handle)["rawJson"]["version"], "0.9.1");

  // The commands refer to a checked release by the rid in its handle. An unknown rid and a known
  // one without downloaded bytes are separate errors, so the page can tell a lost handle from a
  // step out of order.
  lib::Answer unknown = call(table, "plugin:updater|download_and_install", Json{{"rid", 999999}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "The update is no longer available; check for updates again");
  lib::Answer early = call(table, "plugin:updater|install", Json{{"rid", (*handle)["rid"]}});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "The update has not been downloaded yet");

  // The number under __channel is where progress goes: it comes back as the id of each delivered
  // event, checked as 7 below.
  lib::Answer done = call(table, "plugin:updater|download_and_install",
                          Json{{"rid", (*handle)["rid"]}, {"onEvent", {{"__channel", 7}}}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(test::read_file(target), package);
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(delivered.size(), 3u);
    std::size_t received = 0;
    for (const auto& [id, m] : delivered) {
      EXPECT_EQ(id, 7);
      if (m["event"] == "Progress") received += m["data"]["chunkLength"].get<std::size_t>();
    }
    EXPECT_EQ(delivered.front().second["event"], "Started");
    EXPECT_EQ(delivered.back().second["event"], "Finished");
    EXPECT_EQ(received, package.size());
  }

  // The two halves on their own: download, then install.
  const std::string second = package_bytes(20'000);
  // Package, feed and signature change together, since the earlier signature does not fit the new
  // bytes. The check that follows gives a new handle, and its rid links the download to the later
  // install, which is given no bytes of its own.
  server.route("/marlevon", {200, second});
  server.route("/latest.json", {200, feed("0.9.2", {{updater::platform_key(),
                                                     {{"url", server.url("/marlevon")}, {"signature", sign(key, second)}}}})
                                         .dump()});
  lib::Answer next = call(table, "plugin:updater|check", Json::object());
  ASSERT_TRUE(next && next->is_object());
  lib::Answer fetched = call(table, "plugin:updater|download", Json{{"rid", (*next)["rid"]}});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(test::read_file(target), package) << "download alone installs nothing";
  lib::Answer placed = call(table, "plugin:updater|install", Json{{"rid", (*next)["rid"]}});
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(test::read_file(target), second);

  // The page's check of a feed that offers nothing newer answers null.
  server.route("/latest.json", {200, feed("0.8.5", Json::object()).dump()});
  // The served version equals the running one and platforms is empty, so null also shows that the
  // missing package is not reached.
  lib::Answer none = call(table, "plugin:updater|check", Json::object());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  ::unsetenv("MARLEVON_UPDATER_ENDPOINT");
  ::unsetenv("MARLEVON_UPDATER_PUBKEY");
}
