#include "tree.h"

namespace Tree {

void init() {}

}  // namespace Tree
