#include "lwt/pqueue.h"

namespace Pqueue {

void init() {}

}  // namespace Pqueue
