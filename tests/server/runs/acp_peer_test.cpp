// Checks against the real protocol-mode agents, when their npm packages are installed in the folder
// that MARLEVON_PEER_AGENTS names (its node_modules/.bin); skipped otherwise, so a machine without
// network never fails for them. Without an account each must end as a failed run whose stderr
// event carries the agent's own error text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "server/runs/run_queue.hpp"
#include "support/test_support.hpp"

using namespace marlevon;
using namespace marlevon::server;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class PeerAgent : public ::testing::TestWithParam<const char*> {};

TEST_P(PeerAgent, WithoutAnAccountTheRunFailsWithTheAgentsOwnText) {
  const char* dir = std::getenv("MARLEVON_PEER_AGENTS");
  if (!dir || !*dir) GTEST_SKIP() << "MARLEVON_PEER_AGENTS is not set";
  fs::path bin = fs::path(dir) / "node_modules/.bin";
  if (!fs::exists(bin / GetParam())) GTEST_SKIP() << GetParam() << " is not installed in " << bin;

  test::TempHome home;  // no account, no settings of the developer's
  test::TempDir project;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
  for (const char* key : {"GEMINI_API_KEY", "GOOGLE_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}) ::unsetenv(key);

  auto [runner, rx] = Runner::create(project.path());
  RunRequest r;
  r.project_id = "peer";
  r.annotation_id = "a1";
  r.prompt = "Say hello";
  r.provider = GetParam();
  runner->enqueue(r);

  std::vector<std::string> stderr_texts;
  std::optional<std::int32_t> code;
  bool exited = false;
  while (auto item = rx.receive_blocking(120s)) {
    if (auto* a = std::get_if<RunAgent>(&item->second)) {
      if (auto* s = std::get_if<AgentStderr>(&a->event)) stderr_texts.push_back(s->text);
    }
    if (auto* x = std::get_if<RunExit>(&item->second)) {
      code = x->code;
      exited = true;
      break;
    }
  }
  if (!exited) runner->cancel("a1");
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(exited) << GetParam() << " did not end within 120 s";
  EXPECT_EQ(code, 1);
  bool some_text = false;
  for (const auto& t : stderr_texts) {
    some_text = some_text || !t.empty();
    std::cerr << GetParam() << " stderr: " << t.substr(0, 200) << "\n";
  }
  EXPECT_TRUE(some_text) << "no stderr event carried the agent's error";
}

INSTANTIATE_TEST_SUITE_P(Agents, PeerAgent, ::testing::Values("opencode", "gemini"));

}  // namespace
