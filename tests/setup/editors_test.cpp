/*
 * Checks how connect_editors_with_token writes the MCP entry into three editor config files, with
 * a fixed port and token so that results can be compared byte for byte. The connect helper serves
 * the tests that expect success and turns the returned file list into JSON; tests that expect
 * failure call the function directly to see its error. The files are handled in the order of kAll,
 * and the failure tests lean on this: files before the bad one must be written, and later ones
 * must not appear.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "setup/setup.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
namespace setup = marlevon::setup;
using marlevon::test::read_file;
using marlevon::test::TempDir;
using marlevon::test::write_file;
using Strings = std::vector<std::string>;

namespace {

const Strings kAll = {".mcp.json", ".cursor/mcp.json", ".vscode/mcp.json"};

const std::string kClaudeFile = R"({
  "mcpServers": {
    "marlevon": {
      "type": "http",
      "url": "http://localhost:4750/mcp",
      "headers": {
        "Authorization": "Bearer TOKEN"
      }
    }
  }
}
)";
// Differs from the .mcp.json text in having no `type` key.
const std::string kCursorFile = R"({
  "mcpServers": {
    "marlevon": {
      "url": "http://localhost:4750/mcp",
      "headers": {
        "Authorization": "Bearer TOKEN"
      }
    }
  }
}
)";
// Here the list is called `servers` instead of `mcpServers`, and the entry does carry a type. The
// two-space indent and the final line feed are part of the comparison.
const std::string kVscodeFile = R"({
  "servers": {
    "marlevon": {
      "type": "http",
      "url": "http://localhost:4750/mcp",
      "headers": {
        "Authorization": "Bearer TOKEN"
      }
    }
  }
}
)";

// A failed call is recorded without ending the test and returns a null value, so the caller's
// comparison with kAll fails as well.
setup::Json connect(const TempDir& dir) {
  auto r = setup::connect_editors_with_token(dir.str(), 4750, "TOKEN");
  EXPECT_TRUE(r) << r.error().message;
  return r ? setup::Json(*r) : setup::Json();
}

// The mask drops the file type and keeps the permission bits. The struct starts zeroed, so a file
// that cannot be read gives 0 and matches none of the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(ConnectEditors, FreshFolderGetsThreePrivateFiles) {
  TempDir dir;
  EXPECT_EQ(connect(dir), setup::Json(kAll));
  EXPECT_EQ(read_file(dir.path() / ".mcp.json"), kClaudeFile);
  EXPECT_EQ(read_file(dir.path() / ".cursor/mcp.json"), kCursorFile);
  EXPECT_EQ(read_file(dir.path() / ".vscode/mcp.json"), kVscodeFile);
  // New files are readable by their owner alone because each holds the bearer token.
  for (const auto& f : kAll) EXPECT_EQ(mode_of(dir.path() / f), 0600u) << f;

  // Again: the same bytes.
  EXPECT_EQ(connect(dir), setup::Json(kAll));
  // The second call lists all three files again even though their bytes stay the same.
  EXPECT_EQ(read_file(dir.path() / ".mcp.json"), kClaudeFile);
  EXPECT_EQ(read_file(dir.path() / ".vscode/mcp.json"), kVscodeFile);
}

TEST(ConnectEditors, MergesKeepingOrder) {
  struct Case {
    const char* what;
    std::string before;  // .vscode/mcp.json
    std::string after;
  };
  // Each case puts a .vscode/mcp.json in place first. Foreign keys and servers keep their position
  // and value, even a server that is just the number 1. An existing marlevon entry is swapped as a
  // whole, so its `old` key is gone, and it stays between a and b. A null list is filled where it
  // stands, a missing one goes to the end, and a file of blanks counts as new.
  for (const Case& c : {
           Case{"other servers and keys kept, marlevon appended",
                R"({"inputs":[],"servers":{"github":{"url":"https://x"},"db":{"command":"db"}},"z":{}})",
                "{\n  \"inputs\": [],\n  \"servers\": {\n    \"github\": {\n      \"url\": \"https://x\"\n    },\n"
                "    \"db\": {\n      \"command\": \"db\"\n    },\n    \"marlevon\": {\n      \"type\": \"http\",\n"
                "      \"url\": \"http://localhost:4750/mcp\",\n      \"headers\": {\n        \"Authorization\": \"Bearer TOKEN\"\n"
                "      }\n    }\n  },\n  \"z\": {}\n}\n"},
           Case{"old entry replaced whole, in place",
                R"({"servers":{"a":1,"marlevon":{"url":"http://localhost:1/mcp","old":true},"b":2}})",
                "{\n  \"servers\": {\n    \"a\": 1,\n    \"marlevon\": {\n      \"type\": \"http\",\n"
                "      \"url\": \"http://localhost:4750/mcp\",\n      \"headers\": {\n        \"Authorization\": \"Bearer TOKEN\"\n"
                "      }\n    },\n    \"b\": 2\n  }\n}\n"},
           Case{"null server list replaced in place", R"({"first":1,"servers":null,"last":2})",
                "{\n  \"first\": 1,\n  \"servers\": {\n    \"marlevon\": {\n      \"type\": \"http\",\n"
                "      \"url\": \"http://localhost:4750/mcp\",\n      \"headers\": {\n        \"Authorization\": \"Bearer TOKEN\"\n"
                "      }\n    }\n  },\n  \"last\": 2\n}\n"},
           Case{"missing server list appended", R"({"x":"é"})",
                "{\n  \"x\": \"é\",\n  \"servers\": {\n    \"marlevon\": {\n      \"type\": \"http\",\n"
                "      \"url\": \"http://localhost:4750/mcp\",\n      \"headers\": {\n        \"Authorization\": \"Bearer TOKEN\"\n"
                "      }\n    }\n  }\n}\n"},
           Case{"only blanks and line breaks", " \n\t\r\n ", kVscodeFile},
       }) {
    TempDir dir;
    write_file(dir.path() / ".vscode/mcp.json", c.before);
    ::chmod((dir.path() / ".vscode/mcp.json").c_str(), 0644);
    EXPECT_EQ(connect(dir), setup::Json(kAll)) << c.what;
    EXPECT_EQ(read_file(dir.path() / ".vscode/mcp.json"), c.after) << c.what;
    EXPECT_EQ(mode_of(dir.path() / ".vscode/mcp.json"), 0644u) << c.what;  // an existing file keeps its mode
  }
}

TEST(ConnectEditors, UnreadableFileStopsThereAndEarlierFilesStayWritten) {
  const std::string invalid = ".vscode/mcp.json is not valid JSON; fix or remove it and retry";
  struct Case {
    const char* what;
    std::string text;
  };
  // The file must be exactly one strict JSON object. A second object after it, a comment line, or
  // the byte \xff, which never occurs in UTF-8, all lead to the same message.
  for (const Case& c : {
           Case{"a list", R"([{"servers":{}}])"},
           Case{"text after the object", R"({"servers":{}} {})"},
           Case{"a comment", "// mine\n{\"servers\":{}}"},
           Case{"not UTF-8", "{\"servers\":{\"a\":\"\xff\"}}"},
           Case{"not JSON", "servers:"},
       }) {
    TempDir dir;
    write_file(dir.path() / ".vscode/mcp.json", c.text);
    auto r = setup::connect_editors_with_token(dir.str(), 4750, "TOKEN");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message, invalid) << c.what;
    // The user's text must survive the refusal untouched. This file is the last of the three, so
    // the other two are already complete.
    EXPECT_EQ(read_file(dir.path() / ".vscode/mcp.json"), c.text) << c.what;
    EXPECT_EQ(read_file(dir.path() / ".mcp.json"), kClaudeFile) << c.what;
    EXPECT_EQ(read_file(dir.path() / ".cursor/mcp.json"), kCursorFile) << c.what;
  }
}

TEST(ConnectEditors, FolderInPlaceOfAFileIsNotOverwritten) {
  TempDir dir;
  fs::create_directories(dir.path() / ".cursor/mcp.json");
  auto r = setup::connect_editors_with_token(dir.str(), 4750, "TOKEN");
  ASSERT_FALSE(r);
  // Looks for the file name alone and leaves the rest of the wording open.
  EXPECT_NE(r.error().message.find("mcp.json"), std::string::npos) << r.error().message;
  EXPECT_EQ(read_file(dir.path() / ".mcp.json"), kClaudeFile);
  EXPECT_TRUE(fs::is_directory(dir.path() / ".cursor/mcp.json"));
  // The run stopped at the second file, so not even the folder for the third was made.
  EXPECT_FALSE(fs::exists(dir.path() / ".vscode"));

  // A file where the folder must go.
  TempDir other;
  // A plain file named .vscode blocks the creation of that folder. It fails at the third file,
  // after .cursor/mcp.json was written.
  write_file(other.path() / ".vscode", "x");
  r = setup::connect_editors_with_token(other.str(), 4750, "TOKEN");
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(other.path() / ".cursor/mcp.json"), kCursorFile);
  EXPECT_EQ(read_file(other.path() / ".vscode"), "x");
}
