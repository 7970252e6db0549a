// Test helpers for the replica model: pretend to run on another system, or
// in another case mode, for the length of one scope.
#pragma once

#include <string>
#include <vector>

#include "pbase/prefs.h"
#include "pbase/util.h"

namespace ModelSupport {

// Restores the host's system kind at the end of the scope.
class OsTypeScope {
 public:
  OsTypeScope(Util::OsType t, bool cygwin = false)
      : saved_(Util::osType()), savedCygwin_(Util::isCygwin()) {
    Util::setOsTypeForTesting(t, cygwin);
  }
  ~OsTypeScope() { Util::setOsTypeForTesting(saved_, savedCygwin_); }
  OsTypeScope(const OsTypeScope&) = delete;
  OsTypeScope& operator=(const OsTypeScope&) = delete;

 private:
  Util::OsType saved_;
  bool savedCygwin_;
};

// Sets preferences from profile lines ("name = value") and puts every
// preference back to its default at the end of the scope.
class PrefsScope {
 public:
  explicit PrefsScope(const std::vector<std::string>& lines = {}) {
    Prefs::resetToDefaults();
    Prefs::loadStrings(lines);
  }
  ~PrefsScope() { Prefs::resetToDefaults(); }
  PrefsScope(const PrefsScope&) = delete;
  PrefsScope& operator=(const PrefsScope&) = delete;
};

// The decided pseudo-preferences of case mode 0 to 3.
inline std::vector<std::string> caseModeLines(int mode) {
  switch (mode) {
    case 1:
      return {"someHostIsInsensitive = true", "unicodeEnc = false"};
    case 2:
      return {"unicodeCS = true"};
    case 3:
      return {"someHostIsInsensitive = true", "unicodeEnc = true"};
    default:
      return {};
  }
}

}  // namespace ModelSupport
