/*
 * Runs project setup on temporary folders and checks the detected framework, the edits to the Vite
 * config and the HTML page, the manual steps handed back and the install command. Many tests go
 * through run, which passes a fixed token and so needs no project store; the TokenFor tests use a
 * temporary home and take the token from the store. Setup edits the config first and the page
 * second, and the failure tests depend on that order. Each edited file leaves a backup beside it,
 * and a second run must recognise the earlier edit and change nothing.
 */
#include "setup/setup.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/process.hpp"
#include "server/store/store.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace setup = marlevon::setup;
using marlevon::test::read_file;
using marlevon::test::TempDir;
using marlevon::test::TempHome;
using marlevon::test::write_file;
using Strings = std::vector<std::string>;

namespace {

const std::string kToken = "tok_ABC-123";
// Spells out kToken and the port that run passes, so the three have to change together.
const std::string kTag = R"(<script src="http://localhost:4747/widget.js" data-token="tok_ABC-123"></script>)";
const std::string kImport = "import marlevon from '@marlevon/vite';\n";

const std::string kPage = "<!doctype html>\n<html>\n  <body>\n    <div id=\"app\"></div>\n  </body>\n</html>\n";
// The edit puts two spaces, the tag, a line feed and two more spaces right before the closing body
// tag. On this page that tag is already indented by two, so the script lands at four and the
// closing tag is back at two.
const std::string kPageAfter = "<!doctype html>\n<html>\n  <body>\n    <div id=\"app\"></div>\n    " + kTag +
                               "\n  </body>\n</html>\n";

const std::string kReactPkg = R"({"dependencies":{"react":"^18"},"devDependencies":{"vite":"^5"}})";

// A failed setup is recorded without ending the test, and the empty result keeps the caller's
// later checks from reading a missing value.
setup::SetupResult run(const TempDir& dir) {
  auto r = setup::setup_project_with_token(dir.str(), 4747, kToken);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : setup::SetupResult{};
}

bool has_backup(const fs::path& f) { return fs::exists(f.string() + ".marlevon.bak"); }

}  // namespace

TEST(SetupProject, ViteReactGetsPluginImportAndTagWithBackups) {
  TempDir dir;
  // The blank line after the imports matters: the new import has to land before it, directly under
  // the last import line.
  const std::string config =
      "import { defineConfig } from 'vite'\nimport react from '@vitejs/plugin-react'\n\n"
      "export default defineConfig({\n  plugins: [react()],\n})\n";
  write_file(dir.path() / "package.json", kReactPkg);
  write_file(dir.path() / "vite.config.ts", config);
  write_file(dir.path() / "index.html", kPage);

  auto r = run(dir);
  EXPECT_EQ(r.framework, "vite-react");
  // The order of the list is the order of the edits, config before page.
  EXPECT_EQ(r.modified, (Strings{"vite.config.ts", "index.html"}));
  EXPECT_EQ(r.manual, Strings{});
  EXPECT_EQ(r.install, "npm install -D @marlevon/vite");
  // The call goes in right after the opening bracket, so marlevon() comes before the plug-ins
  // already listed and their text stays as it was.
  EXPECT_EQ(read_file(dir.path() / "vite.config.ts"),
            "import { defineConfig } from 'vite'\nimport react from '@vitejs/plugin-react'\n" + kImport +
                "\nexport default defineConfig({\n  plugins: [marlevon(), react()],\n})\n");
  EXPECT_EQ(read_file(dir.path() / "index.html"), kPageAfter);
  EXPECT_EQ(read_file(dir.path() / "vite.config.ts.marlevon.bak"), config);
  EXPECT_EQ(read_file(dir.path() / "index.html.marlevon.bak"), kPage);
  // Compared as text, which also fixes the order of the keys.
  EXPECT_EQ(setup::to_json(r).dump(),
            R"({"framework":"vite-react","modified":["vite.config.ts","index.html"],"manual":[],)"
            R"("install":"npm install -D @marlevon/vite"})");

  // A second run changes nothing.
  const std::string config_after = read_file(dir.path() / "vite.config.ts");
  auto again = run(dir);
  EXPECT_EQ(again.modified, Strings{});
  EXPECT_EQ(again.manual, Strings{});
  // The install command is still offered when there is nothing left to edit.
  EXPECT_EQ(again.install, "npm install -D @marlevon/vite");
  EXPECT_EQ(read_file(dir.path() / "vite.config.ts"), config_after);
  EXPECT_EQ(read_file(dir.path() / "index.html"), kPageAfter);
  // Still the original page. Writing again would have replaced the backup with the edited text, so
  // this shows that the second run wrote nothing.
  EXPECT_EQ(read_file(dir.path() / "index.html.marlevon.bak"), kPage);
}

TEST(SetupProject, ConfigEdits) {
  struct Case {
    const char* what;
    std::string config;
    std::string expected;  // empty: left alone
    std::string manual;    // plug-in instruction expected
  };
  const std::string manual_js = "Add marlevon() from @marlevon/vite to the plugins array in vite.config.js";
  // The import goes below the last import statement that starts at the beginning of a line, or to
  // the top when there is none. The list is the first `plugins` followed by a colon and a bracket,
  // with blanks and line breaks allowed between them; the word in a comment is passed over. An
  // empty list becomes `[marlevon(), ]`, where the trailing comma adds no element.
  for (const Case& c : {
           Case{"multi-line import is not split",
                "import {\n  defineConfig,\n} from 'vite'\nimport vue from '@vitejs/plugin-vue'\nimport {\n  a,\n  b\n} from './x'\n"
                "export default defineConfig({ plugins: [vue()] })\n",
                "import {\n  defineConfig,\n} from 'vite'\nimport vue from '@vitejs/plugin-vue'\nimport {\n  a,\n  b\n} from './x'\n" +
                    kImport + "export default defineConfig({ plugins: [marlevon(), vue()] })\n",
                ""},
           Case{"no import line: first line; an indented import does not count",
                "  import x from 'y'\nexport default { plugins: [] }\n",
                kImport + "  import x from 'y'\nexport default { plugins: [marlevon(), ] }\n", ""},
           Case{"bracket on the next line", "import v from 'v'\nexport default {\n  plugins :\n    [\n      v()]\n}\n",
                "import v from 'v'\n" + kImport + "export default {\n  plugins :\n    [marlevon(), \n      v()]\n}\n", ""},
           Case{"first qualifying occurrence after others", "// plugins here\nimport a from 'a';\nconst p = { plugins: [a()] }\n",
                "// plugins here\nimport a from 'a';\n" + kImport + "const p = { plugins: [marlevon(), a()] }\n", ""},
           Case{"last import without a line feed", "export default { plugins: [] }\nimport late from 'late'",
                "export default { plugins: [marlevon(), ] }\nimport late from 'late'\n" + kImport, ""},
           Case{"equals sign instead of a colon", "import v from 'v'\nconst plugins = [v()]\n", "", manual_js},
           Case{"plug-in named in a comment", "// uses @marlevon/vite\nexport default { plugins: [] }\n", "", ""},
       }) {
    TempDir dir;
    write_file(dir.path() / "package.json", R"({"devDependencies":{"vite":"5","vue":"3"}})");
    write_file(dir.path() / "vite.config.js", c.config);
    auto r = run(dir);
    EXPECT_EQ(r.framework, "vite-vue") << c.what;
    EXPECT_EQ(r.install, "npm install -D @marlevon/vite") << c.what;
    // Two different cases end here. With `plugins = [` no list is recognised, so a manual step is
    // given. A config that names @marlevon/vite anywhere, even in a comment, counts as done and
    // gets no plug-in step.
    if (c.expected.empty()) {
      EXPECT_EQ(read_file(dir.path() / "vite.config.js"), c.config) << c.what;
      EXPECT_FALSE(has_backup(dir.path() / "vite.config.js")) << c.what;
      EXPECT_EQ(r.modified, Strings{}) << c.what;
    } else {
      EXPECT_EQ(read_file(dir.path() / "vite.config.js"), c.expected) << c.what;
      EXPECT_EQ(read_file(dir.path() / "vite.config.js.marlevon.bak"), c.config) << c.what;
      EXPECT_EQ(r.modified, Strings{"vite.config.js"}) << c.what;
    }
    Strings manual;
    if (!c.manual.empty()) manual.push_back(c.manual);
    // None of these folders has a page, so the tag instruction is always there, after the one for
    // the plug-in if there is one.
    manual.push_back("Add " + kTag + " to your HTML before </body>");
    EXPECT_EQ(r.manual, manual) << c.what;
  }
}

// Configs as people write them. "@@" marks where the import line belongs; the edited file must
// still parse as an ES module, and a second run must leave it alone.
TEST(SetupProject, RealWorldConfigsStayValidModules) {
  struct Case {
    const char* what;
    std::string config;
    // node reads plain JavaScript, so `import type {` has to become `import {` before the check.
    std::string strip_for_check = {};  // TypeScript-only text removed before `node --check`
  };
  // These texts hold quotes, comments and template literals that could mislead a scan for import
  // lines. An import inside a template literal must not pull the new line into the string. In the
  // last case the quote in the regular expression /'/ looks like the start of a string, and the
  // new line belongs right after the import that was read before it.
  const Case cases[] = {
      {"apostrophes in line comments",
       "import react from '@vitejs/plugin-react' // don't remove\n@@export default defineConfig({\n"
       "  // it's the list\n  plugins: [react()],\n})\n"},
      {"quotes in block comments, one spanning lines after the import",
       "/* the 'vite' config */\nimport { defineConfig } from 'vite'\nimport vue from '@vitejs/plugin-vue' /* isn't\n"
       "  it \"nice\" */\n@@\nexport default defineConfig({ plugins: [vue()] }) // it's done\n"},
      {"multi-line import with a comment, then a side-effect import",
       "import {\n  defineConfig, // it's here\n  loadEnv,\n} from 'vite'\nimport './env.check.js'\n@@"
       "export default defineConfig(({ mode }) => ({\n  plugins: [],\n  define: { MODE: JSON.stringify(mode) },\n}))\n"},
      {"import type over several lines",
       "import react from '@vitejs/plugin-react'\nimport type {\n  UserConfig,\n} from 'vite'\n@@"
       "const config = { plugins: [react()] }\nexport default config\n",
       "type "},
      {"an import line inside a template literal does not count",
       "import { defineConfig } from 'vite'\nimport react from '@vitejs/plugin-react'\n@@const banner = `\n"
       "import nothing from 'here'\n${'}'} and ${`nested ${1 + 1}`}\n`\n"
       "export default defineConfig({ plugins: [react()], define: { BANNER: banner } })\n"},
      {"strings with other quotes between imports",
       "import { defineConfig } from \"vite\"\nconst note = \"don't\" + 'say \"no\"' + 'it\\'s'\n"
       "import react from \"@vitejs/plugin-react\";\n@@\nexport default defineConfig({ plugins: [react()] })\n"},
      {"no imports at all", "@@export default {\n  plugins: [\n    // 'legacy' later\n  ],\n}\n"},
      {"plug-in list over lines with quotes in it",
       "import react from '@vitejs/plugin-react'\nimport legacy from '@vitejs/plugin-legacy'\n@@\n"
       "export default {\n  plugins:\n    [\n      react({ babel: { plugins: ['a'] } }), // don't\n"
       "      legacy({ targets: [\"defaults\", 'not IE 11'] }),\n    ],\n}\n"},
      {"an import with attributes over lines",
       "import data from './data.json' with {\n  type: 'json',\n}\n@@export default { plugins: [], define: data }\n"},
      {"text the scan cannot be sure of: right after the import line",
       "import react from '@vitejs/plugin-react'\n@@const quote = /'/\nexport default { plugins: [react()], quote }\n"},
  };
  for (const Case& c : cases) {
    const std::string marker = "@@";
    std::string config = c.config;
    std::string expected = c.config;
    // One text gives both sides: without the marker it is the input, and with the marker replaced
    // by the import line it is the start of the expected result.
    config.erase(config.find(marker), marker.size());
    expected.replace(expected.find(marker), marker.size(), kImport);
    // Finds the first bracket after the first "plugins" and steps past it, so `plugins: [react()]`
    // is expected as `plugins: [marlevon(), react()]`. A new case must therefore not use the word
    // "plugins" before its real list.
    auto list = expected.find("[", expected.find("plugins")) + 1;
    expected.insert(list, "marlevon(), ");

    TempDir dir;
    const fs::path file = dir.path() / "vite.config.js";
    write_file(dir.path() / "package.json", kReactPkg);
    write_file(file, config);
    auto r = run(dir);
    EXPECT_EQ(r.modified, Strings{"vite.config.js"}) << c.what;
    const std::string edited = read_file(file);
    EXPECT_EQ(edited, expected) << c.what;

    // Works on a copy, because the unstripped text is compared again after the second run.
    std::string checked = edited;
    if (!c.strip_for_check.empty()) checked.erase(checked.find(c.strip_for_check), c.strip_for_check.size());
    // The .mjs ending makes node treat the text as an ES module whatever package.json says.
    write_file(dir.path() / "check.mjs", checked);
    marlevon::core::SpawnOptions node;
    node.program = "node";
    // --check parses without running, so the imported packages need not be installed.
    node.args = {"--check", (dir.path() / "check.mjs").string()};
    auto parsed = marlevon::core::run_capture(node);
    // Fails when node cannot be started at all, so this test needs node on the machine.
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_TRUE(parsed->ok()) << c.what << "\n" << parsed->err << "\n" << checked;

    auto again = run(dir);
    EXPECT_EQ(again.modified, Strings{}) << c.what;
    EXPECT_EQ(read_file(file), edited) << c.what;
  }
}

TEST(SetupProject, FrameworkTable) {
  struct Case {
    const char* what;
    std::string package;  // empty: no package.json
    std::vector<std::string> files;
    std::string framework;
  };
  // The rows fix the precedence: next and nuxt win over Vite, and react wins over vue. React
  // counts only along with vite as a dependency or a Vite config file. The key alone decides, so
  // `"vite":null` is enough, while a dependency list that is an array is ignored. A broken
  // package.json is treated like a missing one and leaves the decision to the config file.
  for (const Case& c : {
           Case{"next only as a dev dependency", R"({"devDependencies":{"next":"14","react":"18","vite":"5"}})", {}, "next"},
           Case{"nuxt", R"({"dependencies":{"nuxt":"3"}})", {"vite.config.ts"}, "nuxt"},
           Case{"react without vite or config", R"({"dependencies":{"react":"18"}})", {}, "unknown"},
           Case{"react and vue", R"({"dependencies":{"react":"18","vue":"3","vite":"5"}})", {}, "vite-react"},
           Case{"config without package.json", "", {"vite.config.ts"}, "vite"},
           Case{"broken package.json", "{oops", {"vite.config.mjs"}, "vite"},
           Case{"value of any kind counts", R"({"dependencies":{"vite":null,"vue":5}})", {}, "vite-vue"},
           Case{"dependencies not an object", R"({"dependencies":["vite"]})", {}, "unknown"},
           Case{"config as a folder does not count", R"({"dependencies":{"react":"18"}})", {"vite.config.ts/"}, "unknown"},
       }) {
    TempDir dir;
    if (!c.package.empty()) write_file(dir.path() / "package.json", c.package);
    for (const auto& f : c.files) {
      // A trailing slash in the table asks for a folder of that name instead of a file.
      if (f.back() == '/') fs::create_directories(dir.path() / f);
      else write_file(dir.path() / f, "export default {}\n");
    }
    EXPECT_EQ(run(dir).framework, c.framework) << c.what;
  }
}

TEST(SetupProject, NextAndNuxtGetInstructionsOnly) {
  TempDir dir;
  write_file(dir.path() / "package.json", R"({"devDependencies":{"next":"14"}})");
  // A page that could be edited is there on purpose: for these frameworks it must be left alone
  // and the tag given as an instruction.
  write_file(dir.path() / "index.html", kPage);
  auto r = run(dir);
  EXPECT_EQ(r.modified, Strings{});
  EXPECT_EQ(r.manual, Strings{"Add " + kTag + " to app/layout.tsx (or pages/_document.tsx) before </body>"});
  // No install command applies here, and in JSON that is an explicit null, not a missing key.
  EXPECT_EQ(r.install, std::nullopt);
  EXPECT_EQ(read_file(dir.path() / "index.html"), kPage);
  EXPECT_EQ(setup::to_json(r)["install"], nullptr);

  // Rewriting package.json turns the same folder into a Nuxt project. The instruction now holds an
  // object for the config in place of a tag, with the same url and token.
  write_file(dir.path() / "package.json", R"({"dependencies":{"nuxt":"3"}})");
  r = run(dir);
  EXPECT_EQ(r.manual, Strings{"Add { src: 'http://localhost:4747/widget.js', 'data-token': 'tok_ABC-123' } to "
                              "app.head.script in nuxt.config"});
  EXPECT_EQ(r.modified, Strings{});
}

TEST(SetupProject, PageTable) {
  struct Case {
    const char* what;
    std::string page;
    std::string expected;  // empty: untouched and not reported
  };
  // The search for the closing tag takes the last match and respects case, so `</BODY>` is not
  // found. A page that already mentions widget.js is left alone even when the address has no host
  // or token.
  for (const Case& c : {
           Case{"two closing tags: the last", "<body>a</body>\n<body>b</body>\n",
                "<body>a</body>\n<body>b  " + kTag + "\n  </body>\n"},
           Case{"no closing tag", "<html><BODY></BODY></html>\n", ""},
           Case{"widget already there", "<body><script src=\"/widget.js\"></script></body>", ""},
       }) {
    TempDir dir;
    write_file(dir.path() / "index.html", c.page);
    auto r = run(dir);
    // There is no package.json in these folders, which shows that the page is edited without a
    // known framework too.
    EXPECT_EQ(r.framework, "unknown") << c.what;
    // Finding a page is enough to drop the manual tag step, even if the page was then left
    // unchanged.
    EXPECT_EQ(r.manual, Strings{}) << c.what;
    if (c.expected.empty()) {
      EXPECT_EQ(read_file(dir.path() / "index.html"), c.page) << c.what;
      EXPECT_EQ(r.modified, Strings{}) << c.what;
    } else {
      EXPECT_EQ(read_file(dir.path() / "index.html"), c.expected) << c.what;
      EXPECT_EQ(r.modified, Strings{"index.html"}) << c.what;
    }
  }
}

TEST(SetupProject, PublicPageAndNoPage) {
  TempDir dir;
  write_file(dir.path() / "public/index.html", kPage);
  // The search has to pass over this folder and go on to public/index.html.
  fs::create_directories(dir.path() / "index.html");  // a folder is no page
  auto r = run(dir);
  EXPECT_EQ(r.modified, Strings{"public/index.html"});
  EXPECT_EQ(read_file(dir.path() / "public/index.html"), kPageAfter);
  EXPECT_EQ(read_file(dir.path() / "public/index.html.marlevon.bak"), kPage);

  // With no page at all, the tag comes back as a manual step, and without Vite there is no install
  // command.
  TempDir empty;
  r = run(empty);
  EXPECT_EQ(r.framework, "unknown");
  EXPECT_EQ(r.modified, Strings{});
  EXPECT_EQ(r.manual, Strings{"Add " + kTag + " to your HTML before </body>"});
  EXPECT_EQ(r.install, std::nullopt);
}

TEST(SetupProject, InstallCommandByLockFile) {
  struct Case {
    std::vector<std::string> locks;
    std::string install;
  };
  // When several lock files are present, pnpm comes before yarn and yarn before bun. npm is the
  // answer for its own lock file and, as other tests show, for none at all.
  for (const Case& c : {
           Case{{"pnpm-lock.yaml", "yarn.lock"}, "pnpm add -D @marlevon/vite"},
           Case{{"yarn.lock", "bun.lockb"}, "yarn add -D @marlevon/vite"},
           Case{{"bun.lockb"}, "bun add -d @marlevon/vite"},
           Case{{"bun.lock/"}, "bun add -d @marlevon/vite"},  // any kind of entry counts
           Case{{"package-lock.json"}, "npm install -D @marlevon/vite"},
       }) {
    TempDir dir;
    // Needed because an install command is only offered for Vite projects; without it every row
    // would give none.
    write_file(dir.path() / "package.json", kReactPkg);
    for (const auto& l : c.locks) {
      if (l.back() == '/') fs::create_directories(dir.path() / l);
      else write_file(dir.path() / l, "");
    }
    EXPECT_EQ(run(dir).install, c.install) << c.locks.front();
  }
}

TEST(SetupProject, FailuresStopAndKeepWhatWasDone) {
  // A config that is not UTF-8: error, nothing touched.
  {
    TempDir dir;
    write_file(dir.path() / "package.json", kReactPkg);
    // The list could be edited and the bad bytes sit in a comment, so the refusal can come from
    // the encoding alone.
    const std::string bad = "export default { plugins: [] } // \xff\xfe\n";
    write_file(dir.path() / "vite.config.ts", bad);
    write_file(dir.path() / "index.html", kPage);
    auto r = setup::setup_project_with_token(dir.str(), 4747, kToken);
    ASSERT_FALSE(r);
    // The message has to name the file so that the user knows which one to repair.
    EXPECT_NE(r.error().message.find("vite.config.ts"), std::string::npos) << r.error().message;
    EXPECT_EQ(read_file(dir.path() / "vite.config.ts"), bad);
    // The page is valid, but its turn comes after the config, where the run ended.
    EXPECT_EQ(read_file(dir.path() / "index.html"), kPage);
    // The text is checked before the backup is written, so a refused file leaves none behind.
    EXPECT_FALSE(has_backup(dir.path() / "vite.config.ts"));
  }
  // A page that is not UTF-8 after the config was written: the config keeps its change.
  {
    TempDir dir;
    write_file(dir.path() / "package.json", kReactPkg);
    write_file(dir.path() / "vite.config.ts", "export default { plugins: [] }\n");
    // \xc3 opens a two-byte character and \x28 cannot continue it, so this is not UTF-8.
    const std::string bad_page = "<body>\xc3\x28</body>";
    write_file(dir.path() / "index.html", bad_page);
    auto r = setup::setup_project_with_token(dir.str(), 4747, kToken);
    ASSERT_FALSE(r);
    // There is no rollback: the config edit stays, and so does its backup. With no import in the
    // file, the new line goes to the top.
    EXPECT_EQ(read_file(dir.path() / "vite.config.ts"), kImport + "export default { plugins: [marlevon(), ] }\n");
    EXPECT_TRUE(has_backup(dir.path() / "vite.config.ts"));
    EXPECT_EQ(read_file(dir.path() / "index.html"), bad_page);
  }
  // A backup that cannot be written: the file is left untouched.
  {
    TempDir dir;
    write_file(dir.path() / "index.html", kPage);
    // The entry x makes this a folder with content, so a file cannot be renamed over it. The
    // backup fails, and the page must not be edited without one.
    fs::create_directories(dir.path() / "index.html.marlevon.bak/x");
    auto r = setup::setup_project_with_token(dir.str(), 4747, kToken);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_EQ(read_file(dir.path() / "index.html"), kPage);
  }
}

TEST(WriteWithBackup, ReplacesTheOlderBackup) {
  TempDir dir;
  fs::path f = dir.path() / "a.txt";
  write_file(f, "one");
  // After this call the backup holds "one". The next call replaces it with "two", so just the
  // state before the latest write is kept.
  ASSERT_TRUE(setup::write_with_backup(f, "two"));
  ASSERT_TRUE(setup::write_with_backup(f, "three"));
  EXPECT_EQ(read_file(f), "three");
  EXPECT_EQ(read_file(dir.path() / "a.txt.marlevon.bak"), "two");
  // With no file there is nothing to back up, so the call fails and must not create the target.
  EXPECT_FALSE(setup::write_with_backup(dir.path() / "missing.txt", "x"));
  EXPECT_FALSE(fs::exists(dir.path() / "missing.txt"));
}

// Setup writes the user's own files as approve does: a kill or a full disk in the middle leaves
// each of them whole, and each keeps its mode. Each file here fills whole pages of a small disk
// and grows by its edit; the disk has room for the backup, where there is one, and no more.
TEST(SetupProject, AFullDiskLeavesEveryFileWholeWithItsMode) {
  TempDir dir;
  // Declared after dir, so it is destroyed before the folder it is mounted on.
  marlevon::test::SmallDisk disk(dir.path(), "1m");
  // Mounting may not be possible where the tests run; then the test is skipped with the reason
  // instead of failing.
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  struct statvfs vfs{};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  // A whole number of pages leaves no slack in the last one, so an edit that adds even one byte
  // needs another page. With pages of 4096 bytes this is 262144, a quarter of the 1 MiB disk.
  const std::size_t page = vfs.f_bsize, size = 64 * page;
  // `head`, a comment of `fill` characters and `tail`, exactly `size` bytes.
  auto padded = [&](const std::string& head, const std::string& open, const std::string& close, const std::string& tail) {
    // The filler length is what remains of `size` after the four parts, so together they must be
    // shorter than `size`; otherwise the unsigned subtraction would wrap.
    return head + open + std::string(size - head.size() - open.size() - close.size() - tail.size(), 'x') + close + tail;
  };
  const std::string mcp_head = "{\n  \"notes\": \"", mcp_tail = "\"\n}\n";
  struct Row {
    const char* file;
    std::string text;
    // Says whether the write makes a backup first. Setup does; connect_editors does not.
    bool backup;
    // The same call is used twice for each row, once on the full disk and once after space is
    // freed.
    std::function<bool()> run;
  };
  const Row rows[] = {
      {"vite.config.ts", padded("import react from '@vitejs/plugin-react'\n", "// ", "\n", "export default { plugins: [react()] }\n"),
       true, [&] { return setup::setup_project_with_token(dir.str(), 4747, kToken).has_value(); }},
      {"index.html", padded("<html>\n  <body>\n", "<!-- ", " -->\n", "  </body>\n</html>\n"), true,
       [&] { return setup::setup_project_with_token(dir.str(), 4747, kToken).has_value(); }},
      {".mcp.json", padded(mcp_head, "", "", mcp_tail), false,
       [&] { return setup::connect_editors_with_token(dir.str(), 4747, kToken).has_value(); }},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(row.text.size(), size) << row.file;
    // Each row starts on an empty disk, without the files and backups of the row before.
    for (const auto& e : fs::directory_iterator(dir.path())) fs::remove_all(e.path());
    // Only the config row needs Vite to be detected. The page row has no package.json, so the page
    // is the single file setup edits there.
    if (std::string(row.file) == "vite.config.ts") write_file(dir.path() / "package.json", kReactPkg);
    const fs::path file = dir.path() / row.file;
    write_file(file, row.text);
    // Differs from the 0600 of a newly made editor file, so losing the old mode would be noticed.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    // Room for the backup and nothing more.
    const fs::path reserve = dir.path() / "reserve";
    // Holds back exactly `size` bytes while the rest is filled, then gives them up. The backup
    // takes those 64 pages, and the longer new text finds no room. The .mcp.json row reserves
    // nothing, so there the new text itself meets a full disk.
    if (row.backup) write_file(reserve, std::string(size, 'r'));
    disk.fill();
    fs::remove(reserve);

    EXPECT_FALSE(row.run()) << row.file;
    // Compared inside EXPECT_TRUE so that a failure prints the size and not the whole padded text.
    EXPECT_TRUE(read_file(file) == row.text) << row.file << " holds " << fs::file_size(file) << " bytes";
    Strings names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    // Temporary files carry this prefix, and a failed write has to remove its own. Backups end in
    // .marlevon.bak but start with the file's name, so they do not match.
    for (const auto& n : names) EXPECT_FALSE(n.starts_with(".marlevon-")) << row.file << ": " << n << " was left";

    disk.free();
    // Succeeding once there is space shows that the full disk was the sole reason for the failure.
    EXPECT_TRUE(row.run()) << row.file;
    EXPECT_NE(read_file(file), row.text) << row.file;
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The wider mask also covers the setuid, setgid and sticky bits, so the mode must match in
    // full.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << row.file;
  }
}

TEST(FindFile, FirstRegularFileInListOrder) {
  TempDir dir;
  fs::create_directories(dir.path() / "a");
  write_file(dir.path() / "b", "");
  write_file(dir.path() / "c", "");
  fs::create_symlink(dir.path() / "c", dir.path() / "link");
  // The folder a and the missing name are skipped, and b wins over c because it comes earlier in
  // the list.
  EXPECT_EQ(setup::find_file(dir.path(), {"a", "missing", "b", "c"}), dir.path() / "b");
  // A link to a regular file counts as one, and the answer is the path of the link, not of its
  // target.
  EXPECT_EQ(setup::find_file(dir.path(), {"link", "b"}), dir.path() / "link");
  EXPECT_EQ(setup::find_file(dir.path(), {"a", "missing"}), std::nullopt);
}

TEST(TokenFor, NewFolderBecomesAProjectWhoseTokenGoesIntoTheTag) {
  TempHome home;
  TempDir dir;
  write_file(dir.path() / "index.html", kPage);
  // Goes through the store: the folder is unknown at first, so the call registers it and uses the
  // new token for the tag.
  auto r = setup::setup_project(dir.str(), 5173);
  ASSERT_TRUE(r) << r.error().message;
  auto projects = marlevon::server::store::list_projects();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects[0].path, dir.str());
  ASSERT_TRUE(projects[0].token);
  // Asking again gives the token already stored for this folder, so later runs write the same one.
  EXPECT_EQ(setup::token_for(dir.str()), *projects[0].token);
  EXPECT_EQ(read_file(dir.path() / "index.html"),
            "<!doctype html>\n<html>\n  <body>\n    <div id=\"app\"></div>\n    " +
                setup::script_tag(5173, *projects[0].token) + "\n  </body>\n</html>\n");
}

TEST(TokenFor, StoreFailureEndsBeforeAnyFile) {
  TempHome home;
  TempDir dir;
  // A plain file sits where the data folder belongs, so the store cannot keep its files there.
  write_file(home.data_dir(), "not a folder");
  write_file(dir.path() / "index.html", kPage);
  // Both entry points need the token before their first write, so a store failure has to leave the
  // page as it was and create no editor file.
  EXPECT_FALSE(setup::setup_project(dir.str(), 4747));
  EXPECT_FALSE(setup::connect_editors(dir.str(), 4747));
  EXPECT_EQ(read_file(dir.path() / "index.html"), kPage);
  EXPECT_FALSE(fs::exists(dir.path() / ".mcp.json"));
}
