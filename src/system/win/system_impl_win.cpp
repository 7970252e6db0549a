// The Windows instantiation: the program's own files use the Unicode
// implementation without extended-length paths (the system does not resolve
// '..' in those); replica paths use it with them, or the byte-string one.
#include <winsock2.h>

#include "system/system_generic.h"
#include "system/system_impl.h"
#include "system/win/system_win.h"

namespace System_impl {

namespace {
System::FullOps& replicaUnicode() {
  static System::FullOps* u = System_win::M(true).release();
  return *u;
}
}  // namespace

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher(replicaUnicode(), System_generic::impl());
  return *d;
}

}  // namespace System_impl

namespace System {

namespace {
FullOps*& current() {
  static FullOps* o = System_win::M(false).release();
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
  current();
  System_generic::impl();
  System_impl::dispatcher();
}

}  // namespace System
