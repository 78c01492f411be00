// The agent tools as one fake agent script: a folder of links first on PATH, with the fake's log
// and scenario files. PATH and the fake's variables are restored when the object goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/test_support.hpp"

namespace marlevon::test {

class FakeAgents {
 public:
  // script: "fake_agent.py" (line mode, FAKE_AGENT_*) or "fake_acp_agent.py" (protocol, FAKE_ACP_*).
  FakeAgents(const std::string& script, std::initializer_list<const char*> tools)
      : prefix_(script == "fake_acp_agent.py" ? "FAKE_ACP_" : "FAKE_AGENT_") {
    std::filesystem::create_directories(bin());
    for (const char* tool : tools) std::filesystem::create_symlink(source_dir() / "tests/fake_agents" / script, bin() / tool);
    if (const char* p = ::getenv("PATH")) old_path_ = p;
    ::setenv("PATH", (bin().string() + ":/usr/local/bin:/usr/bin:/bin").c_str(), 1);
    ::setenv((prefix_ + "LOG").c_str(), log().c_str(), 1);
    ::setenv((prefix_ + "SCENARIO").c_str(), scenario_file().c_str(), 1);
  }
  ~FakeAgents() {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::unsetenv((prefix_ + "LOG").c_str());
    ::unsetenv((prefix_ + "SCENARIO").c_str());
  }
  FakeAgents(const FakeAgents&) = delete;
  FakeAgents& operator=(const FakeAgents&) = delete;

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path log() const { return dir_.path() / "agent.log"; }
  std::filesystem::path scenario_file() const { return dir_.path() / "scenario.json"; }
  void scenario(const core::Json& s) const { write_file(scenario_file(), s.dump()); }

  // Every message the fake logged, in order.
  std::vector<core::Json> logged() const {
    std::vector<core::Json> out;
    std::ifstream in(log());
    for (std::string line; std::getline(in, line);) out.push_back(core::Json::parse(line));
    return out;
  }
  // The messages logged whole so far; none is parsed, so one being written is not counted.
  std::size_t logged_count() const {
    std::ifstream in(log(), std::ios::binary);
    std::size_t lines = 0;
    for (char c; in.get(c);) lines += c == '\n';
    return lines;
  }

 private:
  TempDir dir_;
  std::string prefix_;
  std::string old_path_;
};

}  // namespace marlevon::test
