// Diff and merge of the two versions of a file. Both run in the client,
// which always holds a local root; a remote version is copied next to the
// local file first. Every working file is named in the temporary form
// (prefix, name, suffix), so that scans hide it and a crash never gets it
// synchronized, and every one is removed on every way out.
#include <algorithm>
#include <variant>

#include "copy.h"
#include "external.h"
#include "fileinfo.h"
#include "files.h"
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
#include "stasher.h"
#include "system/failure.h"
#include "system/system.h"
#include "update.h"

namespace Files {

namespace {

// Both handles stay empty until initMerge has registered the preferences; the code below reads
// them through mst() and does not check, so initMerge has to run before the first diff or merge.
struct MergeState {
  Prefs::pref<std::string> diff;
  Prefs::pref<bool> keeptemp;
};

MergeState& mst() {
  static MergeState* s = new MergeState();  // lives as long as the process
  return *s;
}

// The callers test only root1 with this and take root2 as the local one when it fails, relying on
// at least one root being local. With two local roots, merge treats root2 as the remote side and
// works on it through the same calls.
bool isLocal(const Common::root& r) {
  return std::holds_alternative<Common::LocalHost>(r.host);
}

// A working file beside the file named base: prefix, tail, base, suffix.
Path::local workingName(const std::string& tail, const Path::local& base) {
  // Only the final name changes, so the working file lands in the same directory as base: tail
  // "diff-" on b.txt gives prefix + "diff-b.txt" + suffix. Nothing here varies from run to run, so
  // a file left by an earlier run has this very name and callers delete it before use. The six
  // merge files stay apart only by their different tails.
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
  // Taking the longest match is what lets NEW, NEW1 and NEWARCH share one table in any order: at
  // "NEW1" both NEW and NEW1 match, and NEW1 wins, so no stray "1" is left behind. Because
  // inserted text is skipped over, a file name that happens to contain PATH or NEW stays as it is.
  // A placeholder must not be the empty string, since it would match everywhere without moving i
  // forward.
  std::string out;
  std::size_t i = 0;
  while (i < tmpl.size()) {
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

// Runs f at once and hands back its result, so it converts only errors thrown while f itself runs.
// An error that a thread raises at a later co_await is outside its reach; merge converts those at
// its end.
template <typename F>
auto sys(const char* op, F&& f) -> decltype(f()) {
  return Util::convertUnixErrorsToTransient(op, std::forward<F>(f));
}

void removeQuietly(const char* op, const Fspath::t& w, const Path::local& p) {
  // The conversion sits inside so that a system error reaches the outer call as the transient kind
  // it swallows. A failed cleanup therefore does not replace the result or the error of the
  // operation it follows.
  Util::ignoreTransientErrors([&] { sys(op, [&] { Os::delete_(w, p); }); });
}

void runDiff(const std::string& a, const std::string& b, const diffDisplay& display) {
  std::string cmd = formatDiffCmd(Prefs::read(mst().diff), a, b);
  // The native Windows command interpreter can strip the first and last quote of a command line,
  // which would break the quoting of the file names; the extra outer pair is there to be stripped
  // instead.
  if (Util::osType() == Util::OsType::Win32 && !Util::isCygwin()) cmd = "\"" + cmd + "\"";
  auto proc = System::ops().open_process_in(cmd);
  // The output is read to its end before the process is closed, so a long diff cannot block on a
  // full pipe. The exit status is not looked at, because diff returns 1 merely for files that
  // differ.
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
  // Both names arrive unquoted and are quoted here, so callers must not quote them first. With the
  // default template, a = /r/x and b = /s/x give diff -u followed by the quoted /s/x and then the
  // quoted /r/x, so lines found only in a are shown with a plus sign.
  std::string qa = Putil::quotes(a), qb = Putil::quotes(b);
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
  // Two local files are compared where they lie, so no working copy is needed and nothing has to
  // be removed afterwards.
  if (isLocal(root1) && isLocal(root2)) {
    sys("diffing files", [&] {
      Fspath::t a = Fspath::concat(root1.fspath, Update::translatePathLocal(root1.fspath, path1));
      Fspath::t b = Fspath::concat(root2.fspath, Update::translatePathLocal(root2.fspath, path2));
      runDiff(a.str(), b.str(), display);
    });
    return;
  }
  // From here on the code speaks of local and remote, but fi keeps the order of the arguments, so
  // each remote value must be picked from fi by the same flag. Mixing the two would copy the
  // remote file under the local file's length and fingerprint.
  bool firstLocal = isLocal(root1);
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
  Util::finalize(
      [&] {
        sys("diffing files", [&] {
          auto tp = Update::translatePath(remoteRoot, remotePath);
          // Blocks until the thread is done: diff is an ordinary function, not a coroutine, and
          // returns only after the output was displayed.
          Path::local remoteLocal = Lwt_unix::run(tp);
          // The copy gets the fileSafe properties and takes only its length from the remote file,
          // so the remote permissions are not carried over to this short-lived file.
          auto copied = Copy::file(remoteRoot, remoteLocal, localRoot, w, d, r,
                                   Files::copyMode::copy(),
                                   Props::setLength(Props::fileSafe(), Props::length(remoteProps)),
                                   remoteFp, std::nullopt, remoteRess, id);
          Lwt_unix::run(copied);
          std::string local = Fspath::concat(w, r).str(), copy = Fspath::concat(w, d).str();
          // The first argument is root1's version whichever side is local, so CURRENT1 and
          // CURRENT2 keep their meaning and the direction of the diff does not depend on where the
          // client runs.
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
  // Two separate conditions are checked: the path must match the preference at all, and the
  // matching entry must also carry a command. A match without a command makes the lookup throw
  // NotFound, which becomes an error message of its own.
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
  // The file names must come already quoted, whereas the path is quoted here. NEW and NEW1 both
  // stand for out1, so a program with a single output is seen by decide as having written New1.
  // The empty text for CURRENTARCH is not reached, since a template using it without an archive
  // was refused above.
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

// The names of the six working files, all inside dir, the directory of the local replica's file.
// Copy1 belongs to the local side and Copy2 to the remote one. Besides being the program's inputs,
// these two are what is finally written back, so every accepted outcome of decide must leave the
// wanted content in them.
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
    // No enumerator gets here; the line only gives the function a value on every path.
    return copy1;
  }
  bool exists(W w) const { return Fs::file_exists(Fspath::concat(dir, of(w))); }
  // The file information is read anew on each call, because the merge program may have rewritten
  // the file since the last one. The file must exist, which is why decide tests exists first.
  Os::fullfingerprint fingerprint(W w) const {
    return Os::fingerprint(dir, of(w), Fileinfo::get(false, dir, of(w)));
  }
};

void shown(const std::string& s) {
  // The text is passed as an argument and not as the format, so a percent sign in it is printed as
  // it is.
  Util::msg("%s", s);
}

// Which working file is copied onto which, by the outputs the merge
// program left and its exit status; a failure leaves both replicas alone.
std::vector<std::pair<W, W>> decide(const Working& wk, bool exit0,
                                    const Os::fullfingerprint& b1,
                                    const Os::fullfingerprint& b2) {
  // Outputs are judged purely by their presence, which works only because mergeBody deletes these
  // three names just before it starts the program.
  bool e1 = wk.exists(W::New1), e2 = wk.exists(W::New2), ea = wk.exists(W::NewArch);
  if (e1 && e2) {
    shown(ea ? "Three outputs detected \n" : "Two outputs detected \n");
    if (Os::fullfingerprintEqual(wk.fingerprint(W::New1), wk.fingerprint(W::New2))) {
      Util::debug("files", [] { Util::msg("Two outputs equal => update the archive\n"); });
      return {{W::New1, W::Copy1}, {W::New2, W::Copy2}, {W::New1, W::Arch}};
    }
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
    throw Util::Transient(m);
  }
  // A lone NEW2 or NEWARCH does not say what the first replica should get, so nothing is chosen
  // and the item fails, even if the program returned 0.
  if (e2 || ea)
    throw Util::Transient(
        "The merge program left an output without a first one; nothing was written back");
  shown("No outputs detected \n");
  bool c1 = wk.exists(W::Copy1), c2 = wk.exists(W::Copy2);
  if (c1 && c2) {
    shown("No output from merge cmd and both original files are still present\n");
    // b1 and b2 are the fingerprints taken before the program ran. The test for no change comes
    // before the test for equality, so inputs that were left alone count as a failed merge and not
    // as a result.
    Os::fullfingerprint a1 = wk.fingerprint(W::Copy1), a2 = wk.fingerprint(W::Copy2);
    bool same1 = Os::fullfingerprintEqual(a1, b1), same2 = Os::fullfingerprintEqual(a2, b2);
    if (same1 && same2) throw Util::Transient("Merge program didn't change either temp file");
    if (Os::fullfingerprintEqual(a1, a2)) {
      shown("Merge program made files equal\n");
      // Copy1 and Copy2 already hold the same content and go back as they are, so only the archive
      // copy has to be made.
      return {{W::Copy1, W::Arch}};
    }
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
    // Zero status is taken as the program's word that it succeeded, and the second input wins: its
    // content replaces Copy1 as well. With a nonzero status the same state was refused just above.
    return {{W::Copy2, W::Copy1}, {W::Copy2, W::Arch}};
  }
  // A missing input counts as deliberately deleted only with status 0; the surviving file then
  // becomes the result for both sides. With any other status control falls through to the errors
  // at the end.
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
  // The copy runs in the mode that expects no file at the destination, so the old one goes first.
  // For the same reason from and to must differ, or the content would be deleted before it is
  // read.
  Os::delete_(wk.dir, b);
  Fileinfo::t info = Fileinfo::get(false, wk.dir, a);
  Copy::localFile(wk.dir, a, wk.dir, b, b, Files::copyMode::copy(), info.props,
                  Osx::ressLength(info.osxInfo.ressInfo), id);
}

// Writes a working file into a replica over the file update detection saw
// there (checked again by the rename, which also makes any backup).
Lwt::thread<void> copyBack(Working wk, Path::local file, Common::root root, Path::t path,
                           Props::t props, Common::updateItem ui, Putil::ItemId::t id) {
  auto setup = setupTargetPaths(root, path);
  targetPaths t = co_await setup;
  Fileinfo::t info = sys("merging files", [&] { return Fileinfo::get(false, wk.dir, file); });
  Os::fullfingerprint fp = sys("merging files", [&] { return Os::fingerprint(wk.dir, file, info); });
  Common::root here{Common::LocalHost{}, wk.dir};
  auto copied = Copy::file(here, file, root, t.workingDir, t.tempPath, t.realPath,
                           Files::copyMode::copy(),
                           Props::setLength(props, Props::length(info.props)), fp, std::nullopt,
                           Osx::stamp(info.osxInfo), id);
  co_await copied;
  // The item's update description goes along so that the rename can compare the destination with
  // what was detected. No archive is passed, since this step does not yet know whether the other
  // replica can be written too; mergeBody records archives after both writes.
  auto renamed = Files::rename(root, t.localPath, t.workingDir, t.tempPath, t.realPath, ui,
                               std::nullopt, false);
  co_await renamed;
}

std::optional<Os::fullfingerprint> commonFingerprint(const Common::updateItem& a,
                                                     const Common::updateItem& b) {
  auto prevOf = [](const Common::updateItem& u) -> const Common::Previous* {
    const auto* up = std::get_if<Common::Updates>(&u.v);
    return up ? std::get_if<Common::Previous>(&up->prev) : nullptr;
  };
  const Common::Previous* pa = prevOf(a);
  const Common::Previous* pb = prevOf(b);
  bool na = std::holds_alternative<Common::NoUpdates>(a.v);
  bool nb = std::holds_alternative<Common::NoUpdates>(b.v);
  // A side without updates still has the last synchronized content, so the other side's previous
  // fingerprint describes the common ancestor. If both sides changed, their previous fingerprints
  // must agree: X and X give X, while X and Y give none, and the merge goes on without an archive
  // file.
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
    // An earlier run may have left these files, for instance with keeptempfilesaftermerge set, and
    // the copies below expect no file under their names.
    for (W w : {W::Copy1, W::Copy2, W::Arch}) Os::delete_(wk.dir, wk.of(w));
  });
  Common::root here{Common::LocalHost{}, wk.dir};
  {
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
  // The stasher is asked for the version with the ancestor's fingerprint. If there is no such
  // fingerprint or no version is found, v stays empty, and only templates that can do without
  // CURRENTARCH are accepted.
  if (auto f = commonFingerprint(localUi, remoteUi))
    v = sys(op, [&] { return Stasher::getRecentVersion(localRoot.fspath, l, *f); });
  if (v) {
    sys(op, [&] {
      // v is the full name of the stored file itself, so the path below it is empty.
      Fileinfo::t info = Fileinfo::get(false, *v, Path::local());
      Copy::localFile(*v, Path::local(), wk.dir, wk.arch, wk.arch, Files::copyMode::copy(),
                      info.props, Osx::ressLength(info.osxInfo.ressInfo), std::nullopt);
    });
  }
  Os::fullfingerprint b1, b2;
  sys(op, [&] {
    for (W w : {W::New1, W::New2, W::NewArch}) Os::delete_(wk.dir, wk.of(w));
    // Taken after the copies are complete and before the command starts: decide compares against
    // these values to tell which inputs the program changed in place.
    b1 = wk.fingerprint(W::Copy1);
    b2 = wk.fingerprint(W::Copy2);
  });
  auto q = [&](W w) { return quoteFs(Fspath::concat(wk.dir, wk.of(w))); };
  std::optional<std::string> archArg;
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
  // The user is asked whatever the exit status was, and before either replica is touched. A
  // refusal is thrown as a transient error, so merge still cleans up the working files.
  if (!confirm(Pprintf::sprintf("Results of merging %s", Path::toString(localPath)),
               result.second))
    throw Util::Transient("Merge command canceled by the user");
  Util::debug("files", [&] {
    Util::msg("New file 1 = %s\n", Fspath::toDebugString(Fspath::concat(wk.dir, wk.new1)));
  });
  // The kind must be tested along with the code, because for a killed or stopped program the code
  // is a signal number.
  bool exit0 = result.first.kind == System::ProcessStatus::Kind::Exited && result.first.code == 0;
  sys(op, [&] {
    // decide settles everything before the first copy is made, and all of this happens on working
    // files. An error thrown here therefore leaves both replicas as they were.
    for (auto [from, to] : decide(wk, exit0, b1, b2)) localCopy(wk, from, to, id);
  });
  Util::debug("files", [] { Util::msg("Committing results of merge\n"); });
  {
    // The two writes run one after the other, and an error in the first ends the body before the
    // second starts.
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
  try {
    auto body = mergeBody(wk, localRoot, localPath, l, localUi, remoteRoot, remotePath, remoteUi,
                          fi, id, std::move(confirm));
    co_await body;
  } catch (...) {
    // The error is only kept here, so that the cleanup below runs once for success and failure
    // alike before the error goes on to the caller.
    failure = std::current_exception();
  }
  if (!Prefs::read(mst().keeptemp)) {
    for (W x : {W::Copy1, W::Copy2, W::Arch, W::New1, W::New2, W::NewArch})
      removeQuietly(op, wk.dir, wk.of(x));
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Util::Transient&) {
      throw;
    } catch (const Util::Fatal&) {
      throw;
    } catch (...) {
      // Transient and fatal errors pass through unchanged above. Others, such as a system error
      // raised inside an awaited thread, are thrown again inside sys so that they get the same
      // conversion as the synchronous steps.
      sys(op, [&] { std::rethrow_exception(failure); });
    }
  }
}

void initMerge() {
  MergeState& s = mst();
  // Makes a second call harmless: the preferences are registered once, and a filled diff handle is
  // the sign that this was done.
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
