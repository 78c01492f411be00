// The icons in config/icons: each PNG is the source picture rendered at its size, and the window's
// icon is the 32 x 32 one.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/window_icon.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace marlevon::test;

namespace {

// Compares icons by their decoded pixels, so differences in how a PNG is compressed do not count.
// Committed files and fresh renders of icon.svg both pass through load and pixels_of, which bring
// them to packed RGBA. Renders may differ a little per channel, while the window's icon must equal
// its file exactly.
const fs::path kIcons = source_dir() / "config" / "icons";

struct Pixels {
  int width = 0, height = 0;
  std::string rgba;  // rows without padding
};

// A null picture gives an empty Pixels of size 0 x 0. The caller keeps its reference to pb; only
// the copy made here, which has four channels whatever the input had, is released.
Pixels pixels_of(GdkPixbuf* pb) {
  Pixels p;
  if (!pb) return p;
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  p.width = gdk_pixbuf_get_width(rgba);
  p.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const auto* data = reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(rgba));
  // Rows are copied one by one because the stride may include padding. A 32 pixel row gives 128
  // bytes, so the whole icon gives 4096.
  for (int y = 0; y < p.height; ++y) p.rgba.append(data + static_cast<std::size_t>(y) * stride, p.width * 4);
  g_object_unref(rgba);
  return p;
}

Pixels load(const fs::path& png) {
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
  Pixels p = pixels_of(pb);
  if (pb) g_object_unref(pb);
  return p;
}

// The largest difference of one channel between two pictures of the same size.
int largest_difference(const Pixels& a, const Pixels& b) {
  int most = 0;
  for (std::size_t i = 0; i < a.rgba.size() && i < b.rgba.size(); ++i) {
    // The casts matter where char is signed: 0x80 and 0x7F differ by 1, but as signed values they
    // would differ by 255.
    most = std::max(most, std::abs(static_cast<unsigned char>(a.rgba[i]) - static_cast<unsigned char>(b.rgba[i])));
  }
  return most;
}

}  // namespace

TEST(Icons, EachPngIsTheSourcePictureAtItsSize) {
  if (std::system("command -v rsvg-convert >/dev/null") != 0) GTEST_SKIP() << "rsvg-convert missing";
  TempDir out;
  struct Case {
    const char* file;
    int size;
  } cases[] = {{"32x32.png", 32}, {"128x128.png", 128}, {"128x128@2x.png", 256}};
  for (const Case& c : cases) {
    const Pixels committed = load(kIcons / c.file);
    // An unreadable file has width 0 and stops the test here.
    ASSERT_EQ(committed.width, c.size) << c.file;
    ASSERT_EQ(committed.height, c.size) << c.file;
    const fs::path rendered = out.path() / c.file;
    const std::string edge = std::to_string(c.size);
    const std::string command = "rsvg-convert -w " + edge + " -h " + edge + " '" + (kIcons / "icon.svg").string() +
                                "' -o '" + rendered.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const Pixels fresh = load(rendered);
    ASSERT_EQ(fresh.rgba.size(), committed.rgba.size()) << c.file;
    // Another renderer version may round an edge pixel differently; a changed picture differs far more.
    EXPECT_LE(largest_difference(fresh, committed), 8) << c.file << " is not the render of icon.svg: run scripts/make-icons.sh";
  }
}

TEST(Icons, WindowIconIsThe32PixelOneAsRgba) {
  GdkPixbuf* icon = marlevon::shell::window_icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
  const Pixels shown = pixels_of(icon);
  g_object_unref(icon);
  EXPECT_EQ(shown.width, 32);
  EXPECT_EQ(shown.height, 32);
  EXPECT_EQ(shown.rgba.size(), 4096u);
  EXPECT_EQ(shown.rgba, load(kIcons / "32x32.png").rgba);
}
