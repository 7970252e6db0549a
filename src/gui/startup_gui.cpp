/*
 * Loads the pixmap data before the window code that reads it.
 */
#include "gui/startup_gui.h"

#include "gui/pixmaps.h"
#include "gui/uigtk2.h"
#include "startup.h"

namespace Startup_gui {

void initAll() {
  Startup::initAll();
  Pixmaps::init();
  Uigtk2::init();
}

}  // namespace Startup_gui
