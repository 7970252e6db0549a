/*
 * Routes each reconciliation item from its chosen direction to a call into Files. propagate wraps
 * the two replicas as source and destination, doAction waits for a slot in the action region,
 * performAction picks the Files call by comparing the two sides, and logLwtNumbered runs it
 * between log lines. Merges bypass both the region and those log lines. The thread limit and the
 * region live in one process-wide State; init has to create the preference before the first
 * action, because propagationLimit reads it each time an action is started.
 */
#include "transport.h"

#include <cctype>
#include <cmath>
#include <memory>
#include <variant>

#include "abort.h"
#include "files.h"
#include "globals.h"
#include "osx.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "props.h"
#include "remote.h"
#include "system/failure.h"

namespace Transport {

namespace {

// maxthreads stays empty until init fills it, and init uses that to detect a second call. The
// region is optional because actionRegion builds it on first use.
struct State {
  Prefs::pref<int> maxthreads;
  std::optional<Lwt_util::region> actionRegion;
};

State& st() {
  static State* s = new State();  // lives as long as the process
  return *s;
}

// Length of a resource fork as its stamp records it; a stamp of any other kind counts as 0.
std::int64_t stampLength(const Osx::ressStamp& s) {
  if (const auto* h = std::get_if<Osx::HfsRess>(&s)) return h->length.value;
  if (const auto* a = std::get_if<Osx::AppleDoubleStamp>(&s)) return a->length.value;
  return 0;
}

// True when the contents did not change. performAction requires it of both sides before it settles
// for copying properties alone.
bool unchangedOrProps(Common::status s) {
  return s == Common::status::Unchanged || s == Common::status::PropsChanged;
}

// The begin line is one line: "\n " is how the long description breaks
// before "from" and "to".
std::string oneLine(const std::string& s) {
  // Each break is a newline and two spaces, and one of the spaces survives as the separator:
  // "Deleting a\n  from r" becomes "Deleting a from r".
  return Util::replacesubstring(s, "\n ", "");
}

// A broken internal check while one item propagates fails that item only,
// as any other failure of an item does: the other items go on.
Lwt::thread<void> failingTheItemOnly(std::function<Lwt::thread<void>()> action) {
  // The action is started inside the try as well as awaited there, so an assertion that fails
  // before the first wait is converted too. Other exceptions pass through unchanged. The by-value
  // parameter keeps the action's captures alive until the thread ends.
  try {
    auto th = action();
    co_await th;
  } catch (const Failure::AssertionFailure& e) {
    throw Util::Transient(e.what());
  }
}

// Logs the begin line, runs the action and logs the end line; a failure of
// the action is logged and passed on.
Lwt::thread<void> logLwtNumbered(std::string longDesc, std::string shortDesc,
                                 std::function<Lwt::thread<void>()> action) {
  Trace::log(Pprintf::sprintf("[BGN] %s\n", oneLine(longDesc)));
  // The conversion sits inside the protected call, so the "Failed" line reports the converted
  // exception, the same one the caller receives.
  auto guarded = [action = std::move(action)]() { return failingTheItemOnly(action); };
  auto th = Remote::Thread::unwindProtect(std::move(guarded), [](std::exception_ptr e) {
    Trace::log(Pprintf::sprintf("Failed: %s\n", Util::printException(e)));
    return Lwt::return_unit();
  });
  // Throws when the action failed, so a failed action has a "Failed" line and no [END] line.
  co_await th;
  Trace::log(Pprintf::sprintf("[END] %s\n", shortDesc));
}

struct Side {
  Common::root root;
  Path::t path;
  Common::replicaContent rc;
};
// A side's contents hold a whole update tree below a directory: one copy
// per item, shared by every step that needs it, never one per step. The
// copy actions, the last to read the trees, take them over.
using SideRef = std::shared_ptr<Side>;

Lwt::thread<void> performAction(SideRef fromRef, SideRef toRef, bool notDefault,
                                Putil::ItemId::t id) {
  // These references stay valid across the wait below because the coroutine's own parameters hold
  // both sides.
  const Side& from = *fromRef;
  const Side& to = *toRef;
  if (!Trace::sendLogToStderr()) Trace::statusDetail(Path::toString(to.path));
  const std::string toPath = Path::toString(to.path);
  const std::string fromRoot = Common::root2string(from.root);
  const std::string toRoot = Common::root2string(to.root);
  std::string longDesc, shortDesc;
  std::function<Lwt::thread<void>()> action;
  // The order of the tests matters. An absent source means deletion whatever the statuses say, and
  // two files with unchanged contents would also pass the file-to-file test further down, so the
  // properties case has to come before it.
  if (from.rc.typ == Fileinfo::typ::ABSENT) {
    longDesc = "Deleting " + toPath + "\n  from " + toRoot;
    shortDesc = "Deleting " + toPath;
    // The closures hold shared references, so copying the std::function on its way through the
    // logging helpers does not copy an update tree.
    action = [fromRef, toRef, notDefault]() {
      return Files::delete_(fromRef->root, fromRef->path, toRef->root, toRef->path, toRef->rc.ui,
                            notDefault);
    };
  } else if (unchangedOrProps(from.rc.status) && unchangedOrProps(to.rc.status)) {
    longDesc = "Copying properties for " + toPath + "\n  from " + fromRoot + "\n  to " + toRoot;
    shortDesc = "Copying properties for " + toPath;
    action = [fromRef, toRef]() {
      const Side& f = *fromRef;
      const Side& t = *toRef;
      return Files::setProp(f.root, f.path, t.root, t.path, f.rc.desc, t.rc.desc, f.rc.ui,
                            t.rc.ui);
    };
  } else if (from.rc.typ == Fileinfo::typ::FILE && to.rc.typ == Fileinfo::typ::FILE) {
    longDesc = "Updating file " + toPath + "\n  from " + fromRoot + "\n  to " + toRoot;
    shortDesc = "Updating file " + toPath;
    // Has to run before the action exists, since the action moves both update trees away. If no
    // size is found, the exception leaves here before any begin line is logged.
    auto [dataLength, ressLength] = fileSize(from.rc.ui, to.rc.ui);
    Files::copyMode mode = Files::copyMode::update(dataLength, ressLength);
    // Moves the trees out of the shared sides, so this closure can do its work only once; the same
    // holds for the general copy below.
    action = [mode, fromRef, toRef, notDefault, id]() {
      Side& f = *fromRef;
      Side& t = *toRef;
      return Files::copy(mode, f.root, f.path, std::move(f.rc.ui), {}, t.root, t.path,
                         std::move(t.rc.ui), {}, notDefault, id);
    };
  } else {
    longDesc = "Copying " + toPath + "\n  from " + fromRoot + "\n  to " + toRoot;
    shortDesc = "Copying " + toPath;
    action = [fromRef, toRef, notDefault, id]() {
      Side& f = *fromRef;
      Side& t = *toRef;
      return Files::copy(Files::copyMode::copy(), f.root, f.path, std::move(f.rc.ui), f.rc.props,
                         t.root, t.path, std::move(t.rc.ui), t.rc.props, notDefault, id);
    };
  }
  // The descriptions and the action are handed over whole; nothing below this point reads the
  // sides.
  auto th = logLwtNumbered(std::move(longDesc), std::move(shortDesc), std::move(action));
  co_await th;
}

// The limit is read when the action is requested, not when its slot comes free. With maxthreads at
// 0 and streaming off it is 20, so a 21st simultaneous action waits in the region.
Lwt::thread<void> doAction(SideRef from, SideRef to, bool notDefault, Putil::ItemId::t id) {
  // Sized at every start, so that a change of the preferences takes effect
  // for the next action.
  long limit = propagationLimit();
  Lwt_util::resize_region(actionRegion(), limit);
  // File copies have a region of their own; it gets the same limit so that both follow the
  // preference together.
  Lwt_util::resize_region(Files::copyRegion(), limit);
  return Lwt_util::run_in_region(actionRegion(), 1, [from = std::move(from), to = std::move(to),
                                                     notDefault, id]() {
    return performAction(from, to, notDefault, id);
  });
}

std::string upper(std::string s) {
  // The cast to unsigned char is required: std::toupper is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// NAME and the time fields of a banner: "%s ... at %02d:%02d:%02d.%02d on
// %02d %s %04d".
std::string bannerBody(const std::string& verb, double t) {
  std::tm tm = Util::localtime(t);
  // Subtracting the floor keeps the fraction non-negative even before the epoch: t = -0.25 gives
  // 0.75, hence 75 hundredths. The conversion below truncates, so 0.257 gives 25.
  double frac = t - std::floor(t);
  int hundredths = static_cast<int>(frac * 100.0);
  // Rounding can bring the fraction up to 1.0, as for a tiny negative t, and 100 would overflow
  // the two-digit field.
  if (hundredths > 99) hundredths = 99;
  if (hundredths < 0) hundredths = 0;
  return Pprintf::sprintf("%s %s propagating changes at %02d:%02d:%02d.%02d on %02d %s %04d\n",
                          upper(Putil::nameAndVersion()), verb, tm.tm_hour, tm.tm_min, tm.tm_sec,
                          hundredths, tm.tm_mday, Util::monthname(tm.tm_mon),
                          tm.tm_year + 1900);
}

// In terse or batch mode the banners go without the blank lines that otherwise set them apart.
bool quietBanners() {
  return Prefs::read(Trace::terse()) || Prefs::read(Globals::batch());
}

}  // namespace

const Prefs::pref<int>& maxthreads() {
  return st().maxthreads;
}

long propagationLimit() {
  int n = Prefs::read(st().maxthreads);
  if (n > 0) return n;
  return Prefs::read(Remote::stream()) ? 1000 : 20;
}

Lwt_util::region& actionRegion() {
  State& s = st();
  // The initial 50 is only a starting capacity; doAction resizes the region to the current limit
  // before it queues anything.
  if (!s.actionRegion) s.actionRegion = Lwt_util::make_region(50);
  return *s.actionRegion;
}

std::pair<std::int64_t, std::int64_t> fileSize(const Common::updateItem& uiFrom,
                                               const Common::updateItem& uiTo) {
  // If the destination's contents changed too, its own update describes the file that is there
  // now, and those lengths are used.
  if (const auto* up = std::get_if<Common::Updates>(&uiTo.v)) {
    if (const auto* f = std::get_if<Common::File>(&up->content)) {
      if (const auto* cu = std::get_if<Common::ContentsUpdated>(&f->contents))
        return {Props::length(f->props), stampLength(cu->ressStamp)};
    }
  }
  // Otherwise the destination must still hold the contents of the last synchronized state, either
  // with no update at all or with a file update that left the contents the same.
  bool destinationSame = std::holds_alternative<Common::NoUpdates>(uiTo.v);
  if (const auto* up = std::get_if<Common::Updates>(&uiTo.v)) {
    if (const auto* f = std::get_if<Common::File>(&up->content))
      destinationSame = std::holds_alternative<Common::ContentsSame>(f->contents);
  }
  // The source's update records that earlier state in prev, so its lengths are also those of the
  // destination's file. For a file that grew from 100 to 150 bytes at the source only, the result
  // is 100.
  if (destinationSame) {
    if (const auto* up = std::get_if<Common::Updates>(&uiFrom.v)) {
      if (const auto* prev = std::get_if<Common::Previous>(&up->prev)) {
        if (prev->typ == Fileinfo::typ::FILE)
          return {Props::length(prev->props), stampLength(prev->ressStamp)};
      }
    }
  }
  // Reached when neither update gives a length, for instance when the source has no previous file
  // on record.
  throw Util::Fatal("Transport.fileSize: no size for the file at the destination");
}

Lwt::thread<void> propagate(Common::root root1, Common::root root2, Common::reconItem item,
                            Putil::ItemId::t id, mergeConfirmation confirm) {
  // A problem item ends normally after its log line, so the caller sees no failure.
  if (const auto* p = std::get_if<Common::Problem>(&item.replicas)) {
    Trace::log(Pprintf::sprintf("[ERROR] Skipping %s\n  %s\n", Path::toString(item.path1),
                                p->message));
    co_return;
  }
  // The item is this thread's own: its two sides move into the action.
  Common::difference& d = std::get<Common::Different>(item.replicas).diff;
  // Records that the direction differs from the proposed one; the delete and copy calls receive
  // it.
  bool notDefault = d.direction != d.defaultDirection;
  // Moves the contents out of the item, so it may be called once per replica.
  auto side = [](const Common::root& r, const Path::t& p, Common::replicaContent& rc) {
    return std::make_shared<Side>(Side{r, p, std::move(rc)});
  };
  switch (d.direction) {
    case Common::direction::Conflict:
      Trace::log(Pprintf::sprintf("[CONFLICT] Skipping %s\n", Path::toString(item.path1)));
      co_return;
    case Common::direction::Merge: {
      // Checked before the merge starts; a failure here concerns this item only.
      if (d.rc1.typ != Fileinfo::typ::FILE || d.rc2.typ != Fileinfo::typ::FILE)
        throw Util::Transient("Can only merge two existing files");
      // Not counted in the action region: the user waits for it.
      auto m = failingTheItemOnly(
          [root1, root2, path1 = item.path1, path2 = item.path2, ui1 = d.rc1.ui, ui2 = d.rc2.ui, id,
           confirm]() { return Files::merge(root1, path1, ui1, root2, path2, ui2, id, confirm); });
      co_await m;
      co_return;
    }
    case Common::direction::Replica1ToReplica2: {
      auto th = doAction(side(root1, item.path1, d.rc1), side(root2, item.path2, d.rc2),
                         notDefault, id);
      co_await th;
      co_return;
    }
    // Same as the case above with roots, paths and contents all swapped: the first argument of
    // doAction is the source.
    case Common::direction::Replica2ToReplica1: {
      auto th = doAction(side(root2, item.path2, d.rc2), side(root1, item.path1, d.rc1),
                         notDefault, id);
      co_await th;
      co_return;
    }
  }
}

Lwt::thread<void> transportItem(Common::reconItem item, Putil::ItemId::t id,
                                mergeConfirmation confirm) {
  auto [root1, root2] = Globals::roots();
  return propagate(root1, root2, std::move(item), id, std::move(confirm));
}

std::string startBanner(double t) {
  return (quietBanners() ? "" : "\n\n") + bannerBody("started", t);
}

std::string finishBanner(double t) {
  return bannerBody("finished", t) + (quietBanners() ? "" : "\n\n");
}

void logStart() {
  Abort::reset();
  Trace::logverbose(startBanner(Util::time()));
}

void logFinish() {
  Trace::logverbose(finishBanner(Util::time()));
}

void init() {
  State& s = st();
  // A repeated call returns here, so the preference is not created twice.
  if (s.maxthreads) return;
  s.maxthreads = Prefs::createInt(
      {.name = "maxthreads",
       .dflt = 0,
       .doc = "!maximum number of simultaneous file transfers",
       .fulldoc = "This preference controls how much concurrency is allowed during the "
                  "transport phase. Normally, it should be set reasonably high to maximize "
                  "performance, but when the program is used over a low-bandwidth link it "
                  "may be helpful to set it lower (e.g. to 1) so that the program does not "
                  "soak up all the available bandwidth. The default, 0, means 20 threads "
                  "when content streaming is off and 1000 when it is on."});
  actionRegion();
}

}  // namespace Transport
