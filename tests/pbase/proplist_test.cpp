/*
 * Exercises typed property lists: registering a key under a name, adding values, finding them, and
 * marshalling a list to bytes and back. A registered name stays taken, so the tests use different
 * names and hold the keys they need in function statics. Lists are values: adding returns a new
 * list, and the old one still gives its earlier answers.
 */
#include "pbase/proplist.h"

#include <gtest/gtest.h>

#include "pbase/marshal.h"
#include "pbase/util.h"

namespace {

TEST(Proplist, KeysAreRegisteredOnce) {
  auto k = Proplist::register_<int>("test-once");
  (void)k;
  // Asking for another type does not help: the name alone decides.
  try {
    Proplist::register_<std::string>("test-once");
    FAIL();
  } catch (const Util::Fatal& e) {
    EXPECT_EQ(e.message(), "Property lists: test-once already registered!");
  }
}

TEST(Proplist, AddAndFindWithoutChangingTheOriginal) {
  static const auto n = Proplist::register_<int>("test-n");
  static const auto s = Proplist::register_<std::string>("test-s");
  Proplist::t empty = Proplist::empty();
  Proplist::t a = Proplist::add(n, 1, empty);
  Proplist::t b = Proplist::add(s, std::string("x"), Proplist::add(n, 2, a));
  // b was built from a with a new value for n, yet a must still give 1.
  EXPECT_EQ(Proplist::find(n, a), 1);
  EXPECT_EQ(Proplist::find(n, b), 2);
  EXPECT_EQ(Proplist::find(s, b), "x");
  EXPECT_THROW(Proplist::find(s, a), Failure::NotFound);
  EXPECT_THROW(Proplist::find(n, empty), Failure::NotFound);
}

TEST(Proplist, TravelsAsATreeOrderedByName) {
  static const auto b = Proplist::register_<bool>("test-codec-b");
  static const auto a = Proplist::register_<std::string>("test-codec-a");
  static const auto c = Proplist::register_<std::vector<std::string>>("test-codec-c");
  Proplist::t l =
      Proplist::add(c, std::vector<std::string>{"x"},
                    Proplist::add(b, true, Proplist::add(a, std::string("v"), Proplist::empty())));
  std::string bytes = Marshal::to_string(l);
  // The root holds the middle name, b; a and c are its leaves:
  // [[0; "test-codec-a"; "v"; 0; 1]; "test-codec-b"; true; [0; "test-codec-c"; ["x"]; 0; 1]; 2]
  const std::string data =
      "\xD0"
      "\xD0\x40\x2Ctest-codec-a\x21v\x40\x41"
      "\x2Ctest-codec-b\x41"
      "\xD0\x40\x2Ctest-codec-c\xA0\x21x\x40\x40\x41"
      "\x42";
  // The header is cut off so that only the encoded tree is compared.
  EXPECT_EQ(bytes.substr(Marshal::kHeaderSize), data);
  Proplist::t back = Marshal::from_string<Proplist::t>(bytes);
  EXPECT_EQ(Proplist::find(a, back), "v");
  EXPECT_TRUE(Proplist::find(b, back));
  EXPECT_EQ(Proplist::find(c, back), std::vector<std::string>{"x"});
  EXPECT_EQ(Marshal::to_string(Proplist::empty()).substr(Marshal::kHeaderSize), "\x40");
}

TEST(Proplist, AnUnknownNameOrAnOrderFaultIsRefused) {
  // Registered so that the second refusal below can come only from the order of the names, not
  // from an unknown one.
  static const auto k = Proplist::register_<int>("test-codec-k");
  (void)k;
  using Node = std::tuple<int, std::string, int, int, int>;
  EXPECT_THROW(Marshal::from_string<Proplist::t>(
                   Marshal::to_string(Node{0, "test-codec-unregistered", 1, 0, 1})),
               Marshal::Error);
  using Two = std::tuple<Node, std::string, int, int, int>;
  // The left child carries the same name as its root, and names must strictly ascend from left to
  // right.
  EXPECT_THROW(Marshal::from_string<Proplist::t>(Marshal::to_string(
                   Two{Node{0, "test-codec-k", 1, 0, 1}, "test-codec-k", 2, 0, 2})),
               Marshal::Error);
}

}  // namespace
