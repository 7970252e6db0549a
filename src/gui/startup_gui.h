// The window's share of the one ordered list of initializers: the core's
// list (src/startup.cpp), then the modules of the window, each after the
// ones it uses. The graphical link step and the window's tests call it.
#pragma once

namespace Startup_gui {

void initAll();

}  // namespace Startup_gui
