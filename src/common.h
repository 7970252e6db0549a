// The vocabulary update detection, reconciliation, propagation and the user
// interfaces share: replica roots and their order, what changed at a path in
// one replica, one side of a reconciliation item, the difference between
// the sides with the chosen direction, and the item itself.
//
// Update items travel from server to client in the generic value encoding:
// the order of the alternatives and of the fields below is what both ends
// agree on, so it is not to be changed.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "fileinfo.h"
#include "fspath.h"
#include "name.h"
#include "os.h"
#include "osx.h"
#include "path.h"
#include "pbase/marshal.h"
#include "props.h"
#include "putil.h"

namespace Common {

// ---- Roots ----

struct LocalHost {
  bool operator==(const LocalHost&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct RemoteHost {
  std::string name;  // the canonical host name
  bool operator==(const RemoteHost&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&RemoteHost::name}; }
};
using host = std::variant<LocalHost, RemoteHost>;

struct root {
  Common::host host;
  Fspath::t fspath;
  bool operator==(const root&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&root::host, &root::fspath}; }
};

std::string root2hostname(const root& r);
std::string root2string(const root& r);
// Local roots first, then by host name, then by path, all byte-wise.
int compareRoots(const root& a, const root& b);
std::vector<root> sortRoots(std::vector<root> roots);

// ---- What changed at a path in one replica ----

enum class permChange { PropsSame, PropsUpdated };
constexpr int marshalEnumCount(permChange) {
  return 2;
}

struct ContentsSame {
  bool operator==(const ContentsSame&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct ContentsUpdated {
  Os::fullfingerprint fingerprint;
  Fileinfo::fileStamp stamp;
  Osx::ressStamp ressStamp;
  bool operator==(const ContentsUpdated&) const = default;
  static constexpr auto marshalFields() {
    return std::tuple{&ContentsUpdated::fingerprint, &ContentsUpdated::stamp,
                      &ContentsUpdated::ressStamp};
  }
};
using contentsChange = std::variant<ContentsSame, ContentsUpdated>;

struct updateItem;

struct Absent {
  bool operator==(const Absent&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct File {
  Props::t props;
  contentsChange contents;
  bool operator==(const File&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&File::props, &File::contents}; }
};
struct Dir {
  Props::t props;
  std::vector<std::pair<Name::t, updateItem>> children;  // ordered by Name::compare
  permChange perm = permChange::PropsSame;
  bool emptied = false;  // every child was deleted
  bool operator==(const Dir&) const;
  static constexpr auto marshalFields() {
    return std::tuple{&Dir::props, &Dir::children, &Dir::perm, &Dir::emptied};
  }
};
struct Symlink {
  std::string target;
  bool operator==(const Symlink&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&Symlink::target}; }
};
using updateContent = std::variant<Absent, File, Dir, Symlink>;

struct Previous {
  Fileinfo::typ typ = Fileinfo::typ::ABSENT;
  Props::t props;
  Os::fullfingerprint fingerprint;
  Osx::ressStamp ressStamp;
  bool operator==(const Previous&) const = default;
  static constexpr auto marshalFields() {
    return std::tuple{&Previous::typ, &Previous::props, &Previous::fingerprint,
                      &Previous::ressStamp};
  }
};
struct New {
  bool operator==(const New&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
using prevState = std::variant<Previous, New>;

struct NoUpdates {
  bool operator==(const NoUpdates&) const = default;
  static constexpr auto marshalFields() { return std::tuple{}; }
};
struct Updates {
  updateContent content;
  prevState prev;
  bool operator==(const Updates&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&Updates::content, &Updates::prev}; }
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&Error::message}; }
};
struct updateItem {
  std::variant<NoUpdates, Updates, Error> v;
  bool operator==(const updateItem&) const = default;
};

inline bool Dir::operator==(const Dir& o) const {
  if (!(props == o.props && perm == o.perm && emptied == o.emptied &&
        children.size() == o.children.size()))
    return false;
  for (std::size_t i = 0; i < children.size(); ++i)
    if (children[i].first.str() != o.children[i].first.str() ||
        !(children[i].second == o.children[i].second))
      return false;
  return true;
}

// ---- Reconciliation items ----

enum class status { Deleted, Modified, PropsChanged, Created, Unchanged };
constexpr int marshalEnumCount(status) {
  return 5;
}

struct replicaContent {
  Fileinfo::typ typ = Fileinfo::typ::ABSENT;
  Common::status status = Common::status::Unchanged;
  Props::t desc;
  updateItem ui;
  std::pair<int, Marshal::Int64> size;  // number of items, bytes
  std::vector<Props::t> props;          // the root and the directories above, outermost first
  static constexpr auto marshalFields() {
    return std::tuple{&replicaContent::typ, &replicaContent::status, &replicaContent::desc,
                      &replicaContent::ui,  &replicaContent::size,   &replicaContent::props};
  }
};

enum class direction { Conflict, Merge, Replica1ToReplica2, Replica2ToReplica1 };
constexpr int marshalEnumCount(direction) {
  return 4;
}

struct difference {
  replicaContent rc1, rc2;
  std::vector<std::string> errors1, errors2;
  // The only field changed after construction: by reconciliation's later
  // passes and by the user.
  Common::direction direction = Common::direction::Conflict;
  Common::direction defaultDirection = Common::direction::Conflict;
  static constexpr auto marshalFields() {
    return std::tuple{&difference::rc1,     &difference::rc2,       &difference::errors1,
                      &difference::errors2, &difference::direction, &difference::defaultDirection};
  }
};

struct Problem {
  std::string message;
  static constexpr auto marshalFields() { return std::tuple{&Problem::message}; }
};
struct Different {
  difference diff;
  static constexpr auto marshalFields() { return std::tuple{&Different::diff}; }
};
using replicas = std::variant<Problem, Different>;

struct reconItem {
  Path::t path1;
  Path::t path2;  // may differ from path1 in letter case or normalization
  Common::replicas replicas;
  static constexpr auto marshalFields() {
    return std::tuple{&reconItem::path1, &reconItem::path2, &reconItem::replicas};
  }
};

enum class action { Delete, SetProps, Copy };

// What propagating the source side onto the destination side amounts to.
action actionOf(const replicaContent& source, const replicaContent& destination);
// The bytes propagating the item moves.
Putil::Filesize::t riLength(const reconItem& ri);

struct fileInfosResult {
  Props::t props1;
  Os::fullfingerprint fingerprint1;
  Osx::ressStamp ress1;
  Props::t props2;
  Os::fullfingerprint fingerprint2;
  Osx::ressStamp ress2;
};
// What comparing two versions of a file needs; the transient failure
// "Can't diff" when the two sides are not two versions of a file.
fileInfosResult fileInfos(const updateItem& ui1, const updateItem& ui2);

bool problematic(const reconItem& ri);
bool partiallyProblematic(const reconItem& ri);
bool isDeletion(const reconItem& ri);
// The passes of propagation, in order: each starts when the one before has
// ended. Deletions follow the other changes, so that a move never loses its
// source before the copy exists. Last come a directory's own properties
// when they take its owner's write or search permission away: on the other
// replica the changes inside it, deletions too, still need them.
enum class pass { Changes, Deletions, ClosingDirectories };
inline constexpr pass passes[] = {pass::Changes, pass::Deletions, pass::ClosingDirectories};
pass propagationPass(const reconItem& ri);

void init();

}  // namespace Common

// An update item is its variant on the wire.
template <>
struct Marshal::Codec<Common::updateItem> {
  static void write(Writer& w, const Common::updateItem& u) { w.write(u.v); }
  static void read(Reader& r, Common::updateItem& u) { r.read(u.v); }
};
