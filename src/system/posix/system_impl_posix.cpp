// The POSIX instantiation: there is no separate Unicode implementation, so
// both arms of the dispatcher are the byte-string one. The flag is still
// kept and read at every call, as on Windows.
#include "system/system_generic.h"
#include "system/system_impl.h"

namespace System_impl {

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher(System_generic::impl(), System_generic::impl());
  return *d;
}

}  // namespace System_impl

namespace System {

FullOps& ops() {
  return System_generic::impl();
}

void setArgv(int argc, char** argv) {
  System_generic::setArgv(argc, argv);
}

void init() {
  System_generic::impl();
  System_impl::dispatcher();
}

}  // namespace System
