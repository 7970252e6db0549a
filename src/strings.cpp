#include "strings.h"

#include <cctype>

#include "pbase/prefs.h"

namespace Strings {
namespace {

// Every text ends with a line feed; "running" gets the preference
// reference appended when the manual is built.
std::vector<section> writtenSections() {
  return {
      {"about", "About Parivo",
       R"TXT(About Parivo

Parivo File Synchronizer
Version 2.46.13

This is the manual of Parivo, version 2.46.13. It is built into the
program: "parivo -doc topics" lists its sections, "parivo -doc <topic>"
prints one of them and "parivo -doc all" prints the whole manual.
)TXT"},
      {"", "Overview",
       R"TXT(Overview

Parivo is a file synchronizer. It keeps two copies of a directory tree,
called replicas, in agreement when both may be changed independently: on
two disks of one machine, or on two machines reached over a network.

Each run finds what changed in each replica since the last successful
synchronization, pairs the changes path by path and proposes what to do:
copy a changed file to the replica where it did not change, create what was
created, delete what was deleted. When the same path was changed in both
replicas in different ways, that is a conflict: Parivo proposes nothing and
asks you to decide. You confirm or change every proposal (or, in batch
mode, let the safe proposals stand and skip the conflicts); then Parivo
propagates the changes in both directions and records the new common
state, so that the next run knows what changed after it.

Parivo is meant for people who keep the same files in more than one place
(a desktop and a laptop, a machine at work and one at home, a computer and
a server) and change them in either place. It is careful with your data:
it never overwrites a file that changed since it looked at it, it copies
new contents into a temporary file first and moves it into place only when
the copy is complete, and an interrupted run leaves every replica in a
state that the next run can recover from.

A remote replica is served by a second copy of Parivo running on the other
machine, started through a remote shell such as ssh or already listening on
a TCP port. Only changed parts of changed files travel over the network.

There are two programs: "parivo-text", with a text interface, and
"parivo-gtk", with a graphical window that also contains the text
interface. Both behave the same way and read the same profiles.
)TXT"},
      {"", "Preface",
       R"TXT(Preface
)TXT"},
      {"people", "People",
       R"TXT(People

Parivo is written and maintained by the Parivo authors: the people who
have contributed code, documentation, tests and reports to it. The history
of the source repository records who did what.
)TXT"},
      {"lists", "Mailing Lists and Bug Reporting",
       R"TXT(Mailing Lists and Bug Reporting

Questions, ideas and reports about Parivo are welcome in the project's
issue tracker. When you report a problem, please give:

  - the output of "parivo -version" on both machines;
  - the operating systems and file systems of both replicas;
  - the exact command line, and the profile if you use one;
  - what you expected and what happened, with the messages shown;
  - where possible, the output of the run with "-debug all" added.

Please remove anything private (host names, user names, paths) from what
you send. Never send the contents of the archive files of the program
directory without looking at them first: they list the names of all your
files.
)TXT"},
      {"status", "Development Status",
       R"TXT(Development Status

Parivo is under active development. Its design is settled: the formats of
the archive files and the protocol between the two copies of the program
change only with the major version (the first two numbers of the version),
and both ends of a connection must have the same major version.

Not every part is finished in this version: the text interface and the
graphical interface are being completed, and some commands described in
this manual may answer that they are not available yet. Everything that is
available is tested on every change, on Linux and on Windows.
)TXT"},
      {"copying", "Copying",
       R"TXT(Copying

Parivo is free software, distributed under the MIT licence:

  Copyright (c) the Parivo authors

  Permission is hereby granted, free of charge, to any person obtaining a
  copy of this software and associated documentation files (the
  "Software"), to deal in the Software without restriction, including
  without limitation the rights to use, copy, modify, merge, publish,
  distribute, sublicense, and/or sell copies of the Software, and to permit
  persons to whom the Software is furnished to do so, subject to the
  following conditions:

  The above copyright notice and this permission notice shall be included
  in all copies or substantial portions of the Software.

  THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS
  OR IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF
  MERCHANTABILITY, FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN
  NO EVENT SHALL THE AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM,
  DAMAGES OR OTHER LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR
  OTHERWISE, ARISING FROM, OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE
  USE OR OTHER DEALINGS IN THE SOFTWARE.

The file LICENSE in the source distribution holds the same text.
)TXT"},
      {"ack", "Acknowledgements",
       R"TXT(Acknowledgements

Parivo builds on the work of many: the authors of the compilers,
libraries, operating systems and tools it is made and tested with, and
everyone who has reported a problem or suggested an improvement. Thank you.
)TXT"},
      {"install", "Installation",
       R"TXT(Installation

Parivo is one program, installed on every machine that holds a replica.
Both machines of a remote synchronization need the same major version of
Parivo (the first two numbers that "parivo -version" prints).

Running a binary
  Put "parivo-text" (or "parivo-gtk", for the window) somewhere on your
  search path, under the name "parivo" if you like. On Linux, also install
  the helper "parivo-fsmonitor" in the same directory: Parivo starts it to
  learn which files changed (see the preference "watch"). Check the
  installation with

      parivo -version

  On a machine that serves a remote replica through ssh, the program must
  be found by the remote shell under the name "parivo" (or the name given
  by the preference "servercmd").

Upgrading
  Upgrade both machines together when the major version changes. A new
  major version may not read the archives of an older one: it then treats
  the next run as a first run, which is safe but slower, and lists every
  file that differs between the replicas.

Building from source on Unix and Mac OS X
  You need a C++20 compiler (g++ 12 or later), CMake, Ninja and the
  development files of OpenSSL's crypto library. In the source directory:

      cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
      ninja -C build parivo-text

  The program is build/parivo-text. "ninja -C build install" installs it.
  "make run ARGS=..." builds the program alone and runs it, and
  "make test" builds and runs the test suite.

Building on Windows
  The Windows program is built with the mingw-w64 cross-compiler, from a
  Unix machine, with the toolchain file cmake/mingw-w64.cmake:

      cmake -S . -B build/win -G Ninja \
        -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
      ninja -C build/win parivo-text

  It is a console program and handles Unicode file names.

Installation options
  Parivo keeps its files (profiles, archives, the fingerprint cache) in the
  program directory, ".parivo" in your home directory unless the
  environment variable PARIVO names another directory. The log goes to
  "parivo.log" in your home directory unless the preference "logfile" says
  otherwise.
)TXT"},
      {"tutorial", "Tutorial",
       R"TXT(Tutorial

This tutorial shows how to synchronize two directories, first on one
machine and then across two.

Preparing
  Make two small directories to play with:

      mkdir a.tmp
      echo hello > a.tmp/a
      mkdir a.tmp/d
      echo one > a.tmp/d/f
      cp -r a.tmp b.tmp

Local use
  Synchronize them:

      parivo a.tmp b.tmp

  The first run has nothing to compare with, so it records the state of
  both replicas. Since they hold the same files, there is nothing to do.
  Now change both:

      echo changed > a.tmp/a
      rm b.tmp/d/f
      echo new > b.tmp/n

  and run "parivo a.tmp b.tmp" again. Parivo lists every changed path with
  a proposed action, one line each:

      changed  ---->           a
               <---- deleted   d/f
               <---- new file  n

  The left column describes the change in the first replica, the right
  column the change in the second, and the arrow the proposed direction.
  Press Return (or "f") to follow the proposal, ">" or "<" to choose a
  direction, "/" to skip the path, and "?" for the list of all commands.
  After the last item Parivo asks whether to proceed; "y" propagates the
  changes. Run it once more and it finds nothing to do.

  Now make a conflict:

      echo left > a.tmp/a
      echo right > b.tmp/a

  Parivo shows "<-?->" for a: both versions changed, and it cannot know
  which you want. Look at the differences with "d", then choose ">" or
  "<", or skip the file with "/" and deal with it later.

  With "-batch" Parivo asks nothing: it propagates every change that does
  not conflict and skips the conflicts. With "-auto" it asks only about the
  conflicts.

Remote use
  A root of the form ssh://host/path names a directory on another machine,
  reached with ssh; the path is relative to your home directory there
  (write ssh://host//abs/path for an absolute path). The remote machine
  needs Parivo installed too:

      parivo a.tmp ssh://remote.example/b.tmp

  Parivo starts "parivo -server" on the remote machine through ssh and
  talks to it over the ssh connection. Passwords and passphrases are asked
  as ssh asks them.

  Instead of ssh, a copy of Parivo can listen on a TCP port:

      parivo -socket 5000               (on the server)
      parivo a.tmp socket://server.example:5000/b.tmp    (on the client)

  The socket mode neither encrypts nor authenticates anything: anyone who
  can reach the port can read and change the replicas of that server's
  user. Use it only on a network you trust completely, or through a tunnel.

Synchronizing all your files
  Once the trial works, write a profile (see "Profiles" in the section
  "running") that names the two roots, the paths you want synchronized
  and the files to ignore:

      root = /home/me
      root = ssh://laptop.example//home/me
      path = documents
      path = projects
      ignore = Name *.o
      ignore = Name {.cache,tmp}

  Save it as ~/.parivo/mine.prf and run "parivo mine". Keep a backup of
  your files before the first large synchronization: a mistake in the
  roots can propose to delete a lot, and Parivo asks for a confirmation
  when a whole replica or path appears to have been emptied.

More than two machines
  Parivo synchronizes pairs of replicas. To keep three or more machines in
  agreement, choose one as the hub and synchronize every other machine
  with it, always in a star, never in a ring: a ring makes every change
  travel around it and turns changes made at the same time into conflicts
  on several machines.
)TXT"},
      {"basics", "Basic Concepts",
       R"TXT(Basic Concepts

Roots
  A replica's root is the directory at its top. A root is a local path
  (relative to the current directory, or absolute), or a remote one:

      ssh://[user@]host[:port]/path    through ssh
      rsh://[user@]host/path           through rsh
      socket://host:port/path          through a TCP socket

  A run has exactly two roots, at most one of them remote. The order in
  which you give them decides which is "first" (left) in the display.

Paths
  A path is a name relative to the roots, such as "projects/report.txt";
  the empty path stands for the roots themselves. The preference "path"
  limits a run to some paths and everything below them.

What is an update?
  For each replica, Parivo keeps an archive: the state of every path after
  the last synchronization. A path is updated in a replica when its
  contents, its kind (file, directory, symbolic link) or its synchronized
  properties differ from what the archive recorded. Parivo looks at
  modification times and sizes first and compares contents by fingerprint
  (a checksum) when they say that a file may have changed.

What is a conflict?
  A path is in conflict when it was updated in both replicas and the two
  new states differ. A path updated the same way in both replicas is simply
  recorded as synchronized. A path updated in one replica only is copied
  to the other.

Reconciliation
  Pairing the updates of both replicas path by path, and proposing a
  direction for each, is reconciliation. The result is the list of items
  you see: for each, what happened on each side and the proposed arrow.
  Nothing is changed on disk until you proceed. Preferences such as
  "prefer" and "force" change the proposals for you.
)TXT"},
      {"failures", "Invariants",
       R"TXT(Invariants

Parivo is built so that these hold at every moment, even when a run is
interrupted, a machine fails or the network goes down:

  - Every file in a replica holds either its old contents or its new
    contents, never a mixture: new contents are written under a temporary
    name and renamed into place once complete.
  - A file changed after Parivo looked at it is never overwritten: before
    replacing or deleting a path, Parivo checks that it is still as found;
    if not, that item fails and nothing is lost.
  - The archives move forward only together: the new archives are written
    on both hosts and installed only when both agree. After an interruption
    the next run starts from the last agreed state, so a change is at worst
    proposed again, never forgotten.
  - Files that you did not change are never modified.

Caveats
  - Changes made while Parivo propagates may be caught by the checks above
    (the item fails) but not always: do not edit files during a run.
  - Two files whose names differ only in letter case cannot live in a
    replica on a file system that ignores case; Parivo refuses such items
    instead of merging them.
  - The archive is not a backup. Use the preferences "backup" and
    "backuplocation" to keep old versions of the files Parivo replaces.
  - If you lose a replica, do not synchronize it in its empty state: Parivo
    would propose to delete everything in the other replica (it asks first,
    see "confirmbigdel").
)TXT"},
      {"", "Reference Guide",
       R"TXT(Reference Guide

This part of the manual describes how to run Parivo, its files and every
one of its preferences.
)TXT"},
      {"running", "Running Parivo",
       R"TXT(Running Parivo

The program directory
  Parivo keeps its own files in the program directory: ".parivo" in your
  home directory, or the directory named by the environment variable
  PARIVO. It holds your profiles (files ending in ".prf") and, for each
  replica and pair of roots, files whose names start with two letters and
  end with a hash of the roots:

      ar...   the archive: the state after the last synchronization
      tm...   a new archive being installed
      sc...   a new archive written but not yet agreed by both hosts
      lk...   a lock, held while a run uses the archive
      fp...   the fingerprint cache, which saves recomputing checksums

  Archive files are written only by Parivo. Deleting the archives of a pair
  of roots is safe: the next run is then a first run, which treats every
  difference between the replicas as a conflict. A lock file left by a run
  that was killed is reported with its name; remove it when you are sure no
  other run is active.

  A file "DANGER.README" in the home directory of a host means that a run
  was interrupted in the middle of a two-step rename; it says which files
  to check. Parivo refuses to run until you have checked them and removed
  the file.

Preferences
  Everything Parivo can be told is a preference. Each one can be given on
  the command line as an option ("-batch", "-ignore 'Name *.o'") or in a
  profile as a line ("batch = true", "ignore = Name *.o"). "parivo -help"
  lists them briefly; the reference at the end of this section explains
  each one. Command-line values win over the profile's.

Profiles
  A profile is a file in the program directory, named for instance
  "work.prf"; "parivo work" runs with it. Each line is blank, a comment
  starting with "#", a preference setting "name = value", or an include
  line "include other" that reads the profile "other" at that place. A
  preference that takes a list (such as "path" or "ignore") gains one value
  per line. Without a profile name Parivo uses "default.prf". A sample:

      # Synchronize my documents with the laptop.
      root = /home/me
      root = ssh://laptop.example//home/me
      path = documents
      path = mail
      ignore = Name *~
      ignore = Name .*.swp
      ignore = Path documents/scratch
      backup = Name *
      log = true

  Another, for a nightly job without questions:

      include work
      batch = true
      terse = true

Path patterns
  The preferences "ignore", "ignorenot", "follow", "backup", "merge" and
  others take patterns that select paths:

      Name GLOB        the last name of the path matches GLOB
      Path GLOB        the whole path matches GLOB
      BelowPath GLOB   the path or a path below it matches GLOB
      Regex RE         the whole path matches the regular expression RE

  In a glob, "*" matches any text and "?" one character (neither matches
  "/"), [abc] matches one of a set, and {a,b} either alternative. An
  ignored directory is ignored with everything below it.

Backups
  With "backup = Name *" Parivo keeps the old version of every file it
  overwrites or deletes. By default backups go to a central directory,
  "backup" inside the program directory ("backupdir" names another one);
  with "backuplocation = local" they are kept beside the files, under names
  like ".bak.1.report.txt". "maxbackups" says how many old versions of
  each file are kept.

Merging conflicting versions
  For a file in conflict you can ask for a merge ("m" in the text
  interface). The preference "merge" associates a merge command with a
  pattern:

      merge = Name *.txt -> diff3 -m CURRENT1 CURRENTARCH CURRENT2 > NEW

  CURRENT1 and CURRENT2 stand for the two versions, CURRENTARCH for the
  last common version when a backup of it exists ("backupcurr"), and NEW
  for the file the command writes. When the command succeeds, the result
  replaces the file in both replicas ("confirmmerge" asks first).

The user interface
  Each changed path is one line: the change in the first replica, an
  arrow, the change in the second replica, and the path. The arrows:

      ---->    copy from the first replica to the second
      <----    copy from the second replica to the first
      <-?->    conflict: nothing will be done unless you decide
      <-M->    merge the two versions
      --?->    (and <-?--) the direction, but some files below could not
               be read; those are left alone
      error    the path could not be compared

  In the text interface each item is a question. Its commands:

      Return, f, space   follow the proposal
      >  .               propagate from the first replica to the second
      <  ,               propagate from the second replica to the first
      /                  skip this path
      m                  merge the versions
      d                  show the differences
      x                  show details
      l  L               list all proposals, with or without details
      I                  ignore this path from now on (added to the profile)
      E                  ignore all files with this extension
      N                  ignore all files with this name
      p  b               go back to the previous item
      g                  proceed at once with the changes as chosen
      q                  quit without propagating anything
      ?                  list the commands

  The graphical interface shows the same items in a list, with the same
  commands in its menus and toolbar.

Exit codes
  The text interface ends with one of these statuses:

      0   everything was synchronized, or there was nothing to do
      1   some paths were skipped or only partly transferred, none failed
      2   some path failed; also for a usage error on the command line
      3   a fatal error, or the run was interrupted

Preference reference
  Every preference, with its argument: "xxx" is a text, "n" a number; a
  preference without an argument is a switch, set by "-name" or
  "-name=true" on the command line and "name = true" in a profile.

)TXT"},
      {"ssh", "Installing Ssh",
       R"TXT(Installing Ssh

Parivo reaches a remote replica through a remote shell, normally ssh. It
starts the shell itself and talks to the copy of Parivo that the shell
starts on the other machine, so ssh must work from the command line first:

      ssh remote.example parivo -version

must print the version of the remote Parivo.

Unix and Mac OS X
  Most systems come with an ssh client and server. To avoid typing a
  password at every run, make a key pair with "ssh-keygen", copy the
  public key to the remote machine's ~/.ssh/authorized_keys, and use an
  agent ("ssh-agent", "ssh-add") to hold the key's passphrase. The
  preferences "sshcmd" and "sshargs" name another ssh program and add
  arguments, for example a port or an identity file.

Windows
  Install an ssh client that works from the Windows command prompt and
  put it on the search path, or name it with "sshcmd". Parivo passes
  prompts for passwords and host keys from ssh to its interface where the
  system allows it; a key held by an agent avoids them altogether. A
  Windows machine can serve a replica through ssh when an ssh server runs
  on it and Parivo is found on its search path.
)TXT"},
      {"news", "Changes in Version 2.40.16",
       R"TXT(Changes in Version 2.40.16

  - The archive format and the protocol are those of the major version
    2.46; both ends of a connection must run it.
  - Update detection uses a file watcher (on Linux, the helper
    "parivo-fsmonitor") to learn which paths changed.
  - Backups can be kept in a central directory or beside the files.
  - File names are handled as Unicode on every system, including Windows.
  - The manual is built into the program ("parivo -doc topics").
)TXT"},
      {"", "Junk",
       R"TXT(Junk

References used while writing this manual: the program's own option
summary ("parivo -help") and its full preference documentation
("parivo -prefsdocs").
)TXT"},
  };
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  std::size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
}

// "{\\cmd text}" (a command of lowercase letters, a blank, a text without
// braces) becomes the text.
std::string dropBraceCommands(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '\\') {
      std::size_t j = i + 2;
      while (j < s.size() && s[j] >= 'a' && s[j] <= 'z') j++;
      if (j > i + 2 && j < s.size() && s[j] == ' ') {
        std::size_t k = s.find_first_of("{}", j + 1);
        if (k != std::string::npos && s[k] == '}') {
          out += s.substr(j + 1, k - j - 1);
          i = k + 1;
          continue;
        }
      }
    }
    out += s[i++];
  }
  return out;
}

// "\\name{text}" (a text without braces) becomes the text; with two
// arguments, the second one in quotes after "Section".
std::string dropArgCommand(const std::string& s, const std::string& name, bool sectionRef) {
  std::string out;
  const std::string open = "\\" + name + "{";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = s.find(open, i);
    if (at == std::string::npos) break;
    std::size_t a = at + open.size();
    std::size_t close = s.find_first_of("{}", a);
    if (close == std::string::npos || s[close] != '}') {
      out += s.substr(i, a - i);
      i = a;
      continue;
    }
    std::string arg = s.substr(a, close - a);
    std::size_t next = close + 1;
    if (sectionRef) {
      std::size_t c2 = next < s.size() && s[next] == '{' ? s.find_first_of("{}", next + 1)
                                                          : std::string::npos;
      if (c2 == std::string::npos || s[c2] != '}') {
        out += s.substr(i, next - i);
        i = next;
        continue;
      }
      arg = "Section '" + s.substr(next + 1, c2 - next - 1) + "'";
      next = c2 + 1;
    }
    out += s.substr(i, at - i) + arg;
    i = next;
  }
  return out + s.substr(std::min(i, s.size()));
}

std::string dropVerb(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t at = s.find("\\verb|", i);
    if (at == std::string::npos) break;
    std::size_t end = s.find('|', at + 6);
    if (end == std::string::npos) break;
    out += s.substr(i, at - i) + s.substr(at + 6, end - at - 6);
    i = end + 1;
  }
  return out + s.substr(std::min(i, s.size()));
}

// The documentation notation as plain paragraphs separated by line feeds.
std::string plainText(std::string s) {
  // A line break and the indentation after it are one blank.
  std::string joined;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\n') {
      joined += ' ';
      while (i + 1 < s.size() && s[i + 1] == ' ') i++;
    } else {
      joined += s[i];
    }
  }
  s = dropVerb(dropBraceCommands(joined));
  // Nested forms (\\emph{\\texttt{x}}) unwrap from the inside out.
  for (int round = 0; round < 4; round++) {
    std::string before = s;
    for (const char* c : {"ARG", "texttt", "emph"}) s = dropArgCommand(s, c, false);
    s = dropArgCommand(s, "sectionref", true);
    if (s == before) break;
  }
  replaceAll(s, "---", "--");
  replaceAll(s, "\\par", "\n");
  replaceAll(s, "\\_", "_");
  replaceAll(s, "\\$", "$");
  return s;
}

std::string argWord(Prefs::typeTag t) {
  switch (t) {
    case Prefs::typeTag::BOOL:
      return "";
    case Prefs::typeTag::INT:
      return " n";
    default:
      return " xxx";
  }
}

std::vector<section>& built() {
  static std::vector<section>* s = nullptr;
  if (s == nullptr) {
    s = new std::vector<section>(writtenSections());  // lives as long as the process
    for (section& x : *s)
      if (x.key == "running") x.text += preferenceReference();
  }
  return *s;
}

}  // namespace

std::string fillDoc(const std::string& doc, std::size_t indent, std::size_t width) {
  const std::string pad(indent, ' ');
  std::string out;
  std::string para;
  std::string text = plainText(doc);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line;
    std::size_t i = start;
    while (i < end) {
      while (i < end && text[i] == ' ') i++;
      if (i >= end) break;
      std::size_t j = text.find(' ', i);
      if (j == std::string::npos || j > end) j = end;
      std::string word = text.substr(i, j - i);
      // A word longer than the line stands alone on its line.
      if (!line.empty() && pad.size() + line.size() + 1 + word.size() > width) {
        out += pad + line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
      i = j;
    }
    if (!line.empty()) out += pad + line + "\n";
    start = end + 1;
  }
  return out;
}

std::string preferenceReference() {
  std::string out;
  for (const std::string& name : Prefs::list()) {
    Prefs::Documentation d = Prefs::documentation(name);
    if (d.doc.empty() && d.full.empty()) continue;
    out += "  -" + name + argWord(Prefs::typ(name)) + "\n";
    if (!d.full.empty())
      out += fillDoc(d.full, 6, 78);
    else
      out += fillDoc(d.doc, 6, 78);
    out += "\n";
  }
  return out;
}

const std::vector<section>& manualSections() {
  return built();
}

const section* find(const std::string& key) {
  for (const section& s : built())
    if (s.key == key) return &s;
  return nullptr;
}

void init() {}

}  // namespace Strings
