// What both user interfaces share: the interface kinds the driver chooses
// between, the texts shown for items, roots and failures, and the start-up
// that reads profiles and roots and connects. Keeping the texts here is what
// makes the text and the graphical interface say the same thing.
#pragma once

#include <functional>

namespace Uicommon {

enum class interface { Text, Graphic };

// One user-interface implementation, as the driver sees it. `start` runs the
// whole program in the chosen interface and ends the process with an exit
// status; `defaultUi` is used when the command line has no `ui` option.
struct UI {
  std::function<void(interface)> start;
  interface defaultUi;
};

// ---------------------------------------------------------------------------
// Shared texts, ignore editing, diffs and exit codes.



// ---------------------------------------------------------------------------
// Shared start-up.



// ---------------------------------------------------------------------------

void init();

}  // namespace Uicommon
