// The program's name and version.
#pragma once

#include <string>

namespace ProjectInfo {

const std::string& myName();          // "parivo"
const std::string& myVersion();       // the full version
const std::string& myMajorVersion();  // what peers must agree on

void init();

}  // namespace ProjectInfo
