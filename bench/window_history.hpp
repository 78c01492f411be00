/*
 * Builds an annotations file of a chosen size from generated data. Sizes flow downwards:
 * write_history turns the file's target into a budget per task, task fills that budget with stored
 * events, and filler supplies text of exact length. The task index drives ids, times, statuses and
 * text seeds, with no clock or random source, so the same size gives the same tasks on each run.
 */
#pragma once
// Histories of realistic annotations for the window benchmarks: each task with its conversation,
// activity, changes and many stored agent events (tool events carrying file contents), written in
// the store's own form.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "server/store/types.hpp"
#include "support/test_support.hpp"

namespace marlevon::bench {

namespace server = marlevon::server;
using marlevon::core::Json;

// Months are counted as 28 days, so the date exists in whichever month it lands: 40330 minutes is
// day 29, which becomes 2026-02-01T00:10. The month stays within 12 for counts from 0 up to
// 483839.
inline std::string stamp(int minutes) {
  char buf[40];
  int day = 1 + minutes / (24 * 60), hour = (minutes / 60) % 24, minute = minutes % 60;
  std::snprintf(buf, sizeof buf, "2026-%02d-%02dT%02d:%02d:00.000Z", 1 + (day - 1) / 28, 1 + (day - 1) % 28, hour,
                minute);
  return buf;
}

inline std::string filler(std::size_t n, int seed) {
  static const char* words[] = {"const ", "value ", "return ", "button", "{ ", "} ", "=> ", "class=\"card\" ",
                                "\n", "margin: 0 auto;", "import ", "export ", "props.", "<div>", "</div>"};
  std::string out;
  out.reserve(n + 16);
  // Since 7 and 15 share no factor, the walk visits all fifteen words before repeating. Seeds that
  // differ by a multiple of 15 give the same text.
  for (int i = seed; out.size() < n; ++i) out += words[(i * 7 + seed) % 15];
  // The loop stops at or past n, so the last word may be cut short.
  out.resize(n);
  return out;
}

// One task of a finished run, of about `bytes` (most of it in stored events, as in real use).
inline server::Annotation task(int i, std::size_t bytes) {
  server::Annotation a;
  a.id = "task-" + std::to_string(i);
  a.project_id = "p1";
  a.feedback = "Task " + std::to_string(i) + ": make the pricing card heading wrap after the second word on mobile";
  a.selector = "main > section.pricing > div:nth-child(" + std::to_string(i % 7 + 1) + ") > h2";
  a.url = "http://localhost:5173/pricing?plan=" + std::to_string(i);
  const server::Status statuses[] = {server::Status::Completed, server::Status::Completed, server::Status::Failed,
                                     server::Status::Review, server::Status::Closed};
  a.status = statuses[i % 5];
  // Index 2 of each five is the Failed entry in statuses, so this test must move with that array.
  a.stage = i % 5 == 2 ? "Failed (exit 1)" : "Completed";
  a.provider = "claude";
  a.session_id = "session-" + std::to_string(i);
  a.messages.emplace();
  a.messages->push_back({stamp(i * 10), server::Role::User, a.feedback});
  a.messages->push_back({stamp(i * 10 + 1), server::Role::Assistant,
                         "I looked at the card.\n\n```css\n" + filler(600, i) + "\n```\n\nDone: " + filler(800, i + 1)});
  a.activity.emplace();
  for (int k = 0; k < 8; ++k) a.activity->push_back({stamp(i * 10 + 1), "Reading src/components/Card" + std::to_string(k) + ".vue", server::Role::Assistant});
  a.changes.emplace();
  for (int k = 0; k < 2; ++k) {
    server::Change c;
    c.file_path = "src/components/Pricing" + std::to_string(k) + ".vue";
    c.old_string = filler(300, i + k);
    c.new_string = filler(320, i + k + 3);
    a.changes->push_back(std::move(c));
  }
  // Copied only after the loop above has filled the changes.
  if (a.status == server::Status::Review) a.proposed_changes = a.changes;
  a.events.emplace();
  // Starts at a flat allowance for the parts built above, so a budget of 6000 or less leaves the
  // event list present but empty. The count ignores JSON escaping, and the last event may
  // overshoot.
  std::size_t size = 6000;
  for (int k = 0; size < bytes; ++k) {
    server::StoredEvent e;
    e.ts = stamp(i * 10 + 1);
    if (k % 3 == 0) {
      // A tool's answer: a whole file's contents.
      std::string content = filler(k % 2 ? 6000 : 2500, k);
      e.type = "user";
      e.data = Json{{"type", "user"},
                    {"message", {{"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", "t" + std::to_string(k)},
                                                           {"content", content}}})}}}};
      size += content.size() + 120;
    } else {
      std::string text = filler(300, k);
      e.type = "assistant";
      e.data = Json{{"type", "assistant"}, {"message", {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}}};
      size += text.size() + 120;
    }
    a.events->push_back(std::move(e));
  }
  a.created_at = stamp(i * 10);
  a.updated_at = stamp(i * 10 + 2);
  return a;
}

// The annotations file of about `bytes`, in the form the store writes; answers its size and the
// feedback of the first tasks, newest first.
inline std::size_t write_history(const std::filesystem::path& file, std::size_t bytes, std::vector<std::string>& newest) {
  // At least four tasks' worth of budget: 400000 bytes gives 100000 each, while large files are
  // capped at 163840 and get more tasks instead.
  const std::size_t per_task = std::min<std::size_t>(bytes / 4, 160 * 1024);
  std::string text = "[";
  std::vector<std::string> feedback;
  // The 2 is the closing "\n]", so the file is never smaller than asked. Whole tasks are added, so
  // it can be larger.
  for (int i = 0; text.size() + 2 < bytes; ++i) {
    server::Annotation a = task(i, per_task);
    text += i ? ",\n  " : "\n  ";
    marlevon::core::JsonWriter w(text, marlevon::core::JsonWriter::kPretty, 2);
    server::write_json(w, a);
    feedback.push_back(a.feedback);
  }
  text += "\n]";
  std::filesystem::create_directories(file.parent_path());
  marlevon::test::write_file(file, text);
  // Tasks are written oldest first, so reversing puts the last one at index 0. Earlier contents of
  // newest are replaced.
  newest.assign(feedback.rbegin(), feedback.rend());
  return text.size();
}

}  // namespace marlevon::bench
