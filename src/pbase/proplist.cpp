#include "pbase/proplist.h"

#include <set>

#include "pbase/util.h"

namespace Proplist {
namespace detail {

static std::set<std::string>& names() {
  static std::set<std::string>* s = new std::set<std::string>();  // lives as long as the process
  return *s;
}

void registerName(const std::string& name) {
  if (!names().insert(name).second)
    throw Util::Fatal(Pprintf::sprintf("Property lists: %s already registered!", name));
}

}  // namespace detail

void init() {}

}  // namespace Proplist
