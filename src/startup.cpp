#include "startup.h"

#include "pbase/pprintf.h"
#include "pbase/rx.h"
#include "pbase/util.h"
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
  Rx::init();
}

}  // namespace Startup
