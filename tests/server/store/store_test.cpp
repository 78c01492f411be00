/*
 * Runs the store's project and annotation operations against a temporary data folder and checks
 * both their answers and the bytes, permissions and inodes left on disk. Tests seed a file
 * directly or through the store, perform an operation, then read the file back and compare it with
 * the pretty-printed form of the expected list. Unparsable files must be kept aside before a new
 * list replaces them, while paths that cannot be read must block writing. Later tests change files
 * behind the store's back, from threads and from a forked process, to show that its held copy does
 * not hide or lose such changes.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/json.hpp"
#include "core/json_write.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

using namespace marlevon::server;
namespace fs = std::filesystem;
using marlevon::core::Json;
using marlevon::test::read_file;
using marlevon::test::TempHome;
using marlevon::test::write_file;

namespace {

struct stat stat_of(const fs::path& p) {
  // The word struct is required here: a function called stat is declared too, and it hides the
  // type's plain name.
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st;
}

// Every write renames a new file into place, so a new inode means the file was rewritten.
ino_t inode(const fs::path& p) { return stat_of(p).st_ino; }
// The mask drops the file type bits and keeps the permission bits, so folders and files can be
// compared with plain values such as 0700 and 0600.
unsigned mode(const fs::path& p) { return stat_of(p).st_mode & 0777; }

// Pastes its arguments into the JSON without escaping, so they must not hold quotes or backslashes
// unless the text is meant to break. `more` goes in just before the closing brace and must bring
// its own leading comma, as in `,"port":70000`. The name is left out unless `more` adds it.
std::string project_json(const std::string& id, const std::string& path, const std::string& created,
                         const std::string& more = "") {
  return R"({"id":")" + id + R"(","path":")" + path + R"(","createdAt":")" + created + R"(","updatedAt":")" +
         created + "\"" + more + "}";
}

// Fills the fields the tests compare and leaves the optional ones unset. The feedback follows from
// the id, "f a" for id "a"; later tests search for that exact text or swap it for another of the
// same length. Both times are equal, and since they are plain text, short marks such as "t1" work
// as well.
Annotation make_annotation(const std::string& project, const std::string& id, const std::string& created,
                           Status status = Status::Queued) {
  Annotation a;
  a.id = id;
  a.project_id = project;
  a.feedback = "f " + id;
  a.selector = "#x";
  a.url = "http://localhost/";
  a.status = status;
  a.created_at = created;
  a.updated_at = created;
  return a;
}

// Takes a list of projects or of annotations, since both have an id, and keeps the order so that
// sorting can be checked.
std::vector<std::string> ids_of(const auto& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(x.id);
  return out;
}

// The test framework builds a new fixture for each test, so each one starts with its own home. The
// data folder inside it does not exist until a test or the store creates it, which the checks for
// "nothing was written" rely on.
class Store : public ::testing::Test {
 protected:
  TempHome home;
  fs::path data() const { return home.data_dir(); }
  fs::path projects() const { return data() / "projects.json"; }
};

}  // namespace

TEST_F(Store, FreshDataFolderListsNothingAndCreatesNothing) {
  EXPECT_TRUE(store::list_projects().empty());
  EXPECT_TRUE(store::list_annotations("p1").empty());
  EXPECT_FALSE(marlevon::test::stored_annotation("p1", "a1"));
  // Reading must not create the folder as a side effect; listing and lookup simply treat a missing
  // file as an empty list.
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(Store, FirstProjectCreatesThePrivateFolderAndFile) {
  auto p = store::get_or_create_project("/work/site");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(mode(data()), 0700u);
  EXPECT_EQ(mode(projects()), 0600u);
  EXPECT_EQ(p->name, "site");
  EXPECT_EQ(p->id.size(), 36u);
  ASSERT_TRUE(p->token);
  EXPECT_EQ(p->token->size(), 32u);
  EXPECT_EQ(p->created_at, p->updated_at);
  std::string text = read_file(projects());
  // The written list ends at its bracket, with no newline after it. The two searches below also
  // fix the indent, the key order and that absent values are written as null.
  EXPECT_EQ(text.back(), ']');
  EXPECT_NE(text.find("\n    \"url\": null,\n    \"token\": \""), std::string::npos) << text;
  EXPECT_NE(text.find("\"runningPort\": null,\n    \"port\": null,"), std::string::npos) << text;
  // The new text is prepared under this name and then renamed, so a leftover would mean the last
  // step did not happen.
  EXPECT_FALSE(fs::exists(data() / "projects.json.tmp"));
}

TEST_F(Store, GetOrCreateMatchesTheFolderTextByteForByte) {
  auto a = store::get_or_create_project("/work/site");
  ASSERT_TRUE(a);
  ino_t before = inode(projects());
  auto again = store::get_or_create_project("/work/site");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a->id);
  EXPECT_EQ(again->token, a->token);
  EXPECT_EQ(inode(projects()), before) << "a known folder must not rewrite the list";
  // Folder paths are compared as text, not resolved: a trailing slash makes a second project with
  // its own id. The name is still taken from the last part that is not empty, so both are called
  // "site".
  auto slash = store::get_or_create_project("/work/site/");
  ASSERT_TRUE(slash);
  EXPECT_NE(slash->id, a->id);
  EXPECT_EQ(slash->name, "site");
  EXPECT_EQ(store::list_projects().size(), 2u);
}

TEST_F(Store, ListsNewestFirstAndKeepsFileOrderForTies) {
  write_file(projects(), "[" + project_json("a", "/a", "2025-01-01T09:00:00.000Z") + "," +
                             project_json("b", "/b", "2025-01-01T11:00:00.000Z") + "," +
                             project_json("c", "/c", "2025-01-01T10:00:00.000Z") + "," +
                             project_json("d", "/d", "2025-01-01T10:00:00.000Z") + "]");
  // The newest is b at 11:00, and a at 09:00 comes last. Records c and d share 10:00 and stay in
  // the order of the file, so the sort has to be stable.
  EXPECT_EQ(ids_of(store::list_projects()), (std::vector<std::string>{"b", "c", "d", "a"}));
}

TEST_F(Store, EmptyNamesAreFilledFromTheFolderAndStoredByTheNextWrite) {
  write_file(projects(), "[" + project_json("a", "/w/alpha", "t", R"(,"name":"")") + "," +
                             project_json("b", "/w/beta", "t") + "," +
                             project_json("c", "/w/gamma", "t", R"(,"name":"   ")") + "]");
  // All three records have the same creation mark, so the listing keeps file order and the indexes
  // below are fixed. A name of spaces is not empty and is left as it is; only an empty or missing
  // name is filled from the folder.
  auto list = store::list_projects();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "alpha");
  EXPECT_EQ(list[1].name, "beta");
  EXPECT_EQ(list[2].name, "   ");
  // Deleting an id that matches nothing still rewrites the list, which makes it a plain way to
  // force a save. The names filled in while reading must then be in the file.
  ASSERT_TRUE(store::delete_project("nobody"));
  std::string text = read_file(projects());
  EXPECT_NE(text.find("\"name\": \"alpha\""), std::string::npos);
  EXPECT_NE(text.find("\"name\": \"beta\""), std::string::npos);
}

TEST_F(Store, UpdateTrimsUnicodeWhiteSpace) {
  auto p = store::get_or_create_project("/work/site");
  ASSERT_TRUE(p);
  // The cases run one after another on the same project, so each also shows that the previous
  // values are replaced: the second passes no url and must clear the one set by the first. The
  // byte pairs are a no-break space and the triples an ideographic space. A name that trims to
  // nothing falls back to the folder name "site", and a url that trims to nothing becomes null.
  struct Case {
    std::string name;
    std::optional<std::string> url;
    std::string want_name;
    Json want_url;
  } cases[] = {
      {"  My Site  ", "  http://localhost:3000 ", "My Site", "http://localhost:3000"},
      {"\xc2\xa0Nb\xc2\xa0", std::nullopt, "Nb", nullptr},
      {"\xe3\x80\x80Ideo\xe3\x80\x80", "\xe3\x80\x80", "Ideo", nullptr},
      {"   ", "   ", "site", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> url;
    // The view points into the case's own string, which outlives the call.
    if (c.url) url = *c.url;
    ASSERT_TRUE(store::update_project(p->id, c.name, url));
    Json file = Json::parse(read_file(projects()));
    EXPECT_EQ(file[0]["name"], c.want_name) << c.name;
    EXPECT_EQ(file[0]["url"], c.want_url) << c.name;
  }
  auto now = store::list_projects()[0];
  // Equality is allowed because the creation and the updates may fall within the same clock step.
  EXPECT_GE(now.updated_at, now.created_at);
  std::string text = read_file(projects());
  EXPECT_EQ(text.back(), ']');
}

TEST_F(Store, OperationsOnAnUnknownIdWriteNothing) {
  ASSERT_TRUE(store::get_or_create_project("/w/a"));
  // The inode is taken before the calls that must not write. Their success results alone could not
  // show that, since an unknown id is not treated as an error here.
  ino_t before = inode(projects());
  EXPECT_TRUE(store::update_project("nobody", "x", std::nullopt));
  EXPECT_TRUE(store::set_project_running("nobody", true, 80));
  EXPECT_TRUE(store::clear_running_ports());  // no running port: nothing to write
  EXPECT_EQ(inode(projects()), before);
  EXPECT_TRUE(store::delete_project("nobody"));  // always rewrites
  // The replacement file is created while the old one still exists, so the two cannot share an
  // inode number and one rewrite is certain to show.
  EXPECT_NE(inode(projects()), before);
  EXPECT_EQ(store::list_projects().size(), 1u);
}

TEST_F(Store, RunningPortIsSetAndCleared) {
  auto p = store::get_or_create_project("/w/a");
  ASSERT_TRUE(p);
  // Starting sets both ports. Stopping clears only running_port, and the 9 passed with it is
  // ignored, so port keeps 4747 as the last one used. Clearing all running ports does the same
  // after a start on 5000. None of these steps moves updated_at, which is left to real edits of
  // the project.
  ASSERT_TRUE(store::set_project_running(p->id, true, 4747));
  auto running = store::list_projects()[0];
  EXPECT_EQ(running.running_port, 4747);
  EXPECT_EQ(running.port, 4747);
  EXPECT_EQ(running.updated_at, p->updated_at);
  ASSERT_TRUE(store::set_project_running(p->id, false, 9));
  auto stopped = store::list_projects()[0];
  EXPECT_FALSE(stopped.running_port);
  EXPECT_EQ(stopped.port, 4747);
  ASSERT_TRUE(store::set_project_running(p->id, true, 5000));
  ASSERT_TRUE(store::clear_running_ports());
  auto cleared = store::list_projects()[0];
  EXPECT_FALSE(cleared.running_port);
  EXPECT_EQ(cleared.port, 5000);
  EXPECT_EQ(cleared.updated_at, p->updated_at);
}

TEST_F(Store, DeleteRemovesEveryRecordWithTheIdAndLeavesAnnotations) {
  // Two of the three records share the id "a" with different folders, so a delete that stopped at
  // the first match would leave one behind. The annotation file of the deleted project must stay
  // on disk.
  write_file(projects(), "[" + project_json("a", "/a", "t") + "," + project_json("b", "/b", "t") + "," +
                             project_json("a", "/a2", "t") + "]");
  ASSERT_TRUE(store::insert_annotation(make_annotation("a", "n1", "t")));
  ASSERT_TRUE(store::delete_project("a"));
  EXPECT_EQ(ids_of(store::list_projects()), (std::vector<std::string>{"b"}));
  EXPECT_TRUE(fs::exists(store::annotations_file("a")));
}

// ---- data safety ----

TEST_F(Store, UnparsableListIsSetAsideBeforeTheNextWrite) {
  // A list that does not parse reads as empty, but its text may still be worth saving. An
  // operation with nothing to change leaves it in place; the first one that must write moves it to
  // a name of its own first.
  write_file(projects(), "not json");
  EXPECT_TRUE(store::list_projects().empty());
  // Nothing to change: the bytes stay as they are.
  EXPECT_TRUE(store::update_project("some-id", "  My Site  ", std::nullopt));
  EXPECT_EQ(read_file(projects()), "not json");

  // The capture covers only the call that moves the file, so the text checked below is that call's
  // notice, which has to give the new file name.
  testing::internal::CaptureStderr();
  auto p = store::get_or_create_project("/w/new");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(p) << p.error().message;
  std::vector<fs::path> aside;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("projects.json.unreadable-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_file(aside[0]), "not json");
  EXPECT_TRUE(err.starts_with("[server] ")) << err;
  EXPECT_NE(err.find(aside[0].filename().string()), std::string::npos) << err;
  EXPECT_EQ(store::list_projects().size(), 1u);
}

TEST_F(Store, ListThatFailsItsRecordRulesIsSetAsideToo) {
  // The text is valid JSON, but 70000 is above 65535, the highest port number. One bad record
  // makes the whole list unreadable: record a is not listed on its own, and the complete text is
  // what must be found aside.
  std::string text = "[" + project_json("a", "/a", "t") + "," + project_json("b", "/b", "t", R"(,"port":70000)") + "]";
  write_file(projects(), text);
  EXPECT_TRUE(store::list_projects().empty());
  ASSERT_TRUE(store::get_or_create_project("/w/new"));
  bool found = false;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("projects.json.unreadable-")) found = read_file(e.path()) == text;
  EXPECT_TRUE(found);
}

// Differs from a file with bad contents: when nothing could be read, there is nothing known to set
// aside, and writing a new list could destroy data. Listing still answers empty, while each
// operation that would write fails, even for an id that may not exist.
TEST_F(Store, UnreadableFileRefusesEveryWrite) {
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"directory in its place", [&] { fs::create_directories(projects() / "x"); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(data());
    c.make();
    EXPECT_TRUE(store::list_projects().empty()) << c.what;
    auto created = store::get_or_create_project("/w/a");
    ASSERT_FALSE(created) << c.what;
    EXPECT_NE(created.error().message.find("projects.json"), std::string::npos) << created.error().message;
    EXPECT_FALSE(store::delete_project("x")) << c.what;
    // A list that cannot be read may hold the project: no "unknown id".
    EXPECT_FALSE(store::update_project("x", "n", std::nullopt)) << c.what;
    EXPECT_FALSE(store::set_project_running("x", true, 80)) << c.what;
    EXPECT_FALSE(store::set_project_running("x", false, 0)) << c.what;
  }
}

// Text that is no JSON list as a whole (a NUL byte after the first record, invalid UTF-8) reads
// as empty, never as the part before the fault; the next write keeps it aside whole and works.
TEST_F(Store, FileThatIsNoJsonAsAWholeIsSetAsideWholeAndWritesGoOn) {
  using namespace std::string_literals;
  auto record = [](const std::string& id) {
    return marlevon::core::dump_compact(to_json(make_annotation("p1", id, "2025-01-01T00:00:00.000Z")));
  };
  // The text before the NUL byte, `[r0]`, is a complete list by itself, so a reader that stopped
  // there would wrongly answer one record. The s suffix keeps the NUL in the string; a plain
  // literal would be cut at it.
  const std::string nul_split = "["s + record("r0") + "]\0,"s + record("r1") + "]";
  // Here r0 is well formed and the fault lies in the second element, so a reader that kept what it
  // had parsed so far would be caught too.
  const std::string bad_utf8 = "["s + record("r0") + ",\"\xff\"]";
  struct Case {
    const char* what;
    fs::path file;
    std::string text;
    std::function<bool()> write;
    std::function<std::size_t()> count;
  } cases[] = {
      {"annotations with a NUL", store::annotations_file("p1"), nul_split,
       [] { return store::insert_annotation(make_annotation("p1", "new", "t")).has_value(); },
       [] { return store::list_annotations("p1").size(); }},
      {"annotations with invalid UTF-8", store::annotations_file("p1"), bad_utf8,
       [] { return store::insert_annotation(make_annotation("p1", "new", "t")).has_value(); },
       [] { return store::list_annotations("p1").size(); }},
      {"projects with invalid UTF-8", projects(), "[\"\xff\"]",
       [] { return store::get_or_create_project("/w/a").has_value(); },
       [] { return store::list_projects().size(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    write_file(c.file, c.text);
    EXPECT_EQ(c.count(), 0u);
    // A failed lookup and a lookup that finds nothing both become an empty value here. What must
    // not come back is r0 from the readable start of the text.
    EXPECT_FALSE(store::get_annotation("p1", "r0").value_or(std::nullopt));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(c.write());
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(c.file.parent_path()))
      if (e.path().filename().string().starts_with(c.file.filename().string() + ".unreadable-"))
        aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_file(aside[0]), c.text);
    EXPECT_TRUE(err.starts_with("[server] ")) << err;
    EXPECT_NE(err.find(aside[0].filename().string()), std::string::npos) << err;
    // Exactly the newly written record: the old ones live on only in the file set aside.
    EXPECT_EQ(c.count(), 1u);
  }
}

TEST_F(Store, AnnotationFileThatCannotBeReadIsNeverReportedAsSaved) {
  fs::path file = store::annotations_file("p1");
  write_file(file, "[{\"broken\":");
  auto a = make_annotation("p1", "a1", "t");
  // Replacing needs the record that is in the file, so a file that does not parse makes it fail
  // and the bytes stay. An insert needs no old record and can go on with a new list.
  EXPECT_FALSE(marlevon::test::replace_annotation(a));
  EXPECT_EQ(read_file(file), "[{\"broken\":");
  // An insert keeps the old text aside and starts a new list.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store::insert_annotation(a));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids_of(store::list_annotations("p1")), (std::vector<std::string>{"a1"}));

  fs::remove(file);
  // With a folder in the file's place even the insert has to fail, and the folder's contents must
  // be left alone.
  fs::create_directories(file / "x");
  EXPECT_FALSE(store::insert_annotation(a));
  EXPECT_FALSE(marlevon::test::replace_annotation(a));
  EXPECT_TRUE(fs::is_directory(file / "x"));
}

TEST_F(Store, ProjectIdMustBeOneNormalPathComponent) {
  // The id becomes a folder name, so empty text, dots and separators could lead to another folder.
  // The length 3 keeps the NUL byte and the b after it in the last string. Insert and the
  // screenshots folder answer an error, while updates and reads act as if the project had no
  // records.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
    auto a = make_annotation(bad, "a1", "t");
    auto r = store::insert_annotation(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Invalid project id");
    EXPECT_EQ(store::update_annotations(bad, [](const store::AnnotationLookup&) {}), std::vector<Annotation>{});
    EXPECT_EQ(store::screenshots_dir(bad).error().message, "Invalid project id");
    EXPECT_TRUE(store::list_annotations(bad).empty());
    EXPECT_FALSE(marlevon::test::stored_annotation(bad, "a1"));
  }
  // Checked after all the bad ids: a refusal has to come before any folder is created.
  EXPECT_FALSE(fs::exists(data()));
}

// ---- annotations ----

TEST_F(Store, AnnotationsAreAppendedInOrderAndListedFilteredAndLimited) {
  // The times are out of order on purpose, with c and d equal. Newest first gives b, c, d, a, e,
  // with the tie in insertion order. The filter must run before the limit: Failed with limit 2
  // gives c and d, whereas cutting first would leave b and c and then only c.
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "a", "2025-01-01T01:00:00.000Z", Status::Failed)));
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "b", "2025-01-01T03:00:00.000Z", Status::Completed)));
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "c", "2025-01-01T02:00:00.000Z", Status::Failed)));
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "d", "2025-01-01T02:00:00.000Z", Status::Failed)));
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "e", "2025-01-01T00:00:00.000Z", Status::Failed)));
  EXPECT_EQ(mode(data() / "projects" / "p1"), 0700u);
  EXPECT_EQ(mode(store::annotations_file("p1")), 0600u);
  struct Case {
    std::optional<Status> status;
    std::optional<std::size_t> limit;
    std::vector<std::string> want;
  } cases[] = {
      {std::nullopt, std::nullopt, {"b", "c", "d", "a", "e"}},
      {Status::Failed, 2, {"c", "d"}},
      {Status::Failed, 0, {}},
      {Status::Failed, 99, {"c", "d", "a", "e"}},
      {Status::Review, std::nullopt, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids_of(store::list_annotations("p1", c.status, c.limit)), c.want);
  // The file keeps insertion order.
  Json file = Json::parse(read_file(store::annotations_file("p1")));
  EXPECT_EQ(file[0]["id"], "a");
  EXPECT_EQ(file[4]["id"], "e");
}

// In the writer's form and in any other, the records come in file order and whole but for their
// stored events, which are left empty where the record has them.
TEST_F(Store, ListsWithoutEventsInFileOrderWhateverTheForm) {
  // By time the order would be c, a, b, so getting a, b, c shows that this listing does not sort.
  // Record b has no events, which lets the test tell an absent list from an emptied one.
  auto a = make_annotation("p1", "a", "t2", Status::Running);
  a.events = std::vector<StoredEvent>{{"t", "text", Json{{"text", std::string(5000, 'x')}}}};
  a.messages = std::vector<Message>{{"t", Role::User, "hello"}};
  auto b = make_annotation("p1", "b", "t1", Status::Completed);
  auto c = make_annotation("p1", "c", "t3", Status::Failed);
  c.events = std::vector<StoredEvent>{{"t", "stderr", Json("boom")}};
  Json list = Json::array({to_json(a), to_json(b), to_json(c)});
  // The same list once as the store writes it and once compact, since the form of the text must
  // not change the answer.
  for (const std::string& text : {marlevon::core::dump_pretty(list), list.dump()}) {
    write_file(store::annotations_file("p1"), text);
    auto got = store::list_annotations_without_events("p1");
    ASSERT_EQ(ids_of(got), (std::vector<std::string>{"a", "b", "c"}));
    for (std::size_t i = 0; i < got.size(); ++i) {
      Json want = list[i];
      // The key stays, with an empty array, where the record had events; adding it to b would be a
      // mismatch.
      if (want.contains("events")) want["events"] = Json::array();
      EXPECT_EQ(to_json(got[i]), want) << i;
    }
  }
  EXPECT_TRUE(store::list_annotations_without_events("../p1").empty());
}

TEST_F(Store, SaveReplacesInPlaceAndIgnoresUnknownIds) {
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "a", "t")));
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "b", "t")));
  // Replacing an unknown id reports success without writing, and the unchanged inode proves the
  // second half. It neither appends the record nor fails.
  ino_t before = inode(store::annotations_file("p1"));
  EXPECT_TRUE(marlevon::test::replace_annotation(make_annotation("p1", "zz", "t")));
  EXPECT_EQ(inode(store::annotations_file("p1")), before);

  auto a = *marlevon::test::stored_annotation("p1", "a");
  a.stage = "Running";
  // A key outside the known fields has to come back at the top level of the stored record.
  a.extra["kept"] = 1;
  ASSERT_TRUE(marlevon::test::replace_annotation(a));
  Json file = Json::parse(read_file(store::annotations_file("p1")));
  EXPECT_EQ(file[0]["stage"], "Running");
  EXPECT_EQ(file[0]["kept"], 1);
  EXPECT_EQ(file[1]["id"], "b");

  // Duplicated ids: get answers the first.
  auto dup = make_annotation("p1", "a", "t");
  dup.feedback = "second";
  ASSERT_TRUE(store::insert_annotation(dup));
  EXPECT_EQ(marlevon::test::stored_annotation("p1", "a")->feedback, "f a");
}

// Files are written record by record; the bytes must be those of the whole list pretty-printed.
TEST_F(Store, WrittenFileIsTheWholeListPrettyPrinted) {
  // Record a is plain, while b and c hold what is easy to get wrong when the list is put together
  // from single records: line breaks and quotes inside text, empty arrays and objects at several
  // depths, a line break in a key, and a byte that is not UTF-8. Each insert puts a record after
  // the ones already there.
  auto a = make_annotation("p1", "a", "t");
  auto b = make_annotation("p1", "b", "t");
  b.messages = std::vector<Message>{{"t", Role::User, "two\nlines \"quoted\""}};
  b.changes = std::vector<Change>{};
  b.site_context = Json{{"tag", "a"}, {"attrs", Json::object()}, {"path", Json::array({1, Json::array()})}};
  b.extra["x\ny"] = Json::array();
  auto c = make_annotation("p1", "c", "t");
  c.feedback = "bad \xff byte";
  ASSERT_TRUE(store::insert_annotation(a));
  EXPECT_EQ(read_file(store::annotations_file("p1")), marlevon::core::dump_pretty(Json::array({to_json(a)})));
  ASSERT_TRUE(store::insert_annotation(b));
  ASSERT_TRUE(store::insert_annotation(c));
  EXPECT_EQ(read_file(store::annotations_file("p1")),
            marlevon::core::dump_pretty(Json::array({to_json(a), to_json(b), to_json(c)})));
  ASSERT_TRUE(store::get_or_create_project("/w/site"));
  EXPECT_EQ(read_file(projects()), marlevon::core::dump_pretty(Json::array({to_json(store::list_projects()[0])})));
  ASSERT_TRUE(store::delete_project(store::list_projects()[0].id));
  // An empty list is the two brackets alone, with no line break between them.
  EXPECT_EQ(read_file(projects()), "[]");
}

// A file in the writer's own form is changed by copying the records an operation leaves alone; a
// file in any other form is read and written whole. Either way the bytes after each operation
// are those of the whole changed list pretty-printed, as the strict reader reads the file.
TEST_F(Store, EveryOperationWritesTheWholeListFormWhateverFormTheFileWasIn) {
  auto a = make_annotation("p1", "a", "t1");
  auto b = make_annotation("p1", "b", "t2");
  b.events = std::vector<StoredEvent>{{"t", "text", Json{{"k", Json::array({1, -2, 2.5, "\u0001"})}}}};
  b.extra["later"] = Json::object();
  // The quote in this id is stored as an escape, so looking the record up by comparing raw text
  // with the id would miss it.
  auto c = make_annotation("p1", "quote\"d", "t3");
  auto as_list = [](const std::vector<Annotation>& records) {
    Json list = Json::array();
    for (const auto& r : records) list.push_back(to_json(r));
    return list;
  };
  const Json list = as_list({a, b, c});
  struct Start {
    const char* what;
    std::string text;
  };
  const Start starts[] = {
      {"the writer's form", marlevon::core::dump_pretty(list)},
      {"compact", list.dump()},
      {"another indent", list.dump(4)},
      {"a repeated unknown key and a null",
       R"([{"id":"a","projectId":"p1","feedback":"f a","selector":"#x","url":"http://localhost/","status":"queued",)"
       R"("stage":null,"createdAt":"t1","updatedAt":"t1","x":1,"x":2}])"},
  };
  auto changed = make_annotation("p1", "a", "t1");
  changed.stage = "Saved";
  auto added = make_annotation("p1", "new", "t4");
  for (const auto& start : starts) {
    SCOPED_TRACE(start.what);
    // The expected files are built from what the strict reader makes of the start text, not from
    // a, b and c, because the last start text holds just one record with odd keys.
    auto model = annotations_from_text(start.text);
    ASSERT_TRUE(model) << model.error().message;
    auto path = store::annotations_file("p1");
    auto expect_file = [&](const std::vector<Annotation>& records) {
      EXPECT_EQ(read_file(path), marlevon::core::dump_pretty(as_list(records)));
    };

    // The start text is written again before each operation below, so each one meets the original
    // form and not the output of the one before.
    write_file(path, start.text);
    for (const auto& r : *model) EXPECT_EQ(marlevon::test::stored_annotation("p1", r.id), r);
    EXPECT_EQ(marlevon::test::stored_annotation("p1", "none"), std::nullopt);

    ASSERT_TRUE(marlevon::test::replace_annotation(changed));
    auto after_save = *model;
    after_save[0] = changed;
    expect_file(after_save);

    write_file(path, start.text);
    ASSERT_TRUE(store::insert_annotation(added));
    auto after_insert = *model;
    after_insert.push_back(added);
    expect_file(after_insert);

    // Two records of a batch, the later one looked up first; a record looked up twice.
    write_file(path, start.text);
    // A second lookup of the same id must give the record with its pending changes, so the last
    // record ends with both stage "first" and summary "again". In the start text with one record,
    // the last record is "a" itself: "first" is then overwritten by "second".
    auto saved = store::update_annotations("p1", [&](const store::AnnotationLookup& find) {
      if (Annotation* r = find(model->back().id)) r->stage = "first";
      if (Annotation* r = find("a")) r->stage = "second";
      if (Annotation* r = find(model->back().id)) r->summary = "again";
      EXPECT_EQ(find("none"), nullptr);
    });
    ASSERT_TRUE(saved) << saved.error().message;
    auto after_update = *model;
    after_update.back().stage = "first";
    after_update.back().summary = "again";
    after_update[0].stage = "second";
    expect_file(after_update);
    // One entry per record, however often it was looked up: two where the list has several
    // records, one where the last is also "a". They come in the order of first lookup, so the last
    // record is in front.
    ASSERT_EQ(saved->size(), model->size() > 1 ? 2u : 1u);
    EXPECT_EQ(saved->front(), after_update.back());
  }
  // With no record before it, the new one must be written without a separating comma.
  write_file(store::annotations_file("p1"), "[]");
  ASSERT_TRUE(store::insert_annotation(added));
  EXPECT_EQ(read_file(store::annotations_file("p1")), marlevon::core::dump_pretty(as_list({added})));
}

// The run recorder only appends events: the stored ones are copied as they stand (when the file
// is in the writer's form) and the file is what appending to the whole record would give.
TEST_F(Store, AppendingEventsWritesWhatAppendingToTheWholeRecordWould) {
  auto event = [](const std::string& ts) {
    return StoredEvent{ts, "text", Json{{"type", "text"}, {"text", "line \"" + ts + "\"\n"}, {"n", {1, 2.5}}}};
  };
  auto record = [&](std::optional<std::vector<StoredEvent>> events) {
    auto a = make_annotation("p1", "run", "t2");
    a.messages = std::vector<Message>{{"t", Role::User, "go"}};
    a.events = std::move(events);
    a.site_context = Json{{"events", Json::array()}};  // the same key, one level deeper
    return a;
  };
  const auto other = make_annotation("p1", "other", "t1");
  // No events key at all, an empty list, one event and two. They differ in the text: there may be
  // nothing to add after, an empty pair of brackets to open, or a last element that needs a comma
  // behind it.
  const std::optional<std::vector<StoredEvent>> stored_cases[] = {
      std::nullopt, std::vector<StoredEvent>{}, std::vector<StoredEvent>{event("s1")},
      std::vector<StoredEvent>{event("s1"), event("s2")}};
  const std::vector<StoredEvent> appended_cases[] = {{}, {event("n1")}, {event("n1"), event("n2")}};
  for (bool written_form : {true, false}) {
    for (const auto& stored : stored_cases) {
      for (const auto& appended : appended_cases) {
        // The 99 marks a record without an events key in the trace text, to tell it from one with
        // an empty list.
        SCOPED_TRACE((written_form ? "writer's form, " : "compact, ") + std::to_string(stored ? stored->size() : 99) +
                     " stored, " + std::to_string(appended.size()) + " appended");
        Json start = Json::array({to_json(other), to_json(record(stored))});
        write_file(store::annotations_file("p1"), written_form ? marlevon::core::dump_pretty(start) : start.dump());
        std::vector<std::string> texts;
        auto saved = store::update_annotations_appending_events(
            "p1",
            [&](const store::AnnotationLookup& find) {
              Annotation* a = find("run");
              ASSERT_NE(a, nullptr);
              // The callback can still tell whether the record has events. In the writer's form
              // they are handed over as an empty list, so what it pushes are the additions alone;
              // a caller must not read this list as the stored history.
              EXPECT_EQ(a->events.has_value(), stored.has_value());
              if (written_form && a->events) {
                EXPECT_TRUE(a->events->empty());
              }
              a->stage = "Running";
              // The list is created only when there is something to add. Creating it for no events
              // would put an empty array into a record that had none.
              if (!appended.empty() && !a->events) a->events.emplace();
              for (const auto& e : appended) a->events->push_back(e);
            },
            [&](const store::SavedRecord& saved) {
              std::string compact;
              // The saved text is compacted to compare it without regard to layout. It must hold
              // the stored events as well as the new ones, even though the callback above did not
              // see the stored ones.
              marlevon::core::append_compact(compact, saved.pretty);
              texts.push_back(compact);
            });
        ASSERT_TRUE(saved) << saved.error().message;
        // This variant answers the number of saved records, not the records themselves.
        EXPECT_EQ(*saved, 1u);

        auto expected = record(stored);
        expected.stage = "Running";
        if (!appended.empty()) {
          if (!expected.events) expected.events.emplace();
          for (const auto& e : appended) expected.events->push_back(e);
        }
        EXPECT_EQ(read_file(store::annotations_file("p1")),
                  marlevon::core::dump_pretty(Json::array({to_json(other), to_json(expected)})));
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], marlevon::core::dump_compact(to_json(expected)));
      }
    }
  }
}

TEST_F(Store, ScreenshotsFolderSitsBesideProjects) {
  auto dir = store::screenshots_dir("p1");
  ASSERT_TRUE(dir);
  // The folder is made directly under the data folder, not under projects/p1 where the annotations
  // are kept. Asking again once it exists gives the same path.
  EXPECT_EQ(*dir, data() / "p1" / "screenshots");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(mode(*dir), 0700u);
  EXPECT_EQ(*store::screenshots_dir("p1"), *dir);
}

TEST_F(Store, RawAnnotationValuesAreAsStored) {
  // This record lacks the required fields and would fail the record rules, yet it must come back
  // unchanged: the raw values are not converted to annotations. A project without a file gives an
  // empty array.
  write_file(store::annotations_file("p1"), R"([{"id":"x","odd":true}])");
  EXPECT_EQ(marlevon::core::dump_compact(*store::annotation_values("p1", true, std::nullopt)), R"([{"id":"x","odd":true}])");
  EXPECT_EQ(*store::annotation_values("p2", true, std::nullopt), Json::array());
}

// Read-change-saves from many threads, of different annotations and of one, lose nothing: each is
// one store operation.
TEST_F(Store, ConcurrentReadChangeSavesLoseNothing) {
  // Eight threads with 30 saves each make 240 messages across the threads' own records and another
  // 240 in the shared one. If reading and writing were separate steps, two threads could start
  // from the same list, and the later save would drop the other's message.
  constexpr int kThreads = 8, kSaves = 30;
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "shared", "t")));
  for (int t = 0; t < kThreads; ++t)
    ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "a" + std::to_string(t), "t")));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string own = "a" + std::to_string(t);
      for (int i = 0; i < kSaves; ++i) {
        // Both records are changed within one operation, so each save must answer two of them.
        auto saved = store::update_annotations("p1", [&](const store::AnnotationLookup& find) {
          for (const std::string& id : {own, std::string("shared")}) {
            Annotation* a = find(id);
            if (!a) continue;
            if (!a->messages) a->messages.emplace();
            a->messages->push_back(Message{"t", Role::User, std::to_string(i)});
          }
        });
        // A thread that fails just stops. Its missing messages then make the totals below fall
        // short, so the failure is reported from the main thread.
        if (!saved || saved->size() != 2u) return;
      }
    });
  }
  for (auto& th : threads) th.join();
  std::size_t own = 0;
  for (const auto& a : store::list_annotations("p1"))
    if (a.id != "shared") own += a.messages ? a.messages->size() : 0;
  // The listing covers the separate records, where a lost save would mean that one thread
  // overwrote the whole file with an old copy. The next check covers changes to the same record.
  EXPECT_EQ(own, std::size_t(kThreads * kSaves));
  EXPECT_EQ(marlevon::test::stored_annotation("p1", "shared")->messages->size(), std::size_t(kThreads * kSaves));
}

// ---- one read-change-save ----

namespace {
// One record's read-change-save: the record as saved, or none when there is no such record.
marlevon::core::Result<std::optional<Annotation>> update_one(const std::string& project, const std::string& id,
                                                             const std::function<void(Annotation&)>& change) {
  // The list of saved records can hold at most one entry, since a single id is looked up. It is
  // empty when the lookup found nothing, and `change` was then not called. A failed operation is
  // passed on as an error, so callers can tell "no such record" from "could not read".
  auto saved = store::update_annotations(project, [&](const store::AnnotationLookup& find) {
    if (Annotation* a = find(id)) change(*a);
  });
  if (!saved) return std::unexpected(saved.error());
  if (saved->empty()) return std::optional<Annotation>();
  return std::optional<Annotation>(saved->front());
}
}  // namespace

TEST_F(Store, UpdateChangesOneRecordInPlaceAndAnswersItsWrittenForm) {
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "a", "t")));
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "b", "t")));
  auto saved = update_one("p1", "b", [](Annotation& a) {
    a.stage = "Running";
    a.extra["kept"] = 1;
  });
  ASSERT_TRUE(saved) << saved.error().message;
  ASSERT_TRUE(saved->has_value());
  Json file = Json::parse(read_file(store::annotations_file("p1")));
  ASSERT_EQ(file.size(), 2u);
  // The neighbour must be unchanged, and the record answered must equal the one in the file, so a
  // caller can use it without reading again.
  EXPECT_EQ(file[0], to_json(make_annotation("p1", "a", "t")));
  EXPECT_EQ(file[1]["stage"], "Running");
  EXPECT_EQ(to_json(**saved), file[1]);
  EXPECT_EQ(*marlevon::test::stored_annotation("p1", "b"), **saved);
}

// "No such annotation" only for a file that was read and lacks it; in a file that could not be
// read or did not parse, a lookup is an error. Either way `change` is not called and nothing is
// written.
TEST_F(Store, LookupsOfAnAnnotationThatCannotBeFoundOrReadWriteNothing) {
  // In the case that fails the record rules, the id searched for is present, but its record lacks
  // required fields. Answering "not found" there would be wrong, so it counts as a failed read.
  // The data folder is removed before each case, which keeps one case's file out of the next.
  const fs::path file = store::annotations_file("p1");
  struct Case {
    const char* what;
    std::function<void()> make;
    bool read;  // the file was read: no such record; else the operation fails
  } cases[] = {
      {"no file", [] {}, true},
      {"unknown id", [] { ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "a", "t"))); }, true},
      {"unparsable file", [&] { write_file(file, R"([{"id":"zz",)"); }, false},
      {"file that fails the record rules", [&] { write_file(file, R"([{"id":"zz"}])"); }, false},
      {"a folder at its name", [&] { fs::create_directories(file / "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data());
    c.make();
    std::optional<std::string> before;
    // Only a regular file has bytes to compare. The other two states are checked by what exists:
    // the folder keeps its child, and with no file at all even the data folder must not appear.
    if (fs::is_regular_file(file)) before = read_file(file);
    bool called = false;
    auto r = update_one("p1", "zz", [&](Annotation&) { called = true; });
    auto got = store::get_annotation("p1", "zz");
    EXPECT_FALSE(called);
    if (c.read) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_FALSE(r->has_value());
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_FALSE(got->has_value());
    } else {
      EXPECT_FALSE(r);
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_NE(got.error().message.find("annotations.json"), std::string::npos) << got.error().message;
      }
    }
    if (before) {
      EXPECT_EQ(read_file(file), *before);
    } else if (fs::is_directory(file)) {
      EXPECT_TRUE(fs::is_directory(file / "x"));
    } else {
      EXPECT_FALSE(fs::exists(data()));
    }
  }
}

// An operation that looks records up and changes nothing writes nothing, whatever it set.
TEST_F(Store, AChangeThatChangesNothingSavesNothing) {
  // Whether to write is decided by comparing values, not by whether a field was assigned. Setting
  // feedback to "f a" again, or changing a record and restoring it, leaves it equal to the stored
  // one. The inode shows that no write happened.
  const fs::path file = store::annotations_file("p1");
  auto a = make_annotation("p1", "a", "t");
  a.events = std::vector<StoredEvent>{{"t", "text", Json{{"n", 1}}}};
  ASSERT_TRUE(store::insert_annotation(a));
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "b", "t")));
  struct Case {
    const char* what;
    std::function<void(Annotation&)> change;
  } cases[] = {
      {"nothing", [](Annotation&) {}},
      {"the same values again", [](Annotation& r) { r.feedback = "f " + r.id; r.stage.reset(); }},
      {"changed and put back", [](Annotation& r) { auto kept = r; r.summary = "x"; r = kept; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ino_t before = inode(file);
    auto saved = store::update_annotations("p1", [&](const store::AnnotationLookup& find) {
      // Both ids were inserted above, so the lookups give a record and may be dereferenced.
      for (const char* id : {"a", "b"}) c.change(*find(id));
    });
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(saved->size(), 2u) << "the records looked up are answered all the same";
    EXPECT_EQ(inode(file), before);
    // The appending variant follows the same rule, and its callback for saved records must not run
    // when nothing is saved.
    auto appended = store::update_annotations_appending_events(
        "p1", [&](const store::AnnotationLookup& find) { c.change(*find("a")); },
        [](const store::SavedRecord&) { ADD_FAILURE() << "nothing was saved"; });
    ASSERT_TRUE(appended) << appended.error().message;
    EXPECT_EQ(inode(file), before);
  }
  // After all the skipped writes, a real change must still reach the file.
  ASSERT_TRUE(update_one("p1", "b", [](Annotation& r) { r.summary = "x"; }));
  EXPECT_EQ(marlevon::test::stored_annotation("p1", "b")->summary, "x");
}

TEST_F(Store, FailedUpdateKeepsThePreviousFile) {
  ASSERT_TRUE(store::insert_annotation(make_annotation("p1", "a", "t")));
  std::string before = read_file(store::annotations_file("p1"));
  // A folder under the temporary name makes it impossible to create the new file there. The save
  // fails before the rename, so the old file still has all its bytes and the error names the path
  // that failed.
  fs::create_directories(store::annotations_file("p1").string() + ".tmp");
  auto r = update_one("p1", "a", [](Annotation& a) { a.stage = "Running"; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("annotations.json.tmp"), std::string::npos) << r.error().message;
  EXPECT_EQ(read_file(store::annotations_file("p1")), before);
}

// ---- the owner of a project's annotations file ----------------------------------------------

namespace {

std::string pretty_list(const std::vector<Annotation>& records) {
  Json list = Json::array();
  for (const auto& r : records) list.push_back(to_json(r));
  return marlevon::core::dump_pretty(list);
}

// Another program's save: a new file renamed over the old one.
void save_as_another_program(const fs::path& path, const std::string& text) {
  // The second file lies in the same folder, so the rename stays within one file system and swaps
  // the whole file at once, giving the path a new inode.
  write_file(path.string() + ".other", text);
  fs::rename(path.string() + ".other", path);
}

// An edit in place that keeps the size and puts the modification time back: only the change
// time tells it.
void edit_in_place_keeping_times(const fs::path& path, const std::string& text) {
  struct stat before = stat_of(path);
  // The text must have the same length, or the size alone would give the edit away and the test
  // would prove nothing about the change time.
  ASSERT_EQ(static_cast<std::size_t>(before.st_size), text.size());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a new change time
  write_file(path, text);
  // Access and modification time can be set back this way, but the change time cannot: setting the
  // others moves it forward. The checks after the call confirm that the modification time matches
  // to the nanosecond.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after = stat_of(path);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

}  // namespace

// What the store holds of a file is used only while the file is the one it read or wrote: a save
// by another program, a hand edit in place and a file made unreadable are all seen by the next
// operation, and a change is made to what the file holds now.
TEST_F(Store, ChangesMadeOutsideAreSeenByTheNextOperation) {
  const fs::path path = store::annotations_file("p1");
  auto a = make_annotation("p1", "a", "t1");
  auto b = make_annotation("p1", "b", "t2");
  ASSERT_TRUE(store::insert_annotation(a));
  ASSERT_TRUE(store::insert_annotation(b));
  ASSERT_EQ(marlevon::test::stored_annotation("p1", "a"), a);  // held from here on

  // The outside edits go from "f a" to "f A" to "f Z", all of the same length. The first arrives
  // as a new file and the second in place with the old modification time, so neither size nor that
  // time can reveal them.
  auto other = a;
  other.feedback = "f A";  // the same length
  save_as_another_program(path, pretty_list({other, b}));
  EXPECT_EQ(marlevon::test::stored_annotation("p1", "a"), other);

  auto by_hand = other;
  by_hand.feedback = "f Z";
  edit_in_place_keeping_times(path, pretty_list({by_hand, b}));
  EXPECT_EQ(marlevon::test::stored_annotation("p1", "a"), by_hand);
  EXPECT_EQ(store::list_annotations_without_events("p1").front(), by_hand);
  // A change keeps what the other hands wrote.
  auto changed = b;
  changed.stage = "Saved";
  ASSERT_TRUE(marlevon::test::replace_annotation(changed));
  EXPECT_EQ(read_file(path), pretty_list({by_hand, changed}));

  // Unparsable now: read as empty, set aside whole before the next write.
  const std::string broken = read_file(path).substr(0, 40);
  save_as_another_program(path, broken);
  EXPECT_FALSE(store::get_annotation("p1", "a"));
  EXPECT_TRUE(store::list_annotations("p1").empty());
  EXPECT_FALSE(marlevon::test::replace_annotation(changed));
  EXPECT_EQ(read_file(path), broken);
  testing::internal::CaptureStderr();
  // The insert starts a new list with a alone; the earlier records must not return from memory.
  ASSERT_TRUE(store::insert_annotation(a));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(".unreadable-"), std::string::npos) << err;
  EXPECT_EQ(read_file(path), pretty_list({a}));

  // Gone, then a folder in its place: nothing held is used, and nothing is written over.
  fs::remove(path);
  EXPECT_FALSE(marlevon::test::stored_annotation("p1", "a"));
  fs::create_directories(path / "x");
  EXPECT_FALSE(store::insert_annotation(a));
  EXPECT_TRUE(fs::is_directory(path / "x"));
}

// A record the file holds in the writer's form is copied as it stands when another one is saved;
// one in any other form (valid, but not what the writer gives) is written anew in that form.
TEST_F(Store, RecordsLeftAloneAreCopiedOnlyWhenInTheWritersForm) {
  const fs::path path = store::annotations_file("p1");
  // Stage, offset and the free key are set so that the cases below have something to alter in the
  // text.
  auto base = make_annotation("p1", "a", "t1");
  base.stage = "s";
  base.offset_x = 1.5;
  base.site_context = Json{{"k", 1}};
  auto later = make_annotation("p1", "z", "t2");
  const std::string record = pretty_list({base});
  // Alters the first place where `from` occurs. A text that is not found is reported as a failure,
  // since the case would otherwise quietly test the unaltered record.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = record;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* what;
    std::string first;  // the file's first record alone, as a list
  };
  const Case cases[] = {
      {"the writer's form", record},
      {"edited by hand in the writer's form", replaced(R"("feedback": "f a")", R"("feedback": "by hand")")},
      {"escaped slash", replaced(R"("feedback": "f a")", R"("feedback": "\/")")},
      {"escape of a plain letter", replaced(R"("feedback": "f a")", R"("feedback": "\u0041")")},
      {"a free key twice", replaced(R"("k": 1)", "\"k\": 1,\n      \"k\": 2")},
      {"priority left out", replaced("\"priority\": \"medium\",\n    ", "")},
      {"keys out of order", replaced("\"feedback\": \"f a\",\n    \"selector\": \"#x\"",
                                     "\"selector\": \"#x\",\n    \"feedback\": \"f a\"")},
      {"an absent value as null", replaced(R"("stage": "s")", R"("stage": null)")},
      {"a whole number for a double", replaced(R"("offsetX": 1.5)", R"("offsetX": 2)")},
      {"a longer form of a double", replaced(R"("offsetX": 1.5)", R"("offsetX": 1.50)")},
      {"minus zero", replaced(R"("k": 1)", R"("k": -0)")},
      {"carriage returns", [&] {
         std::string t = record;
         // Inserting the carriage return at `at` moves the newline to at + 1, so the search goes
         // on from at + 2. Starting any earlier would find the same newline again and not end.
         for (std::size_t at = t.find('\n'); at != std::string::npos; at = t.find('\n', at + 2)) t.insert(at, "\r");
         return t;
       }()},
      {"compact", marlevon::core::dump_compact(Json::array({to_json(base)}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The strict reader must accept each form; what differs is only whether the text is the one
    // the writer would give for that record.
    auto first = annotations_from_text(c.first);
    ASSERT_TRUE(first && first->size() == 1u) << c.first;
    // The record alone between the list's brackets, then the one that is saved.
    const std::size_t open = c.first.find('{'), close = c.first.rfind('}');
    // From the first opening to the last closing brace, which leaves the record's own text without
    // the list's brackets and outer spacing.
    const std::string first_text = c.first.substr(open, close + 1 - open);
    // The pretty form of a list starts with a bracket, a line break and two spaces, four
    // characters in all. Dropping them from the second list leaves its record and the closing
    // bracket, so the joined text is one list of two records.
    write_file(path, "[\n  " + first_text + ",\n  " + pretty_list({later}).substr(4));
    auto changed = later;
    changed.summary = "saved";
    ASSERT_TRUE(marlevon::test::replace_annotation(changed));
    const std::string file = read_file(path);
    EXPECT_EQ(file, pretty_list({first->front(), changed}));
    // In these two cases the record's bytes must come through unchanged, starting at offset 4
    // behind the list's opening. The others are only held to the comparison above, which expects
    // them rewritten.
    if (c.first == record || std::string(c.what).starts_with("edited")) {
      EXPECT_EQ(file.substr(4, first_text.size()), first_text);
    }
  }
}

// Another program on the same data folder: a child process that runs `work` through its own copy
// of the store and exits.
void in_another_program(const std::function<bool()>& work) {
  // The child starts with a copy of the memory, including what the store held at that moment, and
  // from then on the two share nothing but the files. It leaves through _exit, which skips
  // destructors and exit handlers, so the test's cleanup stays with the parent.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A crash counts as a failure just like a false answer: both a normal exit and the code 0 are
  // required.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// An append never leaves fewer events than it found plus those it added: a record whose `events`
// cannot be placed for certain in its text (here a key with an escape beside it) is read whole,
// also when another program saved the file between appends.
TEST_F(Store, AppendsKeepTheStoredEventsBesideAKeyWithAnEscape) {
  auto event = [](int n) { return StoredEvent{"t", "text", Json{{"type", "text"}, {"n", n}}}; };
  auto run = make_annotation("p1", "run", "t");
  // The quote in this key is written as an escape, which puts an escaped key at the same level as
  // events.
  run.extra["odd\"key"] = 1;
  run.events = std::vector<StoredEvent>{event(0), event(1), event(2)};
  ASSERT_TRUE(store::insert_annotation(run));
  auto append = [&](int n) {
    auto saved = store::update_annotations_appending_events(
        "p1",
        [&](const store::AnnotationLookup& find) {
          Annotation* a = find("run");
          ASSERT_NE(a, nullptr);
          // The callback works whether the list it gets is empty or full: it only adds one event
          // at the end and does not rely on the ones before.
          if (!a->events) a->events.emplace();
          a->events->push_back(event(n));
        },
        [](const store::SavedRecord&) {});
    ASSERT_TRUE(saved) << saved.error().message;
  };
  auto expected = run;
  // Starts with events 0 to 2 and adds 3 to 8, nine in the end. After 3, 5 and 7 another process
  // saves the file, so the appends of 4, 6 and 8 find a file the store did not write and must keep
  // both its events and its reply.
  for (int n = 3; n < 9; ++n) {
    SCOPED_TRACE(n);
    append(n);
    expected.events->push_back(event(n));
    if (n % 2 == 1) {
      in_another_program([] {
        auto saved = store::update_annotations("p1", [](const store::AnnotationLookup& find) {
          if (Annotation* a = find("run")) a->reply = "patched";
        });
        return saved && saved->size() == 1;
      });
      expected.reply = "patched";
    }
    auto stored = marlevon::test::stored_annotation("p1", "run");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->events, expected.events);
    EXPECT_EQ(stored->reply, expected.reply);
    EXPECT_EQ(stored->extra, run.extra);
  }
  EXPECT_EQ(read_file(store::annotations_file("p1")), pretty_list({expected}));
}

// Appends go into the text the store holds from its own last write, save after save, and the
// window's forms of the record follow: without its events, a failed one with its error output.
TEST_F(Store, AppendsSplicedIntoHeldTextsReadBackWhole) {
  auto run = make_annotation("p1", "run", "t2", Status::Running);
  // A key called events one level down, which must be neither appended to nor removed from the
  // window's form.
  run.site_context = Json{{"events", Json::array({1})}};
  const auto other = make_annotation("p1", "other", "t1");
  ASSERT_TRUE(store::insert_annotation(other));
  ASSERT_TRUE(store::insert_annotation(run));
  auto expected = run;
  // The rounds add none, one, two and none, so the record goes from no events key to three events.
  // The error output "boom" ends up at index 1, between the two text events.
  const std::vector<std::vector<StoredEvent>> rounds = {
      {}, {{"t", "text", Json{{"n", 1}}}}, {{"t", "stderr", Json("boom")}, {"t", "text", Json{{"n", 2}}}}, {}};
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    SCOPED_TRACE(round);
    const bool last = round + 1 == rounds.size();
    std::vector<std::string> light;
    auto saved = store::update_annotations_appending_events(
        "p1",
        [&](const store::AnnotationLookup& find) {
          Annotation* a = find("run");
          ASSERT_NE(a, nullptr);
          if (a->events) {
            EXPECT_TRUE(a->events->empty());
          }
          if (!rounds[round].empty() && !a->events) a->events.emplace();
          for (const auto& e : rounds[round]) a->events->push_back(e);
          // A new time in each round makes sure there is a change to save. Without it the first
          // round would change nothing, and the callback for saved records, which must run once
          // per round, would not be called.
          a->updated_at = "u" + std::to_string(round);
          // The status changes in a round that adds no events, so the error output shown for a
          // failed record has to come from events stored earlier.
          if (last) a->status = Status::Failed;
        },
        [&](const store::SavedRecord& s) {
          EXPECT_EQ(s.id, "run");
          light.push_back(window_form_text(s.for_window()));
        });
    ASSERT_TRUE(saved) << saved.error().message;
    if (!rounds[round].empty() && !expected.events) expected.events.emplace();
    for (const auto& e : rounds[round]) expected.events->push_back(e);
    expected.updated_at = "u" + std::to_string(round);
    if (last) expected.status = Status::Failed;
    EXPECT_EQ(read_file(store::annotations_file("p1")), pretty_list({other, expected}));
    EXPECT_EQ(marlevon::test::stored_annotation("p1", "run"), expected);

    // The window's form, from the record the recorder is handed and from the store's list.
    Json window = to_json(expected);
    // Of the three stored events only the one of type stderr is kept for a failed record. While it
    // is running, the key is absent, not an empty array.
    if (last) window["events"] = Json::array({to_json(expected.events->at(1))});
    else window.erase("events");
    ASSERT_EQ(light.size(), 1u);
    EXPECT_EQ(Json::parse(light[0]), window);
    // With false the list gives the window's form, and the id limits it to one record. It must
    // match the form handed to the callback, so both ways of getting it agree.
    auto listed = store::annotation_values("p1", false, std::string("run"));
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, Json::array({window}));
  }
}
