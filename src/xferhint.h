// Copy hints: where on this host a file with given contents lives, so that
// a moved or copied file can be copied locally instead of crossing the
// network. Each process keeps its own table, describing its own host only.
// An entry may name a file that has changed or gone since: the caller
// checks what it finds before using it and drops a hint that proved wrong.
#pragma once

#include <optional>
#include <tuple>

#include "fspath.h"
#include "os.h"
#include "path.h"
#include "pbase/prefs.h"

namespace Xferhint {

// Identifies the entry a look-up found.
struct handle {
  Os::fullfingerprint fp;
};

const Prefs::pref<bool>& xferbycopying();

// The location last recorded for these contents. Only while xferbycopying
// is on (an assertion failure otherwise).
std::optional<std::tuple<Fspath::t, Path::t, handle>> lookup(const Os::fullfingerprint& fp);
// Records (replacing any earlier location) unless xferbycopying is off or
// the data fingerprint is a pseudo fingerprint, which says nothing of the
// contents.
void insertEntry(const Fspath::t& root, const Path::t& path, const Os::fullfingerprint& fp);
// Forgets the entry; nothing happens when there is none.
void deleteEntry(const handle& h);

void init();

}  // namespace Xferhint
