/*
 * Keeps a process-wide registry of named preferences and moves their values in and out by name. A
 * creation function makes a cell and registers closures over it for setting, printing, dumping,
 * loading and resetting, so the rest of the code needs no knowledge of the value's type. The
 * command line and the profile files both end in the same setter, stored with the documentation
 * entry. Reading a profile also records the state of its files, which profileUnchanged later
 * compares. init has to run before addprefsto can redirect the lines that add and addComment
 * append.
 */
#include "pbase/prefs.h"

#include <algorithm>
#include <map>

#include "pbase/pprintf.h"
#include "system/channel.h"
#include "system/system.h"

namespace Prefs {
namespace {

// The first character of doc is a marker: '*' hides the entry, '!' makes it advanced. kind carries
// the setter that the command line and applyEntry call.
struct DocEntry {
  std::string doc;
  Parg::spec kind;
  std::string full;
};

// The local flag goes out with the dumped value, where load uses it to decide whether an unknown
// name is an error.
struct Dumper {
  std::string name;
  bool local;
  std::function<std::string()> f;
};

// What a profile file was when it was read, to notice later changes.
struct ProfileFile {
  System::fspath path;
  System::Stats stats;
};

struct Registry {
  std::map<std::string, DocEntry> docs;  // canonical names and aliases
  // Holds canonical, unhidden names, which makes it the source for list() and typ().
  std::map<std::string, typeTag> kinds;
  std::map<std::string, std::string> aliases;
  // The lists below are kept oldest first and walked backwards, which gives
  // the newest-first order every user of them wants.
  std::vector<std::pair<std::string, std::function<std::vector<std::string>()>>> printers;
  std::vector<std::function<void()>> resetters;
  std::vector<Dumper> dumpers;
  std::map<std::string, std::function<void(const std::string&)>> loaders;
  std::vector<ProfileFile> profileFiles;  // oldest first
  std::optional<std::string> profileName;
  // Null until init() creates the preference; appendLine tests for that.
  pref<std::string> addprefsto;
};

// Built on first use, so preferences defined as globals in other source files can register
// whatever the order of static initialization.
Registry& reg() {
  static Registry* r = new Registry();  // lives as long as the process
  return *r;
}

bool isHidden(const std::string& doc) {
  return !doc.empty() && doc[0] == '*';
}
bool isAdvanced(const std::string& doc) {
  return !doc.empty() && doc[0] == '!';
}
std::string withoutBang(const std::string& doc) {
  return isAdvanced(doc) ? doc.substr(1) : doc;
}

// The argument shown after an option's name in the summary and the docs.
std::string argWord(const Parg::spec& k) {
  // Tri-state and list preferences are String options too and show "xxx". A Bool shows nothing
  // because it can stand without a value.
  if (std::holds_alternative<Parg::String>(k)) return "xxx";
  if (std::holds_alternative<Parg::Int>(k)) return "n";
  return "";
}

std::string fileLine(const std::string& file, int line) {
  return Pprintf::sprintf("File \"%s\", line %d", file, line);
}

}  // namespace

namespace detail {

// The duplicate test comes before any change to the registry. As docs also holds aliases, a name
// already taken by an alias is refused as well.
void registerPref(Registration r) {
  Registry& g = reg();
  const std::string& n = r.name;
  if (g.docs.count(n)) throw Util::Fatal("Preference " + n + " registered twice");
  g.docs[n] = DocEntry{r.doc, r.optionKind, r.full};
  // A hidden preference gets no tag, so list() omits it and typ() answers UNKNOWN, yet it can
  // still be set, dumped and loaded.
  if (!isHidden(r.doc)) g.kinds[n] = r.tag;
  g.dumpers.push_back(Dumper{n, r.local, std::move(r.dumper)});
  g.printers.emplace_back(n, std::move(r.printer));
  g.resetters.push_back(std::move(r.resetter));
  g.loaders[n] = std::move(r.loader);
}

// The canonical name has to be registered first. The copied kind holds the same setter, so both
// names write to one cell. No dumper or printer is added, so the value appears once, under its
// canonical name.
void registerAlias(const std::string& canonical, const std::string& alias) {
  Registry& g = reg();
  auto it = g.docs.find(canonical);
  PV_ASSERT(it != g.docs.end());
  Parg::spec kind = it->second.kind;
  g.docs[alias] = DocEntry{"*", kind, ""};
  g.aliases[alias] = canonical;
}

// Does not reject anything: text outside the two lists, "no" for example, reads as False.
boolWithDefault parseBoolWithDefault(const std::string& s) {
  if (s == "auto" || s == "default") return boolWithDefault::Default;
  if (s == "true" || s == "yes") return boolWithDefault::True;
  return boolWithDefault::False;
}

// Default is written as "default", which the parser above maps back to the same value; "auto" is
// accepted on input but not produced.
std::string boolWithDefaultText(boolWithDefault v) {
  switch (v) {
    case boolWithDefault::True:
      return "true";
    case boolWithDefault::False:
      return "false";
    case boolWithDefault::Default:
      return "default";
  }
  return "default";
}

}  // namespace detail

// ---- Creation ----

pref<bool> createBool(const Def<bool>& d) {
  pref<bool> p = detail::makeCell(d.name, d.dflt);
  // The closure holds its own copy of the handle p, which refers to the same cell as the one
  // returned.
  Parg::Bool setter{[p](bool b) {
    p->explicitlySet = true;
    p->value = b;
  }};
  // Added at the end because the first character of doc has to stay the marker that isHidden and
  // isAdvanced test.
  std::string doc = d.dflt ? d.doc + " (default true)" : d.doc;
  detail::registerCell<bool>(p, d.local, doc, d.fulldoc, typeTag::BOOL, setter, [](const bool& b) {
    return std::vector<std::string>{b ? "true" : "false"};
  });
  return p;
}

pref<int> createInt(const Def<int>& d) {
  pref<int> p = detail::makeCell(d.name, d.dflt);
  Parg::Int setter{[p](int n) {
    p->explicitlySet = true;
    p->value = n;
  }};
  detail::registerCell<int>(p, d.local, d.doc, d.fulldoc, typeTag::INT, setter, [](const int& n) {
    return std::vector<std::string>{std::to_string(n)};
  });
  return p;
}

pref<std::string> createString(const Def<std::string>& d) {
  pref<std::string> p = detail::makeCell(d.name, d.dflt);
  Parg::String setter{[p](const std::string& s) {
    p->explicitlySet = true;
    p->value = s;
  }};
  detail::registerCell<std::string>(
      p, d.local, d.doc, d.fulldoc, typeTag::STRING, setter,
      [](const std::string& s) { return std::vector<std::string>{s}; });
  return p;
}

// Passing d straight on works because a path is the same type as a string here; the preference
// therefore gets the STRING tag.
pref<System::fspath> createFspath(const Def<System::fspath>& d) {
  return createString(d);
}

pref<std::vector<std::string>> createStringList(const Def<std::vector<std::string>>& d) {
  using L = std::vector<std::string>;
  pref<L> p = detail::makeCell(d.name, d.dflt);
  Parg::String setter{[p](const std::string& s) {
    p->explicitlySet = true;
    // New values go to the front, ahead of the default ones rather than replacing them: setting
    // "a" and then "b" on an empty list gives {"b", "a"}.
    p->value.insert(p->value.begin(), s);
  }};
  // One printed form per element, so an empty list leaves no line in dumpPrefsToStderr.
  detail::registerCell<L>(p, d.local, d.doc, d.fulldoc, typeTag::STRING_LIST, setter,
                          [](const L& l) { return l; });
  return p;
}

// Registered as a String option, so on the command line it needs a value, where a plain Bool may
// stand alone.
pref<boolWithDefault> createBoolWithDefault(const Def<boolWithDefault>& d) {
  pref<boolWithDefault> p = detail::makeCell(d.name, d.dflt);
  Parg::String setter{[p](const std::string& s) {
    p->explicitlySet = true;
    p->value = detail::parseBoolWithDefault(s);
  }};
  detail::registerCell<boolWithDefault>(
      p, d.local, d.doc, d.fulldoc, typeTag::BOOLDEF, setter, [](const boolWithDefault& v) {
        return std::vector<std::string>{detail::boolWithDefaultText(v)};
      });
  return p;
}

void resetToDefaults() {
  Registry& g = reg();
  for (auto it = g.resetters.rbegin(); it != g.resetters.rend(); ++it) (*it)();
  // Forgets the recorded files, so profileUnchanged answers true until a profile is read again.
  // profileName is kept.
  g.profileFiles.clear();
}

// ---- Queries ----

std::string canonicalName(const std::string& name) {
  const Registry& g = reg();
  auto it = g.aliases.find(name);
  // A name that is not an alias comes back as it is, whether or not it is registered.
  return it == g.aliases.end() ? name : it->second;
}

// Aliases have no tag of their own and give UNKNOWN; pass a name through canonicalName first.
typeTag typ(const std::string& name) {
  const Registry& g = reg();
  auto it = g.kinds.find(name);
  return it == g.kinds.end() ? typeTag::UNKNOWN : it->second;
}

// The last field is true for a basic preference. An unknown name and a hidden one give the same
// empty answer.
Documentation documentation(const std::string& name) {
  const Registry& g = reg();
  auto it = g.docs.find(name);
  if (it == g.docs.end() || isHidden(it->second.doc)) return {"", "", false};
  const std::string& d = it->second.doc;
  return {withoutBang(d), it->second.full, !isAdvanced(d)};
}

// Comes out in alphabetical order, from the map's own ordering.
std::vector<std::string> list() {
  std::vector<std::string> out;
  for (const auto& [n, k] : reg().kinds) out.push_back(n);
  return out;
}

std::string optionSummary(const std::string& usage) {
  std::string basic, advanced;
  for (const auto& [n, e] : reg().docs) {
    if (e.doc.empty() || isHidden(e.doc)) continue;
    std::string arg = argWord(e.kind);
    std::string head = n + (arg.empty() ? "" : " " + arg);
    // Descriptions line up after an 18-character field: "ignore xxx" has 10 characters and gets 8
    // spaces. A head of 18 or more still gets one space, so it does not run into its description.
    int pad = std::max(1, 18 - static_cast<int>(head.size()));
    std::string line = " -" + head + std::string(pad, ' ') + withoutBang(e.doc) + "\n";
    (isAdvanced(e.doc) ? advanced : basic) += line;
  }
  return usage + "\n" + "Basic options: \n" + basic + "\nAdvanced options: \n" + advanced;
}

void printUsage(const std::string& usage) {
  // The option lines are already part of the summary text, so the specification passed is empty.
  Parg::usage({}, optionSummary(usage));
}

void printFullDocs() {
  std::string out = "\\begin{description}\n";
  for (const auto& [n, e] : reg().docs) {
    // Aliases are registered with an empty full text and so drop out here.
    if (e.full.empty()) continue;
    out += Pprintf::sprintf("\\item [{%s \\tt %s}]\n%s\n\n", n, argWord(e.kind), e.full);
  }
  out += "\\end{description}\n";
  Util::msg("%s", out);
}

void dumpPrefsToStderr() {
  Util::msg("Preferences:\n");
  const Registry& g = reg();
  for (auto it = g.printers.rbegin(); it != g.printers.rend(); ++it)
    for (const std::string& form : it->second()) Util::msg("%s = %s\n", it->first, form);
}

// ---- Transfer ----

std::vector<dumpEntry> dump() {
  std::vector<dumpEntry> out;
  const Registry& g = reg();
  // Newest first, and local preferences are included with their flag set.
  for (auto it = g.dumpers.rbegin(); it != g.dumpers.rend(); ++it)
    out.push_back(dumpEntry{it->name, it->local, it->f()});
  return out;
}

// A known name is loaded whatever its local flag; the flag matters when the name is missing, where
// a local entry is skipped and another is fatal. Entries ahead of the failing one have been
// applied by then.
void load(const std::vector<dumpEntry>& entries) {
  const Registry& g = reg();
  for (const dumpEntry& e : entries) {
    auto it = g.loaders.find(e.name);
    if (it != g.loaders.end()) {
      it->second(e.data);
    } else if (!e.local) {
      throw Util::Fatal("Preference " + e.name + " not found: inconsistent Parivo versions??");
    }
  }
}

// ---- Profiles ----

std::optional<std::string>& profileName() {
  // Returned by reference so that the caller can set it; loadTheFile and appendLine read it.
  return reg().profileName;
}
const pref<std::string>& addprefsto() {
  return reg().addprefsto;
}

// An existing file with the exact name wins. Otherwise the name with ".prf" is returned without a
// test, so "work" may give a path that does not exist yet, which appendLine then creates.
System::fspath profilePathname(const std::string& name) {
  System::fspath f = Util::fileInParivoDir(name);
  if (System::file_exists(f)) return f;
  return Util::fileInParivoDir(name + ".prf");
}

namespace {

// A file being read, to stop include cycles. The identity is the device and
// inode where the system has them, so another spelling of the same file is
// still caught.
struct Reading {
  System::fspath path;
  System::Stats stats;
  // Paths are compared when neither side has an inode number.
  bool same(const System::fspath& p, const System::Stats& s) const {
    if (s.ino != 0 || stats.ino != 0) return s.dev == stats.dev && s.ino == stats.ino;
    return p == path;
  }
};

// Where an include directive stands, for the cycle message; a file read directly has none.
struct IncludedFrom {
  std::string file;
  int line;
};

// Declared ahead because readFile and parseLines call each other for includes.
std::vector<profileLine> parseLines(const std::string& fileName,
                                    const std::vector<std::string>& lines,
                                    std::vector<Reading>& reading);

// Returns the file's settings without applying them. The steps are ordered: stat for the identity,
// the cycle test, then recording, opening and parsing.
std::vector<profileLine> readFile(const std::string& name, std::vector<Reading>& reading,
                                  const std::optional<IncludedFrom>& from) {
  Registry& g = reg();
  auto notFound = [&] { return Util::Fatal("Preference file " + name + " not found"); };
  System::fspath path = profilePathname(name);
  std::unique_ptr<Channel::In> in;
  System::Stats st;
  try {
    st = System::stat(path);
  } catch (const Failure::SyscallError&) {
    throw notFound();
  } catch (const Failure::IoError&) {
    throw notFound();
  }
  // reading is the chain of files now being read, not of all files seen, so including one file
  // twice in a row is no cycle.
  for (const Reading& r : reading)
    if (r.same(path, st)) {
      std::string where = from ? fileLine(from->file, from->line) + ":\n" : "";
      throw Util::Fatal(where + "Include cycle: preference file " + name +
                        " includes itself, directly or through other files");
    }
  // The recorded state dates from before the content is read, so a change made during the reading
  // shows up later as a difference.
  g.profileFiles.push_back(ProfileFile{path, st});
  try {
    in = System::ops().open_in_bin(path);
  } catch (const Failure::SyscallError&) {
    throw notFound();
  } catch (const Failure::IoError&) {
    throw notFound();
  }
  std::vector<std::string> lines;
  Util::convertUnixErrorsToFatal("reading preference file " + name, [&] {
    for (;;) {
      try {
        // The end of the file arrives as an exception and is caught here, inside the conversion
        // wrapper, so that it ends the loop and is not reported as an error.
        lines.push_back(in->inputLine());
      } catch (const Failure::EndOfFile&) {
        break;
      }
    }
    in->close();
  });
  // A UTF-8 byte order mark would otherwise become part of the first line's name, or hide a
  // leading '#'.
  if (!lines.empty() && Util::startswith(lines[0], "\xEF\xBB\xBF")) lines[0].erase(0, 3);
  // Pushed before parsing so that nested includes see this file. If parsing throws, the pop is
  // skipped, which does no harm because the caller's local vector goes away with the exception.
  reading.push_back(Reading{path, st});
  std::vector<profileLine> out = parseLines(name, lines, reading);
  reading.pop_back();
  return out;
}

// Produces one flat list in reading order, with an included file's entries in the place of its
// include line. Line numbers start at 1 and count blank and comment lines too.
std::vector<profileLine> parseLines(const std::string& fileName,
                                    const std::vector<std::string>& lines,
                                    std::vector<Reading>& reading) {
  std::vector<profileLine> out;
  int lineNo = 0;
  for (const std::string& raw : lines) {
    lineNo++;
    std::string line = Util::removeTrailingCR(raw);
    std::string trimmed = Util::trimWhitespace(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // Tested on the untrimmed line, so the directive has to start in the first column, while a
    // comment may be indented.
    if (Util::startswith(line, "include ")) {
      std::vector<std::string> words = Util::splitIntoWords(line, ' ');
      // A file name with a space in it gives a third word and is refused.
      if (words.size() != 2)
        throw Util::Fatal(Pprintf::sprintf("File \"%s\", line %d:\nGarbled 'include' directive: %s",
                                           fileName, lineNo, line));
      std::vector<profileLine> sub = readFile(words[1], reading, IncludedFrom{fileName, lineNo});
      out.insert(out.end(), std::make_move_iterator(sub.begin()),
                 std::make_move_iterator(sub.end()));
      continue;
    }
    // The first '=' divides the line, so the value may hold more of them: "ignore = Name a=b" has
    // the value "Name a=b".
    std::size_t eq = line.find('=');
    if (eq == std::string::npos)
      throw Util::Fatal(Pprintf::sprintf("File \"%s\", line %d:\nGarbled line (no '='):\n%s",
                                         fileName, lineNo, line));
    out.push_back(profileLine{fileName, lineNo, Util::trimWhitespace(line.substr(0, eq)),
                              Util::trimWhitespace(line.substr(eq + 1))});
  }
  return out;
}

// Looks in docs, so aliases and hidden names are accepted in a profile.
void applyEntry(const profileLine& l) {
  const Registry& g = reg();
  auto it = g.docs.find(l.name);
  if (it == g.docs.end())
    throw Util::Fatal(fileLine(l.fileName, l.lineNumber) + ": `" + l.name +
                      "' is not a valid option");
  try {
    std::visit(
        [&](const auto& k) {
          using K = std::decay_t<decltype(k)>;
          if constexpr (std::is_same_v<K, Parg::Bool>) {
            // A profile line has to spell the value out; there is no bare form meaning true as on
            // the command line.
            if (l.value == "true") {
              k.f(true);
            } else if (l.value == "false") {
              k.f(false);
            } else {
              throw Util::Fatal(fileLine(l.fileName, l.lineNumber) + ": " + l.name +
                                " expects a boolean value, but \n" + l.value + " is not a boolean");
            }
          } else if constexpr (std::is_same_v<K, Parg::String>) {
            k.f(l.value);
          } else if constexpr (std::is_same_v<K, Parg::Int>) {
            int n;
            if (!Parg::parseInt(l.value, n))
              throw Util::Fatal(fileLine(l.fileName, l.lineNumber) + ": " + l.name +
                                " expects an integer value, but\n" + l.value +
                                " is not an integer");
            k.f(n);
          } else {
            // The creation functions here register no other kinds, so reaching this is a
            // programming error.
            PV_ASSERT(false && "preferences only have Bool, String and Int options");
          }
        },
        it->second.kind);
  } catch (const IllegalValue& e) {
    // The setter does not know where its value came from; the file and line are added here.
    throw Util::Fatal(fileLine(l.fileName, l.lineNumber) + ": " + e.message());
  }
}

bool holdsLineBreak(const std::string& s) {
  return s.find('\n') != std::string::npos || s.find('\r') != std::string::npos;
}

// Writes to the file named by addprefsto if that is set and not empty, else to the current
// profile, and throws Transient when there is neither. A failed write does not throw: it is shown
// as a warning, and the returned text tells which case occurred.
std::string appendLine(const std::string& l) {
  Registry& g = reg();
  System::fspath path;
  if (g.addprefsto && !read(g.addprefsto).empty()) {
    path = profilePathname(read(g.addprefsto));
  } else if (g.profileName) {
    path = profilePathname(*g.profileName);
  } else {
    throw Util::Transient("No preference file has been specified");
  }
  Util::debug("prefs", [&] {
    Util::msg("Adding '%s' to %s\n", l, System::ops().fspathToDebugString(path));
  });
  std::string failure;
  try {
    using F = System::ChannelOpenFlag;
    // Appending keeps the existing content; a newly created file gets mode 0600, access for its
    // owner alone.
    auto out = System::ops().open_out_gen({F::WrOnly, F::Create, F::Append}, 0600, path);
    // The break comes first because the file may end without one, and the new text would then join
    // its last line. The blank line this can leave is skipped by parseLines.
    out->output("\n");
    out->output(l);
    // Inside the try, so that an error raised on closing is reported like one from writing.
    out->close();
  } catch (const Failure::SyscallError& e) {
    failure = Failure::errorMessage(e.error());
  } catch (const Failure::IoError& e) {
    failure = e.message();
  }
  if (!failure.empty()) {
    std::string t = Pprintf::sprintf("Could not write preferences file (%s)\n", failure);
    Util::warn(t);
    return t;
  }
  return "'" + l + "' added to profile " + path;
}

}  // namespace

std::vector<profileLine> readAFile(const std::string& name) {
  std::vector<Reading> reading;
  return readFile(name, reading, std::nullopt);
}

void loadTheFile() {
  const std::optional<std::string>& n = reg().profileName;
  // Running without a profile is not an error.
  if (!n) return;
  // The file and its includes are parsed in full before the first setting is applied, so a garbled
  // line changes nothing. A bad value found by applyEntry does leave the earlier lines applied.
  for (const profileLine& l : readAFile(*n)) applyEntry(l);
}

// Applies the lines last to first. For a list preference, which inserts at the front, "ignore = a"
// then "ignore = b" ends as {"a", "b"}, in the order given. For a single value the first line
// wins.
void loadStrings(const std::vector<std::string>& lines) {
  std::vector<Reading> reading;
  std::vector<profileLine> entries = parseLines("<internal>", lines, reading);
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) applyEntry(*it);
}

// Compares modification time and size, not content. A file that is gone makes stat throw and
// counts as changed; with no recorded files the answer is true.
bool profileUnchanged() {
  for (const ProfileFile& f : reg().profileFiles) {
    try {
      System::Stats now = System::stat(f.path);
      if (now.kind != System::FileKind::Regular || now.mtime != f.stats.mtime ||
          now.size != f.stats.size)
        return false;
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

// A value holding a line break would add lines of its own to the profile (a
// file name from the other replica can hold one), so it is refused whole.
std::string add(const std::string& name, const std::string& value) {
  if (holdsLineBreak(name) || holdsLineBreak(value))
    throw Util::Transient("Cannot add preference " + name +
                          " to the profile: its value holds a line break");
  // The form parseLines reads back.
  return appendLine(name + " = " + value);
}

void addComment(const std::string& text) {
  if (holdsLineBreak(text))
    throw Util::Transient("Cannot add a comment to the profile: it holds a line break");
  // The returned text is dropped; appendLine has already warned if the write failed.
  appendLine("# " + text);
}

// ---- The command line ----

namespace {

using Transformer = std::function<Parg::spec(const std::string&, const Parg::spec&)>;

// Shared by the setting and the scanning parse. h receives each registered name with its kind and
// returns the kind to use, either the real setter or one that just records.
void runCmdLine(const std::string& usage, const std::vector<std::string>& argv,
                const Transformer& h) {
  // The position outlives a parse, so a second run would otherwise start where the first one
  // stopped.
  Parg::current() = 0;
  const Registry& g = reg();
  std::vector<Parg::Entry> spec;
  spec.reserve(g.docs.size());
  // Docs are left empty because the summary already lists the options; Parg::usage then prints no
  // lines of its own for them. Aliases get entries too.
  for (const auto& [n, e] : g.docs) spec.push_back(Parg::Entry{"-" + n, h(n, e.kind), ""});
  std::string summary = optionSummary(usage);
  std::function<void(const std::string&)> anon;
  // A preference named "rest" of String kind receives the anonymous arguments; without one they
  // are a usage error.
  auto rest = g.docs.find("rest");
  if (rest != g.docs.end()) {
    Parg::spec k = h("rest", rest->second.kind);
    if (auto* s = std::get_if<Parg::String>(&k)) anon = s->f;
  }
  if (!anon) {
    // The captures by reference hold because anon is called only during the parse below, while
    // both locals exist.
    anon = [&spec, &summary](const std::string&) {
      Channel::stdOut().output("Anonymous arguments not allowed\n");
      Parg::exitWithUsage(spec, summary);
    };
  }
  try {
    Parg::parseArgv(argv, spec, anon, summary);
  } catch (const IllegalValue& e) {
    // A value refused by a setter becomes a Fatal carrying the summary, not the exit request that
    // other usage errors give.
    throw Util::Fatal(Pprintf::sprintf("%s \n%s\n", e.message(), summary));
  }
}

}  // namespace

void parseArgv(const std::string& usage, const std::vector<std::string>& argv) {
  runCmdLine(usage, argv, [](const std::string&, const Parg::spec& k) { return k; });
}

// Parses without setting any preference. Values are kept as text, newest first, so "-n 1 -n 2"
// gives {"2", "1"} under "n". An option given by its alias is recorded under the alias, not the
// canonical name.
Util::StringMap<std::vector<std::string>> scanArgv(const std::string& usage,
                                                   const std::vector<std::string>& argv) {
  Util::StringMap<std::vector<std::string>> seen;
  auto record = [&seen](const std::string& n, const std::string& v) {
    auto& l = seen[n];
    l.insert(l.begin(), v);
  };
  // The recording closures refer to seen, which stays alive until runCmdLine has finished with
  // them.
  runCmdLine(usage, argv, [&record](const std::string& n, const Parg::spec& k) -> Parg::spec {
    if (std::holds_alternative<Parg::Bool>(k))
      return Parg::Bool{[record, n](bool b) { record(n, b ? "true" : "false"); }};
    if (std::holds_alternative<Parg::String>(k))
      return Parg::String{[record, n](const std::string& s) { record(n, s); }};
    if (std::holds_alternative<Parg::Int>(k))
      return Parg::Int{[record, n](int i) { record(n, std::to_string(i)); }};
    return k;
  });
  return seen;
}

void parseCmdLine(const std::string& usage) {
  parseArgv(usage, System::ops().argv());
}

Util::StringMap<std::vector<std::string>> scanCmdLine(const std::string& usage) {
  return scanArgv(usage, System::ops().argv());
}

void init() {
  Registry& g = reg();
  // The test makes a second call harmless; registering the name again would throw.
  if (!g.addprefsto)
    g.addprefsto = createString(
        {.name = "addprefsto",
         .doc = "!file to add new prefs to",
         .fulldoc =
             "By default, new preferences added by Parivo (e.g., new \\verb|ignore| clauses) will "
             "be "
             "appended to whatever preference file Parivo was told to load at the beginning of the "
             "run.  Setting the preference \\texttt{addprefsto} \\emph{filename} causes Parivo to "
             "add "
             "new preferences to the file named \\emph{filename} instead."});
}

}  // namespace Prefs
