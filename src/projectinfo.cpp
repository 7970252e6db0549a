/*
 * Hands out the program's name and version strings, each built on first use and kept until exit.
 */
#include "projectinfo.h"

namespace ProjectInfo {

const std::string& myName() {
  static const std::string s = "parivo";
  return s;
}

const std::string& myVersion() {
  static const std::string s = "2.46.13";
  return s;
}

const std::string& myMajorVersion() {
  static const std::string s = "2.46";
  return s;
}

void init() {}

}  // namespace ProjectInfo
