// The POSIX instantiation: there is no separate Unicode implementation, so
// both arms of the dispatcher are the byte-string one. The flag is still
// kept and read at every call, as on Windows.
#include "system/posix/posix_util.h"
#include "system/system_generic.h"
#include "system/system_impl.h"

namespace System_impl {

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher(System_generic::impl(), System_generic::impl());
  return *d;
}

}  // namespace System_impl

namespace System {

namespace {
FullOps*& current() {
  static FullOps* o = &System_generic::impl();
  return o;
}
}  // namespace

FullOps& ops() {
  return *current();
}

FullOps& replaceOps(FullOps& o) {
  FullOps& old = *current();
  current() = &o;
  return old;
}

void setArgv(int argc, char** argv) {
  System_generic::setArgv(argc, argv);
}

void init() {
  // Before the event loop ignores SIGPIPE: children get these back.
  PosixUtil::recordStartSignals();
  current();
  System_impl::dispatcher();
}

}  // namespace System
