/*
 * Brings the program's modules up by one flat run of init calls, from the system layer through
 * preferences, paths and remote access to the user interface and Main. The sequence itself carries
 * the dependencies: a new module's call belongs below the last one it uses and above the first one
 * that uses it. Some modules appear more than once because a later stage of their setup has its
 * own call.
 */
#include "startup.h"

#include "abort.h"
#include "bytearray.h"
#include "case.h"
#include "checksum.h"
#include "clroot.h"
#include "common.h"
#include "copy.h"
#include "external.h"
#include "fileinfo.h"
#include "files.h"
#include "fileutil.h"
#include "fingerprint.h"
#include "fs.h"
#include "fpcache.h"
#include "fspath.h"
#include "fswatch.h"
#include "fswatchold.h"
#include "globals.h"
#include "lock.h"
#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_unix_impl.h"
#include "lwt/lwt_util.h"
#include "lwt/pqueue.h"
#include "main.h"
#include "name.h"
#include "os.h"
#include "osx.h"
#include "path.h"
#include "pbase/marshal.h"
#include "pbase/mymap.h"
#include "pbase/parg.h"
#include "pbase/pprintf.h"
#include "pbase/prefs.h"
#include "pbase/proplist.h"
#include "pbase/rx.h"
#include "pbase/safelist.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "pred.h"
#include "projectinfo.h"
#include "props.h"
#include "putil.h"
#include "recon.h"
#include "remote.h"
#include "sortri.h"
#include "stasher.h"
#include "strings.h"
#include "system/channel.h"
#include "system/system.h"
#include "terminal.h"
#include "test.h"
#include "transfer.h"
#include "transport.h"
#include "tree.h"
#include "uicommon.h"
#include "uitext.h"
#include "unicode.h"
#include "unicode_tables.h"
#include "update.h"
#include "xferhint.h"

namespace Startup {

void initAll() {
  static bool done = false;
  if (done) return;
  // Set before the list runs, so a nested call made by an initializer returns at once instead of
  // starting the list again.
  done = true;
  // Dependency order: each module after the ones it uses. Nothing here may
  // rely on the order of C++ static initialization.
  System::init();
  Channel::init();
  ProjectInfo::init();
  Pprintf::init();
  Util::init();
  Unicode_tables::init();
  Unicode::init();
  Marshal::init();
  Safelist::init();
  MyMap::init();
  Bytearray::init();
  Parg::init();
  // Has to precede the modules that create preferences in their own init, such as Sortri and
  // Stasher.
  Prefs::init();
  Trace::init();
  Proplist::init();
  Rx::init();
  Lwt::init();
  Pqueue::init();
  Lwt_util::init();
  Lwt_unix_impl::init();
  Lwt_unix::init();
  Putil::init();
  Case::init();
  // Sortri::init and Stasher::init both build pattern preferences with Pred::create.
  Pred::init();
  Fileutil::init();
  Name::init();
  Path::init();
  Tree::init();
  Fspath::init();
  Fswatch::init();
  Fswatchold::init();
  Fs::init();
  Fingerprint::init();
  Osx::init();
  Props::init();
  Fileinfo::init();
  Os::init();
  Common::init();
  Checksum::init();
  Transfer::init();
  Xferhint::init();
  Abort::init();
  Clroot::init();
  Terminal::init();
  Remote::init();
  Remote::initConnect();
  Globals::init();
  Copy::init();
  Fpcache::init();
  Lock::init();
  Update::init();
  Update::initPropagate();
  // The sort settings can be read only from here on; their accessors assert that this has run.
  Sortri::init();
  Recon::init();
  External::init();
  Update::initCommitService();
  // Comes after Remote and Update because it registers a root command with the one and installs
  // its stash hook in the other. The backup naming functions stay unset until initBackupsLocal
  // runs.
  Stasher::init();
  Files::init();
  Files::initMerge();
  Transport::init();
  Uicommon::init();
  Strings::init();
  Uitext::init();
  Test::init();
  Main::init();
}

}  // namespace Startup
