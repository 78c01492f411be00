// POST /annotations over a real project server on loopback, with the fake agent standing in for
// the agent tools: intake and its limits, the stored record, the answer and the created event, and
// the screenshot.
#include "server/review/new_annotation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/base64.hpp"
#include "server/store/store.hpp"
#include "support/served_project.hpp"
#include "support/test_support.hpp"

namespace marlevon::server {
namespace {

using namespace served;

class NewAnnotation : public ServedProject {};

// ---- intake -------------------------------------------------------------------------------

struct IntakeRow {
  const char* name;
  std::string body;
  unsigned status;
  std::string error;  // the JSON error of a 400; empty otherwise
  std::string content_type = "application/json";
};

// The argument is the bare text of one member, without braces: "colour":"red" gives
// {"feedback":"f","selector":"s","url":"u","colour":"red"}. It is spliced in unparsed, so wrong
// types and deep nesting reach the server unchanged.
std::string with(const std::string& member_json) {
  return R"({"feedback":"f","selector":"s","url":"u",)" + member_json + "}";
}

// Gives the JSON text of an array of n strings. A non-zero length changes just the first item:
// selectors(51, 2001) is one string of 2001 characters followed by 50 times "s".
std::string selectors(int n, std::size_t len_of_one_long = 0) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) list.push_back(i == 0 && len_of_one_long ? chars(len_of_one_long) : "s");
  return list.dump();
}

// The URL limit is tested on both sides, 2048 and 2049. Feedback5000TwoByte takes 10000 bytes and
// still passes, so the limit counts characters and not bytes. FiftyOneSelectorsOneLong breaks two
// rules at once and pins their order: the message about the items wins over the one about their
// number.
std::vector<IntakeRow> intake_rows() {
  // Missing and empty text share one 400 message, while a null or wrongly typed member is a 422.
  // The nesting row is a 400 like broken JSON, and the last row is a 415 for its content type
  // alone.
  return {
      {"Empty", "{}", 400, "feedback, selector, and url are required"},
      {"EmptySelector", R"({"feedback":"f","selector":"","url":"u"})", 400, "feedback, selector, and url are required"},
      {"Feedback5001", R"({"feedback":")" + chars(5001) + R"(","selector":"s","url":"u"})", 400,
       "feedback must be 5000 characters or fewer"},
      {"Feedback5000TwoByte", R"({"feedback":")" + chars(5000, "é") + R"(","selector":"s","url":"u"})", 201, ""},
      {"FeedbackOfBlanks", R"({"feedback":"   ","selector":"s","url":"u"})", 201, ""},
      {"Selector2001", R"({"feedback":"f","selector":")" + chars(2001) + R"(","url":"u"})", 400,
       "selector must be 2000 characters or fewer"},
      {"Url2048", R"({"feedback":"f","selector":"s","url":")" + chars(2048) + R"("})", 201, ""},
      {"Url2049", R"({"feedback":"f","selector":"s","url":")" + chars(2049) + R"("})", 400,
       "url must be 2048 characters or fewer"},
      {"FiftyOneSelectorsOneLong", with(R"("additionalSelectors":)" + selectors(51, 2001)), 400,
       "additionalSelectors must be an array of strings (max 2000 chars each)"},
      {"FiftyOneSelectors", with(R"("additionalSelectors":)" + selectors(51)), 400,
       "additionalSelectors must contain 50 or fewer items"},
      {"FiftySelectors", with(R"("additionalSelectors":)" + selectors(50)), 201, ""},
      {"EmptySelectorItemAllowed", with(R"("additionalSelectors":[""])"), 201, ""},
      {"PriorityNull", with(R"("priority":null)"), 201, ""},
      {"UnknownMembersIgnored", with(R"("colour":"red")"), 201, ""},
      // the framework's rejections come before any rule
      {"UnknownPriority", with(R"("priority":"urgent")"), 422, ""},
      {"SiteContextString", with(R"("siteContext":"x")"), 422, ""},
      {"SiteContextArray", with(R"("siteContext":[])"), 422, ""},
      {"NullFeedback", R"({"feedback":null,"selector":"s","url":"u"})", 422, ""},
      {"DuplicateMember", R"({"feedback":"f","feedback":"g","selector":"s","url":"u"})", 422, ""},
      {"SelectorItemNotText", with(R"("additionalSelectors":[1])"), 422, ""},
      {"AutoApproveText", with(R"("autoApprove":"yes")"), 422, ""},
      {"NotJson", "{feedback", 400, ""},
      {"NotAnObject", "[1]", 422, ""},
      {"DeepNesting", with(R"("siteContext":{"a":)" + std::string(5000, '[') + std::string(5000, ']') + "}"), 400, ""},
      {"PlainText", minimal().dump(), 415, "", "text/plain"},
  };
}

class Intake : public NewAnnotation, public ::testing::WithParamInterface<IntakeRow> {};

TEST_P(Intake, AnswersAsTheRowSays) {
  const auto& row = GetParam();
  Answer a = post("/annotations", row.body, row.content_type);
  EXPECT_EQ(a.status, row.status) << a.body;
  // NotJson and DeepNesting are 400 rows without an error text; there, as for 413, 415 and 422
  // answers, the wording is not pinned.
  if (!row.error.empty()) {
    EXPECT_EQ(a.body, (Json{{"error", row.error}}.dump()));
  }
  auto list = store::list_annotations(project.id);
  EXPECT_EQ(list.size(), row.status == 201 ? 1u : 0u) << "only an accepted body is stored";
  // The check above does not stop the test when it fails, so at(0) is used: it throws on an empty
  // list. The wait lets the run of the accepted annotation end before the fixture goes away.
  if (row.status == 201) wait_done(list.at(0).id);
}

INSTANTIATE_TEST_SUITE_P(Rows, Intake, ::testing::ValuesIn(intake_rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(NewAnnotation, OversizedBodyIsRefusedBeforeTheRoute) {
  // The screenshot text alone is 2 * 1024 * 1024 = 2097152 characters, so the whole body ends up
  // slightly over 2 MiB. It must be refused for its size and leave no record.
  std::string body = with(R"("screenshot":")" + std::string(2 * 1024 * 1024, 'A') + R"(")");
  EXPECT_EQ(post("/annotations", body).status, 413u);
  EXPECT_TRUE(store::list_annotations(project.id).empty());
}

TEST_F(NewAnnotation, NestedSiteContextIsAcceptedOnlyWhereTheFileReadsItBack) {
  std::set<std::string> accepted;
  // Three plain annotations go in first as bystanders: the list comparisons below then also fail
  // if a deeply nested neighbour makes them disappear.
  for (int i = 0; i < 3; ++i) {
    Answer a = create(minimal());
    ASSERT_EQ(a.status, 201u);
    accepted.insert(a.json()["id"].get<std::string>());
  }
  // The edge lies between 255 and 256. siteContext is itself inside the body's object, so 255
  // levels make 256 in all and are accepted, while 256 make 257 and are refused.
  for (std::size_t levels : {100, 254, 255, 256, 400, 5000}) {
    Answer a = post("/annotations", with(R"("siteContext":)" + nested_objects(levels)));
    if (a.status == 201) {
      accepted.insert(a.json()["id"].get<std::string>());
    } else {
      EXPECT_GE(a.status, 400u) << levels;
      EXPECT_LT(a.status, 500u) << levels;
      EXPECT_NE(a.body.find("nested deeper than"), std::string::npos) << levels << ": " << a.body;
    }
    // Compared after each body, so a failure names the depth that caused it. An accepted id must
    // be listed and a refused one must not.
    EXPECT_EQ(listed_ids(port, *project.token), accepted) << levels;
  }
  EXPECT_EQ(accepted.size(), 3u + 3u);  // 100, 254 and 255 levels fit the limit of a body
  for (const auto& id : accepted) wait_done(id);
  EXPECT_EQ(listed_ids(port, *project.token), accepted);
  EXPECT_EQ(set_aside_files(), std::vector<std::string>{});
}

TEST_F(NewAnnotation, StoredRecordDefaults) {
  // A disabled agent asked for is replaced by the default without a word.
  test::write_file(store::settings_file(), R"({"agents":{"gemini":{"enabled":false}}})");
  Json body = minimal();
  body["provider"] = "gemini";
  // An explicit null counts as absent and gives the default priority.
  body["priority"] = nullptr;
  body["offsetX"] = 12;
  Answer a = create(body);
  ASSERT_EQ(a.status, 201u);
  Json j = a.json();
  EXPECT_EQ(j["provider"], "claude");
  EXPECT_EQ(j["priority"], "medium");
  EXPECT_EQ(j["additionalSelectors"], Json::array());
  // Numbers compare by value, so it does not matter whether the 12 comes back as an integer or as
  // 12.0.
  EXPECT_EQ(j["offsetX"], 12.0);
  EXPECT_FALSE(j.contains("offsetY"));
  EXPECT_FALSE(j.contains("siteContext"));
  EXPECT_FALSE(j.contains("sessionId"));
  wait_done(j["id"]);
}

TEST_F(NewAnnotation, AnswerCreatedEventAndStoredRecordAreTheSame) {
  // Opened before the first post, so that neither created event can be missed.
  EventStream events(port, *project.token);
  // Keep the queue busy so the second annotation stays as it was stored while we look.
  scenario(Json::array({Json{{"sleep", 30}}}));
  Answer first = create(minimal());
  ASSERT_EQ(first.status, 201u);
  std::string first_id = first.json()["id"];
  // Makes sure that the first run holds the queue before the second annotation is posted.
  events.wait_for("annotation:updated", first_id, "status", "running");

  Json body = minimal();
  // The keys are out of alphabetical order, z before a and y before b, so the text comparison of
  // siteContext below fails if they get sorted on the way.
  body["siteContext"] = Json{{"z", 1}, {"a", Json{{"y", 2}, {"b", 3}}}};
  body["additionalSelectors"] = Json::array({".a"});
  body["autoApprove"] = true;
  Answer second = create(body);
  ASSERT_EQ(second.status, 201u);
  Json answer = second.json();
  std::string id = answer["id"];
  auto seen = events.wait_for("annotation:created", id);
  Json created;
  // The stream also carries the first annotation's events, so the match needs the id as well as
  // the name. If none matches, created stays null and the comparison below fails.
  for (auto& [name, data] : seen)
    if (name == "annotation:created" && data["id"] == id) created = data;
  EXPECT_EQ(created.dump(), answer.dump());
  EXPECT_EQ(to_json(*stored(id)).dump(), answer.dump());
  EXPECT_EQ(answer["status"], "queued");
  EXPECT_EQ(answer["stage"], "Queued");
  // Both times are still equal because no run has touched the queued record yet.
  EXPECT_EQ(answer["createdAt"], answer["updatedAt"]);
  EXPECT_EQ(answer["messages"], Json::array({Json{{"ts", answer["createdAt"]}, {"role", "user"}, {"text", "Make it blue"}}}));
  EXPECT_EQ(answer["siteContext"].dump(), R"({"z":1,"a":{"y":2,"b":3}})");

  // Cancel ends the sleeping agent; a queued run cannot be cancelled.
  ASSERT_TRUE(agents_logged(1));
  // Changed only after the first agent has shown up in the log. The queued run then gets an empty
  // scenario instead of another 30 second sleep.
  scenario(Json::array());
  EXPECT_EQ(post("/annotations/" + id + "/cancel", std::nullopt).error(), "No running process for this annotation");
  Answer cancelled = post("/annotations/" + first_id + "/cancel", std::nullopt);
  ASSERT_EQ(cancelled.status, 200u) << cancelled.body;
  EXPECT_EQ(cancelled.json()["status"], "failed");
  EXPECT_EQ(cancelled.json()["stage"], "Cancelled");
  EXPECT_EQ(cancelled.json()["activity"].back()["text"], "Run cancelled by user");
  // The queued run starts once the cancelled one has ended: with it done, that end is recorded,
  // and it added nothing after the cancel's entry.
  wait_done(id);
  Annotation ended = *stored(first_id);
  EXPECT_EQ(ended.activity->back().text, "Run cancelled by user");
  EXPECT_EQ(ended.stage, "Cancelled");
  // A run that has ended is refused with the same message as one that is still queued; an id that
  // does not exist is a 404 instead.
  EXPECT_EQ(post("/annotations/" + first_id + "/cancel", std::nullopt).error(),
            "No running process for this annotation");
  EXPECT_EQ(post("/annotations/nope/cancel", std::nullopt).status, 404u);
}

struct ScreenshotRow {
  const char* name;
  std::string screenshot;
  std::optional<std::string> file;  // expected file content; none: no file
};

class Screenshots : public NewAnnotation, public ::testing::WithParamInterface<ScreenshotRow> {};

// A screenshot that cannot be decoded does not refuse the annotation: the rows all expect a 201,
// and the difference shows in the file and the prompt.
TEST_P(Screenshots, WrittenOnlyForACanonicalPngDataUrl) {
  const auto& row = GetParam();
  Json body = minimal();
  body["screenshot"] = row.screenshot;
  Answer a = create(body);
  ASSERT_EQ(a.status, 201u);
  std::string id = a.json()["id"];
  fs::path dir = store::data_dir() / project.id / "screenshots";
  EXPECT_TRUE(fs::is_directory(dir)) << "the folder is made whenever the prefix matched";
  fs::path file = dir / (id + ".png");
  // Tests whether a content is given, not whether it is empty. BarePrefix has an empty string, so
  // its file must exist with zero bytes; the rows with nullopt must have no file.
  if (row.file) {
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(test::read_file(file), *row.file);
  } else {
    EXPECT_FALSE(fs::exists(file));
  }
  wait_done(id);
  // The prompt the agent received names the file exactly when it was written.
  auto log = agent_log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["stdin"].get<std::string>().find("Element screenshot") != std::string::npos,
            row.file.has_value());
}

// In QR== the letters stand for 16 and 17, twelve bits for one byte, and the last four bits, 0001,
// would be zero in the canonical form. QQ has the right bits but lacks its two padding signs. Both
// must end without a file.
INSTANTIATE_TEST_SUITE_P(
    Rows, Screenshots,
    ::testing::Values(ScreenshotRow{"Png", "data:image/png;base64," + core::base64_encode("\x89PNG\r\n"), "\x89PNG\r\n"},
                      ScreenshotRow{"BarePrefix", "data:image/png;base64,", ""},
                      ScreenshotRow{"InvalidBase64", "data:image/png;base64,@@@@", std::nullopt},
                      ScreenshotRow{"NonCanonicalBits", "data:image/png;base64,QR==", std::nullopt},
                      ScreenshotRow{"MissingPadding", "data:image/png;base64,QQ", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Another image type misses the PNG prefix, so no file appears, yet the annotation is accepted all
// the same.
TEST_F(NewAnnotation, JpegDataUrlWritesNothing) {
  Json body = minimal();
  body["screenshot"] = "data:image/jpeg;base64,QUJD";
  Answer a = create(body);
  ASSERT_EQ(a.status, 201u);
  EXPECT_FALSE(fs::exists(store::data_dir() / project.id / "screenshots" / (a.json()["id"].get<std::string>() + ".png")));
  wait_done(a.json()["id"]);
}

TEST_F(NewAnnotation, ScreenshotsFolderReplacedByAFileStillAccepts) {
  // A plain file in the folder's place keeps the folder from being made, so the screenshot cannot
  // be written.
  test::write_file(store::data_dir() / project.id / "screenshots", "not a folder");
  Json body = minimal();
  body["screenshot"] = "data:image/png;base64,QUJD";
  Answer a = create(body);
  EXPECT_EQ(a.status, 201u);
  EXPECT_TRUE(stored(a.json()["id"]).has_value());
  wait_done(a.json()["id"]);
}

}  // namespace
}  // namespace marlevon::server
