// The pictures of the graphical interface, as data: the direction arrows,
// the merge mark and the question mark of the item list in a colour the
// caller chooses, the success and failure marks, the application icon and
// the busy cursor's bitmap. Every picture is drawn by our own rasteriser,
// scripts/gen_pixmaps.py, from the shapes it describes, and kept in the
// generated second half of src/pixmaps.cpp. No GTK here: the window turns the
// data into pixbufs and cursors.
#pragma once

#include <string>
#include <vector>

namespace Pixmaps {

// An XPM 3 image as gdk_pixbuf_new_from_xpm_data reads it: the values
// line, one line per colour, one line per pixel row.
using xpm = std::vector<std::string>;

// Two-colour images of 14 rows; the colour is six hexadecimal digits
// without a number sign, not checked here (GDK's reader refuses a bad one).
xpm copyAB(const std::string& colour);     // 28 x 14, an arrow pointing right
xpm copyBA(const std::string& colour);     // its mirror image
xpm mergeLogo(const std::string& colour);  // 28 x 14, a capital M
xpm ignore(const std::string& colour);     // 20 x 14, a question mark

const xpm& success();  // 20 x 14, a green check mark
const xpm& failure();  // 20 x 14, a red cross

// 48 x 48 pixels, red, green, blue, alpha (not premultiplied), rows from the
// top, 192 bytes a row.
const std::string& iconData();
// 32 x 32 pixels, one bit each, 4 bytes a row, the leftmost pixel in the
// least significant bit: an arrow pointer with its tip (the hot spot) at
// column 2, row 2, and a clock beside it.
const std::string& busyCursorData();

// The XPM as the C array GDK's reader takes; valid while the xpm lives.
std::vector<const char*> xpmData(const xpm& x);

namespace Data {
extern const char* const copyABRows[14];
extern const char* const copyBARows[14];
extern const char* const mergeLogoRows[14];
extern const char* const ignoreRows[14];
extern const char* const successRows[14];
extern const char* const failureRows[14];
extern const unsigned char iconBytes[9216];
extern const unsigned char busyCursorBytes[128];
}  // namespace Data

void init();

}  // namespace Pixmaps
