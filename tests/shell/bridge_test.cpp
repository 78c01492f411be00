// The page bridge without a window: grant check, plug-in routing, own-page rule, opener targets.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/acl.hpp"
#include "shell/bridge.hpp"
#include "support/test_support.hpp"

using namespace marlevon::shell;
using marlevon::lib::Answer;

namespace {

// Runs one call and returns its answer. The reply writes to locals by reference and the count is
// read right after handle_call, so this helper suits only calls that answer before handle_call
// returns. If none comes, the "no answer" error remains.
Answer call(const PluginTable& table, const std::string& name, const Json& args = Json::object()) {
  Answer out = std::unexpected(std::string("no answer"));
  int answers = 0;
  handle_call(table, name, args, [&](Answer a) {
    out = std::move(a);
    ++answers;
  });
  EXPECT_EQ(answers, 1) << name;
  return out;
}

}  // namespace

// Each name here gets the same refusal text with the full name in it, including "plugin:app",
// which has no command part, and "plugin:|", where both parts are empty.
TEST(PluginCalls, RefusedBeforeAnyWork) {
  PluginTable table;
  add_core_plugins(table);
  bool ran = false;
  // A handler that is present but not granted must never run.
  table["process|exit"] = [&](const Json&, Reply r) {
    ran = true;
    r(Json(nullptr));
  };
  for (const char* name : {"plugin:process|exit", "plugin:clipboard-manager|read_text", "plugin:shell|execute",
                           "plugin:window|set_size", "plugin:fs|read_file", "plugin:app", "plugin:|"}) {
    Answer a = call(table, name);
    ASSERT_FALSE(a) << name;
    EXPECT_EQ(a.error(), std::string("Command ") + name + " not allowed by ACL");
  }
  EXPECT_FALSE(ran);
}

// Table keys leave out the "plugin:" prefix, but error texts quote the whole command name.
TEST(PluginCalls, GrantedOnesAnswer) {
  PluginTable table;
  add_core_plugins(table);
  Answer v = call(table, "plugin:app|version");
  ASSERT_TRUE(v);
  // Compared as literal text, so a change of the application's version has to be made here too.
  EXPECT_EQ(*v, Json("0.8.5"));

  // The parts join to "/home/dev/site/./src/../app". Dropping "." and letting ".." remove "src"
  // leaves "/home/dev/site/app".
  Answer j = call(table, "plugin:path|join", Json{{"paths", {"/home/dev", "site/", "./src", "../app"}}});
  ASSERT_TRUE(j) << j.error();
  EXPECT_EQ(*j, Json("/home/dev/site/app"));

  Answer bad = call(table, "plugin:path|join", Json::object());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `paths` for command `plugin:path|join`: command plugin:path|join missing required key paths");

  // Created before the call, because the expected folder lies under this temporary home.
  marlevon::test::TempHome home;
  Answer h = call(table, "plugin:path|resolve_directory", Json{{"directory", 21}, {"path", "Marlevon"}});
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(*h, Json((home.path() / "Marlevon").string()));
}

// The grant check comes before the table lookup: a granted name with no handler is "not found",
// whereas a name without a grant gets the ACL text even when its handler exists.
TEST(PluginCalls, GrantedButAbsentIsNotFound) {
  PluginTable empty;
  Answer a = call(empty, "plugin:process|restart");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Command plugin:process|restart not found");
}

// The handler throws without using its reply, so the one answer that call counts must come from
// handle_call. The exception's text is passed on with nothing added.
TEST(PluginCalls, AHandlerThatThrowsStillAnswersOnce) {
  PluginTable table;
  table["app|version"] = [](const Json&, Reply) { throw std::runtime_error("boom"); };
  Answer a = call(table, "plugin:app|version");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "boom");
}

// The plug-in table is empty, so the answers can only come from the command table. A name one
// letter short is not matched to the real one.
TEST(Commands, OtherNamesGoToTheCommandTable) {
  PluginTable table;
  Answer a = call(table, "list_project");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "Command list_project not found");
  marlevon::test::TempHome home;
  Answer p = call(table, "list_projects");
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->is_array());
}

// A null result keeps its "ok" key, which is how the page tells a command that returns nothing
// from one that failed.
TEST(ReplyText, CarriesValueOrPlainError) {
  EXPECT_EQ(reply_text(Answer(Json{{"a", 1}})), R"({"ok":{"a":1}})");
  EXPECT_EQ(reply_text(Answer(Json(nullptr))), R"({"ok":null})");
  EXPECT_EQ(reply_text(Answer(std::unexpected(std::string("Command x not found")))),
            R"({"error":"Command x not found"})");
}

// The host has to end right after "localhost", at the end of the text, a "/" or a "#". A plain
// prefix test would also accept "localhost.evil.com" and "localhost:8080".
TEST(OwnPage, OnlyTheAppOrigin) {
  for (const char* uri : {"marlevon://localhost", "marlevon://localhost/", "marlevon://localhost/index.html?x",
                          "marlevon://localhost#a"}) {
    EXPECT_TRUE(is_own_page(uri)) << uri;
  }
  for (const char* uri : {"marlevon://localhost.evil.com/", "marlevon://localhost:8080/", "marlevon://other/",
                          "http://localhost/", "https://localhost:3000/", "file:///index.html", "about:blank",
                          "data:text/html,x", ""}) {
    EXPECT_FALSE(is_own_page(uri)) << uri;
  }
}

TEST(Opener, WebMailTelAndExistingFoldersOnly) {
  marlevon::test::TempDir dir;
  marlevon::test::write_file(dir.path() / "run.sh", "#!/bin/sh\n");
  EXPECT_EQ(opener_target("https://example.com/a?b"), "https://example.com/a?b");
  EXPECT_EQ(opener_target("HTTP://example.com"), "HTTP://example.com");
  EXPECT_EQ(opener_target("mailto:dev@example.com"), "mailto:dev@example.com");
  EXPECT_EQ(opener_target("tel:+441234"), "tel:+441234");
  EXPECT_EQ(opener_target(dir.str()), dir.str());
  for (std::string target : {std::string("ftp://example.com"), std::string("file:///etc/passwd"),
                             std::string("javascript:alert(1)"), std::string("word"), std::string("https://"),
                             (dir.path() / "run.sh").string(), (dir.path() / "missing").string(),
                             std::string("relative/folder"), std::string("https://a\nb")}) {
    EXPECT_FALSE(opener_target(target)) << target;
  }
}
