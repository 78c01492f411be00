// delete_project and list_annotations through the command table, on a temporary data folder.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <string>

#include "core/json.hpp"
#include "lib/commands.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

namespace fs = std::filesystem;
using marlevon::core::Json;
using marlevon::lib::Answer;
using marlevon::test::read_file;
using marlevon::test::TempHome;
using marlevon::test::write_file;

namespace {

// One call and its one answer (list_annotations answers from another thread).
Answer call(const std::string& name, const Json& args) {
  // Held by a shared pointer that the callback copies, so an answer arriving after the wait has
  // run out still finds living memory.
  struct Answers {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<Answer> got;
  };
  auto answers = std::make_shared<Answers>();
  // The mutex is not held during dispatch. A command may therefore answer at once in this thread,
  // before dispatch returns, without a deadlock.
  marlevon::lib::dispatch(name, args, [answers](Answer a) {
    std::lock_guard lock(answers->mutex);
    answers->got.push_back(std::move(a));
    answers->done.notify_all();
  });
  std::unique_lock lock(answers->mutex);
  // The predicate covers an answer that came before the wait began, as well as spurious wakeups. A
  // command that stays silent makes the check below fail after 20 s and does not hang the test.
  answers->done.wait_for(lock, std::chrono::seconds(20), [&] { return !answers->got.empty(); });
  // Released during the sleep so that a second callback could get in and be counted.
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a second answer would be a fault
  lock.lock();
  EXPECT_EQ(answers->got.size(), 1u) << name;
  return answers->got.empty() ? Answer(std::unexpected(std::string("no answer"))) : answers->got.front();
}

fs::path annotations_file(const TempHome& home, const std::string& id) {
  return home.data_dir() / "projects" / id / "annotations.json";
}

}  // namespace

// One row of the table below. The name becomes part of the test's name, so it must be unique and
// made of letters, digits and underscores.
struct ListCase {
  std::string name;
  std::string file;  // "" = no file at all
  std::string expected;
};

class ListAnnotations : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListAnnotations, AnswersTheStoredEntries) {
  TempHome home;
  const ListCase& c = GetParam();
  if (!c.file.empty()) write_file(annotations_file(home, "p1"), c.file);
  Answer a = call("list_annotations", Json{{"projectId", "p1"}});
  ASSERT_TRUE(a) << a.error();
  // Compares the text and not just the values, so a change in key order would show.
  EXPECT_EQ(marlevon::core::dump_compact(*a), c.expected);
}

// Text that is no JSON array answers as an empty list. The NUL case passes its length, 25, because
// a string built from the bare literal would stop after the first 12 characters, which are a valid
// list. Entries are sorted by createdAt, newest first: February comes before the two January
// entries, and those keep their file order. Entries without a text in createdAt, here a number, a
// missing key and a bare 7, go to the end in file order.
INSTANTIATE_TEST_SUITE_P(
    Files, ListAnnotations,
    ::testing::Values(
        ListCase{"NoFile", "", "[]"},
        ListCase{"EmptyObject", "{}", "[]"},
        ListCase{"BrokenText", "[{\"id\":", "[]"},
        ListCase{"NotAnArray", "\"text\"", "[]"},
        ListCase{"TextAfterANulByte", std::string("[{\"id\":\"a\"}]\0,{\"id\":\"b\"}]", 25), "[]"},
        // Earlier, later, same earlier: the later first, then the two earlier in file order.
        ListCase{"NewestFirstStable",
                 R"([{"id":"a","createdAt":"2024-01-01T00:00:00.000Z"},{"id":"b","createdAt":"2024-02-01T00:00:00.000Z"},{"id":"c","createdAt":"2024-01-01T00:00:00.000Z"}])",
                 R"([{"id":"b","createdAt":"2024-02-01T00:00:00.000Z"},{"id":"a","createdAt":"2024-01-01T00:00:00.000Z"},{"id":"c","createdAt":"2024-01-01T00:00:00.000Z"}])"},
        ListCase{"WithoutOrNumericCreatedAtLast",
                 R"([{"id":"n","createdAt":5},{"id":"none"},{"id":"t","createdAt":"2024-01-01T00:00:00.000Z"},7])",
                 R"([{"id":"t","createdAt":"2024-01-01T00:00:00.000Z"},{"id":"n","createdAt":5},{"id":"none"},7])"},
        ListCase{"EventsKept", R"([{"id":"a","events":[{"type":"x"}],"createdAt":"c"}])",
                 R"([{"id":"a","events":[{"type":"x"}],"createdAt":"c"}])"},
        // No defaults, no dropped keys, key order kept.
        ListCase{"ExactlyAsStored", R"([{"zeta":1,"id":"x","status":"weird","extra":{"k":[1,2]}}])",
                 R"([{"zeta":1,"id":"x","status":"weird","extra":{"k":[1,2]}}])"}),
    [](const auto& info) { return info.param.name; });

TEST(ListAnnotationsErrors, UnreadableFileIsAnErrorNotAnEmptyList) {
  TempHome home;
  fs::create_directories(annotations_file(home, "p1"));  // a folder where the file belongs
  Answer a = call("list_annotations", Json{{"projectId", "p1"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Is a directory");

  // The brackets and quotes are in order, but the two bytes inside the string are not UTF-8. This
  // is reported as an error, unlike broken JSON, which answers as an empty list.
  write_file(annotations_file(home, "p2"), "[\"\xff\xfe\"]");
  a = call("list_annotations", Json{{"projectId", "p2"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "stream did not contain valid UTF-8");
}

TEST(ListAnnotationsErrors, IdsThatAreNoSingleComponentReadNothing) {
  TempHome home;
  // A file the ids below would reach if they were used as paths.
  write_file(home.data_dir() / "projects" / "annotations.json", R"([{"id":"leak"}])");
  // Joined to the projects folder, ".." would lead to this file, while "." and an empty id would
  // lead to the one written above. The answer must be an empty list and not an error.
  write_file(home.data_dir() / "annotations.json", R"([{"id":"leak"}])");
  for (const char* id : {"..", ".", "", "/", "a/..", "../projects"}) {
    Answer a = call("list_annotations", Json{{"projectId", id}});
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(*a, Json::array()) << id;
  }
}

namespace {

// Builds a record whose texts would mislead a search for "events" in the raw file. The feedback
// holds quotes, a message contains a whole "events": [] and each event's text contains closing
// brackets.
marlevon::server::Annotation stored(const std::string& id, const std::string& created, int events) {
  marlevon::server::Annotation a;
  a.id = id;
  a.project_id = "p1";
  a.feedback = "Make \"it\" blue";
  a.messages = std::vector<marlevon::server::Message>{{"t", marlevon::server::Role::Assistant, "done: \"events\": []"}};
  // A negative count leaves the member unset, 0 sets it to an empty list, and a positive count
  // adds that many entries. Absent and empty are thus separate cases.
  if (events >= 0) {
    a.events.emplace();
    for (int i = 0; i < events; ++i)
      a.events->push_back({"t", "assistant", Json{{"type", "assistant"}, {"text", "]} \"events\""}}});
  }
  a.site_context = Json{{"events", Json::array({1})}};  // not the record's own member
  a.created_at = created;
  a.updated_at = created;
  return a;
}

// The default answer in the window's form: every entry's own `events` taken out, but for a failed
// one, which keeps the agent's error output among them.
Json window_form(Json list) {
  // Works on its own copy, so the caller's list keeps its events. Entries that are no object, or
  // have no events, pass through as they are.
  for (auto& v : list) {
    if (!v.is_object() || !v.contains("events")) continue;
    // A missing status is read as null, which differs from "failed", so such an entry loses its
    // events as well.
    if (v.value("status", Json()) != "failed") {
      v.erase("events");
      continue;
    }
    Json kept = Json::array();
    // The object check comes first because value() throws on anything else. For the events
    // [{"type":"raw"},2] the first is kept and the 2 is dropped.
    for (const auto& e : v["events"])
      if (e.is_object() && (e.value("type", "") == "stderr" || e.value("type", "") == "raw")) kept.push_back(e);
    // Assigning to the existing key keeps its place among the others, which matters because the
    // results are compared as text.
    v["events"] = kept;
  }
  return list;
}

}  // namespace

// Without `events`: the entries as the default answer has them but for that member (a failed one
// keeps the agent's error output), whether the file is in the store's own form or was written by
// hand.
TEST(ListAnnotationsForTheWindow, LeavesOutEventsAndNothingElse) {
  TempHome home;
  namespace store = marlevon::server::store;
  // The three records have three events, an empty list and no list at all. Their dates differ from
  // the order of insertion, so the answer is f, b, c, a.
  ASSERT_TRUE(store::insert_annotation(stored("a", "2024-01-01T00:00:00.000Z", 3)));
  ASSERT_TRUE(store::insert_annotation(stored("b", "2024-03-01T00:00:00.000Z", 0)));
  ASSERT_TRUE(store::insert_annotation(stored("c", "2024-02-01T00:00:00.000Z", -1)));
  auto failed = stored("f", "2024-04-01T00:00:00.000Z", 2);
  failed.status = marlevon::server::Status::Failed;
  // The failed record now has two assistant events and one of type stderr; only the last may
  // remain in the light answer.
  failed.events->push_back({"t", "stderr", Json{{"type", "stderr"}, {"text", "boom"}}});
  ASSERT_TRUE(store::insert_annotation(failed));
  const std::string written = read_file(annotations_file(home, "p1"));
  const std::string by_hand = Json::parse(written).dump();  // compact: not the store's form
  // Has "events" as the first, a middle and the last member of an entry, so leaving it out must
  // work with the comma on either side.
  const std::string first_member =
      R"([{"events":[1],"id":"x"},{"id":"y","events":[],"z":1},{"id":"z","status":"failed","events":[{"type":"raw"},2]}])";
  for (const std::string& text : {written, by_hand, first_member}) {
    write_file(annotations_file(home, "p1"), text);
    Answer all = call("list_annotations", Json{{"projectId", "p1"}});
    Answer light = call("list_annotations", Json{{"projectId", "p1"}, {"events", false}});
    Answer with = call("list_annotations", Json{{"projectId", "p1"}, {"events", true}});
    ASSERT_TRUE(all && light && with);
    // The expected text is derived from the full answer to the same file, so this checks the
    // difference between the two forms and not the list itself.
    EXPECT_EQ(marlevon::core::dump_compact(*light), marlevon::core::dump_compact(window_form(*all))) << text;
    EXPECT_EQ(marlevon::core::dump_compact(*with), marlevon::core::dump_compact(*all));
    // One entry only: the shown task's fresh copy.
    for (const char* id : {"b", "f", "y", "none"}) {
      // "b" and "f" are found only in the first two texts and "y" only in the third. An id that
      // matches nothing gives an empty list, not an error.
      Answer one = call("list_annotations", Json{{"projectId", "p1"}, {"events", false}, {"id", id}});
      ASSERT_TRUE(one);
      Json expected = Json::array();
      for (const auto& v : window_form(*all))
        if (v.value("id", "") == id) expected.push_back(v);
      EXPECT_EQ(marlevon::core::dump_compact(*one), marlevon::core::dump_compact(expected)) << id;
    }
  }
  Answer bad = call("list_annotations", Json{{"projectId", "p1"}, {"events", "no"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `events` for command `list_annotations`: invalid type: string \"no\", expected a boolean");
}

// With `since`: "unchanged" while the file is the one of that answer; any save (this program's,
// another program's by rename, or a hand edit in place) makes the next answer the new list.
TEST(ListAnnotationsForTheWindow, AnswersUnchangedUntilTheFileChanges) {
  TempHome home;
  namespace store = marlevon::server::store;
  // Once "since" is among the arguments, even as null, the answer is an object with an identity
  // and no longer a bare array.
  auto ask = [](const Json& since) {
    Answer a = call("list_annotations", Json{{"projectId", "p1"}, {"events", false}, {"since", since}});
    EXPECT_TRUE(a) << a.error();
    return a ? *a : Json();
  };
  // No file yet: an identity of its own, and unchanged until one is there.
  Json first = ask(nullptr);
  EXPECT_EQ(first, Json({{"identity", "none"}, {"annotations", Json::array()}}));
  EXPECT_EQ(ask("none"), Json({{"identity", "none"}, {"unchanged", true}}));

  // Checks one change in both directions. The old identity must bring the full list under a new
  // identity, and asking again with the new one must give only "unchanged". The answer is returned
  // so that the next step can start from its identity.
  auto changed = [&](const Json& before, const std::string& why) {
    Json now = ask(before["identity"]);
    EXPECT_FALSE(now.contains("unchanged")) << why;
    EXPECT_NE(now["identity"], before["identity"]) << why;
    EXPECT_EQ(ask(now["identity"]), Json({{"identity", now["identity"]}, {"unchanged", true}})) << why;
    return now;
  };
  ASSERT_TRUE(store::insert_annotation(stored("a", "2024-01-01T00:00:00.000Z", 2)));
  Json one = changed(first, "inserted");
  ASSERT_EQ(one["annotations"].size(), 1u);
  EXPECT_FALSE(one["annotations"][0].contains("events"));

  // The same id and the same timestamps as before, so only the feedback tells the two versions
  // apart.
  auto a = stored("a", "2024-01-01T00:00:00.000Z", 2);
  a.feedback = "Make it red";
  ASSERT_TRUE(marlevon::test::replace_annotation(a));
  Json two = changed(one, "saved");
  EXPECT_EQ(two["annotations"][0]["feedback"], "Make it red");

  // Replaced by hand, in place, with text of the same length.
  std::string text = read_file(annotations_file(home, "p1"));
  // Both phrases are 11 characters long, so the size of the file stays the same and cannot give
  // the change away.
  text.replace(text.find("Make it red"), 11, "Make it tan");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a new modification time
  {
    // Opening for input and output does not cut the file to zero length or create a new one. The
    // text is written over the old bytes of the same file, unlike a save by rename.
    std::ofstream out(annotations_file(home, "p1"), std::ios::in | std::ios::out | std::ios::binary);
    out << text;
  }
  Json three = changed(two, "edited by hand");
  EXPECT_EQ(three["annotations"][0]["feedback"], "Make it tan");

  // Without `events: false` the entries are whole.
  Answer whole = call("list_annotations", Json{{"projectId", "p1"}, {"since", nullptr}});
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)["annotations"][0]["events"].size(), 2u);

  fs::remove(annotations_file(home, "p1"));
  // Without the file the identity is "none" again. That differs from the one passed in, so the
  // answer is an empty list and not "unchanged".
  EXPECT_EQ(ask(three["identity"]), Json({{"identity", "none"}, {"annotations", Json::array()}}));
}

TEST(DeleteProject, RemovesTheProjectAndItsAnnotationsButKeepsScreenshots) {
  TempHome home;
  auto p = marlevon::server::store::get_or_create_project("/tmp/site");
  ASSERT_TRUE(p) << p.error().message;
  auto keep = marlevon::server::store::get_or_create_project("/tmp/other");
  ASSERT_TRUE(keep);
  write_file(annotations_file(home, p->id), R"([{"id":"a"}])");
  // Screenshots lie under <data folder>/<id>, outside the projects/<id> folder that the command
  // removes.
  const fs::path shot = home.data_dir() / p->id / "screenshots" / "a.png";
  write_file(shot, "png");

  Answer a = call("delete_project", Json{{"projectId", p->id}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, Json(nullptr));
  EXPECT_FALSE(fs::exists(home.data_dir() / "projects" / p->id));
  EXPECT_EQ(read_file(shot), "png");
  // The second project shows that only the entry with the given id leaves the list.
  auto left = marlevon::server::store::list_projects();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, keep->id);
}

TEST(DeleteProject, UnknownIdStillSucceedsAndDeletesThatFolder) {
  TempHome home;
  // Creates a folder for an id that no project list names; there is no projects.json at this
  // point.
  write_file(annotations_file(home, "ghost"), "[]");
  Answer a = call("delete_project", Json{{"projectId", "ghost"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(fs::exists(home.data_dir() / "projects" / "ghost"));
  // The list is written even though there was no entry to take out.
  EXPECT_TRUE(fs::exists(home.data_dir() / "projects.json"));
}

TEST(DeleteProject, FailedListWriteKeepsTheFolder) {
  TempHome home;
  write_file(annotations_file(home, "p1"), "[]");
  // A folder at the list's name makes its write fail. The annotations must still be there
  // afterwards, so the list has to be written before the folder is deleted. In the other order a
  // failure would leave a listed project without its data.
  fs::create_directories(home.data_dir() / "projects.json");  // the list cannot be written
  Answer a = call("delete_project", Json{{"projectId", "p1"}});
  ASSERT_FALSE(a);
  EXPECT_FALSE(a.error().empty());
  EXPECT_TRUE(fs::exists(annotations_file(home, "p1")));
}

TEST(DeleteProject, IdsThatAreNoSingleComponentTouchNoFolder) {
  TempHome home;
  write_file(home.data_dir() / "projects" / "x" / "annotations.json", "[]");
  write_file(home.data_dir() / "settings.json", "{}");
  // Joined to the projects folder, ".." would name the data folder itself, "x/.." and "." the
  // folder of all projects, and "/" the root of the file system. A recursive delete of any of them
  // would take far more than one project.
  for (const char* id : {"..", ".", "", "/", "x/..", "../Marlevon"}) {
    Answer a = call("delete_project", Json{{"projectId", id}});
    ASSERT_TRUE(a) << id << ": " << a.error();
    // Such an id is answered like an unknown one, with success and null.
    EXPECT_EQ(*a, Json(nullptr));
  }
  EXPECT_TRUE(fs::exists(home.data_dir() / "projects" / "x" / "annotations.json"));
  EXPECT_TRUE(fs::exists(home.data_dir() / "settings.json"));
  EXPECT_TRUE(fs::exists(home.data_dir() / "projects.json"));  // the list was still rewritten
}

TEST(DeleteProject, DoesNotFollowLinksInsideTheFolder) {
  TempHome home;
  marlevon::test::TempDir outside;
  write_file(outside.path() / "precious.txt", "keep");
  fs::create_directories(home.data_dir() / "projects" / "p1");
  // The removal must delete this link as an entry of the folder and not descend into the folder it
  // points to.
  fs::create_directory_symlink(outside.path(), home.data_dir() / "projects" / "p1" / "link");
  Answer a = call("delete_project", Json{{"projectId", "p1"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(fs::exists(home.data_dir() / "projects" / "p1"));
  // The project's folder is gone, link included, while the file behind the link keeps its text.
  EXPECT_EQ(read_file(outside.path() / "precious.txt"), "keep");
}
