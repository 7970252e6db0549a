/*
 * Carries out on the replicas what the client has decided: deletions, property changes, tree
 * copies, renames into place, and merges of two versions. An exported function packs its arguments
 * into a struct and sends it through a command held in State, and the host of the given root runs
 * the matching function whose name ends in Local; init registers these commands, so it comes
 * before any use. A copy builds the new version under a temporary name, renames it into place
 * after checking the destination again, and touches the source's archive last. Renames that must
 * first move the old version aside are guarded by a commit log in the home directory. Diff and
 * merge reuse the same transfer and rename steps on working files beside the local version.
 */
#include "files.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>
#include <string_view>
#include <variant>

#include "abort.h"
#include "copy.h"
#include "external.h"
#include "fileinfo.h"
#include "fingerprint.h"
#include "fpcache.h"
#include "fs.h"
#include "globals.h"
#include "lwt/lwt_unix.h"
#include "os.h"
#include "osx.h"
#include "pbase/pprintf.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "pred.h"
#include "props.h"
#include "putil.h"
#include "remote.h"
#include "stasher.h"
#include "system/failure.h"
#include "system/hostinfo.h"
#include "system/system.h"
#include "update.h"

namespace Files {

namespace {

// ---- Command arguments, in their wire order ----

struct deleteArg {
  Path::t path;
  Common::updateItem ui;
  // Handed on to prepareCopy: a conflict copy of the file about to go is considered only when this
  // is set, and then the preference copyonconflict decides.
  bool notDefault = false;
  static constexpr auto marshalFields() {
    return std::tuple{&deleteArg::path, &deleteArg::ui, &deleteArg::notDefault};
  }
};
struct setPropArg {
  Path::t path;
  Common::updateItem ui;
  // newProps are applied to the file and then recorded in the archive; oldProps go along in the
  // SetUpdate action, so that Fileinfo::set knows the starting point of the change.
  Props::t newProps, oldProps;
  static constexpr auto marshalFields() {
    return std::tuple{&setPropArg::path, &setPropArg::ui, &setPropArg::newProps,
                      &setPropArg::oldProps};
  }
};
struct updatePropsArg {
  Path::t path;
  // Empty when the source side merely records its own item, as setProp sends it; the value is
  // passed unchanged to Update::updateProps.
  std::optional<Props::t> props;
  Common::updateItem ui;
  static constexpr auto marshalFields() {
    return std::tuple{&updatePropsArg::path, &updatePropsArg::props, &updatePropsArg::ui};
  }
};
struct placeArg {
  Fspath::t workingDir;
  Path::local path;
  static constexpr auto marshalFields() {
    return std::tuple{&placeArg::workingDir, &placeArg::path};
  }
};
struct setDirPropArg {
  Fspath::t workingDir;
  Path::local path;
  // initialProps are what mkdir reported for the directory at the start of the copy, newProps what
  // the source wants it to have once its children are in place.
  Props::t initialProps, newProps;
  static constexpr auto marshalFields() {
    return std::tuple{&setDirPropArg::workingDir, &setDirPropArg::path,
                      &setDirPropArg::initialProps, &setDirPropArg::newProps};
  }
};
struct symlinkArg {
  Fspath::t workingDir;
  Path::local path;
  std::string target;
  static constexpr auto marshalFields() {
    return std::tuple{&symlinkArg::workingDir, &symlinkArg::path, &symlinkArg::target};
  }
};
struct parentsArg {
  Path::t path;
  // Properties of the missing parents alone, innermost first, as missingParents builds them. An
  // empty list means the destination has the whole chain and createParents does nothing.
  std::vector<Props::t> parents;
  static constexpr auto marshalFields() {
    return std::tuple{&parentsArg::path, &parentsArg::parents};
  }
};
struct sourceArchiveArg {
  Path::local path;
  Common::updateItem ui;
  // Source-side paths below path whose copy failed. Their archive entries are dropped after the
  // whole entry is stored, so they are not recorded as synchronized.
  std::vector<Path::local> failed;
  static constexpr auto marshalFields() {
    return std::tuple{&sourceArchiveArg::path, &sourceArchiveArg::ui, &sourceArchiveArg::failed};
  }
};
struct spuriousArg {
  Fspath::t workingDir;
  Path::local path;
  // Must be sorted by Name::compare: deleteSpuriousChildrenLocal walks it side by side with the
  // sorted directory listing, and a name out of order would be passed over and its file deleted.
  std::vector<Name::t> keep;
  static constexpr auto marshalFields() {
    return std::tuple{&spuriousArg::workingDir, &spuriousArg::path, &spuriousArg::keep};
  }
};
struct renameArg {
  Path::local localPath;
  Fspath::t workingDir;
  // Both are relative to workingDir: pathOld is the finished temporary version, pathNew the name
  // it takes. localPath above names the same destination relative to the root, which is what the
  // archive and the stasher need.
  Path::local pathOld, pathNew;
  Common::updateItem ui;
  // The destination's new archive entry. When it is empty the rename leaves archive and stash
  // alone, as copyBack wants: a merge records its result after both replicas have been written.
  std::optional<Update::archive> archive;
  bool notDefault = false;
  static constexpr auto marshalFields() {
    return std::tuple{&renameArg::localPath, &renameArg::workingDir, &renameArg::pathOld,
                      &renameArg::pathNew,   &renameArg::ui,         &renameArg::archive,
                      &renameArg::notDefault};
  }
};

// The destination of a file update, as update detection saw it.
struct destinationArg {
  Path::local localPath;
  Common::updateItem ui;
  static constexpr auto marshalFields() {
    return std::tuple{&destinationArg::localPath, &destinationArg::ui};
  }
};

template <typename A, typename R>
using rootCmd = Remote::rootCmdClient<A, R>;

// One instance per process. The members are optional because they are filled in by init one after
// the other, and the commands are dereferenced without a further test.
struct State {
  Prefs::pref<bool> copyonconflict;
  // Limits how many copy steps run at once; init gives it a size of 50. Each file, symbolic link,
  // directory creation and directory property step takes one unit.
  std::optional<Lwt_util::region> copyRegion;
  // The steps of tree copies started beside others and not yet done.
  std::size_t treeSteps = 0;
  std::optional<rootCmd<deleteArg, void>> del;
  std::optional<rootCmd<destinationArg, void>> checkDestination;
  std::optional<rootCmd<setPropArg, void>> setProp;
  std::optional<rootCmd<updatePropsArg, void>> updateProps;
  std::optional<rootCmd<placeArg, std::pair<bool, Props::t>>> mkdir;
  std::optional<rootCmd<setDirPropArg, void>> setDirProp;
  std::optional<rootCmd<symlinkArg, void>> makeSymlink;
  std::optional<rootCmd<Path::t, targetPaths>> setupTargetPaths;
  std::optional<rootCmd<parentsArg, targetPaths>> setupTargetPathsAndCreateParentDirectory;
  std::optional<rootCmd<sourceArchiveArg, void>> updateSourceArchive;
  std::optional<rootCmd<spuriousArg, void>> deleteSpuriousChildren;
  std::optional<rootCmd<renameArg, void>> rename;
  std::optional<Remote::hostCmdClient<std::monostate, void>> processCommitLog;
};

// Null until init has run, which is also how init recognizes a second call. The rest of the code
// goes through st().
State*& statePtr() { return Util::stateCell<State>(); }
State& st() { return Util::initialized(statePtr()); }

void debug(const std::function<void()>& f) {
  Util::debug("files", f);
}

const std::string& pathText(const Path::local& p) {
  return Path::toString(p);
}

// The file's data changed (not only its properties).
bool fileUpdated(const Common::updateItem& ui) {
  // Answers false for an item without updates, for directories and links, and for a file whose
  // update is in its properties alone. Callers use this to skip stashing when the contents have
  // not moved on.
  const auto* up = std::get_if<Common::Updates>(&ui.v);
  if (!up) return false;
  const auto* f = std::get_if<Common::File>(&up->content);
  return f && std::holds_alternative<Common::ContentsUpdated>(f->contents);
}

void grantWorkingDir(const Fspath::t& w) {
  Copy::grantWorkingDir(w);
}
void checkWorkingDir(const Fspath::t& w) {
  Copy::checkWorkingDir(w);
}

// ---- Serving sides ----

// The item's temporary paths on this host: when the item fails before its
// change is in place, they go with it, so that nothing of a failed item
// stays hidden in the replica (a later run would not even name it).
struct itemTemporaries {
  std::vector<std::pair<Fspath::t, Path::local>> paths;

  void add(const Fspath::t& wd, const Path::local& p) { paths.emplace_back(wd, p); }
  // An empty optional adds nothing, so the result of prepareCopy can be handed in directly whether
  // or not a copy was made.
  void add(const std::optional<conflictCopy>& c) {
    if (c) add(c->workingDir, c->copy);
  }
  // Tries the paths in the order they were added. A Transient failure on one is swallowed inside
  // the loop, so the remaining ones still get their turn.
  void remove() const {
    for (const auto& [wd, p] : paths) {
      try {
        debug([&] {
          Util::msg("Removing temporary %s / %s of a failed item\n", Fspath::toDebugString(wd),
                    Path::toString(p));
        });
        Os::delete_(wd, p);
      } catch (const Util::Transient&) {
        // What cannot be removed now is an old temporary file to a later
        // run: the item's own failure is the one to report.
      }
    }
  }
};

// Runs f; a failure of the item (not a fatal failure: once the commit log
// guards the renames, it names these paths for the user) removes them.
template <typename F>
auto removingTemporariesOnFailure(itemTemporaries& temps, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Util::Transient&) {
    // The bare throw below still rethrows the item's own failure: an exception caught inside
    // remove() is finished by the time it returns, so the one being handled here is current again.
    temps.remove();
    throw;
  } catch (const Failure::SystemFailure&) {
    temps.remove();
    throw;
  } catch (const Failure::AssertionFailure&) {
    temps.remove();
    throw;
  }
}

// The test build's seam for a broken internal check at the destination of
// one path: PARIVO_TEST_BROKEN_CHECK names it. A build without the tests
// has no such seam.
void injectedBrokenCheck(const Path::local& path) {
#ifdef PARIVO_CRASH_POINTS
  try {
    if (Path::toString(path) != System::getenv("PARIVO_TEST_BROKEN_CHECK")) return;
  } catch (const Failure::NotFound&) {
    return;
  }
  Failure::assertionFailed(__FILE__, __LINE__, "injected broken check");
#else
  (void)path;
#endif
}

void deleteLocal(const Fspath::t& root, const deleteArg& a) {
  debug([&] {
    Util::msg("deleteLocal [%s] (None, %s)\n", Fspath::toDebugString(root), Path::toString(a.path));
  });
  Path::local local = Update::translatePathLocal(root, a.path);
  itemTemporaries temps;
  // The conflict copy is made before the check, under a hidden name, and given its visible name
  // after it. An edit that lands while the copy is being made is thus caught by checkNoUpdates,
  // and the copy is removed again instead of appearing beside the file.
  Update::archive previous = removingTemporariesOnFailure(temps, [&] {
    std::optional<conflictCopy> c = prepareCopy(root, local, a.notDefault);
    temps.add(c);
    Update::archive checked = Update::checkNoUpdates(root, Path::makeGlobal(local), a.ui);
    finishCopy(c);
    return checked;
  });
  // The file leaves the replica here, moved to a backup or removed, with the checked archive entry
  // telling what it was. The archive entry is dropped after that, so a failure in between leaves
  // the item known and still to be dealt with.
  Stasher::backup(root, local, Stasher::backupMode::AndRemove, previous);
  Update::replaceArchiveLocal(root, Path::makeGlobal(local), Update::NoArchive{});
}

// The update item of the path itself, without its children: those are
// items of their own, and an earlier item of the run may have replaced
// them already.
Common::updateItem ownEntry(const Common::updateItem& ui) {
  Common::updateItem own = ui;
  if (auto* up = std::get_if<Common::Updates>(&own.v))
    if (auto* d = std::get_if<Common::Dir>(&up->content)) d->children.clear();
  return own;
}

// Setting properties rewrites the file's time: an edit made since update
// detection that kept the length would then look untouched to every later
// fast check, and its contents would never be propagated. So the
// destination must still be what detection saw before its properties are
// set: by its stat record when that is clear, else by its contents. What
// detection saw is the update item's own content over the archive's entry
// (new contents are in the item, not in the archive).
void checkUnchangedBeforeSettingProps(const Fspath::t& root, const Path::local& local,
                                      const Fspath::t& wd, const Path::local& real,
                                      const Common::updateItem& ui) {
  Update::archive expected = Update::updateArchive(root, Path::makeGlobal(local), ownEntry(ui));
  // Asked with scan set, as update detection does, so that followed links are treated the same way
  // and the record can be compared with the one in the archive.
  Fileinfo::t info = Fileinfo::get(true, root, local);
  const std::string& p = Path::toString(local);
  auto changed = [](const std::string& what) {
    throw Util::Transient("Destination updated during synchronization\n" + what);
  };
  if (const auto* f = std::get_if<Update::ArchiveFile>(&expected)) {
    if (info.kind != Fileinfo::typ::FILE)
      changed(Pprintf::sprintf("The file %s has been deleted or replaced\n", p));
    // Two stages: the stat record is tried first, and just when data or resource fork is not
    // clearly unchanged are the contents read. A file that was touched but holds the same bytes
    // therefore passes, at the price of one fingerprint.
    bool fast = Update::useFastChecking();
    bool data = Fpcache::dataClearlyUnchanged(fast, local, info, f->props, f->stamp);
    bool ress = Fpcache::ressClearlyUnchanged(fast, info, f->ressStamp, data);
    if (data && ress) return;
    if (Os::fingerprint(wd, real, info) != f->fingerprint)
      changed(Pprintf::sprintf("The contents of file %s have been modified\n", p));
  } else if (std::holds_alternative<Update::ArchiveDir>(expected)) {
    // The kind is enough for a directory: its children are items with checks of their own, so a
    // new entry inside it must not make this item fail.
    if (info.kind != Fileinfo::typ::DIRECTORY)
      changed(Pprintf::sprintf("The directory %s has been deleted or replaced\n", p));
  } else if (std::holds_alternative<Update::ArchiveSymlink>(expected)) {
    if (info.kind != Fileinfo::typ::SYMLINK)
      changed(Pprintf::sprintf("The symlink %s has been deleted or replaced\n", p));
  }
}

void setPropLocal(const Fspath::t& root, const setPropArg& a) {
  Path::local local = Update::translatePathLocal(root, a.path);
  auto [wd, real] = Fspath::findWorkingDir(root, local);
  // The order matters: the check has to see the file's time before Fileinfo::set rewrites it, and
  // the archive takes the new properties after they are on the file. A failure at either step
  // leaves the archive as it was.
  checkUnchangedBeforeSettingProps(root, local, wd, real, a.ui);
  Fileinfo::set(wd, real, Fileinfo::SetUpdate{a.oldProps}, a.newProps);
  if (fileUpdated(a.ui)) Stasher::stashCurrentVersion(root, local, std::nullopt);
  Update::updateProps(root, Path::makeGlobal(local), a.newProps, a.ui);
}

// The recording half of setPropLocal: the file in the replica is not touched. It runs on the side
// whose properties were already the wanted ones.
void updatePropsLocal(const Fspath::t& root, const updatePropsArg& a) {
  Path::local local = Update::translatePathLocal(root, a.path);
  Update::updateProps(root, Path::makeGlobal(local), a.props, a.ui);
  if (fileUpdated(a.ui)) Stasher::stashCurrentVersion(root, local, std::nullopt);
}

// Returns whether a directory was already there, with its properties. The flag is what makes
// copyDir clear out children that do not belong, so a directory left by an interrupted copy can be
// filled up instead of being built anew.
std::pair<bool, Props::t> mkdirLocal(const placeArg& a) {
  checkWorkingDir(a.workingDir);
  Fileinfo::t info = Fileinfo::get(false, a.workingDir, a.path);
  if (info.kind == Fileinfo::typ::DIRECTORY) {
    // What an earlier attempt left: reused, and made writable for this one.
    try {
      // Adds read, write and search for the owner, so that children can be created: permissions
      // 0555 become 0755. A failure is passed over, since it will show up when a child is written
      // if it matters. The properties returned are those read before this change.
      Fs::chmod(Fspath::concat(a.workingDir, a.path), Props::perms(info.props) | 0700);
    } catch (const Failure::SystemFailure&) {
    }
    return {true, info.props};
  }
  // A file or link in the directory's place would make the creation fail, so it goes first.
  if (info.kind != Fileinfo::typ::ABSENT) Os::delete_(a.workingDir, a.path);
  Os::createDir(a.workingDir, a.path, Props::dirDefault());
  // Asked back from the file system, since what a new directory really gets can differ from the
  // default requested, for instance through the process's umask.
  return {false, Fileinfo::get(false, a.workingDir, a.path).props};
}

void setDirPropLocal(const setDirPropArg& a) {
  checkWorkingDir(a.workingDir);
  Fileinfo::set(a.workingDir, a.path, Fileinfo::SetDefault{a.initialProps}, a.newProps);
}

void makeSymlinkLocal(const symlinkArg& a) {
  checkWorkingDir(a.workingDir);
  // Creating a symbolic link fails when the name is taken, so what an earlier attempt left under
  // this temporary name is removed first.
  if (Os::exists(a.workingDir, a.path)) Os::delete_(a.workingDir, a.path);
  Os::symlink(a.workingDir, a.path, a.target);
}

targetPaths setupTargetPathsLocal(const Fspath::t& root, const Path::local& local) {
  auto [wd, real] = Fspath::findWorkingDir(root, local);
  Path::local temp = Os::tempPath(wd, real, false);
  // The later commands of the same copy name this directory themselves and pass it to
  // checkWorkingDir before they act. Granting it here, on the host that worked it out, is what
  // lets those requests go ahead.
  grantWorkingDir(wd);
  return {wd, real, temp, local};
}

// The parents of path, outermost first; parents holds the properties of
// the ones still to be created, innermost first.
void createParents(const Fspath::t& root, const Path::local& path,
                   const std::vector<Props::t>& parents, std::size_t i) {
  // Recursion goes inward to outward, creation the other way. For a/b/c/f with parents holding the
  // properties of c and then b, the calls reach i = 2 and stop; then a/b is made with parents[1]
  // and a/b/c with parents[0].
  if (i >= parents.size()) return;
  auto d = Path::deconstructRev(path);
  // More entries than the path has parents below the root would be a wrong request: the root
  // itself is not created here.
  PV_ASSERT(d.has_value() && !Path::isEmpty(d->second));
  const Path::local& parent = d->second;
  createParents(root, parent, parents, i + 1);
  try {
    Fs::mkdir(Fspath::concat(root, parent), Props::perms(parents[i]));
  } catch (const Failure::SyscallError& e) {
    // Another item of the run may have created the same parent meanwhile, so an existing one
    // counts as success. Its permissions are left alone.
    if (e.error().kind != Failure::ErrorKind::Eexist) throw;
  }
}

targetPaths setupTargetPathsAndCreateParentDirectoryLocal(const Fspath::t& root,
                                                          const parentsArg& a) {
  Path::local local = Update::translatePathLocal(root, a.path);
  Util::convertUnixErrorsToTransient("creating parent directories",
                                     [&] { createParents(root, local, a.parents, 0); });
  return setupTargetPathsLocal(root, local);
}

void updateSourceArchiveLocal(const Fspath::t& root, const sourceArchiveArg& a) {
  // The entry for the whole path goes in first and the failed places are cut out of it afterwards;
  // the other way round, storing the parent's entry would bring them back.
  Update::archive entry = Update::updateArchive(root, Path::makeGlobal(a.path), a.ui);
  Update::replaceArchiveLocal(root, Path::makeGlobal(a.path), std::move(entry));
  for (const Path::local& p : a.failed) {
    debug([&] {
      Util::msg("Copy under %s/%s was aborted\n", Fspath::toDebugString(root), Path::toString(p));
    });
    // Without an entry, a later update detection treats the path as not yet synchronized and
    // offers it again.
    Update::replaceArchiveLocal(root, Path::makeGlobal(p), Update::NoArchive{});
  }
  Stasher::stashCurrentVersion(root, a.path, std::nullopt);
}

void deleteSpuriousChildrenLocal(const spuriousArg& a) {
  checkWorkingDir(a.workingDir);
  std::vector<Name::t> children = Os::childrenOf(a.workingDir, a.path);
  std::sort(children.begin(), children.end(),
            [](const Name::t& x, const Name::t& y) { return Name::compare(x, y) < 0; });
  // Index into keep, moving forward in step with the sorted children. With children a, b, d and
  // keep a, d: a matches, b finds k at d, which is neither smaller nor equal, and is deleted, and
  // d matches.
  std::size_t k = 0;
  for (const Name::t& child : children) {
    while (k < a.keep.size() && Name::compare(a.keep[k], child) < 0) k++;
    if (k < a.keep.size() && Name::compare(a.keep[k], child) == 0) continue;
    Path::local p = Path::child(a.path, child);
    debug([&] {
      Util::msg("Deleting spurious file %s/%s\n", Fspath::toDebugString(a.workingDir),
                Path::toString(p));
    });
    Os::delete_(a.workingDir, p);
  }
}

// ---- The commit log ----

constexpr std::string_view kCommitLogBase = "DANGER.README";

// Accepts the plain name and that name followed by a dot and at least one character. The base has
// 13 characters, so DANGER.README.7 passes with 15, while DANGER.README. with 14 and nothing after
// the dot does not.
bool isCommitLogName(std::string_view n) {
  return n == kCommitLogBase ||
         (n.size() > kCommitLogBase.size() + 1 &&
          n.substr(0, kCommitLogBase.size() + 1) == std::string(kCommitLogBase) + ".");
}

void writeCommitLog(const Fspath::t& source, const Fspath::t& target, const Fspath::t& temp) {
  using F = System::ChannelOpenFlag;
  std::string name = commitLogName();
  debug([&] {
    Util::msg("Writing commit log: renaming %s to %s via %s\n", Fspath::toDebugString(source),
              Fspath::toDebugString(target), Fspath::toDebugString(temp));
  });
  std::string text =
      Pprintf::sprintf("Warning: the last run of %s terminated abnormally ", Putil::programName()) +
      Pprintf::sprintf("while moving\n   %s\nto\n   %s\nvia\n   %s\n\n",
                       Fspath::toDebugString(source), Fspath::toDebugString(target),
                       Fspath::toDebugString(temp)) +
      "Please check the state of these files immediately\n" +
      "(and delete this notice when you've done so).\n";
  // With Excl the open fails when a log of this name exists, so an earlier warning the user has
  // not yet dealt with is not overwritten. Mode 0600 keeps it to its owner.
  auto out = System::ops().open_out_gen({F::WrOnly, F::Create, F::Trunc, F::Excl}, 0600, name);
  out->output(text);
  out->close();
  // The log must survive whatever crash interrupts the renames it guards.
  System::ops().fsync(name);
}

void clearCommitLog() {
  debug([] { Util::msg("Deleting commit log\n"); });
  System::ops().unlink(commitLogName());
}

// ---- Rename ----

void renameLocal(const Fspath::t& root, const renameArg& a) {
  // The working directory comes from the request, so it is checked before anything in it is
  // touched, even before cleanup could delete something there.
  checkWorkingDir(a.workingDir);
  // The new version, complete in its temporary place: a destination
  // changed since detection fails the item, and the copy goes with it.
  itemTemporaries temps;
  temps.add(a.workingDir, a.pathOld);
  removingTemporariesOnFailure(temps, [&] {
    // Same order as for a deletion: copy the old version aside, check that the destination is what
    // detection saw, make the copy visible, and then replace. Nothing of the destination has
    // changed if the check throws, and both temporaries are removed.
    std::optional<conflictCopy> c = prepareCopy(a.workingDir, a.pathNew, a.notDefault);
    temps.add(c);
    injectedBrokenCheck(a.localPath);
    Update::archive previous = Update::checkNoUpdates(root, Path::makeGlobal(a.localPath), a.ui);
    finishCopy(c);
    performRename(root, a.localPath, a.workingDir, a.pathOld, a.pathNew, previous);
  });
  // Reached after the rename has succeeded. The stash reads the version now in the replica, and
  // the archive entry is replaced as the last step, so that it describes something already in
  // place.
  if (a.archive) {
    Stasher::stashCurrentVersion(root, a.localPath, std::nullopt);
    Stasher::registerCopyHints(root, a.localPath, *a.archive);
    Update::replaceArchiveLocal(root, Path::makeGlobal(a.localPath), *a.archive);
  }
}

// ---- Copying a path ----

// One copy of a path: what every step of the tree shares.
struct CopyJob {
  copyMode mode;
  Common::root rootFrom, rootTo;
  // On the destination's side. The temporary and the final paths of every step are relative to it.
  Fspath::t workingDir;
  // Abort::file marks this item after a failure and Abort::check stops its other steps, so a
  // broken copy does not go on starting transfers that will be of no use.
  Putil::ItemId::t id = Putil::ItemId::dummy;
  std::vector<std::exception_ptr> failures;  // oldest first; "Aborted" never
  // For a file replacing a file: whether the destination is still what
  // detection saw (a delta transfer is built on it).
  Copy::destinationCheck checkDestination;
};
using Job = std::shared_ptr<CopyJob>;

// A step's result, moved up the tree (Lwt::take), never copied: awaiting a
// thread copies its value, and the archive of a whole subtree copied at
// every level, each copy kept while the parent runs, costs memory and time
// that grow with the tree's depth. Each step's thread is read by its
// parent only.
struct RecResult {
  Update::archive archive;  // NoArchive when the path itself failed
  std::vector<Path::local> failed;
};

Name::t normalized(const Name::t& n) {
  return Name::normalize(n);
}

Lwt::thread<Update::archive> copyFileStep(Job job, Path::local p, Path::local t, Path::local r,
                                          Update::ArchiveFile f) {
  // Checked when the region lets the step in, not when it was queued, so steps waiting behind a
  // failed one end here without a transfer.
  Abort::check(job->id);
  // Passed on just when fast checking is in use; otherwise the transfer gets no stamp and cannot
  // lean on one for the source.
  std::optional<Fileinfo::fileStamp> stamp;
  if (Update::useFastChecking()) stamp = f.stamp;
  auto transfer = Copy::file(job->rootFrom, p, job->rootTo, job->workingDir, t, r, job->mode,
                             f.props, f.fingerprint, stamp, f.ressStamp, job->id,
                             job->checkDestination);
  Fileinfo::t info = co_await transfer;
  // This entry goes into the destination's archive, so its stamps come from the file just written
  // there. The fingerprint is the source's. The source's own entry is built separately by
  // updateSourceArchiveLocal from the update item.
  co_return Update::ArchiveFile{Props::override(info.props, f.props), f.fingerprint,
                                Fileinfo::stamp(info), Osx::stamp(info.osxInfo)};
}

Lwt::thread<void> copySymlinkStep(Job job, Path::local t, std::string target) {
  debug([&] {
    Util::msg("Making symlink %s/%s -> %s\n", Fspath::toDebugString(job->workingDir),
              Path::toString(t), target);
  });
  Abort::check(job->id);
  auto made = makeSymlink(job->rootTo, job->workingDir, t, target);
  co_await made;
}

Lwt::thread<std::pair<bool, Props::t>> mkdirStep(Job job, Path::local t) {
  debug([&] {
    Util::msg("Creating directory %s/%s\n", Fspath::toDebugString(job->workingDir),
              Path::toString(t));
  });
  auto made = mkdir(job->rootTo, job->workingDir, t);
  co_return co_await made;
}

// Declared ahead because the functions call each other in a circle: copyRec calls copyRecStep,
// that calls copyDir for a directory, and copyDir calls copyRec for each child.
Lwt::thread<RecResult> copyRec(Job job, Path::local p, Path::local t, Path::local r,
                               Update::archive a);

// A directory starts its children without waiting for them while the
// steps of tree copies under way, across every item, leave room: twice the
// copy region, since a directory keeps its place while its own children
// run. Without room, the next child is copied before the directory goes
// on. A started step holds coroutine frames and a queued request, so a
// tree of any size holds those of what is in flight (plus one chain per
// level of depth), never one per path. No step waits for room, so no
// directory can hold up the children it waits for.
bool roomForTreeStep() {
  // With the region's size of 50, up to 100 counted steps may be under way before a directory
  // begins to take its children one at a time. The lower bound of 1 keeps the limit at 2 or more
  // whatever the region's size is.
  long size = std::max(1L, copyRegion().state().size);
  return st().treeSteps < static_cast<std::size_t>(2 * size);
}

// Fails with "Destination updated during synchronization" when the file is
// no longer what detection saw; a peer without the command is not asked.
Lwt::thread<void> checkDestination(Common::root root, destinationArg dest) {
  auto available = Remote::commandAvailable(root, "checkDestination");
  if (!co_await available) co_return;
  auto checked = (*st().checkDestination)(root, std::move(dest));
  co_await checked;
}

Lwt::thread<RecResult> copyDir(Job job, Path::local p, Path::local t, Path::local r,
                               Update::ArchiveDir d) {
  // Just the creation holds a place in the region, not the directory's whole copy. If directories
  // kept their places while waiting for children, a chain deeper than the region is wide would
  // leave no place for the files at its end, and the copy would never finish. The lambda captures
  // by value because it may run much later.
  auto made = Lwt_util::run_in_region(copyRegion(), 1, [job, t]() { return mkdirStep(job, t); });
  std::pair<bool, Props::t> existedAndProps = co_await made;
  Abort::check(job->id);
  std::vector<Update::NameMapEntry> entries = std::move(d.children).release();
  std::vector<Name::t> names;
  std::vector<Lwt::thread<RecResult>> children;
  names.reserve(entries.size());
  children.reserve(entries.size());
  // Each subtree moves to the copy of its child: a copy made at every level
  // would cost memory quadratic in the tree's depth.
  for (Update::NameMapEntry& e : entries) {
    // Source and destination names can differ: the child is read under the name the source has and
    // created under the normalized one. The entry recorded for the destination uses the normalized
    // name too.
    Name::t n = normalized(e.name);
    names.push_back(n);
    // Read before the child is started, so the child's own steps do not influence the decision
    // about it.
    bool beside = roomForTreeStep();
    auto child = copyRec(job, Path::child(p, e.name), Path::child(t, n), Path::child(r, n),
                         std::move(e.value.a));
    if (!beside) {
      // Its result waits, moved into a resolved thread, for the others.
      RecResult done = co_await Lwt::take(child);
      // Keeps children parallel to names: index i must mean the same child in both, whether it ran
      // beside the others or was waited for.
      children.push_back(Lwt::return_(std::move(done)));
      continue;
    }
    children.push_back(child);
    // A child that has already finished is not counted. One still running is counted once and
    // taken off by its waiter when it ends, so the counter goes back to its old value whether the
    // child succeeds or fails.
    if (child.isSleeping()) {
      st().treeSteps++;
      child.addWaiter([] { st().treeSteps--; });
    }
  }
  entries.clear();
  std::vector<Update::NameMapEntry> arrived;
  std::vector<Path::local> failed;
  bool childFailed = false;
  for (std::size_t i = 0; i < children.size(); i++) {
    // A Transient failure does not arrive as an exception: copyRec turns it into a result without
    // an archive. So one broken child does not stop the loop, and the siblings that worked are
    // still collected.
    RecResult c = co_await Lwt::take(children[i]);
    if (std::holds_alternative<Update::NoArchive>(c.archive))
      childFailed = true;
    else
      arrived.push_back(Update::NameMapEntry{names[i], Update::ArchiveValue(std::move(c.archive))});
    // Collected for successful children too: a subdirectory may have been copied while something
    // deeper inside it failed.
    failed.insert(failed.end(), c.failed.begin(), c.failed.end());
  }
  children.clear();
  // The source's order need not survive normalization of the names, and both NameMap::ofSorted and
  // the walk in deleteSpuriousChildrenLocal rely on sorted names.
  std::sort(arrived.begin(), arrived.end(),
            [](const auto& x, const auto& y) { return Name::compare(x.name, y.name) < 0; });
  // A directory made by this copy with all its children arrived cannot hold anything extra, and
  // the request to the other host is saved. Otherwise leftovers of an earlier attempt or pieces of
  // a failed child may be there: with a, b and c on disk and a and c arrived, b is deleted.
  if (existedAndProps.first || childFailed) {
    std::vector<Name::t> keep;
    for (const auto& e : arrived) keep.push_back(e.name);
    auto cleaned = deleteSpuriousChildren(job->rootTo, job->workingDir, t, std::move(keep));
    co_await cleaned;
  }
  Props::t initial = existedAndProps.second;
  Props::t desc = d.props;
  // Comes after the children and the cleanup: each entry created or removed changes the
  // directory's modification time, and permissions without write access would have kept the
  // children out.
  auto set = Lwt_util::run_in_region(copyRegion(), 1, [job, t, initial, desc]() {
    return setDirProp(job->rootTo, job->workingDir, t, initial, desc);
  });
  co_await set;
  co_return RecResult{Update::ArchiveDir{d.props, Update::NameMap::ofSorted(std::move(arrived))},
                      std::move(failed)};
}

Lwt::thread<RecResult> copyRecStep(Job job, Path::local p, Path::local t, Path::local r,
                                   Update::archive a) {
  // File and link steps go through the region; the directory case does not, since copyDir asks for
  // places itself, for its short steps alone.
  if (const auto* f = std::get_if<Update::ArchiveFile>(&a)) {
    Update::ArchiveFile file = *f;
    auto copied = Lwt_util::run_in_region(
        copyRegion(), 1, [job, p, t, r, file]() { return copyFileStep(job, p, t, r, file); });
    Update::archive b = co_await copied;
    co_return RecResult{std::move(b), {}};
  }
  if (const auto* l = std::get_if<Update::ArchiveSymlink>(&a)) {
    std::string target = l->target;
    auto made = Lwt_util::run_in_region(
        copyRegion(), 1, [job, t, target]() { return copySymlinkStep(job, t, target); });
    co_await made;
    // The entry goes back as it came: a link's archive entry needs nothing from the destination,
    // unlike a file's stamps.
    co_return RecResult{std::move(a), {}};
  }
  if (auto* d = std::get_if<Update::ArchiveDir>(&a)) {
    auto copied = copyDir(job, p, t, r, std::move(*d));
    co_return co_await Lwt::take(copied);
  }
  // The subtree describes existing content only.
  PV_ASSERT(false);
  co_return RecResult{};
}

// The point where failures turn into results. A Transient failure is noted in the job and reported
// upward as an empty archive with p as the failed path; other exceptions, such as Util::Fatal,
// pass through and end the whole copy.
Lwt::thread<RecResult> copyRec(Job job, Path::local p, Path::local t, Path::local r,
                               Update::archive a) {
  debug([&] {
    Util::msg("copyRec %s --> %s  (really to %s)\n", Path::toString(p), Path::toString(t),
              Path::toString(r));
  });
  auto done = [&p] { debug([&] { Util::msg("copyRec done %s\n", Path::toString(p)); }); };
  std::exception_ptr failure;
  try {
    auto step = copyRecStep(job, p, t, r, std::move(a));
    RecResult result = co_await Lwt::take(step);
    done();
    co_return std::move(result);
  } catch (const Util::Transient& e) {
    // An abort is the consequence of failures already counted.
    if (!Abort::testException(e)) failure = std::current_exception();
  }
  if (failure) {
    // Marks the item before the parent goes on, so that siblings not yet started stop at their
    // Abort::check. Those stops come back here as abort exceptions and are not added to failures,
    // which keeps the list to real causes.
    Abort::file(job->id);
    job->failures.push_back(failure);
  }
  done();
  co_return RecResult{Update::NoArchive{}, {p}};
}

// The parents the destination lacks: the source's entries beyond the
// destination's, innermost first.
std::vector<Props::t> missingParents(const std::vector<Props::t>& propsFrom,
                                     const std::vector<Props::t>& propsTo) {
  // Both lists run from the outermost parent inward. With properties for a, b and c at the source
  // and for a at the destination, the rest is b and c, turned round to c, b as createParents
  // expects. A destination with more entries than the source would make the range below invalid.
  PV_ASSERT(propsTo.size() <= propsFrom.size());
  std::vector<Props::t> out(propsFrom.begin() + static_cast<std::ptrdiff_t>(propsTo.size()),
                            propsFrom.end());
  std::reverse(out.begin(), out.end());
  return out;
}

// Just the last name is normalized; the parents are kept as they are spelled in the destination.
// An empty path has no last name and must not come here.
Path::local withNormalFinalName(const Path::local& r) {
  auto d = Path::deconstructRev(r);
  PV_ASSERT(d.has_value());
  return Path::child(d->second, Name::normalize(d->first));
}

}  // namespace

// ---- Exported ----

const Prefs::pref<bool>& copyonconflict() {
  return st().copyonconflict;
}

// Valid after init has set it; the returned reference is to the one region shared by every copy in
// the process.
Lwt_util::region& copyRegion() {
  return *st().copyRegion;
}

Lwt::thread<void> delete_(Common::root rootFrom, Path::t pathFrom, Common::root rootTo,
                          Path::t pathTo, Common::updateItem uiTo, bool notDefault) {
  // The destination goes first: if its deletion fails, the exception skips the rest and the
  // source's archive still has its entry, so the item is found again by a later run.
  auto deleted = (*st().del)(rootTo, deleteArg{pathTo, uiTo, notDefault});
  co_await deleted;
  auto forgotten = Update::replaceArchive(rootFrom, pathFrom, Update::NoArchive{});
  co_await forgotten;
}

Lwt::thread<void> setProp(Common::root rootFrom, Path::t pathFrom, Common::root rootTo,
                          Path::t pathTo, Props::t newProps, Props::t oldProps,
                          Common::updateItem uiFrom, Common::updateItem uiTo) {
  debug([&] {
    Util::msg("setProp %s %s %s\n   %s %s %s\n", Common::root2string(rootFrom),
              Path::toString(pathFrom), Props::toString(newProps), Common::root2string(rootTo),
              Path::toString(pathTo), Props::toString(oldProps));
  });
  // The replica is changed before the source side records anything. The empty properties sent to
  // the source mean that its file already has what is wanted and that its archive is brought up to
  // date from uiFrom.
  auto set = (*st().setProp)(rootTo, setPropArg{pathTo, uiTo, newProps, oldProps});
  co_await set;
  auto recorded = (*st().updateProps)(rootFrom, updatePropsArg{pathFrom, std::nullopt, uiFrom});
  co_await recorded;
}

Lwt::thread<void> updateProps(Common::root root, Path::t path, std::optional<Props::t> props,
                              Common::updateItem ui) {
  return (*st().updateProps)(root,
                             updatePropsArg{std::move(path), std::move(props), std::move(ui)});
}

Lwt::thread<std::pair<bool, Props::t>> mkdir(Common::root root, Fspath::t workingDir,
                                             Path::local path) {
  return (*st().mkdir)(root, placeArg{std::move(workingDir), std::move(path)});
}

Lwt::thread<void> setDirProp(Common::root root, Fspath::t workingDir, Path::local path,
                             Props::t initialProps, Props::t newProps) {
  return (*st().setDirProp)(root, setDirPropArg{std::move(workingDir), std::move(path),
                                                std::move(initialProps), std::move(newProps)});
}

Lwt::thread<void> makeSymlink(Common::root root, Fspath::t workingDir, Path::local path,
                              std::string target) {
  return (*st().makeSymlink)(root,
                             symlinkArg{std::move(workingDir), std::move(path), std::move(target)});
}

Lwt::thread<targetPaths> setupTargetPaths(Common::root root, Path::t path) {
  return (*st().setupTargetPaths)(root, std::move(path));
}

Lwt::thread<targetPaths> setupTargetPathsAndCreateParentDirectory(Common::root root, Path::t path,
                                                                  std::vector<Props::t> parents) {
  return (*st().setupTargetPathsAndCreateParentDirectory)(
      root, parentsArg{std::move(path), std::move(parents)});
}

Lwt::thread<void> updateSourceArchive(Common::root root, Path::local localPath,
                                      Common::updateItem ui, std::vector<Path::local> failed) {
  return (*st().updateSourceArchive)(
      root, sourceArchiveArg{std::move(localPath), std::move(ui), std::move(failed)});
}

Lwt::thread<void> deleteSpuriousChildren(Common::root root, Fspath::t workingDir, Path::local path,
                                         std::vector<Name::t> keep) {
  return (*st().deleteSpuriousChildren)(
      root, spuriousArg{std::move(workingDir), std::move(path), std::move(keep)});
}

std::optional<conflictCopy> prepareCopy(const Fspath::t& workingDir, const Path::local& path,
                                        bool notDefault) {
  // Without a conflict decision, with the preference off, or with nothing at the path there is
  // nothing to keep, and the empty result makes finishCopy do nothing. The preference is read on
  // the host that holds the file.
  if (!notDefault || !Prefs::read(st().copyonconflict) || !Os::exists(workingDir, path))
    return std::nullopt;
  Path::local tmp = Os::tempPath(workingDir, path, true);
  itemTemporaries partial;
  partial.add(workingDir, tmp);
  // The caller does not know tmp until this function returns, so a copy broken off halfway has to
  // be removed here; afterwards the caller's own itemTemporaries takes over.
  removingTemporariesOnFailure(partial,
                               [&] { Copy::recursively(workingDir, path, workingDir, tmp); });
  return conflictCopy{workingDir, path, tmp};
}

// The first try has no number, giving (copy: conflict on DATE); with n = 2 the text becomes (copy:
// conflict #2 on DATE). A leading space separates it from the name.
Path::local conflictCopyName(const Path::local& path, int n, int year, int month, int day) {
  std::string retry = n == 0 ? "" : Pprintf::sprintf(" #%d", n);
  return Path::addToFinalName(
      path, Pprintf::sprintf(" (copy: conflict%s on %04d-%02d-%02d)", retry, year, month, day));
}

void finishCopy(const std::optional<conflictCopy>& c) {
  if (!c) return;
  // The date is read once for all tries. The fields need shifting for printing: tm_year counts
  // from 1900 and tm_mon from 0, so March is stored as 2 and appears as 03.
  std::tm tm = Util::localtime(Util::time());
  // Unbounded in principle; a directory cannot hold this many copies of one
  // name made on one day, so reaching the bound means something else is wrong.
  constexpr int kMaxTries = 100000;
  for (int n = 0; n < kMaxTries; n++) {
    Path::local name = conflictCopyName(c->path, n, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    // A name in use is passed over, so an earlier conflict copy of the same day is kept: if the
    // unnumbered name is taken, the next try is #1.
    if (Os::exists(c->workingDir, name)) continue;
    Os::rename("keepCopy", c->workingDir, c->copy, c->workingDir, name);
    return;
  }
  throw Util::Transient(
      Pprintf::sprintf("No free name for a conflict copy of %s", Path::toString(c->path)));
}

Lwt::thread<void> rename(Common::root root, Path::local localPath, Fspath::t workingDir,
                         Path::local pathOld, Path::local pathNew, Common::updateItem ui,
                         std::optional<Update::archive> archive, bool notDefault) {
  debug([&] {
    Util::msg("rename(root=%s, pathOld=%s, pathNew=%s)\n", Common::root2string(root),
              pathText(pathOld), pathText(pathNew));
  });
  return (*st().rename)(
      root, renameArg{std::move(localPath), std::move(workingDir), std::move(pathOld),
                      std::move(pathNew), std::move(ui), std::move(archive), notDefault});
}

// Puts the finished version at from in the place of whatever is at to. A plain file or link on
// Unix is replaced by one rename; in the harder cases the old version is first moved aside and a
// commit log covers the moment when nothing is under the target name.
void performRename(const Fspath::t& root, const Path::local& localPath, const Fspath::t& workingDir,
                   const Path::local& from, const Path::local& to,
                   const Update::archive& previous) {
  debug([&] {
    Util::msg("Renaming %s to %s in %s; root is %s\n", Path::toString(from), Path::toString(to),
              Fspath::toDebugString(workingDir), Fspath::toDebugString(root));
  });
  Fspath::t source = Fspath::concat(workingDir, from);
  Fspath::t target = Fspath::concat(workingDir, to);
  std::string op = Pprintf::sprintf("renaming %s to %s", Fspath::toDebugString(source),
                                    Fspath::toDebugString(target));
  Util::convertUnixErrorsToTransient(op, [&] {
    Util::debug("files+", [] { Util::msg("calling Fileinfo.get from renameLocal\n"); });
    Fileinfo::typ kindFrom = Fileinfo::get(false, workingDir, from).kind;
    Util::debug("files+", [] { Util::msg("back from Fileinfo.get from renameLocal\n"); });
    // Checked before the destination is touched: without the new version, moving the old one away
    // would leave the path empty.
    if (kindFrom == Fileinfo::typ::ABSENT)
      throw Util::Transient(
          Pprintf::sprintf("Error while renaming %s to %s -- source file has disappeared!",
                           Fspath::toPrintString(source), Fspath::toPrintString(target)));
    Fileinfo::typ kindTo = Fileinfo::get(false, workingDir, to).kind;
    auto fileOrLink = [](Fileinfo::typ k) {
      return k == Fileinfo::typ::FILE || k == Fileinfo::typ::SYMLINK;
    };
    bool moveFirst;
    // A Unix rename replaces a file or link in one step, so a reader sees either version. Other
    // systems may refuse to rename onto an existing name, and where a directory is involved on
    // either side a rename cannot simply take its place; there the old version has to leave first.
    if (kindTo == Fileinfo::typ::ABSENT)
      moveFirst = false;
    else if (fileOrLink(kindFrom) && fileOrLink(kindTo))
      moveFirst = Util::osType() != Util::OsType::Unix;
    else
      moveFirst = true;
    if (!moveFirst) {
      debug([] { Util::msg("rename: moveFirst=false\n"); });
      // By copying, not by moving, so the old version stays under its name until the rename below
      // replaces it.
      Stasher::backup(root, localPath, Stasher::backupMode::ByCopying, previous);
      Os::rename("renameLocal(3)", workingDir, from, workingDir, to);
      // Fingerprinting reads the whole file, so tracing is tested first and the cost is paid just
      // when the message is wanted.
      if (kindFrom == Fileinfo::typ::FILE && Trace::enabled("files"))
        debug([&] {
          Util::msg("Contents of %s after renaming = %s\n", Fspath::toDebugString(target),
                    Fingerprint::toString(Fingerprint::file(workingDir, to)));
        });
      return;
    }
    debug([] { Util::msg("rename: moveFirst=true\n"); });
    Path::local aside = Os::tempPath(workingDir, to, true);
    Fspath::t asideFull = Fspath::concat(workingDir, aside);
    debug([&] {
      Util::msg("moving %s to %s\n", Fspath::toDebugString(target),
                Fspath::toDebugString(asideFull));
    });
    // Done before the log is written: a backup can be slow or fail, and at this point a failure
    // still leaves the destination untouched.
    Stasher::backup(root, localPath, Stasher::backupMode::ByCopying, previous);
    // Fatal, because the renames must not begin without a record on disk of where the two versions
    // are. If the process dies between them, processCommitLogLocal finds the log at a later start.
    Util::convertUnixErrorsToFatal("writing commit log",
                                   [&] { writeCommitLog(source, target, asideFull); });
    Util::finalize(
        [&] {
          // A system error here becomes Transient through the outer conversion: the old version
          // has not moved, so failing this one item is enough.
          Os::rename("renameLocal(1)", workingDir, to, workingDir, aside);
          Os::testPoint("renameAside");
          // From here until the next rename succeeds the target name is empty and the old version
          // lies under the aside name. A failure is therefore Fatal, which the cleanup in
          // renameLocal does not catch, so neither version is deleted.
          Util::convertUnixErrorsToFatal("renaming with commit log", [&] {
            debug([&] {
              Util::msg("rename %s to %s\n", Fspath::toDebugString(source),
                        Fspath::toDebugString(target));
            });
            Os::rename("renameLocal(2)", workingDir, from, workingDir, to);
          });
        },
        [&] { Util::convertUnixErrorsToFatal("clearing commit log", [] { clearCommitLog(); }); });
    Os::testPoint("deleteAside");
    // The old version is given up last, once the new one has its name and the log is gone. A crash
    // before this line leaves just an extra file under a temporary name.
    Os::delete_(workingDir, aside);
  });
}

std::string commitLogName() {
  // The process id keeps runs at work at the same time from sharing a log, and isLiveCommitLog
  // reads it back to tell a log in use from a leftover.
  return Util::fileInHomeDir(std::string(kCommitLogBase) + "." +
                             std::to_string(System::processId()));
}

namespace {
// A commit log of a run at work on this host: its name carries the process
// id of its writer, and that process (not this one) runs. Such a log guards
// renames under way; it is not a leftover, and the user must not be told
// to delete it. A log under the plain name, or of a process gone, is one.
bool isLiveCommitLog(std::string_view n) {
  // Cuts off the base and its dot: DANGER.README.4321 gives 4321. The minimum keeps the start
  // inside the string, since substr throws when it lies beyond the end, as it would for the plain
  // name.
  std::string_view pid = n.substr(std::min(n.size(), kCommitLogBase.size() + 1));
  // Eighteen digits at most: 999999999999999999 is below the largest 64-bit signed value of about
  // 9.2e18, so the sum below cannot overflow. A longer suffix cannot be read here and the log
  // counts as left over.
  if (n.size() <= kCommitLogBase.size() + 1 || pid.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : pid) {
    // A suffix with anything but digits is no process id, so such a log is reported to the user.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // A log with this process's own id counts as left over, since systems reuse process ids and an
  // earlier run can have had the same one.
  return v != System::processId() && System::processExists(v);
}
}  // namespace

// Returns quietly when there is no leftover log and throws Fatal otherwise, so that the user looks
// at the files before anything more is changed.
void processCommitLogLocal() {
  std::string home = Util::homeDir();
  std::vector<std::string> found;
  try {
    for (std::string& n : System::ops().opendir(home).names())
      if (isCommitLogName(n) && !isLiveCommitLog(n)) found.push_back(std::move(n));
  } catch (const Failure::SystemFailure&) {
    // An unreadable home directory still shows a log of the usual name.
    std::string plain = Util::fileInHomeDir(std::string(kCommitLogBase));
    if (System::ops().file_exists(plain)) found.push_back(std::string(kCommitLogBase));
  }
  if (found.empty()) return;
  // Directory listings come in no fixed order; sorting makes the message name the same file until
  // the user has removed it. One log is named at a time, so a second one is reported by the
  // following start.
  std::sort(found.begin(), found.end());
  throw Util::Fatal(Pprintf::sprintf(
      "Warning: the previous run of %s terminated in a dangerous state.\n            Please "
      "consult the file %s, delete it, and try again.",
      Putil::programName(), Util::fileInHomeDir(found.front())));
}

void processCommitLogs() {
  // Blocks until the hosts have answered. Each looks in its own home directory, since a rename is
  // logged on the host that performs it.
  Lwt_unix::run(Globals::allHostsIter([](std::string host) -> Lwt::thread<void> {
    return (*st().processCommitLog)(host, std::monostate{});
  }));
}

Lwt::thread<void> copy(copyMode mode, Common::root rootFrom, Path::t pathFrom,
                       Common::updateItem uiFrom, std::vector<Props::t> propsFrom,
                       Common::root rootTo, Path::t pathTo, Common::updateItem uiTo,
                       std::vector<Props::t> propsTo, bool notDefault, Putil::ItemId::t id) {
  debug([&] {
    Util::msg("copy %s %s ---> %s %s \n", Common::root2string(rootFrom), Path::toString(pathFrom),
              Common::root2string(rootTo), Path::toString(pathTo));
  });
  // Runs first because it creates the missing parents, works out the working directory and the
  // temporary name, and grants that directory for the requests that follow.
  auto setup =
      setupTargetPathsAndCreateParentDirectory(rootTo, pathTo, missingParents(propsFrom, propsTo));
  targetPaths tp = co_await setup;
  // A file being updated keeps the final name the destination already has; something new gets the
  // normalized spelling.
  Path::local real = mode.isUpdate() ? tp.realPath : withNormalFinalName(tp.realPath);
  auto translated = Update::translatePath(rootFrom, pathFrom);
  Path::local source = co_await translated;
  // Taken from the client's own archive whichever root is the source, with the item's new content
  // laid over it. The result describes the whole tree to be copied and steers copyRec.
  Update::archive wanted = Update::updateArchive(Globals::localRoot().fspath, pathFrom, uiFrom);
  auto job = std::make_shared<CopyJob>();
  job->mode = mode;
  job->rootFrom = rootFrom;
  job->rootTo = rootTo;
  job->workingDir = tp.workingDir;
  job->id = id;
  if (mode.isUpdate()) {
    // Captured by value in the lambda, which the transfer may call long after this point.
    destinationArg dest{tp.localPath, uiTo};
    job->checkDestination = [rootTo, dest] { return checkDestination(rootTo, dest); };
  }
  // The whole tree grows under the temporary path; real is carried along for the final names and
  // nothing appears there until the rename.
  auto copied = copyRec(job, source, tp.tempPath, real, std::move(wanted));
  RecResult result = co_await Lwt::take(copied);
  // The top path itself failed, so there is nothing to install. The last failure is the top's own
  // if it had one, since it is noted after those of its children; with none noted the item was
  // stopped from elsewhere and is reported as aborted.
  if (std::holds_alternative<Update::NoArchive>(result.archive)) {
    if (!job->failures.empty()) std::rethrow_exception(job->failures.back());
    throw Util::Transient("Aborted");
  }
  Os::testPoint("installCopy");
  // Installs what was copied even when some children failed, with an archive entry that leaves
  // them out. Should this step throw, the source's archive is not touched and the item stays open
  // on both sides.
  auto installed = rename(rootTo, tp.localPath, tp.workingDir, tp.tempPath, real, uiTo,
                          std::move(result.archive), notDefault);
  co_await installed;
  auto recorded =
      updateSourceArchive(rootFrom, source, std::move(uiFrom), std::move(result.failed));
  co_await recorded;
  // A partly successful copy is still reported as failed, with the first cause, but only after
  // both archives have recorded the part that arrived.
  if (!job->failures.empty()) std::rethrow_exception(job->failures.front());
}

void init() {
  // A second call does nothing, so the preference and the commands are registered once.
  if (statePtr()) return;
  statePtr() = new State();  // lives as long as the process
  State& s = st();
  s.copyonconflict = Prefs::createBool(
      {.name = "copyonconflict",
       .dflt = false,
       .doc = "!keep copies of conflicting files",
       .fulldoc = "When this flag is set, a copy is kept of every file that would otherwise be "
                  "overwritten or deleted because of conflicting changes, and more generally "
                  "whenever the proposed direction of a change was overridden. The copy sits "
                  "beside the file, named after it with '(copy: conflict on DATE)'. Together "
                  "with repeat set to watch and prefer set to newer, this lets conflicts be "
                  "resolved automatically and fairly safely when synchronizing continuously."});
  s.copyRegion = Lwt_util::make_region(50);
  using Fs_ = Fspath::t;
  // The text is the name by which the other host finds the command, and the one checkDestination
  // asks about, so it must agree on both hosts. The handlers do their work before returning and
  // hand back a finished thread; what they throw fails the request.
  s.del = Remote::registerRootCmd<deleteArg, void>("delete",
                                                   [](Fs_ root, deleteArg a) -> Lwt::thread<void> {
                                                     deleteLocal(root, a);
                                                     return Lwt::return_unit();
                                                   });
  s.setProp = Remote::registerRootCmd<setPropArg, void>(
      "setProp", [](Fs_ root, setPropArg a) -> Lwt::thread<void> {
        setPropLocal(root, a);
        return Lwt::return_unit();
      });
  s.updateProps = Remote::registerRootCmd<updatePropsArg, void>(
      "updateProps", [](Fs_ root, updatePropsArg a) -> Lwt::thread<void> {
        updatePropsLocal(root, a);
        return Lwt::return_unit();
      });
  // The root is left unnamed because these requests carry a full working directory of their own,
  // which is why mkdirLocal and its neighbours begin with checkWorkingDir. The same holds for
  // setDirProp, makeSymlink and deleteSpuriousChildren.
  s.mkdir = Remote::registerRootCmd<placeArg, std::pair<bool, Props::t>>(
      "mkdir", [](Fs_, placeArg a) -> Lwt::thread<std::pair<bool, Props::t>> {
        return Lwt::return_(mkdirLocal(a));
      });
  s.setDirProp = Remote::registerRootCmd<setDirPropArg, void>(
      "setDirProp", [](Fs_, setDirPropArg a) -> Lwt::thread<void> {
        setDirPropLocal(a);
        return Lwt::return_unit();
      });
  s.makeSymlink = Remote::registerRootCmd<symlinkArg, void>(
      "makeSymlink", [](Fs_, symlinkArg a) -> Lwt::thread<void> {
        makeSymlinkLocal(a);
        return Lwt::return_unit();
      });
  s.setupTargetPaths = Remote::registerRootCmd<Path::t, targetPaths>(
      "setupTargetPaths", [](Fs_ root, Path::t p) -> Lwt::thread<targetPaths> {
        return Lwt::return_(setupTargetPathsLocal(root, Update::translatePathLocal(root, p)));
      });
  s.setupTargetPathsAndCreateParentDirectory = Remote::registerRootCmd<parentsArg, targetPaths>(
      "setupTargetPathsAndCreateParentDirectory",
      [](Fs_ root, parentsArg a) -> Lwt::thread<targetPaths> {
        return Lwt::return_(setupTargetPathsAndCreateParentDirectoryLocal(root, a));
      });
  s.updateSourceArchive = Remote::registerRootCmd<sourceArchiveArg, void>(
      "updateSourceArchive", [](Fs_ root, sourceArchiveArg a) -> Lwt::thread<void> {
        updateSourceArchiveLocal(root, a);
        return Lwt::return_unit();
      });
  s.deleteSpuriousChildren = Remote::registerRootCmd<spuriousArg, void>(
      "deleteSpuriousChildren", [](Fs_, spuriousArg a) -> Lwt::thread<void> {
        deleteSpuriousChildrenLocal(a);
        return Lwt::return_unit();
      });
  // The archive entry returned by the check is dropped: the caller just needs to know whether it
  // throws.
  s.checkDestination = Remote::registerRootCmd<destinationArg, void>(
      "checkDestination", [](Fs_ root, destinationArg a) -> Lwt::thread<void> {
        (void)Update::checkNoUpdates(root, Path::makeGlobal(a.localPath), a.ui);
        return Lwt::return_unit();
      });
  s.rename = Remote::registerRootCmd<renameArg, void>(
      "rename", [](Fs_ root, renameArg a) -> Lwt::thread<void> {
        renameLocal(root, a);
        return Lwt::return_unit();
      });
  // Registered per host, not per root: the log lives in a home directory and belongs to no
  // replica.
  s.processCommitLog = Remote::registerHostCmd<std::monostate, void>(
      "processCommitLog", [](std::monostate) -> Lwt::thread<void> {
        processCommitLogLocal();
        return Lwt::return_unit();
      });
  // What propagation installed must be on the disk before an archive
  // records it: each host flushes its replica's file system as its commit
  // begins, before the new archive is written.
  Update::setCommitFlushHook([](const Fspath::t& root) { Copy::makeDurableLocal(root); });
  // A source found changed under an unchanged stat record loses the trust
  // of the fast check.
  Copy::setMarkPossiblyUpdated([](const Fspath::t& root, const Path::local& p) {
    Update::markPossiblyUpdated(root, Path::makeGlobal(p));
  });
}

}  // namespace Files

// Diff and merge of the two versions of a file. Both run in the client,
// which always holds a local root; a remote version is copied next to the
// local file first. Every working file is named in the temporary form
// (prefix, name, suffix), so that scans hide it and a crash never gets it
// synchronized, and every one is removed on every way out.
namespace Files {

namespace {

struct MergeState {
  Prefs::pref<std::string> diff;
  Prefs::pref<bool> keeptemp;
};

MergeState& mst() {
  // Created at first use, unlike the state above, so it can be reached before initMerge; the
  // preferences in it are still empty then.
  static MergeState* s = new MergeState();  // lives as long as the process
  return *s;
}

bool isLocal(const Common::root& r) {
  return std::holds_alternative<Common::LocalHost>(r.host);
}

// A working file beside the file named base: prefix, tail, base, suffix.
Path::local workingName(const std::string& tail, const Path::local& base) {
  // For a base a.txt and the tail diff- this gives the temporary prefix, then diff-a.txt, then the
  // fixed suffix. Different tails keep the working files of one path apart, and they stay in the
  // directory of base.
  return Path::addSuffixToFinalName(
      Path::addPrefixToFinalName(base, std::string(Os::tempFilePrefix) + tail),
      Os::tempFileSuffixFixed);
}

std::string quoteFs(const Fspath::t& f) {
  return Fspath::quotes(f);
}

// Replaces placeholders in one left-to-right pass; at each position the
// longest placeholder is taken and what is put in is never scanned again.
std::string substitute(const std::string& tmpl,
                       const std::vector<std::pair<std::string, std::string>>& table) {
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    // Longest match matters because some placeholders begin with others: at CURRENTARCHOPT both it
    // and CURRENTARCH fit, and at NEWARCH both it and NEW. Text put in goes straight to out, so a
    // file name that contains NEW is left as it is. Keys must not be empty, since an empty one
    // would match without moving i on.
    const std::pair<std::string, std::string>* best = nullptr;
    for (const auto& e : table) {
      if (tmpl.compare(i, e.first.size(), e.first) == 0 &&
          (best == nullptr || e.first.size() > best->first.size()))
        best = &e;
    }
    if (best != nullptr) {
      out += best->second;
      i += best->first.size();
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

bool contains(const std::string& s, const std::string& what) {
  return s.find(what) != std::string::npos;
}

// Runs f with system errors turned into Transient failures that name op, so that a problem with
// one file fails this item and not the run. The result of f is passed through.
template <typename F>
auto sys(const char* op, F&& f) -> decltype(f()) {
  return Util::convertUnixErrorsToTransient(op, std::forward<F>(f));
}

void removeQuietly(const char* op, const Fspath::t& w, const Path::local& p) {
  // For cleanup, where a leftover is less important than the outcome being reported: system errors
  // become Transient and are then ignored, while other failures still get out.
  Util::ignoreTransientErrors([&] { sys(op, [&] { Os::delete_(w, p); }); });
}

void runDiff(const std::string& a, const std::string& b, const diffDisplay& display) {
  std::string cmd = formatDiffCmd(Prefs::read(mst().diff), a, b);
  // The Windows command interpreter can strip the outermost quotes from a line that starts with
  // one, which would damage the quoted file names. A further pair around the whole command gives
  // it something to strip.
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin()) cmd = "\"" + cmd + "\"";
  auto proc = System::ops().open_process_in(cmd);
  // Read to the end before the process is closed: a child with more output than the pipe holds
  // would otherwise wait for a reader while this side waits for its exit. The exit status is not
  // looked at, since diff uses 1 merely to say that the files differ.
  std::string out = External::readChannelTillEof(*proc->out);
  display(cmd, out);
  System::ops().close_process_in(std::move(proc));
}

}  // namespace

const Prefs::pref<std::string>& diffCmd() {
  return mst().diff;
}
const Prefs::pref<bool>& keeptempfilesaftermerge() {
  return mst().keeptemp;
}

std::string formatDiffCmd(const std::string& tmpl, const std::string& a, const std::string& b) {
  std::string qa = Putil::quotes(a), qb = Putil::quotes(b);
  // With the default template the result is diff -u qb qa, since CURRENT2 comes first there. A
  // bare command such as mydiff becomes mydiff qa qb.
  if (!contains(tmpl, "CURRENT1")) return tmpl + " " + qa + " " + qb;
  return substitute(tmpl, {{"CURRENT1", qa}, {"CURRENT2", qb}});
}

void diff(const Common::root& root1, const Path::t& path1, const Common::updateItem& ui1,
          const Common::root& root2, const Path::t& path2, const Common::updateItem& ui2,
          diffDisplay display, Putil::ItemId::t id) {
  Util::debug("files", [&] {
    Util::msg("diff %s %s %s %s ...\n", Common::root2string(root1), Path::toString(path1),
              Common::root2string(root2), Path::toString(path2));
  });
  Common::fileInfosResult fi = Common::fileInfos(ui1, ui2);
  // With both files on this host they can be read in place and no working file is needed.
  if (isLocal(root1) && isLocal(root2)) {
    sys("diffing files", [&] {
      Fspath::t a = Fspath::concat(root1.fspath, Update::translatePathLocal(root1.fspath, path1));
      Fspath::t b = Fspath::concat(root2.fspath, Update::translatePathLocal(root2.fspath, path2));
      runDiff(a.str(), b.str(), display);
    });
    return;
  }
  bool firstLocal = isLocal(root1);
  // From here the sides are called local and remote, while the order given by the caller is
  // remembered in firstLocal for the final command.
  const Common::root& localRoot = firstLocal ? root1 : root2;
  const Common::root& remoteRoot = firstLocal ? root2 : root1;
  const Path::t& localPath = firstLocal ? path1 : path2;
  const Path::t& remotePath = firstLocal ? path2 : path1;
  const Props::t& remoteProps = firstLocal ? fi.props2 : fi.props1;
  const Os::fullfingerprint& remoteFp = firstLocal ? fi.fingerprint2 : fi.fingerprint1;
  const Osx::ressStamp& remoteRess = firstLocal ? fi.ress2 : fi.ress1;
  auto [w, r] = sys("diffing files", [&] {
    return Fspath::findWorkingDir(localRoot.fspath,
                                  Update::translatePathLocal(localRoot.fspath, localPath));
  });
  Path::local d = workingName("diff-", r);
  // A left-over of an earlier run goes first: the copy must not resume it.
  sys("diffing files", [&] { Os::delete_(w, d); });
  // The second function removes the copy whether the transfer, the command or the display failed
  // or all went well.
  Util::finalize(
      [&] {
        sys("diffing files", [&] {
          auto tp = Update::translatePath(remoteRoot, remotePath);
          Path::local remoteLocal = Lwt_unix::run(tp);
          // The copy gets the properties of a safe default file and not those of the remote one,
          // but the remote length, as the transfer is told how much data to expect. Lwt_unix::run
          // makes each step finish before the next, so the file is complete when the command
          // starts.
          auto copied = Copy::file(remoteRoot, remoteLocal, localRoot, w, d, r,
                                   Files::copyMode::copy(),
                                   Props::setLength(Props::fileSafe(), Props::length(remoteProps)),
                                   remoteFp, std::nullopt, remoteRess, id);
          Lwt_unix::run(copied);
          std::string local = Fspath::concat(w, r).str(), copy = Fspath::concat(w, d).str();
          // The first argument stays the first root's version, so the direction of the differences
          // shown does not depend on which side is local.
          if (firstLocal)
            runDiff(local, copy, display);
          else
            runDiff(copy, local, display);
        });
      },
      [&] { removeQuietly("diffing files", w, d); });
}

std::string showStatus(const System::ProcessStatus& s) {
  switch (s.kind) {
    case System::ProcessStatus::Kind::Exited:
      return Pprintf::sprintf("exited (%d)", s.code);
    case System::ProcessStatus::Kind::Signaled:
      return Pprintf::sprintf("killed with signal %d", s.code);
    case System::ProcessStatus::Kind::Stopped:
      return Pprintf::sprintf("stopped with signal %d", s.code);
  }
  return "";
}

std::string formatMergeCmd(const Path::t& p, const std::string& copy1, const std::string& copy2,
                           const std::optional<std::string>& arch, const std::string& out1,
                           const std::string& out2, const std::string& outArch) {
  const std::string& ps = Path::toString(p);
  // Two separate conditions: the path must be matched by the merge preference at all, and the
  // match must also carry a command. Each gets its own message.
  if (!Pred::test(Globals::merge(), ps))
    throw Util::Transient("'merge' preference not set for " + ps);
  std::string tmpl;
  try {
    tmpl = Pred::assoc(Globals::merge(), ps);
  } catch (const Failure::NotFound&) {
    throw Util::Transient("'merge' preference does not provide a command template for " + ps);
  }
  if (!arch) {
    // CURRENTARCH that is not the start of CURRENTARCHOPT needs an archive.
    std::string rest = substitute(tmpl, {{"CURRENTARCHOPT", ""}});
    if (contains(rest, "CURRENTARCH"))
      throw Util::Transient(
          "No archive found, but the 'merge' command template expects one.  (Consider enabling "
          "'backupcurrent' for this file or using CURRENTARCHOPT instead of CURRENTARCH.)");
  }
  // The file names must come quoted for the shell already; just the path is quoted here. NEW is
  // another spelling of NEW1, and without an archive CURRENTARCHOPT becomes nothing at all.
  return substitute(tmpl, {{"CURRENT1", copy1},
                           {"CURRENT2", copy2},
                           {"CURRENTARCHOPT", arch.value_or("")},
                           {"CURRENTARCH", arch.value_or("")},
                           {"NEW1", out1},
                           {"NEW2", out2},
                           {"NEWARCH", outArch},
                           {"NEW", out1},
                           {"PATH", Putil::quotes(ps)}});
}

namespace {

enum class W { Copy1, Copy2, Arch, New1, New2, NewArch };

// The working files of one merge, all in dir beside the local version. copy1 holds the local
// replica's version and copy2 the remote one's; arch is the common earlier version if one is
// found, and the last three are names offered to the merge program for its output.
struct Working {
  Fspath::t dir;
  Path::local copy1, copy2, arch, new1, new2, newArch;
  const Path::local& of(W w) const {
    switch (w) {
      case W::Copy1: return copy1;
      case W::Copy2: return copy2;
      case W::Arch: return arch;
      case W::New1: return new1;
      case W::New2: return new2;
      case W::NewArch: return newArch;
    }
    return copy1;
  }
  bool exists(W w) const { return Fs::file_exists(Fspath::concat(dir, of(w))); }
  // Reads the file's present contents at each call, so the result can be set against one taken
  // before the merge program ran.
  Os::fullfingerprint fingerprint(W w) const {
    return Os::fingerprint(dir, of(w), Fileinfo::get(false, dir, of(w)));
  }
};

void shown(const std::string& s) {
  // The text goes in as an argument and not as the format, so a percent sign in it is printed as
  // it stands.
  Util::msg("%s", s);
}

// Which working file is copied onto which, by the outputs the merge
// program left and its exit status; a failure leaves both replicas alone.
std::vector<std::pair<W, W>> decide(const Working& wk, bool exit0,
                                    const Os::fullfingerprint& b1,
                                    const Os::fullfingerprint& b2) {
  // The pairs returned are carried out in order by localCopy. Afterwards copy1 and copy2 are what
  // goes back into the two replicas, so a case that names just the archive means both copies are
  // already right. A throw ends the merge before anything is written back.
  bool e1 = wk.exists(W::New1), e2 = wk.exists(W::New2), ea = wk.exists(W::NewArch);
  if (e1 && e2) {
    shown(ea ? "Three outputs detected \n" : "Two outputs detected \n");
    // Equal outputs settle the merge whatever the exit status was, which is why this test comes
    // before the one on exit0.
    if (Os::fullfingerprintEqual(wk.fingerprint(W::New1), wk.fingerprint(W::New2))) {
      Util::debug("files", [] { Util::msg("Two outputs equal => update the archive\n"); });
      return {{W::New1, W::Copy1}, {W::New2, W::Copy2}, {W::New1, W::Arch}};
    }
    // A zero status is taken as the program's word that the merge is done, so its first output
    // wins over the second on both sides.
    if (exit0) {
      shown("Two outputs not equal but merge command returned 0, so we will\n");
      shown("overwrite the other replica and the archive with the first output\n");
      return {{W::New1, W::Copy1}, {W::New1, W::Copy2}, {W::New1, W::Arch}};
    }
    shown("Two outputs not equal and the merge command exited with nonzero status, \n");
    shown("so we will copy back the new files but not update the archive\n");
    return {{W::New1, W::Copy1}, {W::New2, W::Copy2}};
  }
  if (e1) {
    if (exit0) {
      shown("One output detected \n");
      return {{W::New1, W::Copy1}, {W::New1, W::Copy2}, {W::New1, W::Arch}};
    }
    const std::string m = "One output detected but merge command returned nonzero exit status\n";
    shown(m);
    // One output and a failing status may be a half-finished result, so it is not used.
    throw Util::Transient(m);
  }
  if (e2 || ea)
    throw Util::Transient(
        "The merge program left an output without a first one; nothing was written back");
  shown("No outputs detected \n");
  bool c1 = wk.exists(W::Copy1), c2 = wk.exists(W::Copy2);
  if (c1 && c2) {
    shown("No output from merge cmd and both original files are still present\n");
    Os::fullfingerprint a1 = wk.fingerprint(W::Copy1), a2 = wk.fingerprint(W::Copy2);
    // With no outputs, the program may have edited its inputs in place. b1 and b2 are the
    // fingerprints from before it ran, so same1 and same2 tell which of the two was left alone.
    bool same1 = Os::fullfingerprintEqual(a1, b1), same2 = Os::fullfingerprintEqual(a2, b2);
    if (same1 && same2) throw Util::Transient("Merge program didn't change either temp file");
    if (Os::fullfingerprintEqual(a1, a2)) {
      shown("Merge program made files equal\n");
      return {{W::Copy1, W::Arch}};
    }
    // An input left alone next to a changed one means the changed one is the result; it is copied
    // over the other. The next case is the mirror image.
    if (same2) {
      shown("Merge program changed just first input\n");
      return {{W::Copy1, W::Copy2}, {W::Copy1, W::Arch}};
    }
    if (same1) {
      shown("Merge program changed just second input\n");
      return {{W::Copy2, W::Copy1}, {W::Copy2, W::Arch}};
    }
    if (!exit0)
      throw Util::Transient(
          "Error: the merge function changed both of its inputs but did not make them equal");
    shown("Merge program changed both of its inputs in");
    shown("different ways, but returned zero.\n");
    // The second input wins here, unlike the case of two differing outputs above, where the first
    // does.
    return {{W::Copy2, W::Copy1}, {W::Copy2, W::Arch}};
  }
  // Some programs leave their result in one input and remove the other. With a zero status the
  // survivor is taken as the merged version and the deleted copy is made again from it; this is
  // not read as a wish to delete the file.
  if (c1 && exit0) {
    shown("No outputs and second replica has been deleted \n");
    return {{W::Copy1, W::Copy2}, {W::Copy1, W::Arch}};
  }
  if (c2 && exit0) {
    shown("No outputs and first replica has been deleted \n");
    return {{W::Copy2, W::Copy1}, {W::Copy2, W::Arch}};
  }
  if (exit0)
    throw Util::Transient(
        "Error: the merge program deleted both of its inputs and generated no output!");
  shown("The merge program exited with nonzero status and did not leave");
  shown(" both files equal");
  throw Util::Transient("Error: the merge program failed and did not leave both files equal");
}

void localCopy(const Working& wk, W from, W to, Putil::ItemId::t id) {
  const Path::local& a = wk.of(from);
  const Path::local& b = wk.of(to);
  Util::debug("files", [&] {
    Util::msg("Copying %s to %s\n", Path::toString(a), Path::toString(b));
  });
  // Clears the way so that the copy starts from nothing and does not meet old contents. from and
  // to must therefore be different files, which holds for each pair decide returns.
  Os::delete_(wk.dir, b);
  Fileinfo::t info = Fileinfo::get(false, wk.dir, a);
  Copy::localFile(wk.dir, a, wk.dir, b, b, Files::copyMode::copy(), info.props,
                  Osx::ressLength(info.osxInfo.ressInfo), id);
}

// Writes a working file into a replica over the file update detection saw
// there (checked again by the rename, which also makes any backup).
Lwt::thread<void> copyBack(Working wk, Path::local file, Common::root root, Path::t path,
                           Props::t props, Common::updateItem ui, Putil::ItemId::t id) {
  // Gives the destination's working directory and temporary name and grants the directory for the
  // rename. Unlike copy, this needs no parents created, since the file is there already.
  auto setup = setupTargetPaths(root, path);
  targetPaths t = co_await setup;
  Fileinfo::t info = sys("merging files", [&] { return Fileinfo::get(false, wk.dir, file); });
  Os::fullfingerprint fp = sys("merging files", [&] { return Os::fingerprint(wk.dir, file, info); });
  // Treats the working directory as a local root, so that the ordinary transfer can read the
  // merged file and bring it to either host.
  Common::root here{Common::LocalHost{}, wk.dir};
  auto copied = Copy::file(here, file, root, t.workingDir, t.tempPath, t.realPath,
                           Files::copyMode::copy(),
                           Props::setLength(props, Props::length(info.props)), fp, std::nullopt,
                           Osx::stamp(info.osxInfo), id);
  co_await copied;
  // No archive is passed, so the rename leaves the entry for mergeBody to write, and with
  // notDefault false no conflict copy is made: the merged version already stands for both sides.
  auto renamed = Files::rename(root, t.localPath, t.workingDir, t.tempPath, t.realPath, ui,
                               std::nullopt, false);
  co_await renamed;
}

std::optional<Os::fullfingerprint> commonFingerprint(const Common::updateItem& a,
                                                     const Common::updateItem& b) {
  // Gives the state before the update, or null when the item has no update or no previous version,
  // as for a new file.
  auto prevOf = [](const Common::updateItem& u) -> const Common::Previous* {
    const auto* up = std::get_if<Common::Updates>(&u.v);
    return up ? std::get_if<Common::Previous>(&up->prev) : nullptr;
  };
  const Common::Previous* pa = prevOf(a);
  const Common::Previous* pb = prevOf(b);
  bool na = std::holds_alternative<Common::NoUpdates>(a.v);
  bool nb = std::holds_alternative<Common::NoUpdates>(b.v);
  // A side without updates still holds the common version, so what the other side had before its
  // change is that version. If both changed, their previous fingerprints must agree; otherwise no
  // common version is assumed and the merge goes on without one.
  if (na && pb) return pb->fingerprint;
  if (nb && pa) return pa->fingerprint;
  if (pa && pb && Os::fullfingerprintEqual(pa->fingerprint, pb->fingerprint))
    return pa->fingerprint;
  Util::debug("files", [] { Util::msg("File is new, no current version will be searched\n"); });
  return std::nullopt;
}

Lwt::thread<void> mergeBody(Working wk, Common::root localRoot, Path::t localPath,
                            Path::local l, Common::updateItem localUi, Common::root remoteRoot,
                            Path::t remotePath, Common::updateItem remoteUi,
                            Common::fileInfosResult fi, Putil::ItemId::t id,
                            mergeConfirmation confirm) {
  const char* op = "merging files";
  sys(op, [&] {
    // Leftovers of an earlier run, for instance one that kept its temporary files, would otherwise
    // meet the fresh copies. An old archive copy would even be taken for a common version when
    // none is found below.
    for (W w : {W::Copy1, W::Copy2, W::Arch}) Os::delete_(wk.dir, wk.of(w));
  });
  Common::root here{Common::LocalHost{}, wk.dir};
  {
    // Copied even though the file is local: the merge program may change or delete its inputs, and
    // the replica must keep its own version until the result is accepted.
    auto c1 = Copy::file(localRoot, l, here, wk.dir, wk.copy1, wk.copy1, Files::copyMode::copy(),
                         fi.props1, fi.fingerprint1, std::nullopt, fi.ress1, id);
    co_await c1;
    auto tp = Update::translatePath(remoteRoot, remotePath);
    Path::local remoteLocal = co_await tp;
    auto c2 = Copy::file(remoteRoot, remoteLocal, here, wk.dir, wk.copy2, wk.copy2,
                         Files::copyMode::copy(), fi.props2, fi.fingerprint2, std::nullopt,
                         fi.ress2, id);
    co_await c2;
  }
  std::optional<Fspath::t> v;
  if (auto f = commonFingerprint(localUi, remoteUi))
    v = sys(op, [&] { return Stasher::getRecentVersion(localRoot.fspath, l, *f); });
  if (v) {
    sys(op, [&] {
      // The version found is named by a full path of its own, so the path relative to it is empty.
      Fileinfo::t info = Fileinfo::get(false, *v, Path::local());
      Copy::localFile(*v, Path::local(), wk.dir, wk.arch, wk.arch, Files::copyMode::copy(),
                      info.props, Osx::ressLength(info.osxInfo.ressInfo), std::nullopt);
    });
  }
  Os::fullfingerprint b1, b2;
  sys(op, [&] {
    // Must happen before the command runs: decide judges by which output files exist, and an old
    // one would be mistaken for a result of this merge.
    for (W w : {W::New1, W::New2, W::NewArch}) Os::delete_(wk.dir, wk.of(w));
    b1 = wk.fingerprint(W::Copy1);
    b2 = wk.fingerprint(W::Copy2);
  });
  auto q = [&](W w) { return quoteFs(Fspath::concat(wk.dir, wk.of(w))); };
  std::optional<std::string> archArg;
  // Stays empty when no common version was found, which is what lets formatMergeCmd refuse a
  // template that needs one.
  if (v) archArg = q(W::Arch);
  std::string cmd =
      formatMergeCmd(localPath, q(W::Copy1), q(W::Copy2), archArg, q(W::New1), q(W::New2),
                     q(W::NewArch));
  Trace::log(Pprintf::sprintf("Merge command: %s\n", cmd));
  auto run = External::runExternalProgram(cmd);
  std::pair<System::ProcessStatus, std::string> result = co_await run;
  Trace::log(Pprintf::sprintf("Merge result (%s):\n%s\n", showStatus(result.first),
                              result.second));
  Util::debug("files", [&] { Util::msg("Merge result = %s\n", result.second); });
  // Asked before anything is decided or written back, so a refusal leaves both replicas as they
  // were; merge then removes the working files as after any other failure.
  if (!confirm(Pprintf::sprintf("Results of merging %s", Path::toString(localPath)),
               result.second))
    throw Util::Transient("Merge command canceled by the user");
  Util::debug("files", [&] {
    Util::msg("New file 1 = %s\n", Fspath::toDebugString(Fspath::concat(wk.dir, wk.new1)));
  });
  // A program killed by a signal has a code too, but it is not an exit status, so the kind is
  // tested as well.
  bool exit0 = result.first.kind == System::ProcessStatus::Kind::Exited && result.first.code == 0;
  sys(op, [&] {
    for (auto [from, to] : decide(wk, exit0, b1, b2)) localCopy(wk, from, to, id);
  });
  Util::debug("files", [] { Util::msg("Committing results of merge\n"); });
  {
    // The remote replica's host reads the result from the working
    // directory, which is no root when the file is not at the top.
    Copy::SourceDirGrant readable(wk.dir);
    // One after the other, local side first. The archives are written after both have succeeded,
    // so a destination changed meanwhile, which makes its rename throw, leaves both archives as
    // they were and the path to be looked at again.
    auto w1 = copyBack(wk, wk.copy1, localRoot, localPath, fi.props1, localUi, id);
    co_await w1;
    auto w2 = copyBack(wk, wk.copy2, remoteRoot, remotePath, fi.props2, remoteUi, id);
    co_await w2;
  }
  if (sys(op, [&] { return wk.exists(W::Arch); })) {
    Util::debug("files", [&] {
      Util::msg("Updating parivo archives for %s to reflect results of merge\n",
                Path::toString(localPath));
    });
    // Just a warning: this merge is complete, but without a kept version a later merge of the path
    // may have no common version to work from.
    if (!Stasher::shouldBackupCurrent(l))
      Util::msg("Warning: 'backupcurrent' is not set for path %s\n", Path::toString(localPath));
    Update::archive entry = sys(op, [&] {
      // The archive copy always equals what was just written into the local
      // replica, so the version is kept from the replica itself (the stasher
      // places it relative to the replica's root).
      Stasher::stashCurrentVersion(localRoot.fspath, l, std::nullopt);
      Fileinfo::t info = Fileinfo::get(false, wk.dir, wk.arch);
      Fileinfo::t scanInfo = Fileinfo::get(true, wk.dir, wk.arch);
      Os::fullfingerprint fp = Os::fingerprint(wk.dir, wk.arch, info);
      Util::debug("files", [&] {
        Util::msg("New fingerprint is %s\n", Os::fullfingerprint_to_string(fp));
      });
      return Update::archive{Update::ArchiveFile{info.props, fp, Fileinfo::stamp(scanInfo),
                                                 Osx::stamp(info.osxInfo)}};
    });
    auto r1 = Update::replaceArchive(localRoot, localPath, entry);
    co_await r1;
    auto r2 = Update::replaceArchive(remoteRoot, remotePath, entry);
    co_await r2;
  }
}

}  // namespace

Lwt::thread<void> merge(Common::root root1, Path::t path1, Common::updateItem ui1,
                        Common::root root2, Path::t path2, Common::updateItem ui2,
                        Putil::ItemId::t id, mergeConfirmation confirm) {
  Util::debug("files", [&] {
    Util::msg("merge path %s between roots %s and %s\n", Path::toString(path1),
              Common::root2string(root1), Common::root2string(root2));
  });
  // Turns the two sides into local and remote once, so that mergeBody can assume that copy1 and
  // everything called local belongs to this host.
  bool firstLocal = isLocal(root1);
  Common::root localRoot = firstLocal ? root1 : root2;
  Common::root remoteRoot = firstLocal ? root2 : root1;
  Path::t localPath = firstLocal ? path1 : path2;
  Path::t remotePath = firstLocal ? path2 : path1;
  Common::updateItem localUi = firstLocal ? ui1 : ui2;
  Common::updateItem remoteUi = firstLocal ? ui2 : ui1;
  const char* op = "merging files";
  Path::local l = sys(op, [&] { return Update::translatePathLocal(localRoot.fspath, localPath); });
  auto [w, b] = sys(op, [&] { return Fspath::findWorkingDir(localRoot.fspath, l); });
  // The values follow the order in which Working declares its fields: directory, the two copies,
  // the archive version and the three outputs. Swapping two would send results to the wrong side.
  Working wk{w,
             workingName("merge1-", b),
             workingName("merge2-", b),
             workingName("mergearch-", b),
             workingName("mergenew1-", b),
             workingName("mergenew2-", b),
             workingName("mergenewarch-", b)};
  // Local side first in the infos, whichever replica it is.
  Common::fileInfosResult fi = Common::fileInfos(localUi, remoteUi);
  std::exception_ptr failure;
  // Whatever goes wrong is held back until the working files have been dealt with, so success and
  // failure share the cleanup below.
  try {
    auto body = mergeBody(wk, localRoot, localPath, l, localUi, remoteRoot, remotePath, remoteUi,
                          fi, id, std::move(confirm));
    co_await body;
  } catch (...) {
    failure = std::current_exception();
  }
  // When the preference asks to keep them the files stay for inspection under their temporary
  // names, and the next merge of the path removes them before it starts.
  if (!Prefs::read(mst().keeptemp)) {
    for (W x : {W::Copy1, W::Copy2, W::Arch, W::New1, W::New2, W::NewArch})
      removeQuietly(op, wk.dir, wk.of(x));
  }
  // Transient and Fatal failures already say how far they reach and go on unchanged. Anything else
  // is thrown again inside sys, so that a plain system error becomes a Transient failure of this
  // item.
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Util::Transient&) {
      throw;
    } catch (const Util::Fatal&) {
      throw;
    } catch (...) {
      sys(op, [&] { std::rethrow_exception(failure); });
    }
  }
}

void initMerge() {
  MergeState& s = mst();
  // The preference handle is empty until the first call, so a repeated call does not register the
  // preferences twice.
  if (s.diff) return;
  s.diff = Prefs::createString(
      {.name = "diff",
       .dflt = "diff -u CURRENT2 CURRENT1",
       .doc = "!set command for showing differences between files",
       .fulldoc = "This preference sets the command (name and arguments) used to show the "
                  "differences between the two versions of a file. The default is 'diff -u "
                  "CURRENT2 CURRENT1'. CURRENT1 and CURRENT2 are replaced by the names of the "
                  "two files; when the command contains neither, the two names are appended. "
                  "Either way the names are quoted for the shell."});
  s.keeptemp = Prefs::createBool(
      {.name = "keeptempfilesaftermerge", .dflt = false, .doc = "*", .fulldoc = ""});
}

}  // namespace Files
