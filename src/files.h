// Every change propagation makes to a replica: deleting a path, copying
// properties, creating directories and links, and copying a whole path into
// place. These are the only operations of the program that overwrite or
// remove the user's files, so each one runs on the replica's own host, first
// checks that the destination is still what update detection saw (a change
// made meanwhile fails the item instead of being lost), keeps a backup where
// the user asked for one, and records the new state in the archive only
// after the change on disk succeeded.
//
// New content is always built under a temporary name next to its
// destination and moved into place by a rename; when the destination holds
// something one rename cannot replace (a directory, or any file on Windows),
// the old content is moved aside first and a commit log in the home
// directory names all three places until the second rename is done, so that
// a crash in between is noticed at the next start instead of silently
// leaving the user's data under a temporary name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common.h"
#include "fspath.h"
#include "lwt/lwt.h"
#include "lwt/lwt_util.h"
#include "name.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "props.h"
#include "putil.h"
#include "update.h"

namespace Files {

// How a copy treats the destination. The alternatives live inside the type
// so that their names never hide the modules `Copy` and `Update`.
struct copyMode {
  // New content: the destination has no file there.
  struct Copy {
    bool operator==(const Copy&) const = default;
    static constexpr auto marshalFields() { return std::tuple{}; }
  };
  // The new content replaces the file now at the destination, whose data and
  // resource-fork lengths these are (they choose the delta transfer's
  // reference). Lengths from a peer are only hints: a negative one counts
  // as no old file.
  struct Update {
    Marshal::Int64 dataLength;
    Marshal::Int64 ressLength;
    bool operator==(const Update& o) const {
      return dataLength.value == o.dataLength.value && ressLength.value == o.ressLength.value;
    }
    static constexpr auto marshalFields() {
      return std::tuple{&Update::dataLength, &Update::ressLength};
    }
  };

  std::variant<Copy, Update> mode;

  static copyMode copy() { return copyMode{Copy{}}; }
  static copyMode update(std::int64_t dataLength, std::int64_t ressLength) {
    return copyMode{Update{dataLength, ressLength}};
  }
  bool isUpdate() const { return std::holds_alternative<Update>(mode); }
  // The old file's lengths; (0, 0) for Copy.
  std::int64_t oldDataLength() const {
    const Update* u = std::get_if<Update>(&mode);
    return u ? u->dataLength.value : 0;
  }
  std::int64_t oldRessLength() const {
    const Update* u = std::get_if<Update>(&mode);
    return u ? u->ressLength.value : 0;
  }

  bool operator==(const copyMode&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&copyMode::mode}; }
};

const Prefs::pref<bool>& copyonconflict();
// Each file, link and directory step of a copy runs in it with weight 1.
Lwt_util::region& copyRegion();

// ---- Client operations (each runs its commands on the roots' hosts) ----

// Deletes the destination path (after a backup when selected) and then
// forgets the source's entry.
[[nodiscard]] Lwt::thread<void> delete_(Common::root rootFrom, Path::t pathFrom,
                                        Common::root rootTo, Path::t pathTo,
                                        Common::updateItem uiTo, bool notDefault);
// Gives the destination the source's properties, then records them.
[[nodiscard]] Lwt::thread<void> setProp(Common::root rootFrom, Path::t pathFrom,
                                        Common::root rootTo, Path::t pathTo, Props::t newProps,
                                        Props::t oldProps, Common::updateItem uiFrom,
                                        Common::updateItem uiTo);
[[nodiscard]] Lwt::thread<void> updateProps(Common::root root, Path::t path,
                                            std::optional<Props::t> props, Common::updateItem ui);

// Where a copy is built: the directory that holds the destination, its
// final name there, the temporary name beside it, and the destination as
// its archive spells it.
struct targetPaths {
  Fspath::t workingDir;
  Path::local realPath;
  Path::local tempPath;
  Path::local localPath;
  static constexpr auto marshalFields() {
    return std::tuple{&targetPaths::workingDir, &targetPaths::realPath, &targetPaths::tempPath,
                      &targetPaths::localPath};
  }
};

// The steps of a copy, each on the destination's host. The working
// directory given to mkdir, setDirProp, makeSymlink and
// deleteSpuriousChildren must be one that setupTargetPaths gave out.
[[nodiscard]] Lwt::thread<std::pair<bool, Props::t>> mkdir(Common::root root, Fspath::t workingDir,
                                                           Path::local path);
[[nodiscard]] Lwt::thread<void> setDirProp(Common::root root, Fspath::t workingDir,
                                           Path::local path, Props::t initialProps,
                                           Props::t newProps);
[[nodiscard]] Lwt::thread<void> makeSymlink(Common::root root, Fspath::t workingDir,
                                            Path::local path, std::string target);
[[nodiscard]] Lwt::thread<targetPaths> setupTargetPaths(Common::root root, Path::t path);
// The same after creating the missing parents of the path, outermost first,
// with the properties given innermost first.
[[nodiscard]] Lwt::thread<targetPaths> setupTargetPathsAndCreateParentDirectory(
    Common::root root, Path::t path, std::vector<Props::t> parents);
// After a copy from this replica: records what the copy reproduced and
// forgets the paths whose copy failed, so that the next run finds them again.
[[nodiscard]] Lwt::thread<void> updateSourceArchive(Common::root root, Path::local localPath,
                                                    Common::updateItem ui,
                                                    std::vector<Path::local> failed);
// Removes the children of workingDir/path whose names are not kept (in
// ascending order); the program's temporary files stay.
[[nodiscard]] Lwt::thread<void> deleteSpuriousChildren(Common::root root, Fspath::t workingDir,
                                                       Path::local path, std::vector<Name::t> keep);

// ---- Conflict copies (on the destination's host) ----

struct conflictCopy {
  Fspath::t workingDir;
  Path::local path;
  Path::local copy;  // the temporary copy
};
// A copy of what is at workingDir/path, when the user overrode the proposed
// direction and `copyonconflict` is set.
std::optional<conflictCopy> prepareCopy(const Fspath::t& workingDir, const Path::local& path,
                                        bool notDefault);
// Moves the copy to a free name: the path with " (copy: conflict on
// YYYY-MM-DD)" inserted before its extension, " #n" added as needed.
void finishCopy(const std::optional<conflictCopy>& c);
// That name for the nth retry (0 for the first try), on the given date.
Path::local conflictCopyName(const Path::local& path, int n, int year, int month, int day);

// ---- Copying a path into place ----

// Builds the source's new content under a temporary name beside the
// destination, moves it into place and records both archives. A failure
// below a directory costs only that child: the rest is installed, the
// failed paths stay changes for the next run, and the item fails with the
// first failure.
[[nodiscard]] Lwt::thread<void> copy(copyMode mode, Common::root rootFrom, Path::t pathFrom,
                                     Common::updateItem uiFrom, std::vector<Props::t> propsFrom,
                                     Common::root rootTo, Path::t pathTo, Common::updateItem uiTo,
                                     std::vector<Props::t> propsTo, bool notDefault,
                                     Putil::ItemId::t id);

// Moves workingDir/pathOld to workingDir/pathNew on the root's host once the
// destination (localPath, as update detection saw it in ui) is found
// unchanged; then records archive (when given) at localPath.
[[nodiscard]] Lwt::thread<void> rename(Common::root root, Path::local localPath,
                                       Fspath::t workingDir, Path::local pathOld,
                                       Path::local pathNew, Common::updateItem ui,
                                       std::optional<Update::archive> archive, bool notDefault);
// The rename itself, in this process: one system rename when that can
// replace what is at the target, else two under the commit log.
void performRename(const Fspath::t& root, const Path::local& localPath, const Fspath::t& workingDir,
                   const Path::local& from, const Path::local& to, const Update::archive& previous);

// The commit log this process writes, in the home directory; every start
// refuses to run while one of any process is left there.
std::string commitLogName();
// Util::Fatal naming the first commit log found in the home directory.
void processCommitLogLocal();
// The same on every root's host; runs the event loop.
void processCommitLogs();

void init();

}  // namespace Files

// ---- Diff and merge ----
#include <functional>

#include "system/system_types.h"

namespace Files {

const Prefs::pref<std::string>& diffCmd();
const Prefs::pref<bool>& keeptempfilesaftermerge();

// Shows the differences of the two versions of a file with the `diff`
// command; a remote version is first copied beside the local one under a
// temporary name that scans hide, removed again on every way out.
using diffDisplay = std::function<void(const std::string&, const std::string&)>;
void diff(const Common::root& root1, const Path::t& path1, const Common::updateItem& ui1,
          const Common::root& root2, const Path::t& path2, const Common::updateItem& ui2,
          diffDisplay display, Putil::ItemId::t id);
// The diff command for files a and b, each quoted for the shell once.
std::string formatDiffCmd(const std::string& tmpl, const std::string& a, const std::string& b);

// Merges the two versions with the `merge` program for the path, asks
// confirm(title, report), writes the result into both replicas and, when
// the program agreed on one result, records it in both archives.
using mergeConfirmation = std::function<bool(const std::string&, const std::string&)>;
[[nodiscard]] Lwt::thread<void> merge(Common::root root1, Path::t path1, Common::updateItem ui1,
                                      Common::root root2, Path::t path2, Common::updateItem ui2,
                                      Putil::ItemId::t id, mergeConfirmation confirm);
// The merge command for path p: the placeholders of its template replaced
// in one pass by the (already quoted) file names.
std::string formatMergeCmd(const Path::t& p, const std::string& copy1, const std::string& copy2,
                           const std::optional<std::string>& arch, const std::string& out1,
                           const std::string& out2, const std::string& outArch);
std::string showStatus(const System::ProcessStatus& s);

void initMerge();

}  // namespace Files
