// The built-in self-test: its trees (text, equality, reading and writing,
// decoding from a peer), which directories it agrees to empty, and whole
// runs of the real program, local and with a root behind a server process,
// each in a directory of its own with its own home and program directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "fspath.h"
#include "pbase/marshal.h"
#include "putil.h"
#include "test.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;
using TestSupport::readFile;
using TestSupport::writeFile;
using TestSupport::ScratchDir;


::Test::fs file(const std::string& c) {
  return ::Test::fs{::Test::File{c}};
}
::Test::fs dir(std::vector<std::pair<std::string, ::Test::fs>> es) {
  ::Test::Dir d;
  // Entries keep the order given and duplicates are not dropped; the tests of ordering and of a
  // name given twice depend on that.
  for (auto& [n, t] : es) d.entries.emplace_back(Name::fromString(n), std::move(t));
  return ::Test::fs{std::move(d)};
}

TEST(Trees, TextAndEquality) {
  ::Test::fs t = dir({{"a", file("x\"y")}, {"l", ::Test::fs{::Test::Link{"../t"}}}, {"d", dir({})}});
  // The text form is for reading only: the quote inside x"y comes out unescaped.
  EXPECT_EQ(::Test::fs2string(t),
            "Dir [(\"a\", File \"x\"y\"); (\"l\", Link \"../t\"); (\"d\", Dir [])]");
  EXPECT_EQ(::Test::fsopt2string(std::nullopt), "MISSING");
  struct Case {
    ::Test::fs a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {file("1"), file("1"), true},
      {file("1"), file("2"), false},
      {file("1"), ::Test::fs{::Test::Link{"1"}}, false},
      // Entries compare by name, whatever their order.
      {dir({{"a", file("1")}, {"b", file("2")}}), dir({{"b", file("2")}, {"a", file("1")}}), true},
      {dir({{"a", file("1")}}), dir({{"a", file("1")}, {"b", file("2")}}), false},
      {dir({{"a", file("1")}}), dir({{"b", file("1")}}), false},
      {dir({{"a", dir({{"x", file("1")}})}}), dir({{"a", dir({{"x", file("2")}})}}), false},
  };
  for (std::size_t i = 0; i < cases.size(); i++) {
    EXPECT_EQ(::Test::equal(cases[i].a, cases[i].b), cases[i].equal) << i;
    // Compared both ways round, so that an entry present on one side only, as "b" in the fifth
    // case, is noticed whichever side holds it.
    EXPECT_EQ(::Test::equal(cases[i].b, cases[i].a), cases[i].equal) << i;
  }
}

TEST(Trees, WrittenReadAndRemoved) {
  ScratchDir d("selftesttree");
  Fspath::t root = Fspath::localString2fspath(d.path() + "/test-r");
  // A root that does not exist yet reads as no tree at all, not as a failure.
  EXPECT_FALSE(::Test::readfs(root).has_value());
  ::Test::fs t = dir({{"z", file(std::string("a\0b", 3))}, {"sub", dir({{"f", file("")}})}});
  ::Test::writefs(root, t);
  std::optional<::Test::fs> back = ::Test::readfs(root);
  ASSERT_TRUE(back.has_value());
  // File "z" was built with an explicit length of 3, so this also shows that a zero byte in the
  // middle survives writing and reading.
  EXPECT_TRUE(::Test::equal(*back, t)) << ::Test::fs2string(*back);
  // Read back sorted by name.
  EXPECT_EQ(::Test::fs2string(*back).substr(0, 11), "Dir [(\"sub\"");
#ifndef _WIN32
  ::Test::writefs(root, dir({{"l", ::Test::fs{::Test::Link{"nowhere"}}}}));
  EXPECT_EQ(::Test::fs2string(*::Test::readfs(root)), "Dir [(\"l\", Link \"nowhere\")]");
  // A name given twice cannot write through the link the first one made.
  std::string outside = d.path() + "/outside";
  std::ofstream(outside) << "mine";
  // The first "x" becomes a link to the outside file. Opening the second "x" for writing would
  // follow that link, so the write has to fail and the outside file has to keep "mine".
  EXPECT_ANY_THROW(::Test::writefs(
      root, dir({{"x", ::Test::fs{::Test::Link{outside}}}, {"x", file("overwritten")}})));
  EXPECT_EQ(readFile(outside), "mine");
#endif
  // A tree replaces whatever was there.
  ::Test::writefs(root, file("only"));
  EXPECT_EQ(::Test::fsopt2string(::Test::readfs(root)), "File \"only\"");
  ::Test::remove_file_or_dir(root);
  EXPECT_FALSE(fs::exists(root.str()));
  // Below a file, or missing: nothing to do.
  ::Test::remove_file_or_dir(root);
  fs::create_directories(d.path() + "/f");
  std::ofstream(d.path() + "/plain") << "p";
  // Here the parent "plain" is a regular file, so the path cannot exist. The call must neither
  // fail nor remove the file in the way.
  EXPECT_NO_THROW(::Test::remove_file_or_dir(Fspath::localString2fspath(d.path() + "/plain/x")));
  EXPECT_TRUE(fs::exists(d.path() + "/plain"));
}

// The shape of a tree with names no check has seen, as a peer could send.
struct RawFs;
// Encodes like a directory node of ::Test::fs, but its names are plain strings, so names that
// Name::fromString might refuse can be put on the wire.
struct RawDir {
  std::vector<std::pair<std::string, RawFs>> entries;
  static constexpr auto marshalFields() { return std::tuple{&RawDir::entries}; }
};
// The alternatives stand in the order file, link, directory; the well-formed tree at the end of
// the next test decodes only if this layout agrees with that of ::Test::fs.
struct RawFs {
  std::variant<::Test::File, ::Test::Link, RawDir> node;
  static constexpr auto marshalFields() { return std::tuple{&RawFs::node}; }
};

TEST(Trees, NamesFromAPeerAreChecked) {
  for (const char* bad : {"..", ".", "", "a/b", "/etc"}) {
    SCOPED_TRACE(bad);
    RawFs inner{RawDir{{{bad, RawFs{::Test::File{"x"}}}}}};
    // The bad name sits one level down, under a valid "ok", so checking only the names of the top
    // directory would not be enough.
    RawFs raw{RawDir{{{"ok", inner}}}};
    std::string wire = Marshal::to_string(raw);
    EXPECT_THROW(Marshal::from_string<::Test::fs>(wire), Marshal::Error);
  }
  // The same raw types with a harmless name decode properly, which shows that the errors above
  // come from the names and not from a mismatch of layout.
  RawFs good{RawDir{{{"ok", RawFs{::Test::File{"x"}}}}}};
  ::Test::fs t = Marshal::from_string<::Test::fs>(Marshal::to_string(good));
  EXPECT_EQ(::Test::fs2string(t), "Dir [(\"ok\", File \"x\")]");
}

TEST(Refusals, WhatAHostAgreesToEmpty) {
  PV_POSIX_ONLY("POSIX path forms");
  ScratchDir d("selftestrefuse");
  struct Case {
    std::string path;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {d.path() + "/test-a.tmp", true},
      {d.path() + "/my-test", true},
      {d.path() + "/test/docs", false},  // "test" only in a directory above
      {d.path() + "/docs", false},
      {d.path() + "/latest", false},  // "test" inside a word
      {d.path() + "/contest-b", false},
      {d.path() + "/tests", true},
      {d.path() + "/parivo_test", true},
      {d.path() + "/latest-test", true},
      {"/", false},
  };
  // Each path differs in its last component or in what stands above it: "test/docs" is refused
  // although its parent is called test, while "latest-test" passes because its second word starts
  // with "test". The paths need not exist, since the test creates none of them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Fspath::t p = Fspath::localString2fspath(c.path);
    if (c.allowed)
      EXPECT_NO_THROW(::Test::checkDeletable(p, "root"));
    else
      EXPECT_THROW(::Test::checkDeletable(p, "root"), Util::Fatal);
  }
}

// ---- Whole runs ----


class SelfTest {
 public:
  SelfTest() {
    fs::create_directories(at("home"));
    // Both directories must exist before a run: the command changes into "work", where relative
    // default roots then land, and "home" serves as HOME.
    fs::create_directories(at("work"));
    // The remote shell starts the server with the environment given here.
    writeFile(at("fakessh"),
              "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nexec env PARIVO='" + at("serverdir") +
                  "' $SERVERENV \"$1\" \"$2\"\n");
    // The script drops arguments until two remain, so from a b c d e it runs d with the argument
    // e. SERVERENV is left unquoted there: when empty it adds no word, and when it holds
    // NAME=value it becomes one more assignment for env. A value with spaces would be split.
    fs::permissions(at("fakessh"), fs::perms::owner_all);
  }
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
  std::vector<std::string> remote(const std::string& local, const std::string& remotePath) const {
    return {"-selftest", local,        "ssh://fakehost/" + remotePath, "-sshcmd", at("fakessh"),
            "-servercmd", PARIVO_TEXT_PROGRAM};
  }
  Outcome run(const std::vector<std::string>& args, const std::string& env = "") const {
    // The env text goes in unquoted as shell assignments, so callers quote the values themselves.
    // It follows the HOME set here, and a later assignment to the same variable wins. With exec
    // the exit status is the program's own, and the empty input means that no question can wait
    // for an answer. The arguments are appended after the redirection, which the shell allows.
    return TestSupport::runCommand("cd " + Putil::quotes(at("work")) + " && HOME=" +
                                       Putil::quotes(at("home")) + " PARIVO=" +
                                       Putil::quotes(at("pd")) + " " + env + " exec " +
                                       Putil::quotes(PARIVO_TEXT_PROGRAM) + " </dev/null",
                                   args);
  }
  // A directory holding a file that must survive.
  std::string keep(const std::string& name) const {
    // Creates parents too, so a nested name such as "test/docs" works. The path returned can be
    // used directly as a root argument.
    fs::create_directories(at(name));
    writeFile(at(name + "/keep"), "precious\n");
    return at(name);
  }
  // A missing file reads as empty, so a deleted file and a changed one both count as not kept.
  bool kept(const std::string& name) const { return readFile(at(name + "/keep")) == "precious\n"; }

 private:
  ScratchDir dir_{"selftest"};
};

TEST(SelfTestRun, LocalDefaultsAndRemote) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  SelfTest s;
  {
    SCOPED_TRACE("both local, the default roots and backup directory");
    Outcome r = s.run({"-selftest"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The heading and the first test's line must be adjacent on standard error, so nothing may be
    // printed between them.
    EXPECT_NE(r.err.find("Running internal tests...\nfastercheckUNSAFE 1...\n"), std::string::npos)
        << r.err;
    // Found relative to "work", which shows that the default roots were taken from the current
    // directory.
    EXPECT_EQ(readFile(s.at("work/test-b.tmp/x")), "foo");
  }
  {
    SCOPED_TRACE("a root behind a server process");
    fs::create_directories(s.at("test-r"));
    Outcome r = s.run(s.remote(s.at("test-l"), s.at("test-r")));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The "(remote)" mark shows that the backup test ran against the server's side and not just
    // locally.
    EXPECT_NE(r.err.find("backups 1 (remote)...\n"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(s.at("test-r/test.txt")), "2");
    EXPECT_EQ(readFile(s.at("test-l/test.txt")), "2");
  }
}

TEST(SelfTestRun, RefusedWithNothingDeleted) {
  PV_POSIX_ONLY("runs the program through the POSIX shell");
  const std::string roots =
      "Self-tests can only be run if the last component of both roots has \"test\" at the start "
      "of a word (as in test, tests, my-test or test-a.tmp, but not latest)";
  struct Case {
    std::string name;
    // A function and not a list, because the paths are known only once the case's own scratch
    // directory exists. Calling it also creates the directories that must survive.
    std::function<std::vector<std::string>(SelfTest&)> args;
    std::string env;
    std::string message;
    std::vector<std::string> survivors;
  };
  const std::vector<Case> cases = {
      {"no test in the last component",
       [](SelfTest& s) {
         s.keep("test/docs");
         return std::vector<std::string>{"-selftest", s.keep("test-a"), s.at("test/docs")};
       },
       "", roots, {"test-a", "test/docs"}},
      {"the file-system root",
       [](SelfTest& s) {
         return std::vector<std::string>{"-selftest", s.keep("test-a"), "/"};
       },
       "", roots, {"test-a"}},
      {"the home directory",
       [](SelfTest& s) {
         s.keep("testhome");
         return std::vector<std::string>{"-selftest", s.keep("test-a"), s.at("testhome")};
       },
       "HOME_IS_TESTHOME", "Self-tests cannot be run on the home directory", {"test-a", "testhome"}},
      {"a backup directory without test",
       [](SelfTest& s) {
         s.keep("backups");
         return std::vector<std::string>{"-selftest", s.keep("test-a"), s.keep("test-b")};
       },
       "ZURUZAZEDOVEVUD=BACKUPS",
       "Self-tests can only be run if the 'backupdir' preference (or wherever the backup "
       "directory name is coming from, e.g. the ZURUZAZEDOVEVUD environment variable) has "
       "\"test\" at the start of a word in its last component",
       {"test-a", "test-b", "backups"}},
      {"the server's home directory",
       [](SelfTest& s) {
         // Only the server is given this directory as its home; the local program keeps the usual
         // one, so the refusal has to come from a check made on the server's host.
         s.keep("test-srvhome");
         return s.remote(s.keep("test-a"), s.at("test-srvhome"));
       },
       "SERVERENV=HOME=SRVHOME",
       "Self-tests delete everything in the root, and cannot be run on", {"test-srvhome"}},
      {"the server's own backup directory",
       [](SelfTest& s) {
         s.keep("srvbackups");
         return s.remote(s.keep("test-a"), s.keep("test-b"));
       },
       "SERVERENV=ZURUZAZEDOVEVUD=SRVBACKUPS",
       "Self-tests can only be run if the last component of the backup directory", {"srvbackups"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set of directories for each case, so a surviving file cannot be left over from an
    // earlier one.
    SelfTest s;
    std::vector<std::string> args = c.args(s);
    std::string env = c.env;
    // Replaces the first occurrence of the key and does nothing when it is absent, so every
    // substitution can be tried on every case. "SERVERENV=HOME=SRVHOME" becomes
    // SERVERENV=HOME=<scratch>/test-srvhome: the shell sets SERVERENV to the part after the first
    // equals sign, and the fake remote shell hands that on as an assignment of HOME.
    auto sub = [&](const std::string& key, const std::string& value) {
      std::size_t i = env.find(key);
      if (i != std::string::npos) env.replace(i, key.size(), value);
    };
    sub("SRVHOME", s.at("test-srvhome"));
    sub("SRVBACKUPS", s.at("srvbackups"));
    sub("HOME_IS_TESTHOME", "HOME=" + Putil::quotes(s.at("testhome")));
    // The equals sign belongs to the key, so that it matches only a value starting with BACKUPS
    // and not the tail of SRVBACKUPS.
    sub("=BACKUPS", "=" + Putil::quotes(s.at("backups")));
    Outcome r = s.run(args, env);
    EXPECT_EQ(r.code, 3) << r.out << r.err;
    // Both outputs are searched together, so the check does not depend on which of them carries
    // the message.
    EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << r.out << r.err;
    for (const std::string& d : c.survivors) EXPECT_TRUE(s.kept(d)) << d;
  }
}

}  // namespace
