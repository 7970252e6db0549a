// libFuzzer target for the reader: any input must either decode or fail with
// the reader's failures, never read or write out of bounds. The shapes cover
// every item kind, sharing, lists, variants, options and map trees.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bytearray.h"
#include "pbase/marshal.h"
#include "pbase/mymap.h"
#include "pbase/safelist.h"

namespace {

struct Pt {
  int x = 0;
  std::int64_t y = 0;
  static constexpr auto marshalFields() { return std::tuple{&Pt::x, &Pt::y}; }
};
struct Node {
  std::string name;
  std::variant<std::monostate, Pt, std::string, double, Marshal::Int64> kind;
  std::optional<Marshal::FloatArray> fa;
  Marshal::Int32Array sums;
  std::vector<Node> kids;
  static constexpr auto marshalFields() {
    return std::tuple{&Node::name, &Node::kind, &Node::fa, &Node::sums, &Node::kids};
  }
};

template <typename T>
void tryDecode(std::string_view s) {
  try {
    T v = Marshal::from_string<T>(s);
    std::string again = Marshal::to_string(v);
    (void)Marshal::from_string<T>(again);
  } catch (const Marshal::Error&) {
  } catch (const Failure::InvalidArgument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks the shape; the rest is the value with its header.
  std::string_view s(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      tryDecode<Node>(s);
      break;
    case 1:
      tryDecode<std::pair<std::vector<int>, Safelist::List<std::string>>>(s);
      break;
    case 2:
      tryDecode<MyMap::Map<std::string, std::int64_t>>(s);
      break;
    case 3:
      tryDecode<std::vector<std::tuple<std::string, Marshal::Int64, std::string>>>(s);
      break;
    case 4: {
      Bytearray::t b = Bytearray::of_string(s);
      try {
        (void)Bytearray::unmarshal<std::pair<Bytearray::t, std::vector<double>>>(b, 0);
      } catch (const Marshal::Error&) {
      }
      break;
    }
  }
  return 0;
}
