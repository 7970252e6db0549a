// The one ordered list of module initializers.
#pragma once

namespace Startup {

// Runs every module's initializer once, each after the modules it uses.
// Later calls do nothing.
void initAll();

}  // namespace Startup
