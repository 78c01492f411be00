// Prompts checked against hand-written expected texts, plus the composition rules around them.
#include "server/runs/prompt.hpp"

#include <gtest/gtest.h>

#include "server/store/store.hpp"
#include "server/store/types.hpp"
#include "support/test_support.hpp"

namespace marlevon::server {
namespace {

namespace fs = std::filesystem;
using test::read_file;

// Expected texts are kept as ordinary text files; the prompt itself has no final line feed.
std::string golden(const std::string& name) {
  // Removes one line feed at most, so a fixture whose expected text itself ends in a line feed
  // needs a second one. The empty check comes first because back() on an empty string is
  // undefined.
  std::string text = read_file(test::source_dir() / "tests/fixtures/prompts" / name);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The id is the same "p-1" that fresh() puts in project_id, so the project and its annotation
// belong together.
Project shop() {
  Project p;
  p.id = "p-1";
  p.path = "/home/dev/shop";
  p.name = "shop";
  return p;
}

// The feedback is stored twice, as the field and as the only user message. The lists are set but
// empty, which is not the same as unset; a test that needs an unset one calls reset(). Priority is
// left alone and shows up in prompts as "medium".
Annotation fresh(const std::string& feedback) {
  Annotation a;
  a.id = "a-1";
  a.project_id = "p-1";
  a.feedback = feedback;
  a.selector = "#checkout > button.primary";
  a.url = "http://localhost:5173/cart";
  a.additional_selectors = std::vector<std::string>{};
  a.messages = std::vector<Message>{{"2025-01-01T00:00:00.000Z", Role::User, feedback}};
  a.activity = std::vector<Activity>{};
  a.events = std::vector<StoredEvent>{};
  return a;
}

// GoogleTest builds a new fixture object for each test, so each gets its own TempHome and a
// screenshot stored by one test is not found by the next.
class PromptTest : public ::testing::Test {
 protected:
  test::TempHome home;
};

// The last argument of build_prompt picks the mode: true for review, false for apply.
TEST_F(PromptTest, FreshAnnotationInReviewMode) {
  Annotation a = fresh("Make the checkout button blue");
  a.priority = Priority::High;
  EXPECT_EQ(build_prompt(shop(), a, true), golden("fresh_review.txt"));
}

TEST_F(PromptTest, FullyLoadedContextInApplyMode) {
  Annotation a = fresh("Make the checkout button blue\nand bigger");
  a.priority = Priority::Critical;
  a.additional_selectors = std::vector<std::string>{".summary", ".total"};
  a.site_context = core::Json::parse(read_file(test::source_dir() / "tests/fixtures/prompts/loaded_context.json"));
  std::vector<Message> msgs;
  // Odd numbers come from the user and even ones from the assistant, so message 12, the one with a
  // line feed inside, is the assistant's.
  for (int i = 1; i <= 12; ++i) {
    msgs.push_back({"2025-01-01T00:00:00.000Z", i % 2 ? Role::User : Role::Assistant,
                    i == 12 ? "two\nlines" : "message " + std::to_string(i)});
  }
  a.messages = msgs;
  auto dir = store::screenshots_dir(a.project_id);
  ASSERT_TRUE(dir.has_value());
  // The screenshot is looked up by annotation id, here a-1.png in the project's folder. An empty
  // file is enough, as only its path goes into the expected text.
  fs::path png = *dir / (a.id + ".png");
  test::write_file(png, "");

  std::string expected = golden("loaded_apply.txt");
  // The temporary path changes from run to run, so the fixture holds a placeholder; 12 is the
  // length of "{SCREENSHOT}". If the placeholder is gone from the fixture, find gives npos and
  // replace throws.
  expected.replace(expected.find("{SCREENSHOT}"), 12, png.string());
  EXPECT_EQ(build_prompt(shop(), a, false), expected);
}

TEST_F(PromptTest, ReplyPrompt) {
  Annotation a = fresh("Make the checkout button blue");
  // The reply prompt carries none of these.
  a.additional_selectors = std::vector<std::string>{".x"};
  a.site_context = core::Json{{"tagName", "button"}};
  EXPECT_EQ(build_reply_prompt(shop(), a, "Darker, please"), golden("reply.txt"));
}

// Existence alone is not enough for the screenshot line: a-1.png is there, but it is a folder.
TEST_F(PromptTest, ScreenshotFolderHoldingAFolderNamedLikeTheFileGivesNoLine) {
  Annotation a = fresh("x");
  auto dir = store::screenshots_dir(a.project_id);
  ASSERT_TRUE(dir.has_value());
  fs::create_directories(*dir / "a-1.png");
  EXPECT_EQ(build_prompt(shop(), a, true).find("Element screenshot"), std::string::npos);
}

TEST_F(PromptTest, EmptyNameLeavesTwoBlanksInTheSentences) {
  Project p = shop();
  p.name = "";
  std::string prompt = build_prompt(p, fresh("x"), false);
  EXPECT_NE(prompt.find("\nProject name: \n"), std::string::npos);
  EXPECT_NE(prompt.find("assist only with the  project."), std::string::npos);
  EXPECT_NE(prompt.find("find this element in the  project."), std::string::npos);
}

// Also fixes the spacing once the block is gone: one blank line between the header and the
// feedback, with none left over.
TEST_F(PromptTest, WithoutMessagesNoConversationBlock) {
  Annotation a = fresh("x");
  a.messages.reset();
  std::string prompt = build_prompt(shop(), a, false);
  EXPECT_EQ(prompt.find("Recent conversation:"), std::string::npos);
  EXPECT_NE(prompt.find("- Priority: medium\n\nUser feedback:\nx\n\nTask:"), std::string::npos);
}

// Blank lines are elements of the list too, so they count towards the 22.
TEST_F(PromptTest, HeaderHasTwentyTwoLinesAndEndsWithPriority) {
  auto lines = header(shop(), fresh("x"));
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(lines.back(), "- Priority: medium");
}

// Line feeds go between elements only: three elements give two, and the empty middle one shows as
// a blank line.
TEST(JoinLines, NoFinalLineFeedAndEmptyElementsKept) {
  EXPECT_EQ(join_lines({}), "");
  EXPECT_EQ(join_lines({"a", "", "b"}), "a\n\nb");
}

}  // namespace
}  // namespace marlevon::server
