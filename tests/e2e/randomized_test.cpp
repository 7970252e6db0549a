// Whole runs of the text program in batch mode on random trees with random
// changes on both replicas (new contents, permissions only, deletions, new
// files and directories, a file and a directory swapped, the same new file
// on both sides, with equal or different permissions), locally and through a
// server, checked against a model of the reconciliation rules. Every seed
// goes through three rounds: a first synchronization (no archive), a later
// one, and a later one whose run is killed at a random moment (the client or
// the server, by a signal after a random number of output lines or at a
// commit step of the test build) and then run again to recover. After each
// round:
//  - every path changed on one side only holds the changed side's version
//    on both sides, and a conflict is left as it was on both sides;
//  - nothing that existed before the run is lost: every file is still at
//    its path on some side unless it was the last synchronized version
//    that the other side replaced or deleted;
//  - no temporary file of the program remains in either replica;
//  - a second run changes nothing (and says so when no conflict is left).
// Then a run with -prefer settles the conflicts, and both replicas must
// agree for the next round.
//
// Seeds: each case runs PARIVO_RANDOM_SEEDS seeds (default 3) of its own
// range, starting from PARIVO_RANDOM_FIRST_SEED (default 1). A failure names
// the seed and shows the scenario; one seed alone is replayed with
//   PARIVO_RANDOM_FIRST_SEED=<seed> PARIVO_RANDOM_SEEDS=1
//     build/test/tests/e2e_randomized_test --gtest_filter='*Runs/<Local|Remote>0'
// (`make check-long` runs many new seeds). The trees and changes of a seed
// are the same on every run; a signal after some lines of output lands
// about, not exactly, at the same moment. Under Wine (no permissions, no
// links, no signals) the local rows run the first two rounds; the rows
// through a server need the shell script remote shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/program_support.h"
#include "os.h"

namespace {

namespace fs = std::filesystem;
using TestSupport::Outcome;

#ifdef _WIN32
// Wine's file system keeps no POSIX permissions and makes no symbolic links.
constexpr bool kPosix = false;
#else
constexpr bool kPosix = true;
#endif

// ---- The model of a replica: every path below the root, parents first ----

struct Node {
  enum Kind { File, Dir, Link } kind = File;
  std::string data;  // a file's contents, a link's target
  int mode = 0;      // permission bits (files and directories)
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}
std::string parentOf(const std::string& p) {
  std::size_t i = p.rfind('/');
  return i == std::string::npos ? "" : p.substr(0, i);
}
bool within(const std::string& p, const std::string& top) {
  return top.empty() || p == top || (p.size() > top.size() && p.compare(0, top.size(), top) == 0 &&
                                     p[top.size()] == '/');
}

// Removes top and all below it from the tree.
void eraseWithin(Tree& tree, const std::string& top) {
  for (auto i = tree.begin(); i != tree.end();) i = within(i->first, top) ? tree.erase(i) : ++i;
}

const Node* find(const Tree& t, const std::string& p) {
  auto i = t.find(p);
  return i == t.end() ? nullptr : &i->second;
}
// The names directly below p (the root is "").
std::set<std::string> childNames(const Tree& t, const std::string& p) {
  std::set<std::string> out;
  for (const auto& [k, n] : t)
    if (k != p && within(k, p) && parentOf(k) == p) out.insert(p.empty() ? k : k.substr(p.size() + 1));
  return out;
}
// The subtree at p, keyed relative to p ("" for p itself).
Tree subtree(const Tree& t, const std::string& p) {
  Tree out;
  for (const auto& [k, n] : t)
    if (within(k, p)) out[k == p ? "" : k.substr(p.size() + 1)] = n;
  return out;
}
void erase(Tree& t, const std::string& p) {
  for (auto i = t.begin(); i != t.end();) i = within(i->first, p) ? t.erase(i) : std::next(i);
}
void put(Tree& t, const std::string& p, const Tree& sub) {
  erase(t, p);
  for (const auto& [k, n] : sub) t[k.empty() ? p : p + "/" + k] = n;
}
bool sameSubtree(const Tree& x, const Tree& y, const std::string& p) {
  return subtree(x, p) == subtree(y, p);
}

std::string describe(const Node* n) {
  if (!n) return "absent";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", n->mode);
  switch (n->kind) {
    case Node::Dir:
      return std::string("dir ") + mode;
    case Node::Link:
      return "link -> " + n->data;
    case Node::File:
      break;
  }
  std::string shown = n->data.size() <= 12 ? n->data : n->data.substr(0, 8) + "...";
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
  std::size_t h = std::hash<std::string>()(n->data) % 100000;
  return std::string("file ") + mode + " \"" + shown + "\" (" + std::to_string(n->data.size()) +
         " bytes #" + std::to_string(h) + ")";
}
std::string describe(const Tree& t, const std::string& indent = "    ") {
  std::string s;
  for (const auto& [k, n] : t) s += indent + (k.empty() ? "." : k) + ": " + describe(&n) + "\n";
  return s.empty() ? indent + "(empty)\n" : s;
}

// ---- The replicas on disk ----

// What a replica holds; names of the program's temporary files go to temps.
void readInto(const fs::path& dir, const std::string& rel, Tree& t, std::vector<std::string>& temps) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    std::string p = join(rel, name);
    if (name.rfind(Os::tempFilePrefix, 0) == 0) temps.push_back(p);
    fs::file_status st = e.symlink_status();
    Node n;
    if (fs::is_symlink(st)) {
      n.kind = Node::Link;
      n.data = fs::read_symlink(e.path()).string();
    } else {
      if (kPosix) n.mode = static_cast<int>(st.permissions() & fs::perms::mask);
      if (fs::is_directory(st)) {
        n.kind = Node::Dir;
      } else {
        n.data = TestSupport::readFile(e.path().string());
      }
    }
    t[p] = n;
    if (n.kind == Node::Dir) readInto(e.path(), p, t, temps);
  }
}
Tree readTree(const std::string& root, std::vector<std::string>* temps = nullptr) {
  Tree t;
  std::vector<std::string> found;
  readInto(root, "", t, found);
  if (temps) *temps = found;
  return t;
}

// Makes a replica hold the tree: what differs is removed or written anew.
// Every file written is a new one (a new inode, as editors do) with a
// modification time of its own, so that no change can hide from the fast
// check behind an equal size and time.
class DiskWriter {
 public:
  void write(const std::string& root, const Tree& want) {
    Tree have = readTree(root);
    for (auto i = have.rbegin(); i != have.rend(); ++i) {
      const Node* w = find(want, i->first);
      if (!w || w->kind != i->second.kind || (w->kind == Node::Link && w->data != i->second.data))
        fs::remove_all(root + "/" + i->first);
    }
    have = readTree(root);
    for (const auto& [p, n] : want) {
      std::string full = root + "/" + p;
      const Node* h = find(have, p);
      if (n.kind == Node::Dir && !h) fs::create_directory(full);
      if (n.kind == Node::Link && !h) fs::create_symlink(n.data, full);
      if (n.kind == Node::File && (!h || h->data != n.data)) {
        std::string tmp = root + "/" + parentOf(p) + "/#new";
        TestSupport::writeFile(tmp, n.data);
        fs::last_write_time(tmp, base_ + std::chrono::seconds(++writes_));
#ifdef _WIN32
        fs::remove(full);  // (no rename over a file there)
#endif
        fs::rename(tmp, full);
      }
    }
    // Permissions last (a file written anew has the default ones),
    // children before their directory.
    if (!kPosix) return;
    for (auto i = want.rbegin(); i != want.rend(); ++i)
      if (i->second.kind != Node::Link)
        fs::permissions(root + "/" + i->first, static_cast<fs::perms>(i->second.mode),
                        fs::perm_options::replace);
  }

 private:
  fs::file_time_type base_ = fs::file_time_type::clock::now() - std::chrono::hours(48);
  int writes_ = 0;
};

// ---- Random trees and changes ----

class Rng {
 public:
  explicit Rng(std::uint64_t seed) : g_(seed) {}
  int below(int n) { return static_cast<int>(g_() % static_cast<std::uint64_t>(n)); }
  bool chance(int percent) { return below(100) < percent; }
  std::uint64_t next() { return g_(); }

 private:
  std::mt19937_64 g_;
};

const char* const kNames[] = {"a", "b", "c", "d", "e", "f g"};
const int kFileModes[] = {0644, 0755, 0600};
const int kDirModes[] = {0755, 0700};

int fileMode(Rng& r) {
  return kPosix ? kFileModes[r.below(3)] : 0;
}
int dirMode(Rng& r) {
  return kPosix ? kDirModes[r.below(2)] : 0;
}
int otherMode(Rng& r, const Node& n) {
  if (!kPosix) return 0;
  for (;;) {
    int m = n.kind == Node::Dir ? dirMode(r) : fileMode(r);
    if (m != n.mode) return m;
  }
}
// Small contents repeat often, so that both sides come to the same by
// chance; some are large enough for a transfer to take a while.
std::string contents(Rng& r) {
  int k = r.below(100);
  if (k < 65) return "v" + std::to_string(r.below(6)) + "\n";
  std::size_t size = k < 90 ? 100 + r.below(3000) : 40000 + r.below(160000);
  std::string s(size, '\0');
  std::uint64_t x = r.next();
  for (char& c : s) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(x >> 56);
  }
  return s;
}
Tree randomSubtree(Rng& r, int depth) {
  Tree t;
  int k = r.below(100);
  if (kPosix && k < 5) {
    t[""] = Node{Node::Link, std::string("../") + kNames[r.below(6)], 0};
  } else if (depth > 0 && k < 35) {
    t[""] = Node{Node::Dir, "", dirMode(r)};
    for (int i = r.below(4); i > 0; i--) put(t, kNames[r.below(6)], randomSubtree(r, depth - 1));
  } else {
    t[""] = Node{Node::File, contents(r), fileMode(r)};
  }
  return t;
}

// One change: the subtree at path replaced (or removed), or only the
// permissions of what is there.
struct Change {
  std::string path;
  enum Kind { Replace, Remove, Mode } kind = Replace;
  Tree sub;      // Replace
  int mode = 0;  // Mode
  Node::Kind of = Node::File;  // Mode: what the path must be

  std::string text() const {
    switch (kind) {
      case Remove:
        return "remove " + path;
      case Mode: {
        char m[16];
        std::snprintf(m, sizeof m, "%04o", mode);
        return "chmod " + std::string(m) + " " + path;
      }
      case Replace:
        break;
    }
    std::string s = "put " + path + " = " + describe(find(sub, ""));
    for (const auto& [k, n] : sub)
      if (!k.empty()) s += "; " + k + ": " + describe(&n);
    return s;
  }
  bool applyTo(Tree& t) const {
    std::string parent = parentOf(path);
    const Node* pn = find(t, parent);
    if (!parent.empty() && (!pn || pn->kind != Node::Dir)) return false;
    if (kind == Mode) {
      auto i = t.find(path);
      if (i == t.end() || i->second.kind != of || i->second.mode == mode) return false;
      i->second.mode = mode;
    } else if (kind == Remove) {
      if (!find(t, path)) return false;
      erase(t, path);
    } else {
      put(t, path, sub);
    }
    return true;
  }
};

// The file every replica keeps at its top, so that no side is ever emptied
// (which batch mode would question as a mass deletion).
const char* const kKeep = "0keep";

Change randomChange(Rng& r, const Tree& t) {
  std::vector<std::string> all, files, dirs{""};
  for (const auto& [k, n] : t) {
    if (k != kKeep) all.push_back(k);
    if (n.kind == Node::File) files.push_back(k);
    if (n.kind == Node::Dir) dirs.push_back(k);
  }
  Change c;
  int k = r.below(100);
  if (k < 20 && !files.empty()) {  // new contents
    c.path = files[r.below(static_cast<int>(files.size()))];
    Node n = t.at(c.path);
    std::string old = n.data;
    while (n.data == old) n.data = contents(r);
    c.sub[""] = n;
    return c;
  }
  if (k < 40 && kPosix && (files.size() + dirs.size() > 1)) {  // permissions only
    std::vector<std::string> both = files;
    both.insert(both.end(), dirs.begin() + 1, dirs.end());
    c.kind = Change::Mode;
    c.path = both[r.below(static_cast<int>(both.size()))];
    c.of = t.at(c.path).kind;
    c.mode = otherMode(r, t.at(c.path));
    return c;
  }
  if (k < 55 && !all.empty()) {  // deletion
    c.kind = Change::Remove;
    c.path = all[r.below(static_cast<int>(all.size()))];
    return c;
  }
  if (k < 70 && !all.empty()) {  // a file becomes a directory or the other way
    c.path = all[r.below(static_cast<int>(all.size()))];
    if (t.at(c.path).kind == Node::Dir) {
      c.sub[""] = Node{Node::File, contents(r), fileMode(r)};
    } else {
      c.sub[""] = Node{Node::Dir, "", dirMode(r)};
      for (int i = r.below(3); i > 0; i--) put(c.sub, kNames[r.below(6)], randomSubtree(r, 1));
    }
    return c;
  }
  // Something new (or in place of what has that name).
  c.path = join(dirs[r.below(static_cast<int>(dirs.size()))], kNames[r.below(6)]);
  c.sub = randomSubtree(r, 2);
  return c;
}

// The same change with other permissions for its top (a file or directory).
std::optional<Change> withOtherMode(Rng& r, Change c) {
  if (!kPosix) return std::nullopt;
  if (c.kind == Change::Mode) {
    Node n{c.of, "", c.mode};
    c.mode = otherMode(r, n);
    return c;
  }
  if (c.kind != Change::Replace || c.sub.at("").kind == Node::Link) return std::nullopt;
  c.sub.at("").mode = otherMode(r, c.sub.at(""));
  return c;
}

Tree randomTree(Rng& r) {
  Tree t;
  t[kKeep] = Node{Node::File, "keep\n", fileMode(r)};
  for (int i = 2 + r.below(4); i > 0; i--) put(t, kNames[r.below(6)], randomSubtree(r, 2));
  return t;
}

// Changes both sides from the same start, now one side, now both in the
// same way, now both with different permissions, now each its own.
void changeBoth(Rng& r, Tree& a, Tree& b, std::string& log) {
  for (int steps = 1 + r.below(6); steps > 0; steps--) {
    bool fromA = r.chance(50);
    Tree& from = fromA ? a : b;
    Tree& other = fromA ? b : a;
    const char* fromName = fromA ? "a" : "b";
    const char* otherName = fromA ? "b" : "a";
    Change c = randomChange(r, from);
    int how = r.below(100);
    if (how < 60) {
      if (c.applyTo(from)) log += std::string("  ") + fromName + ": " + c.text() + "\n";
    } else if (how < 75) {
      if (c.applyTo(from)) log += std::string("  ") + fromName + ": " + c.text() + "\n";
      if (c.applyTo(other)) log += std::string("  ") + otherName + ": " + c.text() + "\n";
    } else if (how < 88) {
      std::optional<Change> twin = withOtherMode(r, c);
      if (c.applyTo(from)) log += std::string("  ") + fromName + ": " + c.text() + "\n";
      if (twin && twin->applyTo(other))
        log += std::string("  ") + otherName + ": " + twin->text() + "\n";
    } else {
      if (c.applyTo(from)) log += std::string("  ") + fromName + ": " + c.text() + "\n";
      Change d = randomChange(r, other);
      if (d.applyTo(other)) log += std::string("  ") + otherName + ": " + d.text() + "\n";
    }
  }
}

// ---- What the reconciliation rules make of it ----

// The replicas after a batch run: every path changed on one side only takes
// the changed side's version; a path changed on both sides in the same way
// is left; anything else changed on both sides is a conflict, left as it is
// (for two directories, only their own permissions; their children are
// taken one by one).
struct Expected {
  Tree a, b;
  std::vector<std::string> conflicts;
};

class Oracle {
 public:
  Oracle(const Tree& a, const Tree& b, const Tree& o) : a_(a), b_(b), o_(o) {
    e_.a = a;
    e_.b = b;
    children("");
  }
  Expected result() const { return e_; }

 private:
  void children(const std::string& p) {
    std::set<std::string> names = childNames(a_, p), nb = childNames(b_, p), no = childNames(o_, p);
    names.insert(nb.begin(), nb.end());
    names.insert(no.begin(), no.end());
    for (const std::string& n : names) reconcile(join(p, n));
  }
  void reconcile(const std::string& p) {
    bool ca = !sameSubtree(a_, o_, p), cb = !sameSubtree(b_, o_, p);
    if (ca && !cb) oneSided(p, a_, e_.b);
    if (cb && !ca) oneSided(p, b_, e_.a);
    if (ca && cb) both(p);
  }
  // The other side still holds the last synchronized version.
  void oneSided(const std::string& p, const Tree& from, Tree& to) {
    const Node* f = find(from, p);
    const Node* o = find(o_, p);
    if (f && o && f->kind == Node::Dir && o->kind == Node::Dir) {
      if (f->mode != o->mode) to[p].mode = f->mode;
      std::set<std::string> names = childNames(from, p), no = childNames(o_, p);
      names.insert(no.begin(), no.end());
      for (const std::string& n : names)
        if (!sameSubtree(from, o_, join(p, n))) oneSided(join(p, n), from, to);
      return;
    }
    put(to, p, subtree(from, p));
  }
  void both(const std::string& p) {
    const Node* a = find(a_, p);
    const Node* b = find(b_, p);
    const Node* o = find(o_, p);
    if (!a && !b) return;
    if (a && b && a->kind == Node::Dir && b->kind == Node::Dir) {
      bool wasDir = o && o->kind == Node::Dir;
      bool pa = !wasDir || a->mode != o->mode, pb = !wasDir || b->mode != o->mode;
      if (a->mode != b->mode) {
        if (pa && pb) e_.conflicts.push_back(p + " (permissions)");
        else if (pa) e_.b[p].mode = a->mode;
        else e_.a[p].mode = b->mode;
      }
      children(p);
      return;
    }
    if (a && b && a->kind == Node::File && b->kind == Node::File) {
      // The same contents (new on both sides, or as they were on both) and
      // the same permissions; anything else, permissions alone too, is a
      // conflict.
      if (a->data == b->data && a->mode == b->mode) return;
    } else if (a && b && a->kind == Node::Link && b->kind == Node::Link && a->data == b->data) {
      return;
    }
    e_.conflicts.push_back(p);
  }

  const Tree &a_, &b_, &o_;
  Expected e_;
};

// ---- The runs ----

struct Row {
  bool remote;
  int chunk;
};
void PrintTo(const Row& r, std::ostream* os) {
  *os << (r.remote ? "through a server" : "local") << ", seed range " << r.chunk;
}

std::uint64_t envNumber(const char* name, std::uint64_t dflt) {
  try {
    return std::stoull(System::getenv(name));
  } catch (...) {
    return dflt;
  }
}

// Differences between what a replica holds and what it should.
std::string treeDiff(const Tree& want, const Tree& got) {
  std::set<std::string> paths;
  for (const auto& kv : want) paths.insert(kv.first);
  for (const auto& kv : got) paths.insert(kv.first);
  std::string s;
  for (const std::string& p : paths) {
    const Node* w = find(want, p);
    const Node* g = find(got, p);
    if (w && g && *w == *g) continue;
    s += "    " + p + ": expected " + describe(w) + ", found " + describe(g) + "\n";
  }
  return s;
}

class Randomized : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    if (GetParam().remote) PV_POSIX_ONLY("the fake remote shell is a shell script");
#ifndef _WIN32
    // The server's process id for a kill, and a commit step of its own.
    // The remote shell waits for its server: a server that outlives its
    // killed client is reaped at once (here no init may do it soon, and a
    // lock whose owner is a zombie looks held by a live run).
    TestSupport::writeFile(p_.at("fakessh"),
                           "#!/bin/sh\nwhile [ $# -gt 2 ]; do shift; done\nexec 3<&0\nPARIVO='" +
                               p_.at("serverdir") +
                               "' PARIVO_TEST_CRASH=\"$SERVER_CRASH\" \"$1\" \"$2\" <&3 3<&- &\n"
                               "echo $! > '" +
                               p_.at("serverpid") + "'\nwait $!\n");
    fs::permissions(p_.at("fakessh"), fs::perms::owner_all);
#endif
  }

  std::vector<std::string> args(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> a = p_.roots(GetParam().remote);
    a.push_back("-batch");
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Outcome run(const std::vector<std::string>& extra = {}) {
    Outcome o = p_.runArgs(args(extra), "/dev/null", "", true);
    transcript_ += "$ parivo" + (extra.empty() ? std::string() : " " + extra[0]) +
                   " -> status " + std::to_string(o.code) + "\n" + o.out;
    return o;
  }

  // One run stopped on the way: a signal to the client or the server after
  // `lines` lines of output, or a commit step of the test build's where
  // the chosen process ends as a crash would.
  void killedRun(Rng& r) {
#ifndef _WIN32
    bool server = GetParam().remote && r.chance(50);
    bool atStep = r.chance(30);
    const char* steps[] = {"prepareCommit", "commitArchive", "postCommitRemoved",
                           "postCommitArchive", "removeArchive"};
    std::string shell, what;
    int lines = 1 + r.below(14);
    if (atStep) {
      std::string step = steps[r.below(5)];
      shell = (server ? "SERVER_CRASH=" : "PARIVO_TEST_CRASH=") + step + " ";
      what = std::string(server ? "the server" : "the client") + " crashes at " + step;
    } else {
      what = std::string("SIGKILL to ") + (server ? "the server" : "the client") + " after " +
             std::to_string(lines) + " lines of output";
    }
    log_ += "  kill: " + what + "\n";
    fs::remove(p_.at("serverpid"));
    auto c = System::ops().open_process_full(p_.command(args(), "/dev/null", shell, true));
    std::string out;
    char buf[4096];
    int seen = 0;
    bool killed = false;
    while (std::size_t n = c->out->input(buf, sizeof buf)) {
      out.append(buf, n);
      seen += static_cast<int>(std::count(buf, buf + n, '\n'));
      if (!atStep && !killed && seen >= lines) {
        std::string pid = server ? TestSupport::readFile(p_.at("serverpid"))
                                 : std::to_string(c->pid());
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        if (!pid.empty()) {
          // (The process may have ended on its own meanwhile.)
          TestSupport::runCommand("kill -KILL " + pid + " 2>/dev/null; true", {});
          killed = true;
        }
      }
    }
    TestSupport::readAll(*c->err);
    System::ProcessStatus st = System::ops().close_process_full(std::move(c));
    // A server outlives its killed client a moment (it sees the connection
    // close), and until it has ended its locks are a live run's: the next
    // run waits for it as a user who retries would.
    if (GetParam().remote) {
      std::string pid = TestSupport::readFile(p_.at("serverpid"));
      while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
      if (!pid.empty())
        TestSupport::runCommand("i=0; while kill -0 " + pid +
                                    " 2>/dev/null && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); done",
                                {});
    }
    transcript_ += "$ parivo (" + what + ") -> " +
                   (st.kind == System::ProcessStatus::Kind::Exited
                        ? "status " + std::to_string(st.code)
                        : "signal " + std::to_string(st.code)) +
                   "\n" + out;
#else
    (void)r;
#endif
  }

  // The run after a killed one, and the user's recovery steps its messages
  // ask for: locks whose owner, the message says, is dead are deleted, and
  // so is the notice of a run interrupted in a two-step rename (the checks
  // it asks for are this test's own).
  Outcome runRecovering() {
    for (int attempt = 0;; attempt++) {
      Outcome o = run();
      if (attempt == 3) return o;
      const std::string danger = "Please consult the file ";
      std::size_t d = o.out.find(danger);
      if (d != std::string::npos) {
        d += danger.size();
        std::string notice = o.out.substr(d, o.out.find(", delete it", d) - d);
        transcript_ += "(" + notice + ":)\n" + TestSupport::readFile(notice);
        fs::remove(notice);
        continue;
      }
      if (o.out.find("the archives are locked") == std::string::npos) return o;
      std::istringstream lines(o.out);
      std::string l;
      int removed = 0;
      while (std::getline(lines, l)) {
        const std::string head = "The file ";
        std::size_t on = l.find(" on host ");
        if (l.rfind(head, 0) != 0 || on == std::string::npos) continue;
        if (l.find(" runs on that host now") == std::string::npos) {
          fail("a lock of a live run is reported after a killed run: " + l);
          return o;
        }
        fs::remove(l.substr(head.size(), on - head.size()));
        removed++;
      }
      if (removed == 0) {
        fail("locked, and no lock file named");
        return o;
      }
    }
  }

  // A replica as the runs after a checked one must leave it. A leftover the
  // program named stays where it said, for every later run, until the user
  // deletes it (a run killed after it moved an old version aside cannot
  // tell that version from the only copy); it is no part of the tree. Any
  // other temporary is, and fails the comparison.
  Tree readReplica(const std::string& root) {
    std::vector<std::string> temps;
    Tree t = readTree(root, &temps);
    for (const std::string& x : temps)
      if (named(x)) eraseWithin(t, x);
    return t;
  }
  bool named(const std::string& temp) const {
    return transcript_.find(temp.substr(temp.rfind('/') + 1)) != std::string::npos;
  }

  void fail(const std::string& what) {
    ADD_FAILURE() << "seed " << seed_ << " (" << (GetParam().remote ? "remote" : "local")
                  << "): " << what << "\n--- scenario\n"
                  << log_ << "--- program output\n"
                  << transcript_ << "--- replay: PARIVO_RANDOM_FIRST_SEED=" << seed_
                  << " PARIVO_RANDOM_SEEDS=1 build/test/tests/e2e_randomized_test --gtest_filter='*Runs/"
                  << (GetParam().remote ? "Remote" : "Local") << "0'";
  }

  // Both replicas as the tree, and the archives gone: a round that failed
  // leaves the next one a sound start.
  void reset(const Tree& t) {
    for (const char* d : {"pd", "serverdir", "home"}) fs::remove_all(p_.at(d));
    fs::create_directories(p_.at("home"));
    writer_.write(p_.a(), t);
    writer_.write(p_.b(), t);
    Outcome o = run();
    if (o.code != 0) fail("the run after a reset failed");
  }

  bool checkReplicas(const Expected& e, const Tree& beforeA, const Tree& beforeB, const Tree& o,
                     const std::string& when, bool model) {
    std::vector<std::string> tempsA, tempsB;
    Tree ga = readTree(p_.a(), &tempsA), gb = readTree(p_.b(), &tempsB);
    bool ok = true;
    // A leftover whose data exists nowhere else may stay if the program
    // said where it is; any other is a fault.
    for (auto [side, temps] : {std::pair{"a", &tempsA}, std::pair{"b", &tempsB}})
      for (const std::string& t : *temps)
        if (!named(t)) {
          fail(when + ": a temporary file remains in " + side + ": " + t);
          ok = false;
        }
    // A leftover directory (an old version moved aside) goes with all it holds.
    for (const std::string& t : tempsA) eraseWithin(ga, t);
    for (const std::string& t : tempsB) eraseWithin(gb, t);
    // Nothing lost: every file that was there is still at its path on some
    // side, unless it was the last synchronized version (which the other
    // side's change replaces or deletes).
    std::string lost;
    for (const Tree* before : {&beforeA, &beforeB})
      for (const auto& [p, n] : *before) {
        if (n.kind != Node::File) continue;
        const Node* x = find(ga, p);
        const Node* y = find(gb, p);
        const Node* last = find(o, p);
        bool kept = (x && x->kind == Node::File && x->data == n.data) ||
                    (y && y->kind == Node::File && y->data == n.data);
        if (!kept && !(last && last->kind == Node::File && last->data == n.data))
          lost += "    " + p + ": " + describe(&n) + "\n";
      }
    if (!lost.empty()) {
      fail(when + ": files lost:\n" + lost);
      ok = false;
    }
    std::string da = treeDiff(e.a, ga), db = treeDiff(e.b, gb);
    if (model && (!da.empty() || !db.empty())) {
      fail(when + ": the replicas are not what the rules say\n  a:\n" + da + "  b:\n" + db);
      ok = false;
    }
    return ok;
  }

  // One round from the last synchronized state o (both sides hold it, or
  // are empty with no archive on the first round).
  void round(Rng& r, Tree& o, bool first, bool kill) {
    Tree a = first ? randomTree(r) : o, b = a;
    if (first) {
      log_ += "round 1 (no archive): both sides start from\n" + describe(a, "    ");
      o.clear();
    } else {
      log_ += std::string("round ") + (kill ? "3" : "2") + ": changes\n";
    }
    changeBoth(r, a, b, log_);
    Expected e = Oracle(a, b, o).result();
    for (const std::string& c : e.conflicts) log_ += "  expected conflict: " + c + "\n";
    writer_.write(p_.a(), a);
    writer_.write(p_.b(), b);
    transcript_.clear();
    if (kill) killedRun(r);
    Outcome done = kill ? runRecovering() : run();
    int want = e.conflicts.empty() ? 0 : 1;
    bool ok = true;
    if (done.code != want) {
      fail("the run ended with status " + std::to_string(done.code) + ", expected " +
           std::to_string(want));
      ok = false;
    }
    // (What a run that stopped should have done is moot; what it must not
    // do is not.)
    ok = checkReplicas(e, a, b, o, "after the run", done.code == want) && ok;
    if (ok) {
      Outcome again = run();
      Tree ga = readReplica(p_.a()), gb = readReplica(p_.b());
      if (again.code != want || ga != e.a || gb != e.b)
        fail("the second run changed something or ended with status " +
             std::to_string(again.code) + "\n  a:\n" + treeDiff(e.a, ga) + "  b:\n" +
             treeDiff(e.b, gb));
      else if (e.conflicts.empty() && again.out.find("Nothing to do") == std::string::npos)
        fail("the second run did not find everything synchronized");
    }
    if (ok && !e.conflicts.empty()) {
      Outcome settle = run({"-prefer", p_.a()});
      Tree ga = readReplica(p_.a()), gb = readReplica(p_.b());
      if (settle.code != 0 || ga != e.a || gb != e.a) {
        fail("-prefer a did not make b what a is\n  a:\n" + treeDiff(e.a, ga) + "  b:\n" +
             treeDiff(e.a, gb));
        ok = false;
      }
    }
    o = e.a;
    if (!ok) reset(o);
  }

  void scenario(std::uint64_t seed) {
    seed_ = seed;
    log_.clear();
    Rng r(seed * 2 + (GetParam().remote ? 1 : 0));
    Tree o;
    round(r, o, true, false);
    round(r, o, false, false);
    if (kPosix) round(r, o, false, true);
  }

  TestSupport::Program p_{"e2e-random-"};
  DiskWriter writer_;
  std::uint64_t seed_ = 0;
  std::string log_, transcript_;
};

TEST_P(Randomized, Runs) {
  std::uint64_t first = envNumber("PARIVO_RANDOM_FIRST_SEED", 1);
  std::uint64_t count = envNumber("PARIVO_RANDOM_SEEDS", 3);
  for (std::uint64_t i = 0; i < count; i++) {
    std::uint64_t seed = first + static_cast<std::uint64_t>(GetParam().chunk) * count + i;
    // A fresh pair of replicas and program directories for every seed.
    for (const char* d : {"pd", "serverdir", "home", "a", "b"}) fs::remove_all(p_.at(d));
    fs::create_directories(p_.at("home"));
    fs::create_directories(p_.a());
    fs::create_directories(p_.b());
    std::cout << "seed " << seed << std::endl;
    scenario(seed);
  }
}

INSTANTIATE_TEST_SUITE_P(Random, Randomized,
                         ::testing::Values(Row{false, 0}, Row{false, 1}, Row{false, 2},
                                           Row{false, 3}, Row{true, 0}, Row{true, 1},
                                           Row{true, 2}, Row{true, 3}),
                         [](const ::testing::TestParamInfo<Row>& i) {
                           return std::string(i.param.remote ? "Remote" : "Local") +
                                  std::to_string(i.param.chunk);
                         });

}  // namespace
