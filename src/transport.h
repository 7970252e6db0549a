// Carrying out the decision taken for one reconciliation item: a problem or
// conflict item is skipped with a log line, a merge item is merged, and
// otherwise the chosen side is propagated onto the other replica by one of
// four actions (delete, copy properties, update a file, copy a path). Every
// action is framed by a begin and an end line in the log, and at most the
// propagation limit of them run at once.
#pragma once

#include <functional>
#include <string>

#include "common.h"
#include "lwt/lwt.h"
#include "lwt/lwt_util.h"
#include "pbase/prefs.h"
#include "putil.h"

namespace Transport {

// Asked once per merge with a title and the merge program's report; false
// cancels the merge.
using mergeConfirmation = std::function<bool(const std::string&, const std::string&)>;

const Prefs::pref<int>& maxthreads();
// The number of actions allowed at once: `maxthreads` when above 0, else
// 1000 with streaming on and 20 with it off.
long propagationLimit();
// Every action runs in it with weight 1.
Lwt_util::region& actionRegion();

// Propagates the item between root1 and root2 (in the order the user gave
// them). A failed action is logged and its failure passed on.
[[nodiscard]] Lwt::thread<void> propagate(Common::root root1, Common::root root2,
                                          Common::reconItem item, Putil::ItemId::t id,
                                          mergeConfirmation confirm);
// The same between the installed roots.
[[nodiscard]] Lwt::thread<void> transportItem(Common::reconItem item, Putil::ItemId::t id,
                                              mergeConfirmation confirm);

// The (data, resource fork) lengths of the file now at the destination of a
// file-to-file update.
std::pair<std::int64_t, std::int64_t> fileSize(const Common::updateItem& uiFrom,
                                               const Common::updateItem& uiTo);

// The banners that open and close a propagation batch; the opening one also
// clears the per-item error counts.
void logStart();
void logFinish();
// The banner texts for time t (seconds since the epoch).
std::string startBanner(double t);
std::string finishBanner(double t);

void init();

}  // namespace Transport
