#include "pbase/safelist.h"

namespace Safelist {

void init() {}

}  // namespace Safelist
