/*
 * Keeps the process-wide table from property name to value codec, and uses it to turn property
 * lists into balanced trees and back. Registration fills the table and must come before a list
 * using that name is read. Writing sorts nothing itself: it relies on the map's key order. Reading
 * flattens the tree into a vector, checking order on the way, then builds the map.
 */
#include "pbase/proplist.h"

#include <map>
#include <vector>

#include "pbase/util.h"

namespace Proplist {
namespace detail {

static std::map<std::string, ValueCodec>& names() {
  // Lives as long as the process.
  static auto* s = new std::map<std::string, ValueCodec>();
  return *s;
}

void registerName(const std::string& name, ValueCodec c) {
  if (!names().emplace(name, c).second)
    throw Util::Fatal(Pprintf::sprintf("Property lists: %s already registered!", name));
}

}  // namespace detail

void init() {}

}  // namespace Proplist

namespace {

using Entry = std::pair<const std::string, std::shared_ptr<const std::any>>;

// Writes entries [lo, hi) with the middle one as root, so three entries give root 1, two leaves of
// height 1 and a stored height of 2.
void writeTree(Marshal::Writer& w, const std::vector<const Entry*>& es, std::size_t lo,
               std::size_t hi, int& height) {
  if (lo == hi) {
    w.writeInt(0);
    height = 0;
    return;
  }
  std::size_t mid = lo + (hi - lo) / 2;
  const Entry& e = *es[mid];
  auto c = Proplist::detail::names().find(e.first);
  // Holds because only register_ can make a key, and it registers the name first.
  PV_ASSERT(c != Proplist::detail::names().end());
  int hl = 0, hr = 0;
  w.writeBlock(0, 5);
  writeTree(w, es, lo, mid, hl);
  w.writeString(e.first);
  c->second.write(w, *e.second);
  writeTree(w, es, mid + 1, hi, hr);
  height = std::max(hl, hr) + 1;
  w.writeInt(height);
}

// One subtree, its bindings appended in order.
struct TreeNode {
  std::vector<std::pair<std::string, std::shared_ptr<const std::any>>>* out;
};

}  // namespace

template <>
struct Marshal::Codec<TreeNode> {
  static void write(Writer&, const TreeNode&) { PV_ASSERT(false); }
  static void read(Reader& r, TreeNode& n) {
    if (r.peekKind() == Reader::Kind::Int) {
      if (r.readInt() != 0) Reader::illFormed();
      return;
    }
    r.expectBlock(0, 5);
    r.read(n);
    std::string name(r.readString());
    auto c = Proplist::detail::names().find(name);
    if (c == Proplist::detail::names().end()) Reader::fail("input_value: unknown property");
    // The left subtree is already appended, so back() is the in-order predecessor; equal names are
    // rejected too.
    if (!n.out->empty() && !(n.out->back().first < name)) Reader::illFormed();
    auto v = c->second.read(r);
    n.out->emplace_back(std::move(name), std::move(v));
    r.read(n);
    r.readInt();  // the height: the order was checked, the depth is the reader's to bound
  }
};

void Marshal::Codec<Proplist::t>::write(Writer& w, const Proplist::t& l) {
  std::vector<const Entry*> es;
  for (const Entry& e : *l.m_) es.push_back(&e);
  int h = 0;
  writeTree(w, es, 0, es.size(), h);
}

void Marshal::Codec<Proplist::t>::read(Reader& r, Proplist::t& l) {
  std::vector<std::pair<std::string, std::shared_ptr<const std::any>>> out;
  TreeNode n{&out};
  r.read(n);
  auto m = std::make_shared<Proplist::t::Map>();
  for (auto& e : out) m->emplace(std::move(e.first), std::move(e.second));
  // Assigned only once the whole tree has been read.
  l = Proplist::t(std::move(m));
}
