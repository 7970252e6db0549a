// The command line as a user types it, through a child process that
// declares preferences of every kind: usage errors end that process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pbase/util.h"
#include "putil.h"
#include "system/system.h"
#include "test_support.h"

namespace {

using Child = TestSupport::Outcome;

// The path comes from the build as a macro. It also serves as the prefix of the expected error
// messages, so it must match how the child names itself.
const std::string kProg = PREFS_TESTPROG;

// Runs the child once, in the given mode. The extra environment text goes into the shell command
// unquoted, so it can hold several assignments or options of env such as "-u HOME". Callers
// therefore have to quote values that may contain special characters.
Child run(const std::string& mode, const std::vector<std::string>& args,
          const std::string& extraEnv = "") {
  // The extra text stands before the mode assignment because env reads its options first and would
  // take a later "-u" for the command to run.
  return TestSupport::runCommand(
      "exec env " + extraEnv + " PARIVO_TESTPROG_MODE=" + mode + " " + Putil::quotes(kProg), args);
}

// One line of the option summary.
std::string line(const std::string& head, const std::string& text) {
  // Text starts after " -" and 18 more characters, or one space after a longer head. "on" gets 16
  // spaces, while "nocreationpartial xxx", with 21 characters, gets one. The cast keeps the
  // subtraction signed: as an unsigned value, 18 - 21 would wrap to a huge count.
  int pad = std::max(1, 18 - static_cast<int>(head.size()));
  return " -" + head + std::string(pad, ' ') + text + "\n";
}

// What -help prints for the test program's preferences and the ones the
// program's own modules create.
std::string usage() {
  // Within each section the entries are in alphabetical order. A head ending in "xxx" takes text,
  // one ending in "n" takes an integer, and a bare name is a boolean. Tests compare this text as a
  // whole, so adding, renaming or rewording a listed preference means changing it here as well.
  // The rest preference and the alias nm work on the command line but are not listed.
  return "Usage: testprog [options]\n"
         "Basic options: \n" +
         line("auto", "automatically accept default (nonconflicting) actions") +
         line("batch", "batch mode: ask no questions at all") +
         line("count n", "how many") +
         line("doc xxx", "show documentation ('-doc topics' lists topics)") +
         line("fat", "use appropriate options for FAT filesystems") +
         line("flag", "a flag") +
         line("group", "synchronize group attributes") +
         line("ignore xxx", "add a pattern to the ignore list") +
         line("ignorenot xxx", "add a pattern to the ignorenot list") +
         line("level xxx", "low or high") +
         line("name xxx", "a name") +
         line("nocreation xxx", "prevent file creations on one replica") +
         line("nodeletion xxx", "prevent file deletions on one replica") +
         line("noupdate xxx", "prevent file updates and deletions on one replica") +
         line("owner", "synchronize owner") +
         line("path xxx", "path to synchronize") +
         line("perms n", "part of the permissions which is synchronized") +
         line("root xxx", "root of a replica (should be used exactly twice)") +
         line("silent", "print nothing except error messages") +
         line("terse", "suppress status messages") +
         line("testserver", "exit immediately after the connection to the server") +
         line("times", "synchronize modification times") + line("tri xxx", "three values") +
         line("version", "print version and exit") +
         line("where xxx", "a path") + "\nAdvanced options: \n" +
         line("addprefsto xxx", "file to add new prefs to") +
         line("addversionno", "add version number to name of parivo on server") +
         line("backup xxx", "add a pattern to the backup list") +
         line("backupcurr xxx", "add a pattern to the backupcurr list") +
         line("backupcurrnot xxx", "add a pattern to the backupcurrnot list") +
         line("backupdir xxx", "directory for storing centralized backups") +
         line("backuploc xxx", "where backups are stored ('local' or 'central')") +
         line("backupnot xxx", "add a pattern to the backupnot list") +
         line("backupprefix xxx", "prefix for the names of backup files") +
         line("backups", "keep backup copies of all files (see also 'backup')") +
         line("backupsuffix xxx", "a suffix to be added to names of backup files") +
         line("clientHostName xxx", "set host name of client") +
         line("confirmbigdel", "ask about whole-replica (or path) deletes (default true)") +
         line("confirmmerge", "ask for confirmation before committing results of a merge") +
         line("contactquietly", "suppress the 'contacting server' message during startup") +
         line("copymax n", "maximum number of simultaneous copyprog transfers") +
         line("copyonconflict", "keep copies of conflicting files") +
         line("copyprog xxx", "external program for copying large files") +
         line("copyprogrest xxx", "variant of copyprog for resuming partial transfers") +
         line("copyquoterem xxx", "add quotes to remote file name for copyprog (true/false/default)") +
         line("copythreshold n", "use copyprog on files bigger than this (if >=0, in Kb)") +
         line("debug xxx", "debug module xxx ('all' -> everything, 'verbose' -> more)") +
         line("diff xxx", "set command for showing differences between files") +
         line("dontchmod", "when set, never use the chmod system call") +
         line("dumbtty", "do not change terminal settings in text UI") +
         line("fastcheck xxx", "do fast update detection (true/false/default)") +
         line("fastercheckUNSAFE", "skip computing fingerprints for new files (experts only!)") +
         line("follow xxx", "add a pattern to the follow list") +
         line("force xxx", "force changes from this replica to the other") +
         line("forcepartial xxx", "add a pattern to the forcepartial list") +
         line("halfduplex", "force half-duplex communication with the server") +
         line("height n", "height (in lines) of main window in graphical interface") +
         line("host xxx", "bind the socket to this host name in server socket mode") +
         line("ignorearchives", "ignore existing archive files") +
         line("ignorecase xxx", "identify upper/lowercase filenames (true/false/default)") +
         line("ignoreinodenumbers", "ignore inode number changes when detecting updates") +
         line("ignorelocks", "ignore locks left over from previous run (dangerous!)") +
         line("immutable xxx", "add a pattern to the immutable list") +
         line("immutablenot xxx", "add a pattern to the immutablenot list") +
         line("key xxx", "define a keyboard shortcut for this profile (in some UIs)") +
         line("killserver", "kill server when done (even when using sockets)") +
         line("label xxx", "provide a descriptive string label for this profile") +
         line("links xxx", "allow the synchronization of symbolic links (true/false/default)") +
         line("list xxx", "values") + line("log", "record actions in logfile (default true)") +
         line("logfile xxx", "logfile name") +
         line("maxbackups n", "number of backed up versions of a file") +
         line("maxerrors n", "maximum number of errors before a directory transfer is aborted") +
         line("maxthreads n", "maximum number of simultaneous file transfers") +
         line("merge xxx", "add a pattern to the merge list") +
         line("mountpoint xxx", "abort if this path does not exist") +
         line("nocreationpartial xxx", "add a pattern to the nocreationpartial list") +
         line("nodeletionpartial xxx", "add a pattern to the nodeletionpartial list") +
         line("noupdatepartial xxx", "add a pattern to the noupdatepartial list") +
         line("numericids", "don't map uid/gid values by user/group names") +
         line("on", "log actions (default true)") +
         line("prefer xxx", "choose this replica's version for conflicting changes") +
         line("preferpartial xxx", "add a pattern to the preferpartial list") +
         line("repeat xxx", "synchronize repeatedly (text interface only)") +
         line("retry n", "re-try failed synchronizations N times (text ui only)") +
         line("rootalias xxx", "register alias for canonical root names") +
         line("rsrc xxx", "synchronize resource forks (true/false/default)") +
         line("rsync", "activate the rsync transfer mode (default true)") +
         line("selftest", "run internal tests and exit") +
         line("servercmd xxx", "name of parivo executable on remote server") +
         line("showarchive", "show 'true names' (for rootalias) of roots and archive") +
         line("socket xxx", "act as a server on a socket") +
         line("sortbysize", "list changed files by size, not name") +
         line("sortfirst xxx", "add a pattern to the sortfirst list") +
         line("sortlast xxx", "add a pattern to the sortlast list") +
         line("sortnewfirst", "list new before changed files") +
         line("sshargs xxx", "other arguments (if any) for remote shell command") +
         line("sshcmd xxx", "path to the ssh executable") +
         line("stream", "use a streaming protocol for transferring file contents (default true)") +
         line("ui xxx", "select UI ('text' or 'graphic'); command-line only") +
         line("unicode xxx", "assume Unicode encoding in case insensitive mode") +
         line("watch", "when set, use a file watcher process to detect changes (default true)") +
         line("xferbycopying", "optimize transfers using local copies (default true)") + "\n";
}

// Lines stand in the order in which the child prints its preferences, not alphabetically. The
// level is shown as the number its parser produced, so the word "high" later appears as 2.
const std::string kDefaults =
    "flag=false\non=true\ncount=7\nname=dflt\nwhere=/p\nlist=\ntri=default\nlevel=1\nrest=\n";

// The default values with some lines replaced.
std::string values(const std::vector<std::pair<std::string, std::string>>& changed) {
  // Names that match no default line are ignored without notice, so a misspelled name in a test
  // case yields the plain defaults. If a name occurs twice, the later entry wins.
  std::string out;
  std::size_t i = 0;
  while (i < kDefaults.size()) {
    // Relies on every line of the defaults ending in a newline. Without the last one, find would
    // return npos, i would wrap round to 0 and the loop would never end.
    std::size_t j = kDefaults.find('\n', i);
    std::string l = kDefaults.substr(i, j - i);
    std::string name = l.substr(0, l.find('='));
    // Only the name before the equals sign is compared, so {"count", "5 (set)"} turns "count=7"
    // into "count=5 (set)".
    for (const auto& [n, v] : changed)
      if (n == name) l = n + "=" + v;
    out += l + "\n";
    i = j + 1;
  }
  return out;
}

TEST(PrefsCmdline, SummaryLayoutIsExact) {
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  // The expected lines are literals because the line helper computes the padding itself, and a
  // mistake shared by helper and program would otherwise pass.
  Child r = run("parse", {"-help"});
  // Spelled out once: an advanced boolean with default true, padded to
  // column 18, and a 14-character string option.
  EXPECT_NE(r.out.find("\nAdvanced options: \n -addprefsto xxx    file to add new prefs to\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n -on                log actions (default true)\n"), std::string::npos);
}

TEST(PrefsCmdline, UsageErrorsPrintTheMessageAndExit2) {
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  // The program path differs between builds, so it is added when comparing. An entry without a
  // message expects nothing at all on the error stream.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // after "<program>: "
  };
  // The cases fix several rules. An unknown option is named without its value, so "-nope=3" is
  // reported as "-nope". A lone dash counts as an option, not as a positional word. Integers take
  // no plus sign and must fit, and booleans accept only lower-case words. A second equals sign is
  // refused for text options too, so "-name=a=b" does not set the name to "a=b".
  const std::vector<Case> cases = {
      {{"-help"}, ""},
      {{"-bogus"}, "unknown option `-bogus'.\n"},
      {{"-flag", "-nope=3"}, "unknown option `-nope'.\n"},
      {{"-"}, "unknown option `-'.\n"},
      {{"-count"}, "option `-count' needs an argument.\n"},
      {{"-name"}, "option `-name' needs an argument.\n"},
      {{"-count", "x"}, "wrong argument `x'; option `-count' expects an integer.\n"},
      {{"-count=1.5"}, "wrong argument `1.5'; option `-count' expects an integer.\n"},
      {{"-count=+4"}, "wrong argument `+4'; option `-count' expects an integer.\n"},
      {{"-count=99999999999"},
       "wrong argument `99999999999'; option `-count' expects an integer.\n"},
      {{"-flag=maybe"}, "wrong argument `maybe'; option `-flag' expects a boolean.\n"},
      {{"-flag=TRUE"}, "wrong argument `TRUE'; option `-flag' expects a boolean.\n"},
      {{"-flag=a=b"}, "Garbled argument -flag.\n"},
      {{"-name=a=b"}, "Garbled argument -name.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Child r = run("parse", c.args);
    EXPECT_EQ(r.code, 2);
    // The streams are checked separately: the message goes to standard error and the summary to
    // standard output. For -help there is no message, yet the exit code is still 2.
    EXPECT_EQ(r.err, c.err.empty() ? "" : kProg + ": " + c.err);
    EXPECT_EQ(r.out, usage());
  }
}

TEST(PrefsCmdline, AnonymousArgumentWithoutRestIsRefused) {
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  GTEST_SKIP() << "every program's start-up declares `rest`; a program without it is needed";
  Child r = run("parse", {"root"}, "PARIVO_TESTPROG_NOREST=1");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Anonymous arguments not allowed\n" + usage());
}

TEST(PrefsCmdline, ValueRejectedByItsParserIsFatalWithTheSummary) {
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  // The option itself is well formed and "mid" is an acceptable string, so the refusal comes from
  // the preference's own parser. That path differs from a usage error: the code is 3, and the
  // message and the summary both go to standard error.
  Child r = run("parse", {"-level", "mid"});
  EXPECT_EQ(r.code, 3);
  // The message is followed by a space and a newline before the summary, and one more newline ends
  // the output. The comparison is exact, so this spacing counts.
  EXPECT_EQ(r.err, "Fatal error: level must be low or high, not mid \n" + usage() + "\n");
  EXPECT_EQ(r.out, "");
}

TEST(PrefsCmdline, OptionsSetTheirPreferences) {
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  // Only the differences from the defaults are listed, and the comparison covers all preferences,
  // so an option that also disturbs another one fails.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> changed;
  };
  // A boolean takes a value only after an equals sign, so in "-flag x" the x is a positional word.
  // A text option takes the next word even if it starts with a dash, and also when nothing follows
  // its equals sign. Repeating a single-valued option keeps the last value, while lists grow at
  // the front: a, b, c give "c,b,a". For tri, yes and true mean true, auto and default mean
  // default, and the other words tried, even "nonsense", mean false.
  const std::vector<Case> cases = {
      {{}, {}},
      {{"-flag"}, {{"flag", "true (set)"}}},
      {{"-flag=true"}, {{"flag", "true (set)"}}},
      {{"-flag=false", "-on=false"}, {{"flag", "false (set)"}, {"on", "false (set)"}}},
      {{"-flag", "x"}, {{"flag", "true (set)"}, {"rest", "x (set)"}}},
      {{"-count", "5"}, {{"count", "5 (set)"}}},
      {{"-count=5"}, {{"count", "5 (set)"}}},
      {{"-count=-3"}, {{"count", "-3 (set)"}}},
      {{"-count", "1", "-count", "2"}, {{"count", "2 (set)"}}},
      {{"-name", "x y"}, {{"name", "x y (set)"}}},
      {{"-name=x y"}, {{"name", "x y (set)"}}},
      {{"-name=", "v"}, {{"name", "v (set)"}}},
      {{"-name", "-flag"}, {{"name", "-flag (set)"}}},
      {{"-nm", "aliased"}, {{"name", "aliased (set)"}}},
      {{"-where", "/q"}, {{"where", "/q (set)"}}},
      {{"-list", "a", "-list=b", "-list", "c"}, {{"list", "c,b,a (set)"}}},
      {{"-tri", "yes"}, {{"tri", "true (set)"}}},
      {{"-tri=true"}, {{"tri", "true (set)"}}},
      {{"-tri=false"}, {{"tri", "false (set)"}}},
      {{"-tri=no"}, {{"tri", "false (set)"}}},
      {{"-tri=nonsense"}, {{"tri", "false (set)"}}},
      {{"-tri", "auto"}, {{"tri", "default (set)"}}},
      {{"-tri", "default"}, {{"tri", "default (set)"}}},
      {{"-level=high"}, {{"level", "2 (set)"}}},
      {{"r1", "r2"}, {{"rest", "r2,r1 (set)"}}},
  };
  // The arguments are joined into the trace, since many cases start with the same option and the
  // first word alone would not identify the failing one.
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    Child r = run("parse", c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // The "(set)" mark appears even when the given value equals the default, as with
    // "-flag=false", so the child tracks being set apart from the value.
    EXPECT_EQ(r.out, values(c.changed));
  }
}

TEST(PrefsCmdline, ScanRecordsWithoutChangingAnything) {
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  // A scan files values under the name as typed, so the alias stays "nm" and is not turned into
  // "name". The bare -flag is recorded as "true".
  Child r = run("scan", {"-list", "a", "-list", "b", "-flag", "-count=4", "-nm", "z", "r1", "r2"});
  EXPECT_EQ(r.code, 0) << r.err;
  // Records come sorted by name, with repeated options joined newest first. The full default
  // listing after them shows that no preference was changed.
  EXPECT_EQ(r.out, "count:4\nflag:true\nlist:b,a\nnm:z\nrest:r2,r1\n" + kDefaults);
}

TEST(PrefsCmdline, ScanStopsOnUsageErrorsToo) {
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  // A scan stores no value in a preference, but it still checks that an integer option gets an
  // integer.
  Child r = run("scan", {"-count", "x"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, kProg + ": wrong argument `x'; option `-count' expects an integer.\n");
}

TEST(PrefsCmdline, DefaultsThenProfileThenCommandLine) {
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  namespace fs = std::filesystem;
  // The random number in the name keeps test runs that share the temporary directory from using
  // each other's files.
  fs::path dir =
      fs::temp_directory_path() / ("parivo_prefs_order_" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child reads it. The profile is later named "p", without the extension.
  std::ofstream(dir / "p.prf") << "count = 3\nname = fromprofile\nlist = p1\nlist = p2\n";
  // The directory is quoted because it becomes part of a shell command, and a temporary path may
  // contain spaces.
  Child r =
      run("profile", {"-count", "9", "-list", "c1"},
          "PARIVO_TESTPROG_DIR=" + Putil::quotes(dir.string()) + " PARIVO_TESTPROG_PROFILE=p");
  EXPECT_EQ(r.code, 0) << r.err;
  // The later source replaces a single value, so 9 beats the profile's 3, while name keeps what
  // the profile gave it. List values from both sources are kept, newest first: p1, then p2, then
  // c1 gives "c1,p2,p1".
  EXPECT_EQ(
      r.out,
      values({{"count", "9 (set)"}, {"name", "fromprofile (set)"}, {"list", "c1,p2,p1 (set)"}}));
  fs::remove_all(dir);
}

// The server's side: a process that never saw the values gets every one of
// them from the dump.
TEST(PrefsCmdline, DumpRestoresEveryValueInAFreshRegistry) {
  // Three processes take part: one parses the arguments and dumps to a file, a second loads that
  // file, and a third parses the same arguments to supply the expected output.
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  namespace fs = std::filesystem;
  fs::path file =
      fs::temp_directory_path() / ("parivo_prefs_dump_" + std::to_string(std::random_device{}()));
  // Each of the nine printed preferences gets a value other than its default. One left at its
  // default would look restored even if the dump had dropped it.
  const std::vector<std::string> args = {
      "-flag", "-on=false", "-count=-5", "-nm",  "a b", "-where", "/x",   "-list",
      "l1",    "-list",     "l2",        "-tri", "yes", "-level", "high", "r1"};
  std::string env = "PARIVO_TESTPROG_FILE=" + Putil::quotes(file.string());
  Child dumped = run("dump", args, env);
  // Stops the test here on failure, since loading only makes sense after a successful dump.
  ASSERT_EQ(dumped.code, 0) << dumped.err;
  // The loading process gets no arguments, so whatever differs from the defaults can only come
  // from the file.
  Child loaded = run("load", {}, env);
  EXPECT_EQ(loaded.code, 0) << loaded.err;
  Child parsed = run("parse", args);
  // The same values; only the explicitly-set marks stay behind.
  EXPECT_EQ(loaded.out, Util::replacesubstring(parsed.out, " (set)", ""));
  // Guards against an empty success: if both processes printed plain defaults, the comparison
  // above would pass without anything having been restored.
  EXPECT_NE(loaded.out, kDefaults);
  fs::remove(file);
}

// Without HOME the program starts; only writing the default log needs it.
TEST(PrefsCmdline, MissingHomeOnlyMattersToTheLog) {
  PV_POSIX_ONLY("runs the test program through the POSIX shell and env");
  // The extra text is an option of env here, not an assignment, and it removes the variable
  // altogether instead of leaving it empty.
  Child r = run("parse", {}, "-u HOME");
  EXPECT_EQ(r.code, 0) << r.err;
  // The entry reaches standard error before the log file's name is needed, so the message is not
  // lost when the lookup of HOME fails and the program ends with code 3.
  r = run("log", {}, "-u HOME");
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.err, "entry\nFatal error: Environment variable HOME not found\n");
  // With the Windows rules switched on, a missing HOME is no error. USERPROFILE and PARIVO are
  // removed as well, so values from the tester's own environment cannot decide the result, and the
  // fallback is the root of drive C.
  r = run("logname", {}, "-u HOME -u USERPROFILE -u PARIVO PARIVO_TESTPROG_WIN=1");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "c:/parivo.log\n");
  // The single quotes keep the shell from treating the backslashes as escapes, so the child sees
  // C:\Users\me. With HOME gone, that directory is used and the file name is joined to it with a
  // backslash.
  r = run("logname", {}, "-u HOME -u PARIVO USERPROFILE='C:\\Users\\me' PARIVO_TESTPROG_WIN=1");
  EXPECT_EQ(r.out, "C:\\Users\\me\\parivo.log\n");
}

}  // namespace
