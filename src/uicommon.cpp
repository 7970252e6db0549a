#include "uicommon.h"

namespace Uicommon {

// ---------------------------------------------------------------------------
// Shared texts, ignore editing, diffs and exit codes.



// ---------------------------------------------------------------------------
// Shared start-up.



// ---------------------------------------------------------------------------

void init() {}

}  // namespace Uicommon
