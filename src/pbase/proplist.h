// An immutable property list whose keys are registered once, at start-up;
// each key fixes the type of its value, and with it the layout the value has
// in the generic value encoding (a list is kept with each archive file).
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "pbase/marshal.h"
#include "system/failure.h"

namespace Proplist {

template <typename T>
class key {
 public:
  const std::string& name() const { return name_; }

 private:
  template <typename U>
  friend key<U> register_(const std::string& name);
  explicit key(std::string n) : name_(std::move(n)) {}
  std::string name_;
};

class t {
 public:
  t() : m_(std::make_shared<const Map>()) {}
  template <typename T>
  friend t add(const key<T>& k, const T& v, const t& l);
  template <typename T>
  friend const T& find(const key<T>& k, const t& l);
  friend struct Marshal::Codec<t>;

 private:
  using Map = std::map<std::string, std::shared_ptr<const std::any>>;
  explicit t(std::shared_ptr<const Map> m) : m_(std::move(m)) {}
  std::shared_ptr<const Map> m_;
};

namespace detail {
// How the value of one key is written and read.
struct ValueCodec {
  void (*write)(Marshal::Writer&, const std::any&);
  std::shared_ptr<const std::any> (*read)(Marshal::Reader&);
};
void registerName(const std::string& name, ValueCodec c);  // Util::Fatal when taken
template <typename T>
ValueCodec codecFor() {
  return {[](Marshal::Writer& w, const std::any& a) { w.write(std::any_cast<const T&>(a)); },
          [](Marshal::Reader& r) -> std::shared_ptr<const std::any> {
            T v{};
            r.read(v);
            return std::make_shared<const std::any>(std::move(v));
          }};
}
}  // namespace detail

// Registers the key name; a second registration of the name is fatal.
// ("register" itself is a reserved word of the language.)
template <typename T>
key<T> register_(const std::string& name) {
  detail::registerName(name, detail::codecFor<T>());
  return key<T>(name);
}

inline t empty() {
  return t();
}

template <typename T>
t add(const key<T>& k, const T& v, const t& l) {
  auto m = std::make_shared<t::Map>(*l.m_);
  (*m)[k.name()] = std::make_shared<const std::any>(v);
  return t(std::move(m));
}

// Failure::NotFound when the key is not bound.
template <typename T>
const T& find(const key<T>& k, const t& l) {
  auto it = l.m_->find(k.name());
  if (it == l.m_->end()) throw Failure::NotFound();
  return std::any_cast<const T&>(*it->second);
}

void init();

}  // namespace Proplist

// A list travels as a balanced tree ordered by key name: the empty tree is
// 0, a node the block (left, name, value, right, height), each value in the
// layout of its key. A name no key was registered under cannot be read.
template <>
struct Marshal::Codec<Proplist::t> {
  static void write(Writer& w, const Proplist::t& l);
  static void read(Reader& r, Proplist::t& l);
};
