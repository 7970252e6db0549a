/*
 * Keeps one process-wide state: the limit preference, a failure count per item and an abort-all
 * flag. file and all record failures, check compares them with the limit and throws, and
 * testException recognizes that failure by its message, so kAborted has to stay the one text both
 * sides use. init must run before check, which reads the preference made there.
 */
#include "abort.h"

#include <unordered_map>

#include "pbase/util.h"

namespace Abort {

namespace {

struct State {
  Prefs::pref<int> maxerrors;
  std::unordered_map<Putil::ItemId::t, int> errors;
  bool abortAll = false;
};

State& st() {
  static State* s = new State();  // lives as long as the process
  return *s;
}

int& count(Putil::ItemId::t id) {
  // An id met for the first time starts at 0.
  return st().errors.try_emplace(id, 0).first->second;
}

const char* const kAborted = "Aborted";

}  // namespace

const Prefs::pref<int>& maxerrors() {
  return st().maxerrors;
}

// The preference is left alone, so the limit set by the user holds for the next batch.
void reset() {
  st().errors.clear();
  st().abortAll = false;
}

void file(Putil::ItemId::t id) {
  Util::debug("abort", [&] { Util::msg("Aborting line %s\n", Putil::ItemId::toString(id)); });
  ++count(id);
}

void all() {
  st().abortAll = true;
}

void check(Putil::ItemId::t id) {
  Util::debug("abort", [&] { Util::msg("Checking line %s\n", Putil::ItemId::toString(id)); });
  State& s = st();
  // With the default limit of 1, an item without failures passes at count 0 and is stopped after
  // one call of file, as 1 >= 1. Looking up an unknown item also adds it to the map.
  if (s.abortAll || count(id) >= Prefs::read(s.maxerrors)) {
    Util::debug("abort",
                [&] { Util::msg("Abort failure for line %s\n", Putil::ItemId::toString(id)); });
    throw Util::Transient(kAborted);
  }
}

bool testException(const std::exception& e) {
  const auto* t = dynamic_cast<const Util::Transient*>(&e);
  return t != nullptr && t->message() == kAborted;
}

bool testException(const std::exception_ptr& e) {
  // A null pointer must be turned away first, as it cannot be rethrown.
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const Util::Transient& t) {
    return t.message() == kAborted;
  } catch (...) {
    return false;
  }
}

void init() {
  State& s = st();
  // A repeated call must not create the preference twice.
  if (s.maxerrors) return;
  s.errors.reserve(64);
  s.maxerrors = Prefs::createInt(
      {.name = "maxerrors",
       .dflt = 1,
       .doc = "!maximum number of errors before a directory transfer is aborted",
       .fulldoc = "This preference controls after how many errors a directory transfer is "
                  "aborted. By default (value 1), the first file of a directory that fails to "
                  "be transferred stops the rest of that directory. With a larger value, most "
                  "of a directory can be transferred even when some of its files fail; but a "
                  "value set too high can make the abort take a long time when every file "
                  "fails the same way, for instance on a full disk."});
}

}  // namespace Abort
