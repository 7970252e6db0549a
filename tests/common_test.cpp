/*
 * Tests the plain value logic of Common: how roots sort and print, what a reconItem says about its
 * size, action, deletion, problems and propagation pass, which contents a diff compares, and how
 * an updateItem is marshalled. Small builders make the inputs in memory: one makes a single
 * replica's content, another joins two of them under a direction, and others make update items.
 * Tables of cases then go through one function at a time. No state passes from one test to
 * another, so their order does not matter.
 */
#include "common.h"

#include <gtest/gtest.h>

#include "pbase/marshal.h"
#include "system/digest.h"
#include "test_support.h"

namespace {

using namespace Common;
using TestSupport::expectFailure;

root local(const std::string& p) {
  return {LocalHost{}, Fspath::localString2fspath(p)};
}
root remote(const std::string& h, const std::string& p) {
  return {RemoteHost{h}, Fspath::localString2fspath(p)};
}

TEST(CommonRoots, OrderAndTexts) {
  struct Case {
    root a, b;
    // The exact result is compared, not just its sign, so compareRoots has to return -1, 0 or 1. A
    // local root comes before a remote one whatever the paths, then the host decides, then the
    // path: alpha with /z still precedes beta with /a.
    int order;
  } cases[] = {
      {local("/z"), remote("alpha", "/a"), -1},
      {remote("alpha", "/a"), local("/z"), 1},
      {remote("alpha", "/z"), remote("beta", "/a"), -1},
      {remote("beta", "/a"), remote("alpha", "/z"), 1},
      {remote("alpha", "/a"), remote("alpha", "/b"), -1},
      {local("/a"), local("/b"), -1},
      {local("/a/b"), local("/a"), 1},
      {local("/a"), local("/a"), 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compareRoots(c.a, c.b), c.order) << root2string(c.a) << " " << root2string(c.b);
  std::vector<root> sorted = sortRoots({remote("b", "/x"), local("/y"), remote("a", "/z")});
  EXPECT_EQ(sorted, (std::vector<root>{local("/y"), remote("a", "/z"), remote("b", "/x")}));
  EXPECT_EQ(root2string(local("/home/u")), "/home/u");
  // The path keeps its own leading slash after the //host/ prefix, which is why two slashes follow
  // the host name.
  EXPECT_EQ(root2string(remote("host", "/home/u")), "//host//home/u");
  EXPECT_EQ(root2hostname(local("/x")), "local");
  EXPECT_EQ(root2hostname(remote("host", "/x")), "host");
}

Props::t withLength(std::int64_t n) {
  return Props::setLength(Props::dummy(), n);
}

// Equal strings give equal values, so a test can rebuild the expected fingerprint from the text
// alone. The second half is the same dummy each time and never causes a difference.
Os::fullfingerprint ff(const std::string& s) {
  return {Fingerprint::ofDigest(Digest::string(s)), Fingerprint::dummy()};
}

replicaContent side(Fileinfo::typ typ, status st, std::int64_t bytes) {
  replicaContent rc;
  rc.typ = typ;
  rc.status = st;
  // The byte count is the second number of the pair, the one the length table below expects back.
  // The first stays 1 even for an absent side.
  rc.size = {1, bytes};
  return rc;
}

reconItem item(replicaContent rc1, replicaContent rc2, direction dir) {
  difference d;
  d.rc1 = std::move(rc1);
  d.rc2 = std::move(rc2);
  d.direction = dir;
  // Both directions start out equal, as for an item whose direction nobody has changed. A test
  // that needs them to differ overwrites the current one afterwards.
  d.defaultDirection = dir;
  return {Path::fromString("a"), Path::fromString("a"), Different{std::move(d)}};
}

TEST(CommonItems, LengthOfAnItem) {
  using Fileinfo::typ;
  replicaContent file1 = side(typ::FILE, status::Modified, 100);
  replicaContent file2 = side(typ::FILE, status::Modified, 200);
  replicaContent props1 = side(typ::FILE, status::PropsChanged, 100);
  replicaContent same2 = side(typ::FILE, status::Unchanged, 200);
  replicaContent gone = side(typ::ABSENT, status::Deleted, 0);
  // The length is that of the side the direction copies from: with 100 bytes on side 1 and 200 on
  // side 2, Replica1ToReplica2 gives 100 and the reverse gives 200. Conflicts, merges, problems,
  // deletions and changes of properties alone transfer no contents and give 0.
  struct Case {
    reconItem ri;
    std::int64_t length;
  } cases[] = {
      {item(file1, file2, direction::Replica1ToReplica2), 100},
      {item(file1, file2, direction::Replica2ToReplica1), 200},
      {item(file1, file2, direction::Conflict), 0},
      {item(file1, file2, direction::Merge), 0},
      {item(props1, same2, direction::Replica1ToReplica2), 0},
      {item(file1, same2, direction::Replica1ToReplica2), 100},
      {item(file1, same2, direction::Replica2ToReplica1), 200},
      {item(gone, file2, direction::Replica1ToReplica2), 0},
      {reconItem{Path::fromString("a"), Path::fromString("a"), Problem{"bad"}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(riLength(c.ri), c.length);
  // A direction changed to a conflict after reconciliation moves nothing.
  reconItem ri = item(file1, file2, direction::Replica1ToReplica2);
  // Only the current direction changes here; defaultDirection still says Replica1ToReplica2. A
  // length of 0 therefore shows that riLength follows the current one.
  std::get<Different>(ri.replicas).diff.direction = direction::Conflict;
  EXPECT_EQ(riLength(ri), 0);
  // The arguments are source first, then destination. The source's status decides between the last
  // two: the sizes differ in both, 100 against 200, yet PropsChanged gives SetProps and Modified
  // gives Copy.
  EXPECT_EQ(actionOf(gone, file2), action::Delete);
  EXPECT_EQ(actionOf(props1, same2), action::SetProps);
  EXPECT_EQ(actionOf(file1, same2), action::Copy);
}

TEST(CommonItems, DeletionsAndProblems) {
  using Fileinfo::typ;
  replicaContent file = side(typ::FILE, status::Modified, 1);
  replicaContent gone = side(typ::ABSENT, status::Deleted, 0);
  // An item is a deletion when the side its direction copies from is absent, so the same pair
  // changes its answer with the direction. It still counts when the destination is absent too.
  EXPECT_TRUE(isDeletion(item(file, gone, direction::Replica2ToReplica1)));
  EXPECT_FALSE(isDeletion(item(file, gone, direction::Replica1ToReplica2)));
  EXPECT_TRUE(isDeletion(item(gone, gone, direction::Replica1ToReplica2)));
  EXPECT_FALSE(isDeletion(item(file, gone, direction::Conflict)));
  EXPECT_FALSE(isDeletion(item(file, gone, direction::Merge)));
  reconItem problem{Path::fromString("a"), Path::fromString("a"), Problem{"x"}};
  EXPECT_FALSE(isDeletion(problem));
  EXPECT_TRUE(problematic(problem));
  EXPECT_TRUE(partiallyProblematic(problem));
  reconItem conflict = item(file, gone, direction::Conflict);
  EXPECT_TRUE(problematic(conflict));
  reconItem fine = item(file, gone, direction::Replica1ToReplica2);
  EXPECT_FALSE(problematic(fine));
  EXPECT_FALSE(partiallyProblematic(fine));
  // An error recorded below one side is enough for partiallyProblematic, although the direction
  // itself remains a usable one.
  std::get<Different>(fine.replicas).diff.errors2 = {"below"};
  EXPECT_TRUE(partiallyProblematic(fine));
}

// Deletions after the other changes; last, a directory's properties alone
// when they take the owner's write or search permission away.
TEST(CommonItems, PropagationPasses) {
  using Fileinfo::typ;
  auto with = [](typ k, status st, int bits) {
    replicaContent rc = side(k, st, 0);
    rc.desc.perm = {bits, 07777};
    return rc;
  };
  replicaContent gone = side(typ::ABSENT, status::Deleted, 0);
  const auto r1 = direction::Replica1ToReplica2, r2 = direction::Replica2ToReplica1;
  // In octal, 0555 lacks the owner's write bit 0200 and 0655 lacks the owner's search bit 0100,
  // while 0755 has both. What counts is the mode the source side brings, so reversing the
  // direction of the first directory case moves it back to pass::Changes.
  struct Case {
    const char* what;
    reconItem ri;
    pass want;
  } cases[] = {
      {"a deletion", item(gone, with(typ::FILE, status::Unchanged, 0644), r1), pass::Deletions},
      {"a directory made read-only",
       item(with(typ::DIRECTORY, status::PropsChanged, 0555),
            with(typ::DIRECTORY, status::Unchanged, 0755), r1),
       pass::ClosingDirectories},
      {"the other way round",
       item(with(typ::DIRECTORY, status::PropsChanged, 0555),
            with(typ::DIRECTORY, status::Unchanged, 0755), r2),
       pass::Changes},
      {"a directory without the owner's search permission",
       item(with(typ::DIRECTORY, status::Unchanged, 0755),
            with(typ::DIRECTORY, status::PropsChanged, 0655), r2),
       pass::ClosingDirectories},
      {"a directory made writable",
       item(with(typ::DIRECTORY, status::PropsChanged, 0755),
            with(typ::DIRECTORY, status::Unchanged, 0555), r1),
       pass::Changes},
      {"a file made read-only",
       item(with(typ::FILE, status::PropsChanged, 0444),
            with(typ::FILE, status::Unchanged, 0644), r1),
       pass::Changes},
      {"a new read-only directory, copied whole",
       item(with(typ::DIRECTORY, status::Created, 0555), gone, r1), pass::Changes},
      {"a conflict", item(with(typ::DIRECTORY, status::PropsChanged, 0555),
                          with(typ::DIRECTORY, status::PropsChanged, 0500), direction::Conflict),
       pass::Changes},
      {"a problem", reconItem{Path::fromString("a"), Path::fromString("a"), Problem{"x"}},
       pass::Changes},
  };
  for (const Case& c : cases) EXPECT_EQ(propagationPass(c.ri), c.want) << c.what;
}

updateItem changedFile(const std::string& data, std::optional<Previous> prev) {
  File f{withLength(static_cast<std::int64_t>(data.size())),
         ContentsUpdated{ff(data), Fileinfo::InodeStamp{1}, Osx::NoRess{}}};
  // Without a previous state the file counts as new, so fileInfos has no old contents to fall back
  // on.
  prevState ps = New{};
  if (prev) ps = *prev;
  return {Updates{f, ps}};
}
// A file whose contents are unchanged carries no fingerprint of its own. Whoever needs one must
// find it in the other side's previous state.
updateItem sameContents() {
  return {Updates{File{withLength(3), ContentsSame{}}, New{}}};
}

TEST(CommonItems, FileInfosForADiff) {
  Previous prevFile{Fileinfo::typ::FILE, withLength(9), ff("old"), Osx::NoRess{}};
  // The path held a directory before, so this previous state offers no old file contents to
  // compare with.
  Previous prevDir{Fileinfo::typ::DIRECTORY, withLength(0), Os::fullfingerprint_dummy(),
                   Osx::NoRess{}};
  updateItem none{NoUpdates{}};
  // Side 1 changed, side 2 untouched: side 2 is what side 1 was.
  fileInfosResult r = fileInfos(changedFile("new", prevFile), none);
  EXPECT_EQ(r.fingerprint1, ff("new"));
  EXPECT_EQ(r.fingerprint2, ff("old"));
  // The 9 is the length stored in prevFile; the new contents have only 3 bytes. Properties and
  // fingerprint thus come from the same previous state.
  EXPECT_EQ(Props::length(r.props2), 9);
  r = fileInfos(sameContents(), changedFile("new", prevFile));
  EXPECT_EQ(r.fingerprint1, ff("old"));
  EXPECT_EQ(r.fingerprint2, ff("new"));
  // Both sides bring their own new contents, so neither previous state is needed and the former
  // directory does no harm.
  r = fileInfos(changedFile("one", std::nullopt), changedFile("two", prevDir));
  EXPECT_EQ(r.fingerprint1, ff("one"));
  EXPECT_EQ(r.fingerprint2, ff("two"));
  updateItem dir{Updates{Dir{Props::dummy(), {}, permChange::PropsSame, false}, New{}}};
  // Each pair leaves at least one side without file contents: nothing changed at all, two
  // directories, a file that replaced a directory, and a new file against one that only says its
  // contents are the same.
  for (auto [a, b] :
       {std::pair{none, none}, std::pair{dir, dir}, std::pair{changedFile("x", prevDir), none},
        std::pair{changedFile("x", std::nullopt), sameContents()}})
    expectFailure<Util::Transient>([&] { fileInfos(a, b); }, "Can't diff");
}

TEST(CommonItems, UpdateItemsTravelInTheirLayout) {
  Previous prevFile{Fileinfo::typ::FILE, withLength(9), ff("old"), Osx::NoRess{}};
  Dir d{Props::dummy(), {}, permChange::PropsUpdated, true};
  // The children cover a changed file with a previous state, an error, a symbolic link and a
  // deletion, so one round trip exercises nested items of different shapes.
  d.children.emplace_back(Name::fromString("a"), changedFile("new", prevFile));
  d.children.emplace_back(Name::fromString("b"), updateItem{Error{"cannot read"}});
  d.children.emplace_back(Name::fromString("c"), updateItem{Updates{Symlink{"t"}, New{}}});
  d.children.emplace_back(Name::fromString("d"), updateItem{Updates{Absent{}, prevFile}});
  updateItem top{Updates{d, New{}}};
  std::string bytes = Marshal::to_string(top);
  EXPECT_EQ(Marshal::from_string<updateItem>(bytes), top);
  // The constructors keep their numbering: NoUpdates is the integer 0.
  EXPECT_EQ(Marshal::to_string(updateItem{NoUpdates{}}), Marshal::to_string(0));
  // A name from the other side that could leave the replica is refused.
  Dir bad{Props::dummy(), {}, permChange::PropsSame, false};
  bad.children.emplace_back(Name::fromString("x"), updateItem{NoUpdates{}});
  std::string b = Marshal::to_string(updateItem{Updates{bad, New{}}});
  std::size_t at = b.find('x');
  ASSERT_NE(at, std::string::npos);
  // Patching the marshalled bytes puts a slash into the name without passing through
  // Name::fromString. One byte replaces one byte, so the lengths still fit and only the name can
  // make reading fail.
  b[at] = '/';
  EXPECT_THROW(Marshal::from_string<updateItem>(b), Marshal::Error);
}

}  // namespace
