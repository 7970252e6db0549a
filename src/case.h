// Case modes: how file names and paths are compared, hashed and normalized
// for one run, the same on both hosts. Replicas on file systems that ignore
// letter case or Unicode normalization must agree on which names are the same
// file, so the client decides the mode once from the hosts' systems and the
// server receives that decision as preference values instead of deciding for
// itself.
//
// The mode is recomputed from the preferences on every ops() call; callers
// never keep a mode across a change of them (compiled patterns remember the
// mode number and recompile).
#pragma once

#include <string>
#include <string_view>

#include "pbase/prefs.h"

namespace Case {

class modeOps {
 public:
  virtual ~modeOps() = default;
  virtual int mode() const = 0;
  virtual const std::string& modeDesc() const = 0;
  virtual int compare(std::string_view a, std::string_view b) const = 0;
  // Equal for strings compare() finds equal; the same on every host, since
  // archive checksums compared at commit are built from it. Low 30 bits.
  virtual int hash(std::string_view s) const = 0;
  virtual std::string normalizePattern(std::string_view s) const = 0;
  virtual bool caseInsensitiveMatch() const = 0;
  virtual std::string normalizeMatchedString(std::string_view s) const = 0;
  virtual std::string normalizeFilename(std::string_view s) const = 0;
  virtual bool badEncoding(std::string_view s) const = 0;
};

// The four modes, numbered 0 to 3.
const modeOps& sensitive();
const modeOps& latin1Insensitive();
const modeOps& unicodeSensitive();
const modeOps& unicodeInsensitive();

// Mode 0's description; archives record the mode they were written in.
inline constexpr std::string_view caseSensitiveModeDesc = "case sensitive";

// The current mode; mode 0 until the decision is known.
const modeOps& ops();

// `ignorecase`.
const Prefs::pref<Prefs::boolWithDefault>& ignorecasePref();

// False only when the user set `unicode` to false.
bool useUnicode();
// The client's decision on names: true when they are Unicode (set by init
// below; false until then).
bool unicodeEnc();

// The client's decision, once every host's system is known.
void init(bool someHostIsInsensitiveBySystem, bool unicodeCaseSensitiveWanted);

// The string hash every mode applies to its key: h = 19 h + byte modulo 2^32,
// kept to its low 30 bits.
int hashBytes(std::string_view s);
// 'A'-'Z', 0xC0-0xD6 and 0xD8-0xDE moved 32 up; every other byte unchanged.
unsigned char latin1Lower(unsigned char c);
std::string latin1Lowercase(std::string_view s);

// Module start-up: creates the preferences.
void init();

}  // namespace Case
