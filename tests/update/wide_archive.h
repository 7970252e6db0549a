// An archive with every kind of entry and every shape of each field the
// file format can hold: owners by name and by number or unset, both time
// kinds, Finder texts, pseudo, empty and resource-fork fingerprints, inode
// and ctime stamps, every resource stamp, long names and targets, a
// directory mark, and a directory of many children (a deeper balanced
// tree). tests/update/wide_archive.hex holds the bytes an earlier build of
// the program wrote for it, before its entries were packed in memory; the
// test checks that they are still read back and written byte for byte.
#pragma once

#include <string>
#include <vector>

#include "system/digest.h"
#include "update.h"

namespace WideArchive {

inline Props::t props(int bits, int mask, Props::id uid, Props::id gid, Props::modTime time,
                      std::optional<Props::Interned> typeCreator, std::int64_t length) {
  Props::t p;
  p.perm = {bits, mask};
  p.uid = uid;
  p.gid = gid;
  p.time = time;
  p.typeCreator = typeCreator;
  p.length = length;
  return p;
}

inline Fingerprint::t digest(const std::string& s) {
  return Fingerprint::ofDigest(Digest::string(s));
}

inline Update::archive build() {
  using namespace Update;
  auto name = [](const std::string& s) { return Name::fromWire(s); };
  auto entry = [&](const std::string& n, archive a) {
    return NameMapEntry{name(n), ArchiveValue(std::move(a))};
  };
  Props::t dirP = props(0755, 01777, Props::IdUnset{}, Props::IdUnset{}, Props::NotSynced{0.0},
                        std::nullopt, 0);
  Props::t marked = props(0700, 07777, Props::IdByName{Props::Interned("root")},
                          Props::IdByNumber{0}, Props::Synced{1.7e9 + 0.5}, std::nullopt,
                          (std::int64_t{4242} << 32) + 1234567);
  // Many children: the balanced tree of the format gets several levels.
  std::vector<NameMapEntry> many;
  for (int i = 0; i < 37; ++i) {
    std::string n = "m" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    many.push_back(
        entry(n, ArchiveFile{props(0644, 01777, Props::IdUnset{}, Props::IdUnset{},
                                    Props::NotSynced{1.6e9 + i}, std::nullopt, i * 1000),
                              Os::fullfingerprint{digest(n), Fingerprint::dummy()},
                              Fileinfo::InodeStamp{100 + i}, Osx::NoRess{}}));
  }
  std::vector<NameMapEntry> top;
  // A file with everything set, resource fork included.
  top.push_back(
      entry("a-full-file-with-a-long-name.txt",
            ArchiveFile{props(0640, 07777, Props::IdByName{Props::Interned("alice")},
                         Props::IdByNumber{1000}, Props::Synced{1.7e9 + 0.25},
                         Props::Interned("FTEXTttxt"), (std::int64_t{1} << 40) + 3),
                   Os::fullfingerprint{digest("data"), digest("fork")},
                   Fileinfo::InodeStamp{123456789},
                   Osx::AppleDoubleStamp{7, 1.5e9 + 0.125, 1.5e9 + 0.75, 4096, {}}}));
  // A pseudo fingerprint, a ctime stamp, a fork of the native kind.
  top.push_back(entry("b", ArchiveFile{props(0600, 0777, Props::IdByNumber{-2},
                                              Props::IdByName{Props::Interned("staff")},
                                              Props::NotSynced{-1.0}, std::nullopt, 0),
                                        Os::fullfingerprint{
                                            Fingerprint::pseudo(Path::fromString("x/b"), 77),
                                            Fingerprint::dummy()},
                                        Fileinfo::CtimeStamp{0.0}, Osx::HfsRess{512}}));
  // No fingerprint at all, the impossible inode, a non-zero ctime stamp
  // next to it.
  top.push_back(entry("c", ArchiveFile{props(0, 0, Props::IdUnset{}, Props::IdUnset{},
                                              Props::Synced{0.0}, Props::Interned(""), -1),
                                        Os::fullfingerprint{Fingerprint::dummy(),
                                                            Fingerprint::dummy()},
                                        Fileinfo::InodeStamp{kImpossibleInode}, Osx::NoRess{}}));
  top.push_back(entry("d", ArchiveFile{props(0644, 01777, Props::IdUnset{}, Props::IdUnset{},
                                              Props::NotSynced{2.0}, std::nullopt, 1),
                                        Os::fullfingerprint{digest("d"), Fingerprint::dummy()},
                                        Fileinfo::CtimeStamp{3.5}, Osx::NoRess{}}));
  // A negative zero reads back as itself, not as the zero it equals.
  top.push_back(entry("e", ArchiveFile{props(0644, 01777, Props::IdUnset{}, Props::IdUnset{},
                                              Props::Synced{-0.0}, std::nullopt, 0),
                                        Os::fullfingerprint{digest("e"), digest("fork")},
                                        Fileinfo::CtimeStamp{-0.0}, Osx::NoRess{}}));
  top.push_back(entry("empty-dir", ArchiveDir{dirP, {}}));
  top.push_back(entry("link", ArchiveSymlink{"../a/target/that/is/longer/than/fifteen"}));
  top.push_back(entry("many", ArchiveDir{marked, NameMap::ofSorted(std::move(many))}));
  top.push_back(entry("s", ArchiveSymlink{""}));
  top.push_back(entry("\xc3\xa9t\xc3\xa9", ArchiveSymlink{"x"}));
  return ArchiveDir{dirP, NameMap::ofSorted(std::move(top))};
}

inline const std::string kGlobal = "//alpha//home/u/r";
inline const std::string kWrittenAt = "2026-12-27 at 08:00:00";
inline const std::string kMagic = std::string("case sensitive\0", 15) + "1700000000.4242";

}  // namespace WideArchive
