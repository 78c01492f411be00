/*
 * Checks the review endpoints for annotations at two levels: the query and body readers called
 * directly, and a live server driven over HTTP against a temporary project folder. The live tests
 * put records in the store file, call a route, and compare the HTTP answer with the stored record,
 * the raised events and the project's files. Where updates are counted, the event log must report
 * that it is connected before the first call. The last tests cover approve, reject and revert when
 * the work on files is interrupted, damaged or out of disk space, and there the order in which the
 * store and the files are written matters.
 */
#include "server/review/annotations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/json_read.hpp"
#include "review_client.hpp"
#include "server/review/file_work.hpp"
#include "server/store/store.hpp"
#include "support/change_records.hpp"
#include "support/test_support.hpp"
#include "support/store_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon;
using core::Json;
using server::Change;
using server::ChangeType;
using test::edit_change;
using test::write_change;
using server::Status;

namespace {

// The count is of pieces, not bytes: a two-byte character repeated 5000 times gives 10000 bytes. A
// count of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += piece;
  return s;
}

}  // namespace

// ---- query and body readers ----------------------------------------------------------------

TEST(ListQuery, LimitTable) {
  struct Row {
    const char* query;
    std::size_t limit;
  };
  // A limit that does not read as a number falls back to 50, and one that does is clamped to 1
  // through 200. Percent escapes are decoded first, so %2B7 becomes +7 and reads as 7, while a
  // bare plus in a query stands for a space and gives 50. The largest unsigned 64-bit value still
  // reads and clamps to 200; one more overflows and falls back to 50.
  const Row rows[] = {
      {"", 50},          {"limit=", 50},     {"limit=abc", 50},  {"limit=-1", 50},
      {"limit=%2B", 50}, {"limit=0", 1},     {"limit=7", 7},     {"limit=007", 7},
      {"limit=%2B7", 7}, {"limit=+7", 50},   {"limit=200", 200}, {"limit=201", 200},
      {"limit=5000", 200}, {"limit=18446744073709551615", 200}, {"limit=18446744073709551616", 50},
      {"limit=7%20", 50}, {"foo=1&limit=3", 3},
  };
  for (const Row& r : rows) {
    auto q = server::annotations::read_list_query(r.query);
    // A bad limit does not make the query itself fail. The assertion stops the test here because
    // the next line dereferences the result.
    ASSERT_TRUE(q) << r.query;
    // The reader hands the limit on as it was written; turning it into a number and clamping it
    // happens in list_limit.
    EXPECT_EQ(server::annotations::list_limit(q->limit), r.limit) << r.query;
  }
}

TEST(ListQuery, StatusAndRepeatedKeys) {
  // Keys the reader does not know may repeat, as token does here, and are ignored.
  auto ok = server::annotations::read_list_query("status=review&token=a&token=b&foo=1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, Status::Review);
  // Status names match by exact case. A known key given twice is refused even when both values
  // agree, and an empty status is an error here, though a PATCH body with an empty status is
  // accepted.
  for (const char* bad : {"status=done", "status=", "status=Review", "status=review&status=review",
                          "limit=1&limit=2"}) {
    EXPECT_FALSE(server::annotations::read_list_query(bad)) << bad;
  }
}

TEST(PatchBody, ObjectAndArrayForms) {
  // The optional fields default to absent, so a row for a refused body can stop after its second
  // value.
  struct Row {
    const char* body;
    bool reads;
    std::optional<std::string> status = {}, reply = {}, summary = {}, reason = {};
  };
  // In the object form null means absent and unknown keys may repeat, but a known key may not. The
  // array form goes by position (status, reply, summary, reason) and needs exactly four entries,
  // so three or five are refused.
  const Row rows[] = {
      {R"({})", true, {}, {}, {}, {}},
      {R"({"status":"closed","reply":"r","summary":"s","reason":"why","other":[1],"other":2})", true, "closed", "r",
       "s", "why"},
      {R"({"status":null,"reply":null})", true, {}, {}, {}, {}},
      {R"(["closed",null,"s",null])", true, "closed", {}, "s", {}},
      {R"(["closed",null,"s"])", false},
      {R"(["closed",null,"s",null,null])", false},
      {R"({"status":"closed","status":"review"})", false},
      {R"({"status":5})", false},
      {R"({"reply":["x"]})", false},
      {R"([1,null,null,null])", false},
      {R"("closed")", false},
  };
  for (const Row& r : rows) {
    // The text of each row parses, even the one with status twice: what is refused is the shape of
    // the body, not its syntax. Over HTTP that is the difference between 422 and 400.
    auto tree = core::parse_tree(r.body);
    ASSERT_TRUE(tree) << r.body;
    auto body = server::annotations::patch_body_from_node(*tree);
    ASSERT_EQ(body.has_value(), r.reads) << r.body;
    if (!body) continue;
    EXPECT_EQ(body->status, r.status) << r.body;
    EXPECT_EQ(body->reply, r.reply) << r.body;
    EXPECT_EQ(body->summary, r.summary) << r.body;
    EXPECT_EQ(body->reason, r.reason) << r.body;
  }
}

// ---- live server -----------------------------------------------------------------------------

class ReviewRoutes : public ::testing::Test {
 protected:
  // The project folder must exist before the server is started on it. It lies one level inside the
  // temporary folder, so a test can put files beside the project and check that nothing outside
  // the root was touched.
  void SetUp() override {
    root_ = tmp_.path() / "site";
    fs::create_directories(root_);
    server_ = std::make_unique<test::LiveServer>(root_.string());
  }

  // Goes straight to the store and not through a route. This does not count as an update event:
  // the revert test seeds a record while its log is open and the expected totals still hold.
  server::Annotation seed(server::Annotation a) {
    EXPECT_TRUE(server::store::insert_annotation(a));
    return a;
  }
  // The list of proposals is set even when it is empty, which differs from a record that has no
  // list at all. The refusal test covers both.
  server::Annotation review(const std::string& id, std::vector<Change> proposals) {
    auto a = test::make_annotation(pid(), id, Status::Review);
    a.stage = "Awaiting review";
    a.proposed_changes = std::move(proposals);
    return seed(a);
  }
  std::string pid() const { return server_->project.id; }
  fs::path store_file() const { return server::store::annotations_file(pid()); }
  std::string file(const std::string& rel) { return test::read_file(root_ / rel); }

  // The answer of a success, checked against the stored record and the one event it raised.
  Json expect_success(test::EventLog& events, std::size_t nth, const test::HttpAnswer& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    Json body = test::body_json(r);
    // nth is the running total of updates since the log was opened, so a test passes 1 for its
    // first success, 2 for its second. The event travels apart from the answer, hence the wait
    // before the log is read.
    EXPECT_EQ(events.wait_for("annotation:updated", nth), nth);
    auto all = events.events();
    std::vector<std::string> updates;
    for (auto& [name, data] : all)
      if (name == "annotation:updated") updates.push_back(data);
    // Comparing the exact total also catches a call that raises its event twice.
    EXPECT_EQ(updates.size(), nth);
    // An EXPECT that failed above does not end the function, and back() on an empty vector is
    // undefined.
    if (!updates.empty()) {
      EXPECT_EQ(Json::parse(updates.back()), body);
    }
    auto stored = marlevon::test::stored_annotation(pid(), body.value("id", ""));
    EXPECT_TRUE(stored);
    if (stored) {
      // Answer, event and stored record must be the same JSON in full, so a field that was set
      // after saving, or left out of the answer, shows up here.
      EXPECT_EQ(server::to_json(*stored), body);
    }
    return body;
  }

  // Order matters: members are destroyed in reverse, so the server goes first and the folders it
  // works in outlive it. The home is also in place before SetUp starts the server.
  test::TempHome home_;
  test::TempDir tmp_;
  fs::path root_;
  std::unique_ptr<test::LiveServer> server_;
};

TEST_F(ReviewRoutes, ListFiltersSortsAndLimits) {
  Json all = Json::array();
  for (int i = 0; i < 210; ++i) {
    char stamp[32];
    // The stamp grows with i, one second a step: 209 becomes 00:03:29. Newest first therefore
    // means highest number first.
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:%02d.000Z", i / 60, i % 60);
    // Multiples of three are in review, 70 of the 210. The newest of all is a209, but the newest
    // in review is a207.
    auto a = test::make_annotation(pid(), "a" + std::to_string(i), i % 3 == 0 ? Status::Review : Status::Completed, stamp);
    all.push_back(server::to_json(a));
  }
  // The file is written oldest first and in one go, so the order seen in the answers comes from
  // the list and not from the file.
  test::write_file(store_file(), core::dump_pretty(all));

  auto ids = [](const test::HttpAnswer& r) {
    std::vector<std::string> out;
    for (auto& a : test::body_json(r)) out.push_back(a["id"]);
    return out;
  };
  auto r = server_->call("GET", "/annotations");
  ASSERT_EQ(r.status, 200u);
  auto got = ids(r);
  ASSERT_EQ(got.size(), 50u);
  EXPECT_EQ(got.front(), "a209");
  // The default of 50 runs from a209 down to a160.
  EXPECT_EQ(got.back(), "a160");

  EXPECT_EQ(ids(server_->call("GET", "/annotations?limit=5000")).size(), 200u);
  EXPECT_EQ(ids(server_->call("GET", "/annotations?foo=1&limit=3")), (std::vector<std::string>{"a209", "a208", "a207"}));
  // The filter comes before the cut, and a limit of 0 is raised to 1. If the cut came first, only
  // a209 would be looked at, which is completed, and the list would be empty.
  EXPECT_EQ(ids(server_->call("GET", "/annotations?status=review&limit=0")), (std::vector<std::string>{"a207"}));
  EXPECT_EQ(ids(server_->call("GET", "/annotations?status=review&limit=%2B2")), (std::vector<std::string>{"a207", "a204"}));

  for (const char* bad : {"status=done", "status=", "status=review&status=review", "limit=1&limit=1"}) {
    auto b = server_->call("GET", std::string("/annotations?") + bad);
    EXPECT_EQ(b.status, 400u) << bad;
    // Only the start of the message is compared; the detail after it differs from one refusal to
    // the next.
    EXPECT_TRUE(b.body.starts_with("Failed to deserialize query string")) << bad << ": " << b.body;
  }
}

// Each list is of the file as it is now: a save by rename, a change in place to the size alone and
// one to the modification time alone are each seen by the next list.
TEST_F(ReviewRoutes, ListsShowTheFileAsItIsNow) {
  auto state = server::servers().state(pid());
  ASSERT_TRUE(state);
  // Calls the list directly on the project's state, with no HTTP between, so the limit is taken as
  // it is given and not percent-decoded.
  auto listed = [&](std::string limit, std::optional<Status> status = std::nullopt) {
    server::annotations::ListQuery q;
    q.limit = std::move(limit);
    q.status = status;
    return server::annotations::list(*state, q);
  };
  for (int i = 0; i < 3; ++i)
    seed(test::make_annotation(pid(), "a" + std::to_string(i), Status::Review,
                               "2026-01-01T00:00:0" + std::to_string(i) + ".000Z"));

  auto out = listed("10");
  EXPECT_EQ(listed("+10").body, out.body);  // the same limit, written otherwise
  // Three records are stored, so a limit of 2 has to leave one out.
  EXPECT_NE(listed("2").body, out.body);
  // A HEAD request must announce the length that the same list has as a body. The header is
  // searched in lower case because header names do not depend on case.
  auto head = server_->call("HEAD", "/annotations?limit=10");
  EXPECT_NE(test::lowercase(head.head).find("content-length: " + std::to_string(out.body.size())),
            std::string::npos)
      << head.head;

  const fs::path path = store_file();
  // Returns the full timespec, nanoseconds included, so that a case can put back exactly the time
  // it found.
  auto mtime = [&] {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mtim;
  };
  auto set_mtime = [&](timespec t) {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second sets the
    // modification time.
    timespec times[2] = {{0, UTIME_OMIT}, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // Rewrites the file where it is (same inode), one text replaced by another.
  auto in_place = [&](const std::string& from, const std::string& to) {
    std::string text = test::read_file(path);
    auto at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), to);
    // Truncating an existing file keeps its inode. There is no O_CREAT, so a missing file fails
    // the assertion below and is not made anew. The write moves the modification time, which is
    // why the cases set it afterwards.
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  // The cases run in order and each one searches for the text the one before it left: blue, then
  // bluer, then green, then white. Reordering them makes the search fail.
  struct Case {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"saved by the store", [&] { seed(test::make_annotation(pid(), "a9", Status::Review, "2026-01-02T00:00:00.000Z")); }},
      {"longer in place, same time",
       [&] {
         // The old time is put back after the write, so the size, one byte more, is what differs
         // from before.
         auto t = mtime();
         in_place("Make the header blue", "Make the header bluer");
         set_mtime(t);
       }},
      {"same size in place, later time",
       [&] {
         auto t = mtime();
         // Both words have five letters, so the size stays the same and the time, moved on by one
         // second, gives the change away.
         in_place("Make the header bluer", "Make the header green");
         t.tv_sec += 1;
         set_mtime(t);
       }},
      {"same size and time, put in place by rename",
       [&] {
         auto t = mtime();
         std::string text = test::read_file(path);
         auto at = text.find("Make the header green");
         ASSERT_NE(at, std::string::npos);
         // 21 is the length of the text found, and its replacement is just as long, so the size
         // does not change.
         text.replace(at, 21, "Make the header white");
         // The copy is made in the same folder, since a rename cannot cross file systems. After it
         // the path has the old size and modification time but is another file with another inode.
         fs::path other = path.string() + ".other";
         test::write_file(other, text);
         timespec times[2] = {{0, UTIME_OMIT}, t};
         ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
         fs::rename(other, path);
       }},
  };
  for (auto& c : cases) {
    // Listing before the change gives anything kept from an earlier read the chance to be served
    // again. The list after the change must differ, and must then stay the same while the file is
    // left alone.
    const std::string was(listed("10").body);
    c.change();
    const std::string is(listed("10").body);
    EXPECT_NE(is, was) << c.name;
    EXPECT_EQ(is, listed("10").body) << c.name;
  }
}

TEST_F(ReviewRoutes, GetOneAndUsageIsAnId) {
  EXPECT_EQ(server_->call("GET", "/annotations").body, "[]");
  // The word usage after the slash is taken as an id like others: it answers 404 while no record
  // has it, and the record itself once one is seeded.
  auto nf = server_->call("GET", "/annotations/usage");
  EXPECT_EQ(nf.status, 404u);
  EXPECT_EQ(nf.body, R"({"error":"Annotation not found"})");

  auto a = seed(test::make_annotation(pid(), "usage", Status::Queued));
  auto r = server_->call("GET", "/annotations/usage");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(test::body_json(r), server::to_json(a));
  // Ids match by exact case. A method that the path does not support gets 405, even though the
  // record exists.
  EXPECT_EQ(server_->call("GET", "/annotations/Usage").status, 404u);
  EXPECT_EQ(server_->call("DELETE", "/annotations/usage").status, 405u);
}

// An id that does not decode to text is refused before any route looks for it.
TEST_F(ReviewRoutes, UndecodableIdsGetThePathRejection) {
  struct Case {
    const char* method;
    const char* target;
  };
  // The byte FF cannot occur in UTF-8. C3 opens a two-byte sequence, but 28 is not a byte that can
  // continue one, so that pair is refused as well.
  const Case cases[] = {{"GET", "/annotations/%FF"},           {"PATCH", "/annotations/%FF"},
                        {"POST", "/annotations/%FF/approve"},  {"POST", "/annotations/%FF/reject"},
                        {"POST", "/annotations/%FF/revert"},   {"POST", "/annotations/%C3%28/approve"}};
  for (const auto& c : cases) {
    // The body would be valid for a PATCH, which leaves the id as the reason for the refusal.
    auto r = server_->call(c.method, c.target, std::string(R"({"status":"closed"})"));
    EXPECT_EQ(r.status, 400u) << c.method << " " << c.target;
    EXPECT_EQ(r.body, "Invalid URL: Invalid UTF-8 in `id`") << c.method << " " << c.target;
  }
  // Escapes of valid UTF-8 still reach the route.
  EXPECT_EQ(server_->call("GET", "/annotations/%C3%A9").status, 404u);
}

TEST_F(ReviewRoutes, PatchTable) {
  auto base = test::make_annotation(pid(), "p", Status::Review);
  base.stage = "Awaiting review";
  base.reply = "old reply";
  struct Row {
    const char* name;
    std::string body;
    unsigned status;
    std::string error;  // the whole answer for a refusal
    Status want_status;
    std::optional<std::string> reply, summary, reason;
  };
  // This is 10000 bytes but exactly 5000 characters. The row that uses it succeeds, which shows
  // that the limit on a reply counts characters and not bytes.
  const std::string ok_5000 = repeat("\xC3\xA9", 5000);
  // The checks run in a fixed order: status first, then reply ahead of reason, and the first that
  // fails gives the whole answer. A refusal saves nothing, so a valid status beside a reply that
  // is too long is dropped too. Empty text for status or reply counts as absent.
  const std::vector<Row> rows = {
      {"empty object saves", "{}", 200, "", Status::Review, "old reply", {}, {}},
      {"empty status is absent", R"({"status":""})", 200, "", Status::Review, "old reply", {}, {}},
      {"empty reply keeps the old one", R"({"reply":""})", 200, "", Status::Review, "old reply", {}, {}},
      {"status and reply", R"({"status":"closed","reply":"x"})", 200, "", Status::Closed, "x", {}, {}},
      {"array form", R"(["failed",null,"sum","why"])", 200, "", Status::Failed, "old reply", "sum", "why"},
      {"5000 two-byte characters", R"({"reply":")" + ok_5000 + R"("})", 200, "", Status::Review, ok_5000, {}, {}},
      {"capital status", R"({"status":"Review"})", 400,
       R"({"error":"Invalid status. Must be one of: queued, running, applying, completed, failed, closed, review"})",
       Status::Review, "old reply", {}, {}},
      {"invalid status wins over a long text", R"({"status":"done","reply":")" + repeat("x", 5001) + R"("})", 400,
       R"({"error":"Invalid status. Must be one of: queued, running, applying, completed, failed, closed, review"})",
       Status::Review, "old reply", {}, {}},
      {"long reply drops a valid status", R"({"status":"closed","reply":")" + repeat("\xE2\x82\xAC", 5001) + R"("})",
       400, R"({"error":"reply must be a string of 5000 characters or fewer"})", Status::Review, "old reply", {}, {}},
      {"long summary", R"({"summary":")" + repeat("s", 1001) + R"("})", 400,
       R"({"error":"summary must be a string of 1000 characters or fewer"})", Status::Review, "old reply", {}, {}},
      {"reply checked before reason", R"({"reason":")" + repeat("r", 1001) + R"(","reply":")" + repeat("x", 5001) + R"("})",
       400, R"({"error":"reply must be a string of 5000 characters or fewer"})", Status::Review, "old reply", {}, {}},
      {"long reason", R"({"reason":")" + repeat("r", 1001) + R"("})", 400,
       R"({"error":"reason must be a string of 1000 characters or fewer"})", Status::Review, "old reply", {}, {}},
  };
  test::EventLog events(server_->port, *server_->project.token);
  // Events raised before the log is connected could be missed, and the totals compared below would
  // then be wrong.
  ASSERT_EQ(events.wait_for("connected", 1), 1u);
  std::size_t successes = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from the same record, since the file is overwritten directly. The outcome of
    // one row cannot leak into the next.
    Json all = Json::array({server::to_json(base)});
    test::write_file(store_file(), core::dump_pretty(all));
    const std::string before = test::read_file(store_file());

    auto r = server_->call("PATCH", "/annotations/p", row.body);
    if (row.status == 200) {
      Json body = expect_success(events, ++successes, r);
      auto stored = marlevon::test::stored_annotation(pid(), "p");
      ASSERT_TRUE(stored);
      EXPECT_EQ(stored->status, row.want_status);
      EXPECT_EQ(stored->reply, row.reply);
      EXPECT_EQ(stored->summary, row.summary);
      EXPECT_EQ(stored->reason, row.reason);
      // A PATCH leaves the stage and the activity alone, even when it changes the status. The
      // update time moves on with each success, and even an empty object counts as one.
      EXPECT_EQ(stored->stage, base.stage);
      EXPECT_EQ(stored->activity, base.activity);
      EXPECT_NE(stored->updated_at, base.updated_at);
    } else {
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(r.body, row.error);
      // A refusal must leave the file the same to the byte and must not add to the updates counted
      // so far.
      EXPECT_EQ(test::read_file(store_file()), before);
      EXPECT_EQ(events.count("annotation:updated"), successes);
    }
  }
}

TEST_F(ReviewRoutes, PatchBodyRejectionsComeBeforeTheLookup) {
  seed(test::make_annotation(pid(), "p", Status::Review));
  const std::string before = test::read_file(store_file());
  struct Row {
    std::string target, body, content_type;
    unsigned status;
  };
  // The body is judged before the id is looked up. Text that is not JSON gives 400, JSON of the
  // wrong shape 422 and another content type 415, also for an id that does not exist or for one
  // that does. Only a body that reads gets as far as the 404.
  const Row rows[] = {
      {"/annotations/nope", R"({"status":"closed"})", "application/json", 404},
      {"/annotations/nope", "not json", "application/json", 400},
      {"/annotations/nope", R"({"status":"closed","status":"closed"})", "application/json", 422},
      {"/annotations/p", R"({"status":"closed","status":"closed"})", "application/json", 422},
      {"/annotations/p", R"({"status":"closed"})", "text/plain", 415},
      {"/annotations/p", R"({"reply":1})", "application/json", 422},
  };
  for (const Row& r : rows) {
    auto a = server_->call("PATCH", r.target, r.body, r.content_type);
    EXPECT_EQ(a.status, r.status) << r.target << " " << r.body;
  }
  EXPECT_EQ(server_->call("PATCH", "/annotations/nope", R"({})").body, R"({"error":"Annotation not found"})");
  EXPECT_EQ(test::read_file(store_file()), before);
}

TEST_F(ReviewRoutes, ApproveAppliesWhatItCanAndKeepsTheRestForLater) {
  test::write_file(root_ / "a.css", "h1 { color: red }");
  test::write_file(root_ / "c.txt", "old c");
  // The five proposals cover an edit that works, an edit of a missing file, a write by absolute
  // path inside the project, and two with no new text. Those last two are skipped: they are not
  // applied, not counted as failures and not kept for later.
  review("r", {edit_change("a.css", "red", "blue"), edit_change("b.css", "x", "y"),
               write_change(root_.string() + "/c.txt", "new c"), write_change("skipped.txt", std::nullopt),
               edit_change("a.css", std::nullopt, "z")});
  test::EventLog events(server_->port, *server_->project.token);
  ASSERT_EQ(events.wait_for("connected", 1), 1u);

  Json body = expect_success(events, 1, server_->call("POST", "/annotations/r/approve"));
  EXPECT_EQ(file("a.css"), "h1 { color: blue }");
  EXPECT_EQ(file("c.txt"), "new c");
  EXPECT_FALSE(fs::exists(root_ / "skipped.txt"));
  // The change that failed waits, with its reason, to be approved again.
  EXPECT_EQ(body["status"], "review");
  EXPECT_EQ(body["stage"], "Applied (with errors)");
  EXPECT_EQ(body["proposedChanges"], Json::array({server::to_json(edit_change("b.css", "x", "y"))}));
  EXPECT_EQ(body["activity"].back()["text"], "Applied with 1 failure(s): b.css: file not found");
  // An applied edit is recorded as it was proposed. An applied write also gains the text it
  // replaced, here "old c", which is what a later revert puts back.
  Json want = Json::array({server::to_json(edit_change("a.css", "red", "blue")),
                           server::to_json(write_change(root_.string() + "/c.txt", "new c", "old c"))});
  EXPECT_EQ(body["changes"], want);
  // The note of work in progress must be gone from the record once the outcome is saved.
  EXPECT_FALSE(body.contains("fileWork"));

  // Once the cause is gone the same approve applies it.
  test::write_file(root_ / "b.css", "x");
  Json again = expect_success(events, 2, server_->call("POST", "/annotations/r/approve"));
  EXPECT_EQ(file("b.css"), "y");
  EXPECT_EQ(again["status"], "completed");
  EXPECT_EQ(again["stage"], "Completed");
  EXPECT_EQ(again["proposedChanges"], Json::array());
  // A later approve adds to the changes recorded by the earlier one and does not replace them, so
  // a revert can still undo both rounds.
  want.push_back(server::to_json(edit_change("b.css", "x", "y")));
  EXPECT_EQ(again["changes"], want);

  // Once out of review, approving and rejecting are refused and change nothing.
  const std::string before = test::read_file(store_file());
  for (const char* route : {"approve", "reject"}) {
    auto r = server_->call("POST", std::string("/annotations/r/") + route);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, R"({"error":"Annotation is not in review status"})");
  }
  EXPECT_EQ(test::read_file(store_file()), before);
  EXPECT_EQ(events.count("annotation:updated"), 2u);
}

// A FIFO named by a change fails that change at once, and the work on one project's files never
// holds up another project.
TEST_F(ReviewRoutes, ApproveOfAFifoAnswersAndOtherProjectsGoOn) {
  const fs::path fifo = root_ / "pipe.js";
  // A plain open of a FIFO blocks until the other end is opened, and nothing opens this one. An
  // approve that opened it that way would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);  // as the program does: a write into a pipe nobody reads fails
  test::write_file(root_ / "a.css", "red");
  // The FIFO is named by an edit, which has to read it, and by a write, which does not. The
  // ordinary file comes last and must still be changed after both failures.
  review("r", {edit_change("pipe.js", "a", "b"), write_change("pipe.js", "b"), edit_change("a.css", "red", "blue")});
  fs::create_directories(tmp_.path() / "other");
  test::LiveServer other((tmp_.path() / "other").string());

  // Each call gives up after 10 s without an answer.
  auto approve = std::async(std::launch::async, [&] { return server_->call("POST", "/annotations/r/approve"); });
  // This runs while the approve is on its own thread, so a lock shared between projects would hold
  // it up.
  auto listed = other.call("GET", "/annotations");
  EXPECT_EQ(listed.status, 200u) << "another project's route waited";
  auto r = approve.get();
  // Whatever still waits on the pipe is let go, so that the servers can stop.
  for (int i = 0; i < 100 && r.status != 200; ++i) test::release_fifo(fifo);
  ASSERT_EQ(r.status, 200u) << "the approve waited on the FIFO";
  Json body = test::body_json(r);
  EXPECT_EQ(body["activity"].back()["text"],
            "Applied with 2 failure(s): pipe.js: not a regular file; pipe.js: not a regular file");
  EXPECT_EQ(file("a.css"), "blue");
  // Saving by a rename over the path would have put a regular file where the FIFO was.
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(ReviewRoutes, ApproveRefusalsAndAllSkipped) {
  // One record has an empty list of proposals and the next has none at all; approve must give the
  // same answer for both.
  review("none", {});
  auto absent = test::make_annotation(pid(), "absent", Status::Review);
  seed(absent);
  // Neither proposal carries new text, so there is nothing to apply and nothing to fail. Approving
  // them counts as a full success with an empty list of changes, and creates no file.
  review("skips", {write_change("w.txt", std::nullopt), edit_change("e.txt", "x", std::nullopt)});
  const std::string before = test::read_file(store_file());

  struct Row {
    const char* target;
    unsigned status;
    const char* body;
  };
  const Row rows[] = {
      {"/annotations/missing/approve", 404, R"({"error":"Annotation not found"})"},
      {"/annotations/missing/reject", 404, R"({"error":"Annotation not found"})"},
      {"/annotations/missing/revert", 404, R"({"error":"Annotation not found"})"},
      {"/annotations/none/approve", 400, R"({"error":"No proposed changes to apply"})"},
      {"/annotations/absent/approve", 400, R"({"error":"No proposed changes to apply"})"},
      {"/annotations/none/revert", 400, R"({"error":"No captured changes to revert"})"},
  };
  for (const Row& r : rows) {
    auto a = server_->call("POST", r.target);
    EXPECT_EQ(a.status, r.status) << r.target;
    EXPECT_EQ(a.body, r.body) << r.target;
  }
  EXPECT_EQ(test::read_file(store_file()), before);

  auto r = server_->call("POST", "/annotations/skips/approve");
  ASSERT_EQ(r.status, 200u);
  Json body = test::body_json(r);
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["stage"], "Completed");
  EXPECT_EQ(body["changes"], Json::array());
  EXPECT_EQ(body["activity"].back()["text"], "All proposed changes applied");
  EXPECT_TRUE(fs::is_empty(root_));
}

// A refusal found inside the read-change-save leaves the file alone: it is not written again,
// not even in the store's own form (the file here is in compact form, the store writes it pretty).
TEST_F(ReviewRoutes, RefusalsDoNotRewriteTheFile) {
  auto done = test::make_annotation(pid(), "done", Status::Completed);
  auto none = test::make_annotation(pid(), "none", Status::Review);
  test::write_file(store_file(), core::dump_compact(Json::array({server::to_json(done), server::to_json(none)})));
  const std::string before = test::read_file(store_file());
  struct stat first{};
  // The inode is noted because a save by rename gives the path a new one, even when the bytes come
  // out the same. Comparing the bytes as well covers a change made in place.
  ASSERT_EQ(::stat(store_file().c_str(), &first), 0);

  struct Row {
    const char* method;
    const char* target;
    std::optional<std::string> body;
    unsigned status;
  };
  const Row rows[] = {
      {"POST", "/annotations/done/approve", std::nullopt, 400},
      {"POST", "/annotations/done/reject", std::nullopt, 400},
      {"POST", "/annotations/none/revert", std::nullopt, 400},
      {"PATCH", "/annotations/done", R"({"status":"done"})", 400},
      {"PATCH", "/annotations/done", R"({"summary":")" + std::string(1001, 's') + R"("})", 400},
  };
  for (const Row& r : rows) {
    auto a = server_->call(r.method, r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.target << " " << a.body;
  }
  struct stat after{};
  ASSERT_EQ(::stat(store_file().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, first.st_ino);
  EXPECT_EQ(test::read_file(store_file()), before);
}

TEST_F(ReviewRoutes, ApproveRefusesPathsThatLeaveTheProject) {
  fs::create_directories(tmp_.path() / "elsewhere");
  // The path out/w.txt looks as if it lies inside the project; only following the link shows that
  // it does not.
  fs::create_directory_symlink(tmp_.path() / "elsewhere", root_ / "out");
  const std::string abs = (tmp_.path() / "abs.txt").string();
  // Four ways out of the root: up at once, up after going through a folder that does not exist, an
  // absolute path, and a link. For the second, site/a/../../y.txt comes down to y.txt beside the
  // project folder.
  review("r", {write_change("../x.txt", "x"), write_change("a/../../y.txt", "y"), write_change(abs, "z"),
               write_change("out/w.txt", "w")});
  auto r = server_->call("POST", "/annotations/r/approve");
  // The approve as a whole still succeeds. Failures of single changes are told in the activity and
  // not by the status code.
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(test::body_json(r)["activity"].back()["text"],
            "Applied with 4 failure(s): ../x.txt: Path outside project root; a/../../y.txt: Path outside project root; " +
                abs + ": Path outside project root; out/w.txt: Path outside project root");
  EXPECT_FALSE(fs::exists(tmp_.path() / "x.txt"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "y.txt"));
  EXPECT_FALSE(fs::exists(abs));
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "elsewhere"));
}

TEST_F(ReviewRoutes, RejectDescribesTheProposalsOnce) {
  auto a = test::make_annotation(pid(), "r", Status::Review);
  a.messages = std::vector<server::Message>{{"2026-01-01T00:00:00.000Z", server::Role::User, "fix it"}};
  // The same file is named once by relative and once by absolute path, to check that both come out
  // under a single heading.
  a.proposed_changes =
      std::vector<Change>{edit_change("a.css", "red", "blue"), edit_change(root_.string() + "/a.css", "x", "y")};
  seed(a);
  review("empty", {});
  test::write_file(root_ / "a.css", "red");
  test::EventLog events(server_->port, *server_->project.token);
  ASSERT_EQ(events.wait_for("connected", 1), 1u);

  Json body = expect_success(events, 1, server_->call("POST", "/annotations/r/reject"));
  // Both proposals reduce to a.css, so the heading appears once, followed by the old and new text
  // of each in the order proposed.
  const std::string description = "Proposed changes rejected:\n\na.css\n- red\n+ blue\n- x\n+ y";
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["stage"], "Rejected");
  EXPECT_EQ(body["proposedChanges"], Json::array());
  EXPECT_EQ(body["messages"].back()["role"], "assistant");
  EXPECT_EQ(body["messages"].back()["text"], description);
  // Rejecting adds two entries: the full description, as the assistant, and then the short closing
  // line.
  ASSERT_EQ(body["activity"].size(), 2u);
  EXPECT_EQ(body["activity"][0]["text"], description);
  EXPECT_EQ(body["activity"][0]["role"], "assistant");
  EXPECT_EQ(body["activity"][1]["text"], "Proposed changes rejected");
  EXPECT_EQ(file("a.css"), "red");

  // An empty list can be rejected, while approving one is refused with 400.
  Json empty = expect_success(events, 2, server_->call("POST", "/annotations/empty/reject"));
  EXPECT_EQ(empty["stage"], "Rejected");
  // A record that had no messages does not gain a conversation from being rejected.
  EXPECT_FALSE(empty.contains("messages"));
}

TEST_F(ReviewRoutes, RevertUndoesNewestFirstAndTwiceIsClean) {
  // An edit and then a write of the same file: only newest-first gets both back.
  test::write_file(root_ / "a.txt", "whole new text");
  test::write_file(root_ / "made.txt", "made");
  auto a = test::make_annotation(pid(), "r", Status::Completed);
  // The file went from "red sky" to "blue sky" by the edit, then to "whole new text" by the write.
  // Newest first, the write gives back "blue sky" and the edit then "red sky". Oldest first, the
  // edit would look for blue in "whole new text" and not find it. The last write has no earlier
  // text on record, so it cannot be undone.
  a.changes = std::vector<Change>{edit_change("a.txt", "red", "blue"), write_change("a.txt", "whole new text", "blue sky"),
                                  write_change("made.txt", "made")};
  seed(a);
  test::EventLog events(server_->port, *server_->project.token);
  ASSERT_EQ(events.wait_for("connected", 1), 1u);

  Json first = expect_success(events, 1, server_->call("POST", "/annotations/r/revert"));
  EXPECT_EQ(file("a.txt"), "red sky");
  EXPECT_EQ(file("made.txt"), "made");
  EXPECT_EQ(first["status"], "completed");
  EXPECT_EQ(first["stage"], "Reverted (with errors)");
  EXPECT_EQ(first["activity"].back()["text"],
            "Reverted with 1 failure(s): made.txt: no pre-write snapshot, cannot revert");
  // Each entry is marked by itself, so one failure does not hide that the others were undone, and
  // the next revert knows which to pass over.
  EXPECT_EQ(first["changes"][0]["reverted"], true);
  EXPECT_EQ(first["changes"][1]["reverted"], true);
  EXPECT_FALSE(first["changes"][2].contains("reverted"));

  // The second time only the failed entry is tried again; reverted ones are passed over.
  Json second = expect_success(events, 2, server_->call("POST", "/annotations/r/revert"));
  EXPECT_EQ(file("a.txt"), "red sky");
  EXPECT_EQ(second["activity"].back()["text"],
            "Reverted with 1 failure(s): made.txt: no pre-write snapshot, cannot revert");

  auto clean = test::make_annotation(pid(), "clean", Status::Failed);
  clean.changes = std::vector<Change>{edit_change("a.txt", "sky", "sea")};
  test::write_file(root_ / "a.txt", "red sea");
  seed(clean);
  Json c1 = expect_success(events, 3, server_->call("POST", "/annotations/clean/revert"));
  EXPECT_EQ(c1["stage"], "Reverted");
  EXPECT_EQ(c1["activity"].back()["text"], "All changes reverted");
  // The text holds "sea" again, so a revert that ignored the marks would turn it into "sky" and
  // damage the developer's work.
  test::write_file(root_ / "a.txt", "touched by the developer: sea");
  // With nothing left to undo, the call still succeeds and still raises an update, the fourth.
  Json c2 = expect_success(events, 4, server_->call("POST", "/annotations/clean/revert"));
  EXPECT_EQ(c2["stage"], "Reverted");
  EXPECT_EQ(file("a.txt"), "touched by the developer: sea");
}

TEST_F(ReviewRoutes, ApproveThenRevertRestoresTheFiles) {
  test::write_file(root_ / "index.html", "<h1>Hi</h1>\n");
  test::write_file(root_ / "style.css", "h1 { color: red }\n");
  // An edit, a write over an existing file and a write that creates a file in a folder not there
  // yet. The first two can be undone from what the approve recorded.
  review("r", {edit_change("index.html", "Hi", "Hello"), write_change("style.css", "h1 { color: blue }\n"),
               write_change("src/new.js", "export {}\n")});
  ASSERT_EQ(server_->call("POST", "/annotations/r/approve").status, 200u);
  EXPECT_EQ(file("index.html"), "<h1>Hello</h1>\n");
  auto r = server_->call("POST", "/annotations/r/revert");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(file("index.html"), "<h1>Hi</h1>\n");
  EXPECT_EQ(file("style.css"), "h1 { color: red }\n");
  // A file the approve created has no snapshot: it stays, and the revert says so.
  EXPECT_EQ(file("src/new.js"), "export {}\n");
  EXPECT_EQ(test::body_json(r)["stage"], "Reverted (with errors)");
}

// Nothing is done to the project's files before the store holds what is about to be done: with
// the data folder's disk full, approve and revert fail and leave every file as it was, and work
// once there is room again.
TEST(ReviewWithAFullStore, TouchesNoFileUntilTheWorkIsRecorded) {
  test::TempDir data;
  test::SmallDisk disk(data.path(), "4m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  test::TempHome home;
  // The data folder is a link to the small disk and must be made before the server starts, so that
  // the store lands there. The project has its own temporary folder, so filling the disk hits the
  // store and not the project's files.
  fs::create_directory_symlink(data.path(), home.data_dir());
  test::TempDir site;
  test::LiveServer server(site.str());
  // The two records together hold three such texts, 600 KiB, so writing the store file anew needs
  // far more than the 40 KiB left free below.
  const std::string old_text(200 * 1024, 'o'), new_text(200 * 1024, 'n');
  test::write_file(site.path() / "a.txt", old_text);
  test::write_file(site.path() / "b.txt", old_text);
  auto a = test::make_annotation(server.project.id, "r", Status::Review);
  a.proposed_changes = std::vector<Change>{write_change("a.txt", new_text)};
  ASSERT_TRUE(server::store::insert_annotation(a));
  auto done = test::make_annotation(server.project.id, "done", Status::Completed);
  // b.txt holds what the agent wrote; its revert puts back new_text, which it held before.
  done.changes = std::vector<Change>{write_change("b.txt", old_text, new_text)};
  ASSERT_TRUE(server::store::insert_annotation(done));
  const fs::path store_file = server::store::annotations_file(server.project.id);
  const std::string stored = test::read_file(store_file);

  // Leaves about 40 KiB: far less than one more copy of the records.
  const fs::path filler = data.path() / "padding";
  {
    struct statvfs vfs{};
    ASSERT_EQ(::statvfs(data.path().c_str(), &vfs), 0);
    const std::size_t free_bytes = vfs.f_bavail * vfs.f_frsize;
    // The sizes are unsigned: with less free than this, the subtraction below would wrap round to
    // a huge number.
    ASSERT_GT(free_bytes, 40u * 1024);
    test::write_file(filler, std::string(free_bytes - 40 * 1024, 'f'));
  }
  for (const char* route : {"/annotations/r/approve", "/annotations/done/revert"}) {
    auto r = server.call("POST", route);
    EXPECT_EQ(r.status, 500u) << route << " " << r.body;
    // The system's own message must reach the caller, so that a full disk can be told from other
    // failures.
    EXPECT_NE(r.body.find("No space left on device"), std::string::npos) << r.body;
  }
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 200 KiB.
  EXPECT_TRUE(test::read_file(site.path() / "a.txt") == old_text) << "a.txt changed";
  EXPECT_TRUE(test::read_file(site.path() / "b.txt") == old_text) << "b.txt changed";
  EXPECT_TRUE(test::read_file(store_file) == stored) << "the store changed";

  fs::remove(filler);
  // The same two requests work once there is room, with no restart, so the failed tries left
  // nothing behind that blocks them.
  auto approved = server.call("POST", "/annotations/r/approve");
  EXPECT_EQ(approved.status, 200u) << approved.body;
  EXPECT_TRUE(test::read_file(site.path() / "a.txt") == new_text) << "a.txt was not approved";
  auto reverted = server.call("POST", "/annotations/done/revert");
  EXPECT_EQ(reverted.status, 200u) << reverted.body;
  EXPECT_EQ(test::body_json(reverted)["stage"], "Reverted");
  EXPECT_TRUE(test::read_file(site.path() / "b.txt") == new_text) << "b.txt was not reverted";
}

// ---- the record of file work ------------------------------------------------------------------

namespace {

// Runs a shell command line: the user's own program changing their files.
void user_runs(const std::string& line) { ASSERT_EQ(std::system(line.c_str()), 0) << line; }

}  // namespace

// A record of file work that this program did not write (a hand edit, another version of the
// program) names files it must never touch: settling acts on nothing it names, sets it aside and
// leaves the annotation usable.
TEST_F(ReviewRoutes, SettlingActsOnlyOnWhatItWrote) {
  fs::create_directories(root_ / "src");
  fs::create_directories(root_ / ".git");
  // The victims are a file outside the project, one of its sources, its git configuration, a path
  // that climbs out with dots, and the server's own list of projects.
  const std::vector<fs::path> victims = {tmp_.path() / "outside.txt", root_ / "src/app.js", root_ / ".git/config",
                                         root_ / ".." / "up.txt", home_.data_dir() / "projects.json"};
  // The list of projects already exists and keeps its real content, so it is compared with the
  // text read here and not with the filler text.
  for (const auto& v : victims)
    if (!fs::exists(v)) test::write_file(v, "keep me");
  const std::string projects = test::read_file(home_.data_dir() / "projects.json");
  const Change proposal = write_change("src/new.js", "new");
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < victims.size(); ++i) {
    const std::string victim = victims[i].string();
    // The older form, which named a temporary file for each file; and this form, with a path
    // inside the project and a temporary name that is not of this program.
    const Json older = {{"kind", "approve"},
                        {"proposals", Json::array({server::to_json(proposal)})},
                        {"files", Json::array({{{"path", victim}, {"temp", victim}, {"before", nullptr}, {"size", 0}}})},
                        {"steps", Json::array()}};
    // In this form the path is the proposal's real target and only the temporary name points at a
    // victim. A check of the path alone would let it through.
    const Json current = {{"kind", "approve"},
                          {"list", {{"count", 1}, {"digest", "0000000000000000"}}},
                          {"files", Json::array({{{"path", (root_ / "src/new.js").string()},
                                                  {"temp", victim},
                                                  {"digest", "0000000000000000"}}})},
                          {"steps", Json::array({{{"index", 0}, {"file", 0}}})}};
    for (const Json& work : {older, current}) {
      auto a = test::make_annotation(pid(), "a" + std::to_string(ids.size()), Status::Review);
      // The current form refers to the annotation's own proposals by count and index, so they must
      // be there. The older form carries its proposals inside the work itself.
      if (work.contains("list")) a.proposed_changes = std::vector<Change>{proposal};
      a.extra["fileWork"] = work;
      seed(a);
      ids.push_back(a.id);
    }
  }
  for (const std::string& id : ids) {
    // A reject is enough, because unfinished work is settled before any verdict is carried out.
    auto r = server_->call("POST", "/annotations/" + id + "/reject");
    EXPECT_EQ(r.status, 200u) << id << " " << r.body;
  }
  for (const auto& v : victims) {
    EXPECT_TRUE(fs::exists(v)) << v << " was removed";
    if (fs::exists(v) && v.filename() != "projects.json") {
      EXPECT_EQ(test::read_file(v), "keep me") << v;
    }
  }
  EXPECT_EQ(test::read_file(home_.data_dir() / "projects.json"), projects);
  // Settling must not carry out the proposal either: the file it would create has to be missing.
  EXPECT_FALSE(fs::exists(root_ / "src/new.js"));
  for (const std::string& id : ids) {
    auto a = test::stored_annotation(pid(), id);
    ASSERT_TRUE(a);
    Json record = server::to_json(*a);
    EXPECT_FALSE(record.contains("fileWork")) << id;
    EXPECT_TRUE(record.contains("fileWorkSetAside")) << id;
  }
}

// A record of file work that cannot be read is set aside where a person finds it, with an
// activity entry that says so; approve, reject and revert work again, and no proposal is lost.
TEST_F(ReviewRoutes, ADamagedRecordOfFileWorkIsSetAsideAndNoProposalIsLost) {
  const Change proposal = write_change("a.txt", "new a");
  // The damage ranges from values that are not objects at all to an object whose kind has the
  // wrong type. Even null counts as a record to be set aside.
  const Json damaged[] = {
      nullptr,
      Json::object(),
      Json::array(),
      "approve",
      Json{{"kind", 5}},
      // The older form, holding the proposals being applied, with its list of files damaged.
      Json{{"kind", "approve"}, {"proposals", Json::array({server::to_json(proposal)})}, {"files", "none"}, {"steps", 3}},
  };
  int n = 0;
  for (const Json& value : damaged) {
    const std::string what = value.dump();
    // Only the last value holds proposals. For it the annotation's own list is left empty below,
    // so the approve can succeed only if the proposal is taken back out of the damaged record.
    const bool holds_proposals = value.is_object() && value.contains("proposals");
    // Reset for each value, because the approve of the round before left "new a" here and the
    // recorded earlier text must be "old a".
    test::write_file(root_ / "a.txt", "old a");
    // Three annotations for each value, one for each verdict, since a verdict settles the damage
    // and a second one would find none.
    auto approve = test::make_annotation(pid(), "p" + std::to_string(n), Status::Review);
    approve.proposed_changes = holds_proposals ? std::vector<Change>{} : std::vector<Change>{proposal};
    approve.extra["fileWork"] = value;
    seed(approve);
    auto reject = test::make_annotation(pid(), "j" + std::to_string(n), Status::Review);
    reject.proposed_changes = std::vector<Change>{edit_change("b.txt", "x", "y")};
    reject.extra["fileWork"] = value;
    seed(reject);
    auto revert = test::make_annotation(pid(), "v" + std::to_string(n), Status::Completed);
    revert.changes = std::vector<Change>{write_change("c.txt", "new c", "old c")};
    revert.extra["fileWork"] = value;
    seed(revert);
    test::write_file(root_ / "c.txt", "new c");
    ++n;

    auto approved = server_->call("POST", "/annotations/" + approve.id + "/approve");
    ASSERT_EQ(approved.status, 200u) << what << " " << approved.body;
    Json a = test::body_json(approved);
    EXPECT_EQ(a["status"], "completed") << what;
    EXPECT_EQ(a["changes"], Json::array({server::to_json(write_change("a.txt", "new a", "old a"))})) << what;
    EXPECT_EQ(file("a.txt"), "new a") << what;
    // The value is kept unaltered and inside an array.
    EXPECT_EQ(a["fileWorkSetAside"], Json::array({value})) << what;
    // Guards the index below: with fewer than two entries, size() - 2 would wrap round. The last
    // entry is the approve's own outcome, so the note is the one before it.
    ASSERT_GE(a["activity"].size(), 2u) << what;
    const std::string note = a["activity"][a["activity"].size() - 2]["text"];
    EXPECT_TRUE(note.starts_with("Unfinished file work could not be read")) << note;
    EXPECT_NE(note.find("set aside under fileWorkSetAside"), std::string::npos) << note;

    auto rejected = server_->call("POST", "/annotations/" + reject.id + "/reject");
    ASSERT_EQ(rejected.status, 200u) << what << " " << rejected.body;
    EXPECT_EQ(test::body_json(rejected)["stage"], "Rejected") << what;
    EXPECT_EQ(test::body_json(rejected)["fileWorkSetAside"], Json::array({value})) << what;

    auto reverted = server_->call("POST", "/annotations/" + revert.id + "/revert");
    ASSERT_EQ(reverted.status, 200u) << what << " " << reverted.body;
    EXPECT_EQ(test::body_json(reverted)["stage"], "Reverted") << what;
    EXPECT_EQ(file("c.txt"), "old c") << what;
  }
}

// A link in the project to a folder whose name is not UTF-8: the path could not be recorded as
// it is, so such a change fails before any file is touched and stays proposed.
TEST_F(ReviewRoutes, APathThatIsNotUtf8FailsBeforeAnyFileIsTouched) {
  const fs::path odd = root_ / std::string("d\xff", 2);
  fs::create_directories(odd);
  test::write_file(odd / "a.js", "old a");
  // The link's target is relative to the folder the link is in. Its own name is plain text, so the
  // proposals read as valid UTF-8 and only the resolved path is not.
  fs::create_directory_symlink(odd.filename(), root_ / "link");
  const std::vector<Change> odd_ones = {edit_change("link/a.js", "old", "new"), write_change("link/b.js", "b")};
  std::vector<Change> proposals = odd_ones;
  proposals.push_back(write_change("plain.txt", "plain"));
  review("r", proposals);
  auto r = server_->call("POST", "/annotations/r/approve");
  ASSERT_EQ(r.status, 200u) << r.body;
  Json body = test::body_json(r);
  EXPECT_EQ(body["status"], "review");
  EXPECT_EQ(body["activity"].back()["text"],
            "Applied with 2 failure(s): link/a.js: path is not valid UTF-8 on disk, not changed; "
            "link/b.js: path is not valid UTF-8 on disk, not changed");
  // Both failed proposals stay, in their order, while the plain one is applied and leaves the
  // list.
  Json kept = Json::array();
  for (const Change& c : odd_ones) kept.push_back(server::to_json(c));
  EXPECT_EQ(body["proposedChanges"], kept);
  EXPECT_EQ(test::read_file(odd / "a.js"), "old a");
  EXPECT_FALSE(fs::exists(odd / "b.js"));
  EXPECT_EQ(file("plain.txt"), "plain");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(odd)) names.push_back(e.path().filename().string());
  // Listing the whole folder also shows that no temporary file was left beside a.js.
  EXPECT_EQ(names, std::vector<std::string>{"a.js"});
}

// The disk of the data folder fills up after approve wrote the files: the outcome cannot be
// saved. Meanwhile the record still shows its proposals; the user goes on editing the files with
// their own program; once there is room the next verdict settles the work: every file is recorded
// as applied with the text it replaced, the activity says it changed since, and neither approving
// again nor reverting overwrites the user's edits.
TEST(ReviewWithAFullStore, AWrittenFileKeepsItsOriginalWhateverTheUserDidSince) {
  test::TempDir data;
  test::SmallDisk disk(data.path(), "16m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  test::TempHome home;
  fs::create_directory_symlink(data.path(), home.data_dir());
  test::TempDir site;
  test::LiveServer server(site.str());
  constexpr int kFiles = 20;
  const std::string old_text(100 * 1024, 'o'), new_text(100 * 1024, 'n');
  auto a = test::make_annotation(server.project.id, "r", Status::Review);
  // The list is optional, so it has to be created before proposals can be added to it.
  a.proposed_changes.emplace();
  std::string files;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "src/f" + std::to_string(i) + ".js";
    test::write_file(site.path() / name, old_text);
    a.proposed_changes->push_back(write_change(name, new_text));
    files += " " + (site.path() / name).string();
  }
  ASSERT_TRUE(server::store::insert_annotation(a));
  const fs::path store_file = server::store::annotations_file(server.project.id);

  // Room for the record with the work on it, not for that and its outcome side by side.
  const std::size_t record = fs::file_size(store_file), originals = kFiles * old_text.size();
  const fs::path filler = data.path() / "padding";
  {
    struct statvfs vfs{};
    ASSERT_EQ(::statvfs(data.path().c_str(), &vfs), 0);
    const std::size_t free_bytes = vfs.f_bavail * vfs.f_frsize, leave = record + originals * 3 / 2;
    ASSERT_GT(free_bytes, leave);
    test::write_file(filler, std::string(free_bytes - leave, 'f'));
  }
  auto approved = server.call("POST", "/annotations/r/approve");
  // The answer reports that the outcome could not be saved. The files themselves have all been
  // written by then, as the loop below checks.
  EXPECT_EQ(approved.status, 500u) << approved.body;
  EXPECT_NE(approved.body.find("No space left on device"), std::string::npos) << approved.body;
  for (int i = 0; i < kFiles; ++i)
    ASSERT_TRUE(test::read_file(site.path() / ("src/f" + std::to_string(i) + ".js")) == new_text) << i;
  // Until the outcome is saved the record shows what is being applied.
  Json pending = test::body_json(server.call("GET", "/annotations/r"));
  EXPECT_EQ(pending["proposedChanges"].size(), static_cast<std::size_t>(kFiles));

  // The inner shell appends a line to each file, so none of them holds exactly what the approve
  // wrote any more.
  user_runs("sh -c 'for f in" + files + "; do echo \"// mine\" >> \"$f\"; done'");
  fs::remove(filler);

  // The reject first settles the interrupted approve, which completes the annotation. The reject
  // then finds it out of review and is refused, and that refusal is the sign that the settling
  // came first.
  auto rejected = server.call("POST", "/annotations/r/reject");
  EXPECT_TRUE(rejected.body == R"({"error":"Annotation is not in review status"})") << "the work was not settled first";
  Json settled = test::body_json(server.call("GET", "/annotations/r"));
  EXPECT_FALSE(settled.contains("fileWork"));
  EXPECT_EQ(settled["status"], "completed");
  EXPECT_EQ(settled["proposedChanges"], Json::array());
  ASSERT_EQ(settled["changes"].size(), static_cast<std::size_t>(kFiles));
  int kept = 0;
  // The recorded earlier text must be the original from before the approve, not the text now on
  // disk with the user's line in it.
  for (const auto& c : settled["changes"]) kept += c.value("preWriteSnapshot", "") == old_text;
  EXPECT_EQ(kept, kFiles) << "originals kept on the record";
  const auto& activity = settled["activity"];
  ASSERT_GE(activity.size(), 2u);
  // The note about later edits comes just before the closing entry, hence the second from the end.
  const std::string note = activity[activity.size() - 2]["text"];
  EXPECT_TRUE(note.starts_with("Changed since it was written: src/f0.js; src/f1.js")) << note;
  EXPECT_EQ(activity.back()["text"], "All proposed changes applied");

  EXPECT_EQ(server.call("POST", "/annotations/r/approve").status, 400u);
  auto reverted = server.call("POST", "/annotations/r/revert");
  EXPECT_EQ(reverted.status, 200u) << reverted.body;
  // Each file now differs from what the approve wrote, so the revert reports errors and leaves the
  // user's lines where they are.
  EXPECT_EQ(test::body_json(reverted)["stage"], "Reverted (with errors)");
  for (int i = 0; i < kFiles; ++i)
    EXPECT_TRUE(test::read_file(site.path() / ("src/f" + std::to_string(i) + ".js")) == new_text + "// mine\n") << i;
  // The count over the whole folder must equal the number of proposed files; one more would be a
  // temporary file.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(site.path() / "src")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left.size(), static_cast<std::size_t>(kFiles)) << "a temporary file was left";
  // The project's folder of marks must be empty as well once the work is settled.
  EXPECT_TRUE(fs::is_empty(server::file_work::marks_dir(server.project.id)));
}
