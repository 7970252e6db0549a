#include "lwt/lwt_util.h"

namespace Lwt_util {

region make_region(long size) {
  auto s = std::make_shared<region::State>();
  s->size = size;
  return region(s);
}

void resize_region(const region& r, long size) {
  auto& s = r.state();
  s.size = size;
  // Room that appears here would otherwise wait for a departure that may
  // never come (a region of size 0 has none).
  std::exception_ptr first;
  while (s.count < s.size && !s.waiters.empty()) {
    auto [w, k] = std::move(s.waiters.front());
    s.waiters.pop_front();
    s.count += k;
    try {
      Lwt::wakeup(w);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

namespace detail {

void leave(const std::shared_ptr<region::State>& sp, long weight) {
  auto& s = *sp;
  if (s.count - weight < s.size && !s.waiters.empty()) {
    auto [w, k] = std::move(s.waiters.front());
    s.waiters.pop_front();
    s.count = s.count - weight + k;
    Lwt::wakeup(w);
  } else {
    s.count -= weight;
  }
}

}  // namespace detail

void init() {}

}  // namespace Lwt_util
