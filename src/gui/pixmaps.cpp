/*
 * Builds XPM images as lists of strings and keeps raw icon and cursor bytes. Images in a caller's
 * colour are made anew on each call, while the fixed-colour pair and the bytes live in one shared
 * state that init must create before their accessors run.
 */
#include "gui/pixmaps.h"

#include "system/failure.h"

namespace Pixmaps {
namespace {

struct State {
  xpm success, failure;
  std::string icon, cursor;
};

State*& statePtr() {
  static State* s = nullptr;
  return s;
}

State& st() {
  PV_ASSERT(statePtr() != nullptr);
  return *statePtr();
}

// The values line has right-aligned fields: width, height, 2 colours, 1
// character a pixel.
xpm make(const char* values, const std::string& transparent, const std::string& drawing,
         const char* const (&rows)[14]) {
  // Three header strings come first, then the 14 pixel rows: 17 strings in all.
  xpm x{values, transparent, drawing};
  for (const char* r : rows) x.emplace_back(r);
  return x;
}

const char* const kWide = "    28    14        2            1";
const char* const kNarrow = "    20    14        2            1";

}  // namespace

xpm copyAB(const std::string& colour) {
  return make(kWide, ". c None", "# c #" + colour, Data::copyABRows);
}

xpm copyBA(const std::string& colour) {
  return make(kWide, ". c None", "# c #" + colour, Data::copyBARows);
}

xpm mergeLogo(const std::string& colour) {
  return make(kWide, ". c None", "# c #" + colour, Data::mergeLogoRows);
}

xpm ignore(const std::string& colour) {
  return make(kNarrow, "  c None", "* c #" + colour, Data::ignoreRows);
}

const xpm& success() {
  return st().success;
}

const xpm& failure() {
  return st().failure;
}

const std::string& iconData() {
  return st().icon;
}

const std::string& busyCursorData() {
  return st().cursor;
}

// The pointers borrow from x's strings, so x must outlive the result and stay unchanged.
std::vector<const char*> xpmData(const xpm& x) {
  std::vector<const char*> v;
  v.reserve(x.size());
  for (const auto& l : x) v.push_back(l.c_str());
  return v;
}

// A repeated call changes nothing, so references already handed out stay valid.
void init() {
  if (statePtr()) return;
  statePtr() = new State();
  State& s = *statePtr();
  s.success = make(kNarrow, "  c None", "* c #00dd00", Data::successRows);
  s.failure = make(kNarrow, "  c None", "* c #ff0000", Data::failureRows);
  // The explicit size keeps zero bytes, which would otherwise end the text.
  s.icon.assign(reinterpret_cast<const char*>(Data::iconBytes), sizeof Data::iconBytes);
  s.cursor.assign(reinterpret_cast<const char*>(Data::busyCursorBytes),
                  sizeof Data::busyCursorBytes);
}

}  // namespace Pixmaps
