// The launcher's range source asking for one range per request from the
// start, as it does on its own once a server has shown that it answers
// single ranges only: for the tests and the benchmark of client patches,
// which measure that way too.
#pragma once

#include "HttpRangeSource.h"

#include <utility>

namespace fixture {

class OneRangePerRequest : public HttpRangeSource {
 public:
  template <typename... Arguments>
  explicit OneRangePerRequest(Arguments&&... arguments) : HttpRangeSource(std::forward<Arguments>(arguments)...) {
    assumeSingleRanges();
  }
};

}  // namespace fixture
