// Failure counts per transfer item: a directory copy stops once one of its
// items has failed `maxerrors` times, instead of failing the same way (a
// full disk, a missing permission) for every remaining file of the tree.
// The counts are shared by every item of the process and are cleared at the
// start of each propagation batch. Only cooperative threads of the one
// event-loop thread use them, so no locking is needed.
#pragma once

#include <exception>

#include "pbase/prefs.h"
#include "putil.h"

namespace Abort {

const Prefs::pref<int>& maxerrors();

// Empties the counts and lowers the abort-all flag.
void reset();
// One more failure of the item.
void file(Putil::ItemId::t id);
// Stops every item at its next check.
void all();
// Util::Transient "Aborted" when everything is being aborted or the item
// has failed at least `maxerrors` times (so always, with `maxerrors` <= 0).
void check(Putil::ItemId::t id);
// True exactly for the failure check raises: callers do not count it again.
bool testException(const std::exception& e);
bool testException(const std::exception_ptr& e);

void init();

}  // namespace Abort
