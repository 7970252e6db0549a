#include "startup.h"

#include "pbase/pprintf.h"
#include "pbase/util.h"
#include "lwt/lwt.h"
#include "lwt/lwt_unix.h"
#include "lwt/lwt_unix_impl.h"
#include "lwt/lwt_util.h"
#include "lwt/pqueue.h"
#include "system/channel.h"
#include "system/system.h"

namespace Startup {

void initAll() {
  static bool done = false;
  if (done) return;
  done = true;
  // Dependency order: each module after the ones it uses. Nothing here may
  // rely on the order of C++ static initialization.
  System::init();
  Channel::init();
  Pprintf::init();
  Util::init();
  Lwt::init();
  Pqueue::init();
  Lwt_util::init();
  Lwt_unix_impl::init();
  Lwt_unix::init();
}

}  // namespace Startup
