/*
 * Decides at start-up what the program does: it scans the command line, answers the options that
 * print and exit, runs a server if asked, and otherwise starts the chosen interface. Body drives
 * this and calls prePass first, which returns only when none of those early options was given.
 * Leaving is done by throwing Util::ExitRequest with a status, so the caller of Body has to catch
 * it. init registers the options, while decisions are made on the raw scan.
 */
#include "main.h"

#include <exception>
#include <optional>

#include "os.h"
#include "pbase/pprintf.h"
#include "pbase/prefs.h"
#include "putil.h"
#include "remote.h"
#include "strings.h"
#include "system/channel.h"

namespace Main {
namespace {

// The driver never reads these values, only the raw scan: they exist so
// that the option parser accepts and documents the options.
struct State {
  Prefs::pref<bool> version;
  Prefs::pref<std::string> doc;
  Prefs::pref<bool> prefsdocs;
  Prefs::pref<bool> server;
  Prefs::pref<std::optional<int>> socket;
  Prefs::pref<std::string> host;
  Prefs::pref<Uicommon::interface> ui;
};

// Returns a reference to the pointer itself, so init can both test it for null and set it.
State*& statePtr() { return Util::stateCell<State>(); }

// Throwing instead of ending the process lets destructors run on the way up. A handler for all
// exceptions placed in between must pass ExitRequest on, as catch_all does.
[[noreturn]] void exitWith(int code) {
  throw Util::ExitRequest{code};
}

// The flush matters because callers ask to exit straight afterwards.
void printOut(const std::string& s) {
  Channel::Out& out = Channel::stdOut();
  out.output(s);
  out.flush();
}

// The last occurrence of an option: the scan keeps it first.
std::optional<std::string> last(const scan& s, const std::string& name) {
  // An absent option and one with an empty list of values both give nullopt.
  auto it = s.find(name);
  if (it == s.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

}  // namespace

// The words "topics" and "all" are tested before the lookup, so a section with either as its key
// could not be shown alone. An unknown topic also yields ordinary text, which prePass prints
// before exiting with the success status.
std::string docText(const std::string& value) {
  const std::string& p = Putil::programName();
  const std::vector<Strings::section>& sections = Strings::manualSections();
  if (value == "topics") {
    std::string out = "Documentation topics:\n";
    // Sections with an empty key are left out of this list, but "all" still prints them unless
    // their title is exactly "Junk".
    for (const Strings::section& s : sections)
      if (!s.key.empty()) out += Pprintf::sprintf("   %12s %s\n", s.key, s.title);
    out += "\nType \"" + p + " -doc <topic>\" for detailed information about <topic>\n";
    out += "or \"" + p + " -doc all\" for the whole manual\n\n";
    return out;
  }
  if (value == "all") {
    std::string out = "\n";
    for (const Strings::section& s : sections)
      if (s.title != "Junk") out += s.text + "\n";
    return out;
  }
  if (const Strings::section* s = Strings::find(value)) return "\n" + s->text + "\n";
  return Pprintf::sprintf("Documentation topic %s not recognized:", value) + "\nType \"" + p +
         " -doc topics\" for a list\n";
}

// Never returns normally: when f returns, the success status is thrown, and when f fails,
// exitSkipped is.
void catch_all(const std::function<void()>& f) {
  try {
    Util::msg("%s", "Starting catch_all...\n");
    f();
    Util::msg("%s", "Done catch_all...\n");
  } catch (const Util::ExitRequest&) {
    // Without this clause the handler below would report an exit requested inside f as a failure
    // and replace its status.
    throw;
  } catch (...) {
    // Writing the failure may fail in turn (standard error closed): the
    // status must still say that the server failed.
    try {
      Util::msg("Parivo failed: %s\n", Uicommon::exn2string(std::current_exception()));
    } catch (...) {
    }
    // Stands outside the inner try, whose catch would otherwise swallow the exit request.
    exitWith(Uicommon::exitSkipped);
  }
  exitWith(Uicommon::exitSuccess);
}

// The order of the tests sets the priority: with both -version and -doc topics, only the version
// is printed.
scan prePass() {
  // Where a failure arose is not recorded: C++ keeps no such trace, and
  // internal assertions carry their file and line in their message.
  scan s = Prefs::scanCmdLine(Uicommon::usageText());
  if (s.count("version")) {
    printOut(Pprintf::sprintf("%s version %s\n", Putil::programName(), Putil::version()));
    exitWith(Uicommon::exitSuccess);
  }
  if (s.count("prefsdocs")) {
    Prefs::printFullDocs();
    exitWith(Uicommon::exitSuccess);
  }
  if (std::optional<std::string> topic = last(s, "doc")) {
    printOut(docText(*topic));
    exitWith(Uicommon::exitSuccess);
  }
  // Has to come before the server branches, since catch_all does not come back from them.
  Util::supplyFileInParivoDirFn([](const std::string& name) { return Os::fileInParivoDir(name); });
  bool serving = s.count("server") || s.count("socket");
  // A server has no interface: until a client shows them, its warnings go
  // to standard error.
  if (serving) Util::setWarnPrinter([](const std::string& w) { Util::msg("%s", w); });
  if (s.count("server")) {
    catch_all([] {
      Os::createParivoDir();
      Remote::beAServer();
    });
  }
  // Reached only without -server. The port goes on as the text typed, and a missing -host is
  // passed as nullopt, not as the empty default registered in init.
  if (std::optional<std::string> port = last(s, "socket")) {
    std::optional<std::string> host = last(s, "host");
    catch_all([&] {
      Os::createParivoDir();
      Remote::waitOnPort(host, *port);
    });
  }
  return s;
}

void Body(const Uicommon::UI& ui) {
  scan s = prePass();
  Uicommon::interface chosen = ui.defaultUi;
  // Only the command line counts: a `ui` line in a profile has no part in
  // the choice, as profiles are read after it.
  if (std::optional<std::string> v = last(s, "ui")) {
    if (*v == "graphic") {
      chosen = Uicommon::interface::Graphic;
    } else if (*v == "text") {
      chosen = Uicommon::interface::Text;
    } else {
      // The match is exact, so "Text" ends here too, before any interface starts.
      Prefs::printUsage(Uicommon::usageText());
      exitWith(Uicommon::exitSkipped);
    }
  }
  ui.start(chosen);
  exitWith(Uicommon::exitSuccess);
}

void init() {
  // A repeated call does nothing, so the options are not registered twice.
  if (statePtr()) return;
  statePtr() = new State();  // lives as long as the process
  State& s = *statePtr();
  s.version = Prefs::createBool(
      {.name = "version",
       .dflt = false,
       .doc = "print version and exit",
       .fulldoc = "Print the current version number and exit.  "
                  "(This option only makes sense on the command line.)"});
  s.doc = Prefs::createString(
      {.name = "doc",
       .dflt = "",
       .doc = "show documentation ('-doc topics' lists topics)",
       .fulldoc = "The command-line argument {\\tt -doc} \\ARG{secname} shows the section "
                  "\\ARG{secname} of the manual on standard output and exits. "
                  "{\\tt -doc topics} lists the sections, {\\tt -doc all} shows the whole "
                  "manual."});
  s.prefsdocs = Prefs::createBool(
      {.name = "prefsdocs",
       .dflt = false,
       .doc = "*show full documentation for all preferences (and then exit)"});
  s.server = Prefs::createBool({.name = "server", .dflt = false, .doc = "*normal or server mode"});
  s.socket = Prefs::create<std::optional<int>>(
      {.name = "socket", .doc = "!act as a server on a socket"},
      [](const std::optional<int>&, const std::string& text) -> std::optional<int> {
        std::size_t used = 0;
        int v = 0;
        try {
          v = std::stoi(text, &used);
        } catch (const std::exception&) {
          used = 0;
        }
        // stoi stops at the first character that is not a digit, so the count it used must equal
        // the length: "80x" gives 80 with 2 of 3 characters used and is refused. A failed or
        // overflowing conversion leaves the count at 0, which would match an empty text, hence the
        // separate test.
        if (text.empty() || used != text.size())
          throw Prefs::IllegalValue("-socket must be followed by a number");
        return v;
      },
      [](const std::optional<int>& v) {
        // No socket gives an empty list rather than an empty string.
        return v ? std::vector<std::string>{std::to_string(*v)} : std::vector<std::string>{};
      });
  s.host = Prefs::createString({.name = "host",
                                .dflt = "",
                                .doc = "!bind the socket to this host name in server socket mode"});
  s.ui = Prefs::create<Uicommon::interface>(
      {.name = "ui",
       .dflt = Uicommon::interface::Graphic,
       .doc = "!select UI ('text' or 'graphic'); command-line only",
       .fulldoc = "This preference selects either the graphical or the textual user "
                  "interface. Legal values are {\\tt graphic} or {\\tt text}. Because it is "
                  "handled specially during start-up, it works only on the command line and "
                  "has no effect in a profile. In a program built with only the text "
                  "interface it has no effect."},
      [](const Uicommon::interface&, const std::string& text) {
        // Body compares the same two words on its own, so a new interface name has to be added in
        // both places.
        if (text == "graphic") return Uicommon::interface::Graphic;
        if (text == "text") return Uicommon::interface::Text;
        throw Prefs::IllegalValue(
            "option ui :\ntext -> textual user interface\ngraphic -> graphic user interface\n" +
            text + " is not a legal value");
      },
      [](const Uicommon::interface& i) {
        return std::vector<std::string>{i == Uicommon::interface::Text ? "text" : "graphic"};
      });
}

}  // namespace Main
