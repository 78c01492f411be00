// `cmake --install` of this build into a temporary prefix: the program, its resource folder, the
// desktop entry and the icons, and nothing else (the test build stays out); the installed program
// finds the widget script in its resource folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

#include "core/json.hpp"
#include "shell/window_support.hpp"
#include "support/loopback_http.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon::test;
using marlevon::core::Json;

namespace {

// Installs the build with cmake into a fresh prefix before each test, then checks the result from
// outside. One test compares the installed tree with an exact list; the other starts the installed
// program, has it run a server and fetches the widget over HTTP. Commands go through run, whose
// status stays -1 when a command could not be started or did not exit normally.
struct Ran {
  int status = -1;
  std::string output;  // standard output and error
};

Ran run(const std::string& command) {
  Ran r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Reads to the end before pclose, so a command with much output cannot block on a full pipe
  // while it is being waited for.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) r.output.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Keeps a path with spaces as one shell word; the path itself must not contain a single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// Width and height from a PNG's header, or {0, 0} when it is no PNG.
std::pair<unsigned, unsigned> png_size(const fs::path& p) {
  const std::string bytes = read_file(p);
  // After the 8 byte signature come a 4 byte length and the type at offset 12, then width at 16
  // and height at 20, so 24 bytes are enough.
  if (bytes.size() < 24 || !bytes.starts_with("\x89PNG\r\n\x1a\n") || bytes.substr(12, 4) != "IHDR") return {0, 0};
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    // Most significant byte first: 00 00 01 00 gives 256.
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    Ran r = run(std::string(MARLEVON_CMAKE) + " --install " + quoted(binary_dir()) + " --prefix " + quoted(prefix.path()));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  TempDir prefix;
};

}  // namespace

TEST_F(Installed, LaysOutTheProgramResourcesDesktopEntryAndIcons) {
  std::set<std::string> files, folders;
  for (const auto& e : fs::recursive_directory_iterator(prefix.path())) {
    (e.is_directory() ? folders : files).insert(fs::relative(e.path(), prefix.path()).generic_string());
  }
  // Equality makes an extra file fail as well as a missing one. An empty resource folder would not
  // show up among the files, so folders are checked separately.
  EXPECT_EQ(files, (std::set<std::string>{"bin/marlevon", "share/applications/marlevon.desktop",
                                          "share/icons/hicolor/32x32/apps/marlevon.png",
                                          "share/icons/hicolor/128x128/apps/marlevon.png",
                                          "share/icons/hicolor/256x256/apps/marlevon.png"}));
  EXPECT_TRUE(folders.contains("share/marlevon")) << "no resource folder";

  struct stat st{};
  ASSERT_EQ(::stat((prefix.path() / "bin/marlevon").c_str(), &st), 0);
  // The comparison of contents below would not notice a lost execute permission.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(read_file(prefix.path() / "bin/marlevon"), read_file(binary_dir() / "marlevon"))
      << "the installed program is not the shipped build";

  for (unsigned size : {32u, 128u, 256u}) {
    const std::string edge = std::to_string(size);
    auto [w, h] = png_size(prefix.path() / ("share/icons/hicolor/" + edge + "x" + edge + "/apps/marlevon.png"));
    EXPECT_EQ(w, size);
    EXPECT_EQ(h, size);
  }

  const fs::path desktop = prefix.path() / "share/applications/marlevon.desktop";
  Ran valid = run("desktop-file-validate " + quoted(desktop));
  EXPECT_EQ(valid.status, 0) << valid.output;
  // The validator can print warnings and still exit with 0, so its output must be empty too.
  EXPECT_EQ(valid.output, "");
  const std::string entry = read_file(desktop);
  // The newlines on both sides demand a whole line: GenericName=Marlevon would not count as the
  // name.
  for (const char* line : {"\nName=Marlevon\n", "\nExec=marlevon\n", "\nIcon=marlevon\n"}) {
    EXPECT_NE(entry.find(line), std::string::npos) << line;
  }
}

TEST_F(Installed, ProgramServesTheWidgetFromItsResourceFolder) {
  if (auto missing = window_tools_missing(); !missing.empty()) GTEST_SKIP() << missing;
  const std::string widget = "/* the installed widget */\n";
  // Written before the program starts, with text made up here, so a matching reply can only come
  // from this folder.
  write_file(prefix.path() / "share/marlevon/widget.js", widget);

  TempDir home, site;
  Display display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  Driver driver(home.path(), display.name());
  ASSERT_TRUE(driver.running());
  const std::string sid = driver.open_window(prefix.path() / "bin/marlevon");
  ASSERT_FALSE(sid.empty());
  const int port = free_loopback_port();
  Json started = driver.invoke(sid, "start_server",
                               Json{{"dir", site.str()}, {"port", port}, {"anyOrigin", false}, {"networkAccess", false}});
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  auto served = http_request(port, "GET", "/widget.js");
  EXPECT_EQ(served.status, 200u);
  // Only the end is compared, which leaves room for text served ahead of the file's own.
  EXPECT_TRUE(served.body.ends_with(widget)) << served.body;
  driver.close_window(sid);
}
