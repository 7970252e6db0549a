// Replica-level copies and moves of paths between roots. This header starts
// with the one type the content transfer shares with the copy into place:
// how a copy treats the file at its destination.
#pragma once

#include <cstdint>
#include <tuple>
#include <variant>

#include "pbase/marshal.h"

namespace Files {

// How a copy treats the destination. The alternatives live inside the type
// so that their names never hide the modules `Copy` and `Update`.
struct copyMode {
  // New content: the destination has no file there.
  struct Copy {
    bool operator==(const Copy&) const = default;
    static constexpr auto marshalFields() { return std::tuple{}; }
  };
  // The new content replaces the file now at the destination, whose data and
  // resource-fork lengths these are (they choose the delta transfer's
  // reference). Lengths from a peer are only hints: a negative one counts
  // as no old file.
  struct Update {
    Marshal::Int64 dataLength;
    Marshal::Int64 ressLength;
    bool operator==(const Update& o) const {
      return dataLength.value == o.dataLength.value && ressLength.value == o.ressLength.value;
    }
    static constexpr auto marshalFields() {
      return std::tuple{&Update::dataLength, &Update::ressLength};
    }
  };

  std::variant<Copy, Update> mode;

  static copyMode copy() { return copyMode{Copy{}}; }
  static copyMode update(std::int64_t dataLength, std::int64_t ressLength) {
    return copyMode{Update{dataLength, ressLength}};
  }
  bool isUpdate() const { return std::holds_alternative<Update>(mode); }
  // The old file's lengths; (0, 0) for Copy.
  std::int64_t oldDataLength() const {
    const Update* u = std::get_if<Update>(&mode);
    return u ? u->dataLength.value : 0;
  }
  std::int64_t oldRessLength() const {
    const Update* u = std::get_if<Update>(&mode);
    return u ? u->ressLength.value : 0;
  }

  bool operator==(const copyMode&) const = default;
  static constexpr auto marshalFields() { return std::tuple{&copyMode::mode}; }
};

}  // namespace Files
