// A small program that declares preferences of every kind, for the tests
// that need a process of their own: usage errors end the process, and a
// dump must be restored in a registry that never held the values.
//
// PARIVO_TESTPROG_MODE chooses what it does after start-up:
//   parse    apply the command line, print every value
//   scan     scan the command line, print what was seen, then every value
//   profile  read the profile PARIVO_TESTPROG_PROFILE from the directory
//            PARIVO_TESTPROG_DIR, apply the command line, print every value
//   dump     apply the command line, write the encoded dump to the file
//            PARIVO_TESTPROG_FILE
//   load     load the dump from PARIVO_TESTPROG_FILE, print every value
//   log      write one log entry
//   logname  print the log file's name (on PARIVO_TESTPROG_WIN, as a
//            native Windows process would)
#include <string>
#include <vector>

#include "pbase/marshal.h"
#include "pbase/prefs.h"
#include "pbase/trace.h"
#include "pbase/util.h"
#include "startup.h"
#include "uicommon.h"
#include "system/channel.h"
#include "system/system.h"

namespace {

std::string env(const std::string& n) {
  try {
    return System::getenv(n);
  } catch (const Failure::NotFound&) {
    return "";
  }
}

struct Declared {
  Prefs::pref<bool> flag, on;
  Prefs::pref<int> count;
  Prefs::pref<std::string> name, path;
  Prefs::pref<std::vector<std::string>> list, rest;
  Prefs::pref<Prefs::boolWithDefault> tri;
  Prefs::pref<int> level;
};

Declared declare() {
  Declared d;
  d.flag = Prefs::createBool({.name = "flag", .dflt = false, .doc = "a flag"});
  d.on = Prefs::createBool({.name = "on", .dflt = true, .doc = "!log actions"});
  d.count = Prefs::createInt({.name = "count", .dflt = 7, .doc = "how many"});
  d.name = Prefs::createString({.name = "name", .dflt = "dflt", .doc = "a name"});
  Prefs::alias(d.name, "nm");
  d.path = Prefs::createFspath({.name = "where", .local = true, .dflt = "/p", .doc = "a path"});
  d.list = Prefs::createStringList({.name = "list", .doc = "!values"});
  d.tri = Prefs::createBoolWithDefault({.name = "tri", .doc = "three values"});
  d.level = Prefs::create<int>(
      {.name = "level", .dflt = 1, .doc = "low or high"},
      [](const int&, const std::string& s) {
        if (s == "low") return 1;
        if (s == "high") return 2;
        throw Prefs::IllegalValue("level must be low or high, not " + s);
      },
      [](const int& v) { return std::vector<std::string>{v == 2 ? "high" : "low"}; });
  // The program's start-up declares the anonymous arguments.
  d.rest = Uicommon::rest();
  return d;
}

std::string joined(const std::vector<std::string>& l) {
  std::string s;
  for (const auto& x : l) s += (s.empty() ? "" : ",") + x;
  return s;
}

void printValues(const Declared& d) {
  const char* tri[] = {"true", "false", "default"};
  std::string out;
  auto line = [&](const std::string& n, const std::string& v, bool set) {
    out += n + "=" + v + (set ? " (set)" : "") + "\n";
  };
  line("flag", d.flag->value ? "true" : "false", d.flag->explicitlySet);
  line("on", d.on->value ? "true" : "false", d.on->explicitlySet);
  line("count", std::to_string(d.count->value), d.count->explicitlySet);
  line("name", d.name->value, d.name->explicitlySet);
  line("where", d.path->value, d.path->explicitlySet);
  line("list", joined(d.list->value), d.list->explicitlySet);
  line("tri", tri[static_cast<int>(d.tri->value)], d.tri->explicitlySet);
  line("level", std::to_string(d.level->value), d.level->explicitlySet);
  line("rest", joined(d.rest->value), d.rest->explicitlySet);
  Channel::stdOut().output(out);
  Channel::stdOut().flush();
}

}  // namespace

int main(int argc, char** argv) {
  System::setArgv(argc, argv);
  try {
    Startup::initAll();
    Declared d = declare();
    const std::string mode = env("PARIVO_TESTPROG_MODE");
    const std::string usage = "Usage: testprog [options]";
    std::string dir = env("PARIVO_TESTPROG_DIR");
    Util::supplyFileInParivoDirFn([dir](const std::string& n) { return dir + "/" + n; });
    if (mode == "parse") {
      Prefs::parseCmdLine(usage);
      printValues(d);
    } else if (mode == "scan") {
      std::string out;
      for (const auto& [k, v] : Prefs::scanCmdLine(usage)) out += k + ":" + joined(v) + "\n";
      Channel::stdOut().output(out);
      printValues(d);
    } else if (mode == "profile") {
      Prefs::profileName() = env("PARIVO_TESTPROG_PROFILE");
      Prefs::loadTheFile();
      Prefs::parseCmdLine(usage);
      printValues(d);
    } else if (mode == "dump") {
      Prefs::parseCmdLine(usage);
      auto out = System::ops().open_out_gen(
          {System::ChannelOpenFlag::WrOnly, System::ChannelOpenFlag::Create,
           System::ChannelOpenFlag::Trunc},
          0600, env("PARIVO_TESTPROG_FILE"));
      Marshal::to_channel(*out, Prefs::dump());
      out->close();
    } else if (mode == "load") {
      auto in = System::ops().open_in_bin(env("PARIVO_TESTPROG_FILE"));
      Prefs::load(Marshal::from_channel<std::vector<Prefs::dumpEntry>>(*in));
      printValues(d);
    } else if (mode == "log") {
      Trace::log("entry\n");
    } else if (mode == "logname") {
      if (!env("PARIVO_TESTPROG_WIN").empty())
        Util::setOsTypeForTesting(Util::OsType::Win32, false);
      Channel::stdOut().output(Trace::logFileName() + "\n");
      Channel::stdOut().flush();
    } else {
      Util::msg("unknown mode %s\n", mode);
      return 1;
    }
    return 0;
  } catch (const Util::ExitRequest& e) {
    return e.code;
  } catch (...) {
    Util::msg("Fatal error: %s\n", Util::printException(std::current_exception()));
    return 3;
  }
}
