// The registry of preferences: typed global cells created at start-up by
// the modules that own them. The same registry drives the command line, the
// profiles, the option summary, the full documentation and the transfer of
// every value from the client to the server.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pbase/marshal.h"
#include "pbase/parg.h"
#include "pbase/util.h"
#include "system/system_types.h"

namespace Prefs {

template <typename T>
struct Cell {
  T value;
  T defaultValue;
  std::vector<std::string> names;  // canonical name first, then the aliases
  bool explicitlySet = false;
};
template <typename T>
using pref = std::shared_ptr<Cell<T>>;

enum class typeTag { BOOL, INT, STRING, STRING_LIST, BOOLDEF, CUSTOM, UNKNOWN };
enum class boolWithDefault { True, False, Default };
constexpr int marshalEnumCount(boolWithDefault) {
  return 3;
}

// Raised by a custom preference's parser for a value it rejects.
class IllegalValue : public std::exception {
 public:
  explicit IllegalValue(std::string m) : msg_(std::move(m)) {}
  const std::string& message() const { return msg_; }
  const char* what() const noexcept override { return msg_.c_str(); }

 private:
  std::string msg_;
};

// How a preference's (value, names) pair travels in the generic value
// encoding: the pair, written with sharing allowed. A custom preference's
// type needs a Marshal::Codec of its own.
template <typename T>
struct ValueCodec {
  using Pair = std::pair<T, std::vector<std::string>>;
  static std::string encode(const T& v, const std::vector<std::string>& names) {
    return Marshal::to_string(Pair(v, names), Marshal::Sharing::On);
  }
  static T decode(const std::string& data) { return Marshal::from_string<Pair>(data).first; }
};

// One preference value as sent to the server.
struct dumpEntry {
  std::string name{};
  bool local = false;
  std::string data;  // (value, names) in the generic value encoding
  bool operator==(const dumpEntry&) const = default;
  static constexpr auto marshalFields() {
    return std::tuple{&dumpEntry::name, &dumpEntry::local, &dumpEntry::data};
  }
};

namespace detail {
struct Registration {
  std::string name{};
  bool local = false;
  std::string doc, full;
  typeTag tag = typeTag::UNKNOWN;
  Parg::spec optionKind;
  std::function<std::vector<std::string>()> printer;
  std::function<void()> resetter;
  std::function<std::string()> dumper;
  std::function<void(const std::string&)> loader;
};
void registerPref(Registration r);

template <typename T>
pref<T> makeCell(const std::string& name, const T& dflt) {
  auto p = std::make_shared<Cell<T>>();
  p->value = dflt;
  p->defaultValue = dflt;
  p->names = {name};
  return p;
}

// Fills the parts every kind shares and registers the preference.
template <typename T>
void registerCell(const pref<T>& p, bool local, const std::string& doc, const std::string& full,
                  typeTag tag, Parg::spec optionKind,
                  std::function<std::vector<std::string>(const T&)> printer) {
  Registration r;
  r.name = p->names.front();
  r.local = local;
  r.doc = doc;
  r.full = full;
  r.tag = tag;
  r.optionKind = std::move(optionKind);
  r.printer = [p, printer] { return printer(p->value); };
  r.resetter = [p] {
    p->explicitlySet = false;
    p->value = p->defaultValue;
  };
  r.dumper = [p] { return ValueCodec<T>::encode(p->value, p->names); };
  r.loader = [p](const std::string& data) { p->value = ValueCodec<T>::decode(data); };
  registerPref(std::move(r));
}

boolWithDefault parseBoolWithDefault(const std::string& s);
std::string boolWithDefaultText(boolWithDefault v);
}  // namespace detail

// How a preference is described where it is created:
//   Prefs::createBool({.name = "batch", .dflt = false, .doc = "...", .fulldoc = "..."})
// A doc starting with '*' hides the preference from the usage text, one
// starting with '!' lists it among the advanced options.
template <typename T>
struct Def {
  std::string name{};
  bool local = false;  // a peer that lacks it skips it instead of failing
  T dflt{};
  std::string doc{};
  std::string fulldoc{};  // {} also keeps -Wextra quiet about omitted fields
};
// A three-valued preference starts undecided unless told otherwise.
template <>
struct Def<boolWithDefault> {
  std::string name{};
  bool local = false;
  boolWithDefault dflt = boolWithDefault::Default;
  std::string doc{};
  std::string fulldoc{};
};

pref<bool> createBool(const Def<bool>& d);
pref<int> createInt(const Def<int>& d);
pref<std::string> createString(const Def<std::string>& d);
pref<System::fspath> createFspath(const Def<System::fspath>& d);
// The command line and profiles add values in front of the default list.
pref<std::vector<std::string>> createStringList(const Def<std::vector<std::string>>& d);
pref<boolWithDefault> createBoolWithDefault(const Def<boolWithDefault>& d);

// A preference of a type of its own: parser(current value, text) gives the
// new value or raises IllegalValue; printer gives the value's textual forms.
template <typename T>
pref<T> create(const Def<T>& d, std::function<T(const T&, const std::string&)> parser,
               std::function<std::vector<std::string>(const T&)> printer) {
  pref<T> p = detail::makeCell(d.name, d.dflt);
  Parg::String setter{[p, parser](const std::string& s) {
    T v = parser(p->value, s);  // a failing parser leaves the cell unchanged
    p->explicitlySet = true;
    p->value = std::move(v);
  }};
  detail::registerCell<T>(p, d.local, d.doc, d.fulldoc, typeTag::CUSTOM, setter,
                          std::move(printer));
  return p;
}

// A preference each of whose texts adds to its value: adder(value, text)
// changes the value in place, or raises IllegalValue having changed
// nothing. No copy of the whole value is made per text (as create's parser
// must make), so a profile of many thousands of lines of one such
// preference loads in time linear in its length.
template <typename T>
pref<T> createAdding(const Def<T>& d, std::function<void(T&, const std::string&)> adder,
                     std::function<std::vector<std::string>(const T&)> printer) {
  pref<T> p = detail::makeCell(d.name, d.dflt);
  Parg::String setter{[p, adder](const std::string& s) {
    adder(p->value, s);
    p->explicitlySet = true;
  }};
  detail::registerCell<T>(p, d.local, d.doc, d.fulldoc, typeTag::CUSTOM, setter,
                          std::move(printer));
  return p;
}

template <typename T>
const T& read(const pref<T>& p) {
  return p->value;
}
template <typename T>
void set(const pref<T>& p, const T& v) {
  p->explicitlySet = true;
  p->value = v;
}
template <typename T>
void overrideDefault(const pref<T>& p, const T& v) {
  if (!p->explicitlySet) p->value = v;
}
template <typename T>
const std::vector<std::string>& name(const pref<T>& p) {
  return p->names;
}
template <typename T>
const T& readDefault(const pref<T>& p) {
  return p->defaultValue;
}

namespace detail {
void registerAlias(const std::string& canonical, const std::string& alias);
}
template <typename T>
void alias(const pref<T>& p, const std::string& newName) {
  detail::registerAlias(p->names.front(), newName);
  p->names.push_back(newName);
}

void resetToDefaults();

// Queries.
std::string canonicalName(const std::string& name);
typeTag typ(const std::string& name);
struct Documentation {
  std::string doc, full;
  bool basic = false;
  bool operator==(const Documentation&) const = default;
};
Documentation documentation(const std::string& name);
std::vector<std::string> list();
// The option summary for a usage text, as printUsage writes it (without the
// final line feed the usage function adds).
std::string optionSummary(const std::string& usage);
void printUsage(const std::string& usage);
void printFullDocs();
void dumpPrefsToStderr();

// Transfer to the peer.
std::vector<dumpEntry> dump();
void load(const std::vector<dumpEntry>& entries);

// ---- Profiles and the command line ----

struct profileLine {
  std::string fileName;  // as asked for, not the path
  int lineNumber = 0;
  std::string name;
  std::string value;
  bool operator==(const profileLine&) const = default;
};

std::optional<std::string>& profileName();
const pref<std::string>& addprefsto();

System::fspath profilePathname(const std::string& name);
std::vector<profileLine> readAFile(const std::string& name);
void loadTheFile();
void loadStrings(const std::vector<std::string>& lines);
bool profileUnchanged();
std::string add(const std::string& name, const std::string& value);
void addComment(const std::string& text);

void parseCmdLine(const std::string& usage);
Util::StringMap<std::vector<std::string>> scanCmdLine(const std::string& usage);
// The same over the given arguments (argument 0 being the program's name).
void parseArgv(const std::string& usage, const std::vector<std::string>& argv);
Util::StringMap<std::vector<std::string>> scanArgv(const std::string& usage,
                                                   const std::vector<std::string>& argv);

void init();

}  // namespace Prefs
