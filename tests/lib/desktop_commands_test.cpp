// delete_project and list_annotations through the command table, on a temporary data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/json.hpp"
#include "lib/commands.hpp"
#include "server/store.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using marlevon::core::Json;
using marlevon::lib::Answer;
using marlevon::test::read_file;
using marlevon::test::TempHome;
using marlevon::test::write_file;

namespace {

Answer call(const std::string& name, const Json& args) {
  Answer out = std::unexpected(std::string("no answer"));
  int answers = 0;
  marlevon::lib::dispatch(name, args, [&](Answer a) {
    out = std::move(a);
    ++answers;
  });
  EXPECT_EQ(answers, 1) << name;
  return out;
}

fs::path annotations_file(const TempHome& home, const std::string& id) {
  return home.data_dir() / "projects" / id / "annotations.json";
}

}  // namespace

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
  EXPECT_EQ(marlevon::core::dump_compact(*a), c.expected);
}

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

  write_file(annotations_file(home, "p2"), "[\"\xff\xfe\"]");
  a = call("list_annotations", Json{{"projectId", "p2"}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "stream did not contain valid UTF-8");
}

TEST(ListAnnotationsErrors, IdsThatAreNoSingleComponentReadNothing) {
  TempHome home;
  // A file the ids below would reach if they were used as paths.
  write_file(home.data_dir() / "projects" / "annotations.json", R"([{"id":"leak"}])");
  write_file(home.data_dir() / "annotations.json", R"([{"id":"leak"}])");
  for (const char* id : {"..", ".", "", "/", "a/..", "../projects"}) {
    Answer a = call("list_annotations", Json{{"projectId", id}});
    ASSERT_TRUE(a) << id;
    EXPECT_EQ(*a, Json::array()) << id;
  }
}

TEST(DeleteProject, RemovesTheProjectAndItsAnnotationsButKeepsScreenshots) {
  TempHome home;
  auto p = marlevon::server::store::get_or_create_project("/tmp/site");
  ASSERT_TRUE(p) << p.error().message;
  auto keep = marlevon::server::store::get_or_create_project("/tmp/other");
  ASSERT_TRUE(keep);
  write_file(annotations_file(home, p->id), R"([{"id":"a"}])");
  const fs::path shot = home.data_dir() / p->id / "screenshots" / "a.png";
  write_file(shot, "png");

  Answer a = call("delete_project", Json{{"projectId", p->id}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, Json(nullptr));
  EXPECT_FALSE(fs::exists(home.data_dir() / "projects" / p->id));
  EXPECT_EQ(read_file(shot), "png");
  auto left = marlevon::server::store::list_projects();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, keep->id);
}

TEST(DeleteProject, UnknownIdStillSucceedsAndDeletesThatFolder) {
  TempHome home;
  write_file(annotations_file(home, "ghost"), "[]");
  Answer a = call("delete_project", Json{{"projectId", "ghost"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(fs::exists(home.data_dir() / "projects" / "ghost"));
  EXPECT_TRUE(fs::exists(home.data_dir() / "projects.json"));
}

TEST(DeleteProject, FailedListWriteKeepsTheFolder) {
  TempHome home;
  write_file(annotations_file(home, "p1"), "[]");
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
  for (const char* id : {"..", ".", "", "/", "x/..", "../Marlevon"}) {
    Answer a = call("delete_project", Json{{"projectId", id}});
    ASSERT_TRUE(a) << id << ": " << a.error();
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
  fs::create_directory_symlink(outside.path(), home.data_dir() / "projects" / "p1" / "link");
  Answer a = call("delete_project", Json{{"projectId", "p1"}});
  ASSERT_TRUE(a) << a.error();
  EXPECT_FALSE(fs::exists(home.data_dir() / "projects" / "p1"));
  EXPECT_EQ(read_file(outside.path() / "precious.txt"), "keep");
}
