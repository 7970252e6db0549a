#include "pbase/mymap.h"

namespace MyMap {

void init() {}

}  // namespace MyMap
