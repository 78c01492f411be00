// The setup commands as the window calls them: through the command table.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "lib/commands.hpp"
#include "server/project_server.hpp"
#include "server/store/store.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace lib = marlevon::lib;
using lib::Answer;
using lib::Json;
using marlevon::test::read_file;
using marlevon::test::TempDir;
using marlevon::test::TempHome;
using marlevon::test::write_file;
using namespace std::chrono_literals;

namespace {

// Runs one command and waits for its answer. The callback holds the promise by shared pointer, so
// an answer that comes after the 30 seconds still finds a live promise to set. Running out of time
// becomes the error "no answer", so a stuck command fails its test instead of hanging the run. The
// callback may fire once at most, since a second set_value throws.
Answer call(const std::string& name, const Json& args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  lib::dispatch(name, args, [promise](Answer a) { promise->set_value(std::move(a)); });
  if (future.wait_for(30s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
  return future.get();
}

// The body comes without the interpreter line, which is put in front here. Mode 0755 is what lets
// the file be started as a program by its path.
std::string script(const fs::path& file, const std::string& body) {
  write_file(file, "#!/bin/sh\n" + body);
  ::chmod(file.c_str(), 0755);
  return file.string();
}

// A home with a login shell that logs each start and answers with one folder of fake programs.
class SetupCommands : public ::testing::Test {
 protected:
  // The fake shell has the log and bin paths baked into its text, so both are set before it is
  // written. It ignores its arguments: with bin at /tmp/h/fakebin it appends "started" to the log
  // and prints __MARLEVON_PATH__/tmp/h/fakebin__MARLEVON_PATH__. SHELL is switched last, once the
  // script exists.
  void SetUp() override {
    bin = home.path() / "fakebin";
    fs::create_directories(bin);
    log = home.path() / "shell.log";
    shell = script(home.path() / "shell",
                   "echo started >> '" + log.string() + "'\nprintf '__MARLEVON_PATH__%s__MARLEVON_PATH__' '" +
                       bin.string() + "'\n");
    // Copied into a string, because the pointer from getenv need not stay valid after the setenv
    // on the next line.
    old_shell = std::getenv("SHELL") ? std::getenv("SHELL") : "";
    setenv("SHELL", shell.c_str(), 1);
  }
  void TearDown() override { setenv("SHELL", old_shell.c_str(), 1); }

  // gtest builds a new fixture object for each test, so every test has its own home, and it exists
  // before SetUp asks for its path.
  TempHome home;
  fs::path bin, log;
  std::string shell, old_shell;
};

std::uint16_t free_port() { return marlevon::test::free_loopback_port(); }

// One HTTP/1.1 POST on a fresh connection; answers the whole response text.
std::string post(std::uint16_t port, const std::string& path, const std::string& auth, const std::string& body) {
  int fd = marlevon::test::connect_loopback(port, 10);
  // A failed connection gives an empty response, which then fails the caller's status check and
  // shows up as a test failure.
  if (fd < 0) return "";
  // "Connection: close" has the server end the connection after its answer, and the read until
  // close below depends on that. Accept names both JSON and event streams, as MCP over HTTP asks
  // of a client. Content-Length counts bytes, which is what size() gives.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
                    "\r\nAuthorization: " + auth +
                    "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                    "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  marlevon::test::send_all(fd, req);
  std::string out = marlevon::test::read_to_close(fd);
  ::close(fd);
  return out;
}

}  // namespace

// Ids are matched exactly: "Claude" is refused although "claude" is a known id, and so is the
// empty string.
TEST_F(SetupCommands, UnknownAgentIdsAreRefusedBeforeAnyWork) {
  for (const char* command : {"detect_agent", "validate_agent_path"}) {
    for (const char* id : {"opencode", "Claude", ""}) {
      // Both commands get a path, so validate_agent_path cannot fail over a missing key first.
      // detect_agent has no use for it and must still report the id.
      auto got = call(command, Json{{"id", id}, {"path", "/bin/sh"}});
      ASSERT_FALSE(got) << command << " " << id;
      EXPECT_EQ(got.error(), "Unknown agent \"" + std::string(id) + "\"") << command;
    }
  }
  // The fake shell writes its log on each start, so a missing log proves that the id was checked
  // before any shell ran.
  EXPECT_FALSE(fs::exists(log)) << "a login shell was started";
}

TEST_F(SetupCommands, ArgumentErrors) {
  // Known bytes to compare with at the end, so that a refused save which still wrote something
  // would show.
  write_file(home.data_dir() / "settings.json", R"({"defaultAgent":"codex"})");
  struct Case {
    const char* command;
    Json args;
    std::string error;
  };
  // The cases cover missing keys, wrong types and a number out of range: 70000 does not fit u16,
  // whose largest value is 65535. A fault deep inside the settings, such as agents.claude being 5,
  // is still reported under the argument name `settings`. The texts are compared whole, so the
  // wording is part of what callers get.
  for (const Case& c : {
           Case{"detect_agent", Json::object(),
                "invalid args `id` for command `detect_agent`: command detect_agent missing required key id"},
           Case{"validate_agent_path", Json{{"id", "claude"}},
                "invalid args `path` for command `validate_agent_path`: command validate_agent_path missing required key path"},
           Case{"validate_agent_path", Json{{"id", 5}, {"path", "x"}},
                "invalid args `id` for command `validate_agent_path`: invalid type: integer `5`, expected a string"},
           Case{"save_agent_settings", Json{{"settings", "x"}},
                "invalid args `settings` for command `save_agent_settings`: invalid type: string \"x\", expected struct AgentSettings"},
           Case{"save_agent_settings", Json{{"settings", {{"agents", {{"claude", 5}}}}}},
                "invalid args `settings` for command `save_agent_settings`: invalid type: integer `5`, expected struct AgentPref"},
           Case{"save_agent_settings", Json::object(),
                "invalid args `settings` for command `save_agent_settings`: command save_agent_settings missing required key settings"},
           Case{"setup_project", Json{{"dir", "/tmp/x"}, {"port", 70000}},
                "invalid args `port` for command `setup_project`: invalid value: integer `70000`, expected u16"},
           Case{"connect_editors", Json{{"port", 4747u}},
                "invalid args `dir` for command `connect_editors`: command connect_editors missing required key dir"},
       }) {
    auto got = call(c.command, c.args);
    ASSERT_FALSE(got) << c.command << " " << c.args.dump();
    EXPECT_EQ(got.error(), c.error);
  }
  // Four of the cases aim at saving settings or setting up a project, yet neither the file nor the
  // project list may change.
  EXPECT_EQ(read_file(home.data_dir() / "settings.json"), R"({"defaultAgent":"codex"})");
  EXPECT_TRUE(marlevon::server::store::list_projects().empty());
}

TEST_F(SetupCommands, AgentSettingsRoundTrip) {
  // With no settings file yet, the answer is a null default and an empty agent list, not an error.
  EXPECT_EQ(call("get_agent_settings", Json::object()), Json::parse(R"({"defaultAgent":null,"agents":{}})"));
  // The input is cleaned on the way in: " ~/g " loses its blanks and its ~ becomes the home
  // folder, a missing `enabled` turns into true, and the agent "x" is dropped.
  auto saved = call("save_agent_settings",
                    Json{{"settings", Json::parse(R"({"defaultAgent":"gemini","agents":{"gemini":{"customPath":" ~/g "},"x":{}}})")}});
  ASSERT_TRUE(saved) << saved.error();
  std::string expected = R"({"defaultAgent":"gemini","agents":{"gemini":{"enabled":true,"customPath":")" +
                         (home.path() / "g").string() + "\"}}}";
  // Comparing the dumped text checks the order of the keys as well as their values.
  EXPECT_EQ(saved->dump(), expected);
  // Reading back gives the cleaned form, so the cleaning happened before the store and not just in
  // the answer.
  EXPECT_EQ(call("get_agent_settings", Json::object())->dump(), expected);
}

TEST_F(SetupCommands, DetectionAndValidation) {
  // Placed in the one folder the fake login shell reports, which is how detection comes to find
  // it. Of the printed "codex-cli 0.46.0" the answer keeps 0.46.0.
  std::string codex = script(bin / "codex", "echo 'codex-cli 0.46.0'");
  auto all = call("detect_agents", Json::object());
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  // The agents come in a fixed order with codex second. The path is shown with the home folder
  // shortened to ~.
  EXPECT_EQ((*all)[1].dump(), R"({"id":"codex","bin":"codex","found":true,"version":"0.46.0","path":"~/fakebin/codex"})");

  auto one = call("detect_agent", Json{{"id", "codex"}});
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["path"], "~/fakebin/codex");

  // Validation takes the full path and answers with the bare version string. A path of blanks
  // counts as no path and gives an error.
  EXPECT_EQ(call("validate_agent_path", Json{{"id", "codex"}, {"path", codex}}), Json("0.46.0"));
  EXPECT_EQ(call("validate_agent_path", Json{{"id", "codex"}, {"path", "  "}}),
            Answer(std::unexpected(std::string("Nothing at this path"))));
}

TEST_F(SetupCommands, SystemCheckOnThisMachine) {
  // The fixture's shell reports just the fake folder, which holds no git, so the real /bin/sh
  // takes its place here. TearDown still restores the value saved in SetUp.
  setenv("SHELL", "/bin/sh", 1);
  auto got = call("system_check", Json::object());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)["os"], "linux");
  EXPECT_EQ((*got)["git"]["found"], true);
  EXPECT_EQ((*got)["portsTotal"], 53);
}

TEST_F(SetupCommands, SetupAndEditorsUseTheStoredToken) {
  TempDir project;
  // vite together with vue makes this "vite-vue". The folder has no HTML page, so the script tag
  // comes back as a manual step.
  write_file(project.path() / "package.json", R"({"devDependencies":{"vite":"5","vue":"3"}})");
  write_file(project.path() / "vite.config.ts", "import vue from '@vitejs/plugin-vue'\nexport default { plugins: [vue()] }\n");
  auto setup = call("setup_project", Json{{"dir", project.str()}, {"port", 4747u}});
  ASSERT_TRUE(setup) << setup.error();
  // The token is read from the store after the call, since setup_project itself creates the
  // project.
  EXPECT_EQ(setup->dump(),
            R"({"framework":"vite-vue","modified":["vite.config.ts"],"manual":["Add <script src=\"http://localhost:4747/widget.js\" data-token=\")" +
                *marlevon::server::store::list_projects().at(0).token +
                R"(\"></script> to your HTML before </body>"],"install":"npm install -D @marlevon/vite"})");
  auto editors = call("connect_editors", Json{{"dir", project.str()}, {"port", 4747u}});
  ASSERT_TRUE(editors) << editors.error();
  EXPECT_EQ(*editors, Json::parse(R"([".mcp.json",".cursor/mcp.json",".vscode/mcp.json"])"));
  // Still one project: the second command found the folder's project and its token instead of
  // adding another.
  EXPECT_EQ(marlevon::server::store::list_projects().size(), 1u);
}

// A folder that is not there is refused before anything is made: no project, no folder, no file.
TEST_F(SetupCommands, FoldersThatAreNotThereAreRefusedAndNothingIsMade) {
  // The parent is missing too, so the check for "gone" at the end would catch a command that
  // creates the whole path.
  const fs::path missing = home.path() / "gone" / "site";
  const fs::path file = home.path() / "notes.txt";
  write_file(file, "plain text\n");
  // A path below a plain file counts as not existing; "is not a folder" is kept for the file
  // itself.
  const struct {
    fs::path dir;
    std::string error;
  } folders[] = {
      {missing, missing.string() + " does not exist"},
      {file, file.string() + " is not a folder"},
      {file / "site", (file / "site").string() + " does not exist"},
  };
  for (const auto& f : folders) {
    const Json calls[] = {
        Json{{"command", "start_server"},
             {"args", {{"dir", f.dir.string()}, {"port", 0}, {"anyOrigin", false}, {"networkAccess", false}}}},
        Json{{"command", "setup_project"}, {"args", {{"dir", f.dir.string()}, {"port", 4747u}}}},
        Json{{"command", "connect_editors"}, {"args", {{"dir", f.dir.string()}, {"port", 4747u}}}},
    };
    for (const auto& c : calls) {
      auto answer = call(c["command"], c["args"]);
      // gtest evaluates the streamed text when the check fails, so the answer is read here just
      // when it holds a value. The next line then skips error(), which may not be called in that
      // case.
      EXPECT_FALSE(answer) << c.dump() << " answered " << answer->dump();
      if (answer) continue;
      EXPECT_EQ(answer.error(), f.error) << c.dump();
    }
  }
  EXPECT_TRUE(marlevon::server::store::list_projects().empty());
  EXPECT_FALSE(fs::exists(home.path() / "gone"));
  EXPECT_EQ(read_file(file), "plain text\n");
}

// The written url and token reach the MCP endpoint of the running project server.
TEST_F(SetupCommands, WrittenMcpEntryAnswersToolsList) {
  TempDir project;
  // Picked up front because the port is written into the editor files before any server runs; the
  // server must then be started on the same one.
  std::uint16_t port = free_port();
  auto editors = call("connect_editors", Json{{"dir", project.str()}, {"port", port}});
  ASSERT_TRUE(editors) << editors.error();

  marlevon::server::StartOptions options;
  options.dir = project.str();
  options.port = port;
  // Started on the same folder, the server uses the project that connect_editors made, so the
  // token in the file is the one it expects.
  auto started = marlevon::server::start_server(options);
  ASSERT_TRUE(started) << started.error().message;

  Json entry = Json::parse(read_file(project.path() / ".mcp.json"))["mcpServers"]["marlevon"];
  std::string url = entry["url"];
  std::string prefix = "http://localhost:" + std::to_string(port);
  // rfind with position 0 is a starts-with test. What follows the prefix is the path for the
  // request.
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  std::string path = url.substr(prefix.size());
  std::string auth = entry["headers"]["Authorization"];

  std::string answer = post(port, path, auth, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  auto body = answer.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  // Parsing with exceptions off gives a discarded value for bad JSON, which the object check below
  // turns into a readable failure. The 4 skips the blank line that ends the headers.
  Json rpc = Json::parse(answer.substr(body + 4), nullptr, false);
  ASSERT_TRUE(rpc.is_object()) << answer;
  EXPECT_EQ(rpc["id"], 1);
  EXPECT_TRUE(rpc["result"]["tools"].is_array() && !rpc["result"]["tools"].empty()) << rpc.dump();

  // The same request with another token must get 401, which shows that the 200 above was earned by
  // the written token.
  std::string refused = post(port, path, "Bearer wrong", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(refused.rfind("HTTP/1.1 401", 0), 0u) << refused;
  ASSERT_TRUE(marlevon::server::stop_server(started->id));
}
