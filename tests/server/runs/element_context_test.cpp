// The value rules and block conditions of the element-context lines.
#include "server/runs/element_context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marlevon::server {
namespace {

using core::Json;
using Lines = std::vector<std::string>;

// Parses the context and returns what context_lines_from appended to an empty list. The screenshot
// path is passed separately because it is not part of the context JSON.
Lines lines_of(const std::string& context_json, std::optional<std::string> screenshot = std::nullopt) {
  Lines lines;
  context_lines_from(lines, Json::parse(context_json), screenshot);
  return lines;
}

// Builds a JSON array of `n` items from a pattern where "#" stands for the 1-based index.
std::string array_of(int n, const std::string& pattern) {
  // With n = 2 and the pattern "e#" in quotes the result is ["e1","e2"]. Commas go before every
  // item but the first, since JSON allows none at the end.
  std::string out = "[";
  for (int i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    std::string item = pattern;
    // Replaces each "#" in the item. The loop ends because the inserted digits contain no "#".
    for (std::size_t at; (at = item.find('#')) != std::string::npos;) item.replace(at, 1, std::to_string(i));
    out += item;
  }
  return out + "]";
}

// One case of the table. `name` becomes part of the test's name, so it must be unique and made of
// letters, digits or underscores. In `expected`, an empty string is a blank line before a block,
// and one entry may itself contain a line break, as the element text does.
struct Row {
  const char* name;
  std::string context;
  Lines expected;
};

// Has no state of its own; it only gives TEST_P a suite to which the rows can be bound.
class ContextRows : public ::testing::TestWithParam<Row> {};

// Compares the complete list, so an extra, absent or reordered line fails the row. The context is
// printed with a failure because the row name alone doesn't show the input.
TEST_P(ContextRows, GivesExactlyTheseLines) {
  const Row& row = GetParam();
  EXPECT_EQ(lines_of(row.context), row.expected) << row.context;
}

// Repeats `unit` n times, so n counts characters and not bytes. "é" takes two bytes in UTF-8: the
// 300 expected from 400 are 600 bytes, which shows that cuts are made by character and don't split
// one.
std::string long_text(std::size_t n, const std::string& unit) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The table of value rules. Truthiness follows JavaScript: null, false, 0 and "" give no line,
// while "0", [] and {} do. Some absent members show as "undefined", as in a matched rule without a
// selector, while others have their own fallback, such as "unknown" for the Vue version. A block
// whose value has the wrong type, such as a string for "vue", is left out.
std::vector<Row> rows() {
  // Neighbouring rows often differ in one detail, which marks the rule under test. An empty
  // computedStyles still prints its heading while empty classes and data attributes print nothing;
  // Vue shows "(available: )" without a locale list, but React shows it only when the list is
  // there, even if empty.
  std::vector<Row> r = {
      {"EmptyContext", "{}", {}},
      {"NonObjectContextCountsAsEmpty", "[1,2]", {}},
      // truthiness through push_if
      {"PushIfSkipsFalsyValues",
       R"({"template":null,"postId":false,"blockType":0,"elementId":0.0,"imgSrc":""})", {}},
      {"PushIfShowsTruthyValuesAsText",
       R"({"template":"0","postId":true,"blockType":[],"elementId":{}})",
       {"Template: 0", "Post ID: true", "Block/component type: []", "Element id: #{}"}},
      {"SourceMustBeNonEmptyString", R"({"source":42})", {}},
      {"EmptySourceIgnored", R"({"source":""})", {}},
      {"SourceAddsOpenLine",
       R"({"source":"src/App.vue:3:5"})",
       {"Exact source location (file:line:col): src/App.vue:3:5",
        "Open this file at that location directly — do not search the codebase to find the element."}},
      {"TagDiv", R"({"tagName":"div"})", {"Tag: <div>"}},
      {"TagZeroNumber", R"({"tagName":0})", {}},
      {"HeadingEqualToTextHidden", R"({"text":"Hi","nearestHeading":"Hi"})",
       {"Element text (use this to grep templates):\n  \"Hi\""}},
      {"HeadingDifferentFromText", R"({"text":"Hi","nearestHeading":"Welcome"})",
       {"Element text (use this to grep templates):\n  \"Hi\"", "Nearest heading: \"Welcome\""}},
      {"HeadingWithoutText", R"({"nearestHeading":"Welcome"})", {"Nearest heading: \"Welcome\""}},
      {"RectCompactInStoredOrder", R"({"rect":{"w":1.5,"h":2}})", {"Rendered size: {\"w\":1.5,\"h\":2}"}},
      {"EmptyComputedStylesStillHeading", R"({"computedStyles":{}})", {"", "Computed styles:"}},
      {"ComputedStylesNonStringValues", R"({"computedStyles":{"a":null,"b":[1]}})",
       {"", "Computed styles:", "  a: null", "  b: [1]"}},
      {"EmptyClassesAndDataSkipped", R"({"meaningfulClasses":[],"dataAttributes":{}})", {}},
      {"MatchedRulesMissingMembersShowUndefined", R"({"matchedRules":[{"sheet":"a.css"}]})",
       {"", "Matched CSS rules (sheet → selector → cssText). Start your investigation here:", "  - a.css",
        "    undefined", "    undefined"}},
      // console
      {"ConsoleWithoutLevelAndNullMessage", R"({"console":[{"message":null}]})",
       {"", "Recent browser console errors/warnings (last 1, may be unrelated):", "  - [undefined] "}},
      {"ConsoleFiveLinesShowsThree", R"({"console":[{"level":"error","message":"a\nb\nc\nd\ne"}]})",
       {"", "Recent browser console errors/warnings (last 1, may be unrelated):", "  - [error] a | b | c"}},
      {"ConsoleLongLineCutTo300Chars",
       R"({"console":[{"level":"log","message":")" + long_text(400, "é") + R"("}]})",
       {"", "Recent browser console errors/warnings (last 1, may be unrelated):",
        "  - [log] " + long_text(300, "é")}},
      // network
      {"NetworkWithoutStatusFails", R"({"network":[{"method":"GET","url":"/a"}]})",
       {"", "Recent failed network requests (last 1, may be unrelated):", "  - GET /a → failed"}},
      {"NetworkStatusAndText", R"({"network":[{"method":"GET","url":"/a","status":404,"statusText":"Not Found"}]})",
       {"", "Recent failed network requests (last 1, may be unrelated):", "  - GET /a → 404 Not Found"}},
      {"NetworkErrorWinsOverStatusText",
       R"({"network":[{"method":"POST","url":null,"error":"boom","statusText":"x"}]})",
       {"", "Recent failed network requests (last 1, may be unrelated):", "  - POST  → failed (boom)"}},
      {"NetworkUrlCutTo200",
       R"({"network":[{"method":"GET","url":")" + long_text(250, "u") + R"(","status":500}]})",
       {"", "Recent failed network requests (last 1, may be unrelated):",
        "  - GET " + long_text(200, "u") + " → 500"}},
      // frameworks
      {"VueWithoutVersion", R"({"vue":{}})", {"", "Vue.js detected (vunknown):"}},
      {"VueNuxtBooleanIgnored", R"({"vue":{"version":"3","nuxt":true}})", {"", "Vue.js detected (v3):"}},
      {"VueI18nAlwaysShowsAvailable", R"({"vue":{"version":"3","i18n":{"locale":"fr"}}})",
       {"", "Vue.js detected (v3):", "i18n locale: fr (available: )"}},
      {"VueRouteNamed", R"({"vue":{"version":"3","route":{"fullPath":"/x","name":"home","params":{}}}})",
       {"", "Vue.js detected (v3):", "Route: /x (name: home)"}},
      {"VueNotObjectSkipped", R"({"vue":"3.0"})", {}},
      {"ReactI18nEmptyAvailable", R"({"react":{"version":"18","i18n":{"locale":"en","availableLocales":[]}}})",
       {"", "React detected (v18):", "i18n locale: en (available: )"}},
      {"ReactI18nNoAvailable", R"({"react":{"version":"18","i18n":{"locale":"en"}}})",
       {"", "React detected (v18):", "i18n locale: en"}},
      {"ReactComponentDetails",
       R"({"react":{"version":18,"component":{"filePath":"B.tsx","state":{"n":1},"isForwardRef":1,
           "componentChain":[{"name":"B","filePath":""},{"name":"App","filePath":"App.tsx"}]}}})",
       {"", "React detected (v18):", "Component file: B.tsx", "State: {\"n\":1}", "ForwardRef component",
        "Component chain (element → root):", "  - B", "  - App (App.tsx)"}},
      {"NextServerBoundaryOnlyForFalse", R"({"next":{"isNext":true,"elementIsClientSide":true}})",
       {"", "Next.js detected:", "Router: Pages Router"}},
      {"NextNeedsIsNext", R"({"next":{"isNext":false,"routeFile":"a"}})", {}},
      {"WordPressEmptyBlockListStillCounted", R"({"wp":{"blocks":{"hasBlocks":true,"blockCount":0,"blockList":[]}}})",
       {"", "WordPress detected:", "Page blocks (0):"}},
      {"WordPressBlockListNotArray", R"({"wp":{"blocks":{"hasBlocks":true,"blockList":{}}}})",
       {"", "WordPress detected:"}},
      {"WordPressParentNeedsIsChild",
       R"({"wp":{"theme":{"name":"T","slug":"t","parent":{"name":"P"}}}})",
       {"", "WordPress detected:", "Theme: T (t) — path: undefined"}},
      {"MarkupAndAncestors", R"({"outerHtml":"<b>x</b>","ancestorsHtml":["<p>"]})",
       {"", "Element markup:", "```html", "<b>x</b>", "```", "", "Ancestor markup (outer → inner):", "```html",
        "<p>", "```"}},
  };

  // Console 25 → the last 10, entries 16 to 25.
  {
    // The heading gives the number of entries shown, 10, and not the 25 that were supplied.
    Lines expected = {"", "Recent browser console errors/warnings (last 10, may be unrelated):"};
    // The newest entries are at the end of the array, so the first one kept is 25 - 10 + 1 = 16.
    for (int i = 16; i <= 25; ++i) expected.push_back("  - [warn] m" + std::to_string(i));
    r.push_back({"ConsoleKeepsLastTen", R"({"console":)" + array_of(25, R"({"level":"warn","message":"m#"})") + "}",
                 expected});
  }
  // Outline 60 / 61.
  for (int n : {60, 61}) {
    // 60 is the limit itself and must not be called truncated; with 61 the heading gains ",
    // truncated".
    Lines expected = {"", std::string("Page accessibility outline (role \"name\", indented by nesting") +
                              (n > 60 ? ", truncated" : "") + "):"};
    // Both sizes print the same 60 lines, so for 61 the entry e61 is the one dropped.
    for (int i = 1; i <= 60; ++i) expected.push_back("  e" + std::to_string(i));
    // The names must differ because both rows end up in the same suite.
    r.push_back({n == 60 ? "Outline60NotTruncated" : "Outline61Truncated",
                 R"({"a11yOverview":)" + array_of(n, R"("e#")") + "}", expected});
  }
  // Outline entries cut to 120 characters.
  r.push_back({"OutlineEntryCutTo120", R"({"a11yOverview":[")" + long_text(130, "ж") + R"("]})",
               {"", "Page accessibility outline (role \"name\", indented by nesting):", "  " + long_text(120, "ж")}});
  // WordPress 23 blocks → 20 and "... and 3 more".
  {
    // Here the heading gives the full count of 23, unlike the console heading, which counts what
    // is shown.
    Lines expected = {"", "WordPress detected:", "Page blocks (23):"};
    for (int i = 1; i <= 20; ++i) expected.push_back("  - b" + std::to_string(i));
    // 23 blocks less the 20 listed leaves 3 for the closing line.
    expected.emplace_back("  ... and 3 more");
    // The null attrs must add nothing to a block's line, so "  - b1" is expected with no suffix.
    r.push_back({"WordPressBlocksCappedAtTwenty",
                 R"({"wp":{"blocks":{"hasBlocks":true,"blockCount":23,"blockList":)" +
                     array_of(23, R"({"name":"b#","attrs":null})") + "}}}",
                 expected});
  }
  return r;
}

// ValuesIn copies the rows when the suite is instantiated. The lambda names each test after its
// row instead of its index, so adding a row in the middle doesn't rename the others.
INSTANTIATE_TEST_SUITE_P(ValueRules, ContextRows, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Fixes the position of the screenshot line: after the simple element lines and before the blank
// line that opens the styles block.
TEST(ContextLines, ScreenshotLineSitsBetweenViewportAndStyles) {
  Lines lines = lines_of(R"({"viewport":{"w":1},"computedStyles":{"color":"red"}})", "/data/p/screenshots/a.png");
  Lines expected = {"Viewport: {\"w\":1}",
                    "Element screenshot (PNG, view it with your file/image reading tool): /data/p/screenshots/a.png",
                    "", "Computed styles:", "  color: red"};
  EXPECT_EQ(lines, expected);
}

// An empty context gives no lines by itself, but a screenshot must still be mentioned, with no
// blank line or heading around it.
TEST(ContextLines, ScreenshotLineWithoutContext) {
  EXPECT_EQ(lines_of("{}", "/s.png"),
            Lines{"Element screenshot (PNG, view it with your file/image reading tool): /s.png"});
}

// An array nested 200 levels deep has to come out complete, neither cut nor replaced, as compact
// JSON on a single line.
TEST(ContextLines, DeeplyNestedValuesDoNotBreak) {
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "[";
  for (int i = 0; i < 200; ++i) deep += "]";
  Lines lines = lines_of(R"({"dataAttributes":{"x":)" + deep + "}}");
  // An ASSERT, because the next line reads the first element and an empty list has none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Data attributes: {\"x\":" + deep + "}");
}

}  // namespace
}  // namespace marlevon::server
