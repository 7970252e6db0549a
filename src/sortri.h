// The order in which reconciliation items are shown: the items that need a
// decision first (problems, conflicts, then items with errors below them),
// then what the user asked to see first, the rest, and what the user asked
// to see last, each group in path order. The user may ask for new files
// first or for small transfers first; the graphical interface switches
// these for the rest of the run and can put the user's own settings back.
#pragma once

#include <functional>
#include <vector>

#include "common.h"
#include "pbase/prefs.h"
#include "pred.h"

namespace Sortri {

const Prefs::pref<bool>& sortbysize();
const Prefs::pref<bool>& sortnewfirst();
const Pred::t& sortfirst();
const Pred::t& sortlast();

// Negative, zero or positive.
using comparison = std::function<int(const Common::reconItem&, const Common::reconItem&)>;

// `sortnewfirst` is read now and kept by the comparison; the other
// settings are read at every comparison. A caller that switches
// `sortnewfirst` asks for a new comparison before sorting again.
comparison compareReconItems();
// A stable sort: items that compare equal keep their order.
std::vector<Common::reconItem> sortReconItems(std::vector<Common::reconItem> items);

// Sort modes; the caller sorts again afterwards. The first change of the
// process keeps the settings it found, which restoreDefaultSettings puts
// back (nothing before any change).
void sortByName();
void sortBySize();
void sortNewFirst();
void restoreDefaultSettings();

void init();

}  // namespace Sortri
