// The root check of a change's path: as text, through links, and out of the project.
#include "server/project_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon;

// Nothing here needs to exist on disk, since paths are folded purely as text.
TEST(WithinProjectText, ResolvesAsTextAndRefusesWhatLeavesTheRoot) {
  struct Row {
    const char* root;
    const char* path;
    const char* expected;  // nullptr: refused
  };
  // Only the folded result counts: src/../../site/b.css climbs to /Users/me and comes back, so it
  // is accepted. The root must match whole components, or /Users/me/site2 would pass as starting
  // with /Users/me/site. A ".." at the top of the file system stays there, and a trailing slash on
  // the root changes nothing.
  const Row rows[] = {
      {"/Users/me/site", "src/App.vue", "/Users/me/site/src/App.vue"},
      {"/Users/me/site", "./src/../index.html", "/Users/me/site/index.html"},
      {"/Users/me/site", "/Users/me/site/src/a.css", "/Users/me/site/src/a.css"},
      {"/Users/me/site", "src/../../site/b.css", "/Users/me/site/b.css"},
      {"/Users/me/site", "../other/x.js", nullptr},
      {"/Users/me/site", "/etc/hosts", nullptr},
      {"/Users/me/site", "", "/Users/me/site"},
      {"/Users/me/site", "../x", nullptr},
      {"/Users/me/site", "a/../../x", nullptr},
      {"/Users/me/site", "/Users/me/site2/a.css", nullptr},
      {"/Users/me/site", "../site2/a.css", nullptr},
      {"/Users/me/site", "src//a.css/", "/Users/me/site/src/a.css"},
      {"/Users/me/site", "/../../Users/me/site/x", "/Users/me/site/x"},
      {"/Users/me/site/", "src/a.css", "/Users/me/site/src/a.css"},
      {"/Users/me/site/", "/Users/me/site", "/Users/me/site"},
      {"/Users/me/site/", "/Users/me/site2", nullptr},
      {"/Users/me/site", ":/", "/Users/me/site/:"},
  };
  for (const Row& r : rows) {
    auto got = server::paths::within_project_text(r.root, r.path);
    // A null expected marks a refusal, so it is tested before being compared as text.
    if (r.expected) {
      ASSERT_TRUE(got) << r.root << " + " << r.path << ": " << got.error().message;
      EXPECT_EQ(*got, r.expected) << r.root << " + " << r.path;
    } else {
      ASSERT_FALSE(got) << r.root << " + " << r.path << " gave " << *got;
      EXPECT_EQ(got.error().message, "Path outside project root");
    }
  }
}

TEST(WithinProject, LinksThatLeadOutAreRefused) {
  test::TempDir tmp;
  fs::path site = tmp.path() / "site";
  fs::path outside = tmp.path() / "outside";
  fs::create_directories(site / "src");
  fs::create_directories(outside);
  test::write_file(outside / "secret.txt", "secret");
  test::write_file(site / "src" / "a.css", "a");
  // Links of each kind: to a folder and a file outside, to a missing target outside, to a folder
  // inside, and to the root itself from beside it. Creating a link does not require its target to
  // exist.
  fs::create_directory_symlink(outside, site / "linkdir");
  fs::create_symlink(outside / "secret.txt", site / "linkfile");
  fs::create_symlink(outside / "none.txt", site / "dangling");
  fs::create_directory_symlink(site / "src", site / "srclink");
  fs::create_directory_symlink(site, tmp.path() / "sitelink");

  struct Row {
    std::string root;
    std::string path;
    bool accepted;
  };
  const std::string root = site.string();
  // Paths that do not exist yet are accepted when their existing part stays inside, as with
  // src/new/deeper.css, yet linkdir/new.txt is refused because its parent leads out. For the
  // sitelink root, both sides must be resolved: the real path of src/a.css lies under site, not
  // under sitelink.
  const Row rows[] = {
      {root, "src/a.css", true},
      {root, "src/new/deeper.css", true},
      {root + "/", "src/a.css", true},
      {root, "srclink/a.css", true},        // a link that stays inside
      {root, "srclink/../src/a.css", true},  // folded as text first
      {root, "linkdir/secret.txt", false},
      {root, "linkdir/new.txt", false},
      {root, "linkdir", false},
      {root, "linkfile", false},
      {root, "dangling", false},  // writing through it would create a file outside
      {(tmp.path() / "sitelink").string(), "src/a.css", true},  // a root given through a link
      {(tmp.path() / "sitelink").string(), "linkdir/x", false},
  };
  for (const Row& r : rows) {
    auto got = server::paths::within_project(r.root, r.path);
    // Checks acceptance only, not the returned path, and is non-fatal so that the remaining rows
    // still run.
    EXPECT_EQ(got.has_value(), r.accepted) << r.root << " + " << r.path;
    if (!got) {
      EXPECT_EQ(got.error().message, "Path outside project root");
    }
  }
}
