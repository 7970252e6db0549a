// The pictures: their XPM structure, the colours the caller gives, the
// mirrored arrows, the icon's and the cursor's byte layouts, and that GDK's
// own readers take every one of them. No display needed.
#include "pixmaps.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "system/system.h"
#include "test_support.h"

namespace {

struct PixbufDeleter {
  void operator()(GdkPixbuf* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

Pixbuf load(const Pixmaps::xpm& x) {
  auto data = Pixmaps::xpmData(x);
  return Pixbuf(gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(data.data())));
}

// The RGBA of a pixel of a pixbuf with alpha.
std::array<int, 4> pixel(GdkPixbuf* p, int x, int y) {
  const guchar* px = gdk_pixbuf_get_pixels(p) + y * gdk_pixbuf_get_rowstride(p) + x * 4;
  return {px[0], px[1], px[2], px[3]};
}

struct Case {
  const char* name;
  std::function<Pixmaps::xpm()> make;
  int width;
  char off, on;
  const char* drawing;  // the colour line
  std::array<int, 3> rgb;
};

}  // namespace

TEST(Pixmaps, EachImageIsATwoColourXpmThatGdkReads) {
  const Case cases[] = {
      {"copyAB", [] { return Pixmaps::copyAB("ff9303"); }, 28, '.', '#', "# c #ff9303", {0xff, 0x93, 0x03}},
      {"copyBA", [] { return Pixmaps::copyBA("0000ff"); }, 28, '.', '#', "# c #0000ff", {0, 0, 0xff}},
      {"mergeLogo", [] { return Pixmaps::mergeLogo("00dd00"); }, 28, '.', '#', "# c #00dd00", {0, 0xdd, 0}},
      {"ignore", [] { return Pixmaps::ignore("ff0000"); }, 20, ' ', '*', "* c #ff0000", {0xff, 0, 0}},
      {"success", [] { return Pixmaps::success(); }, 20, ' ', '*', "* c #00dd00", {0, 0xdd, 0}},
      {"failure", [] { return Pixmaps::failure(); }, 20, ' ', '*', "* c #ff0000", {0xff, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pixmaps::xpm x = c.make();
    ASSERT_EQ(x.size(), 17u);
    EXPECT_EQ(x[0], c.width == 28 ? "    28    14        2            1"
                                  : "    20    14        2            1");
    EXPECT_EQ(x[1], std::string(1, c.off) + " c None");
    EXPECT_EQ(x[2], c.drawing);
    int drawn = 0;
    for (int r = 0; r < 14; r++) {
      const std::string& row = x[3 + r];
      ASSERT_EQ(row.size(), static_cast<size_t>(c.width)) << "row " << r;
      for (char ch : row) {
        EXPECT_TRUE(ch == c.on || ch == c.off) << "row " << r << ": " << row;
        drawn += ch == c.on;
      }
    }
    EXPECT_GT(drawn, 10);
    Pixbuf p = load(x);
    ASSERT_TRUE(p) << "GDK does not read it";
    EXPECT_EQ(gdk_pixbuf_get_width(p.get()), c.width);
    EXPECT_EQ(gdk_pixbuf_get_height(p.get()), 14);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(p.get()));
    for (int r = 0; r < 14; r++)
      for (int col = 0; col < c.width; col++) {
        auto px = pixel(p.get(), col, r);
        if (x[3 + r][col] == c.on) {
          EXPECT_EQ(px, (std::array<int, 4>{c.rgb[0], c.rgb[1], c.rgb[2], 255}));
        } else {
          EXPECT_EQ(px[3], 0) << "transparent at " << col << "," << r;
        }
      }
  }
}

TEST(Pixmaps, EveryCallMakesANewImageInItsOwnColour) {
  Pixmaps::xpm a = Pixmaps::copyAB("111111"), b = Pixmaps::copyAB("222222");
  EXPECT_EQ(a[2], "# c #111111");
  EXPECT_EQ(b[2], "# c #222222");
  // The pixel rows are the same constants.
  EXPECT_TRUE(std::equal(a.begin() + 3, a.end(), b.begin() + 3));
}

TEST(Pixmaps, TheArrowsAreMirrorImagesAndPointTheirWay) {
  Pixmaps::xpm ab = Pixmaps::copyAB("000000"), ba = Pixmaps::copyBA("000000");
  for (int r = 3; r < 17; r++) EXPECT_EQ(std::string(ab[r].rbegin(), ab[r].rend()), ba[r]);
  // The head (the column drawn highest and lowest) is in the right half of
  // the arrow that points right; the bar is two rows high.
  int tallest = -1, tallestHeight = 0;
  for (int col = 0; col < 28; col++) {
    int h = 0;
    for (int r = 0; r < 14; r++) h += ab[3 + r][col] == '#';
    if (h > tallestHeight) tallestHeight = h, tallest = col;
  }
  EXPECT_GT(tallest, 14);
  EXPECT_GT(tallestHeight, 6);
  int barRows = 0;
  for (int r = 0; r < 14; r++) barRows += ab[3 + r].substr(2, 12) == std::string(12, '#');
  EXPECT_EQ(barRows, 2);
}

TEST(Pixmaps, TheIconIs48By48RgbaThatAPixbufTakes) {
  const std::string& d = Pixmaps::iconData();
  ASSERT_EQ(d.size(), 48u * 48u * 4u);
  auto at = [&](int x, int y, int k) { return static_cast<unsigned char>(d[(y * 48 + x) * 4 + k]); };
  // Rounded corners are transparent; the middle is opaque.
  EXPECT_EQ(at(0, 0, 3), 0);
  EXPECT_EQ(at(47, 47, 3), 0);
  EXPECT_EQ(at(24, 24, 3), 255);
  GdkPixbuf* p = gdk_pixbuf_new_from_data(reinterpret_cast<const guchar*>(d.data()),
                                          GDK_COLORSPACE_RGB, TRUE, 8, 48, 48, 192, nullptr,
                                          nullptr);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(p), 4);
  g_object_unref(p);
}

TEST(Pixmaps, TheBusyCursorHasItsTipAtTheHotSpot) {
  const std::string& bits = Pixmaps::busyCursorData();
  ASSERT_EQ(bits.size(), 32u * 32u / 8u);
  // The leftmost pixel of a byte is its least significant bit.
  auto set = [&](int x, int y) {
    return (static_cast<unsigned char>(bits[y * 4 + x / 8]) >> (x % 8)) & 1;
  };
  EXPECT_TRUE(set(2, 2));
  EXPECT_EQ(static_cast<unsigned char>(bits[2 * 4]), 0x04);
  // Nothing above or left of the tip: it is the first point of the pointer.
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++)
      if (x < 2 || y < 2) {
        EXPECT_FALSE(set(x, y)) << x << "," << y;
      }
  // A clock beside the pointer: set bits in the lower right quarter.
  int clock = 0;
  for (int y = 16; y < 32; y++)
    for (int x = 16; x < 32; x++) clock += set(x, y);
  EXPECT_GT(clock, 20);
}

// The data are the rasteriser's output: a change to the shapes or to the
// generated file without the other shows here.
TEST(Pixmaps, TheDataFileIsWhatTheRasteriserDraws) {
  PV_POSIX_ONLY("runs the generator with python3");
  std::string src = PARIVO_SOURCE_DIR;
  auto r = TestSupport::runCommand("python3", {src + "/scripts/gen_pixmaps.py"});
  ASSERT_EQ(r.code, 0) << r.err;
  auto in = System::ops().open_in_bin(src + "/src/pixmaps.cpp");
  std::string file = TestSupport::readAll(*in);
  // The generated part is the file's end, from the generator's marker line.
  std::size_t marker = file.find("// ---- Generated by scripts/gen_pixmaps.py");
  ASSERT_NE(marker, std::string::npos) << "src/pixmaps.cpp has no generated part";
  EXPECT_TRUE(r.out == file.substr(marker))
      << "the data in src/pixmaps.cpp are stale; regenerate them with "
         "python3 scripts/gen_pixmaps.py -o src/pixmaps.cpp";
}
