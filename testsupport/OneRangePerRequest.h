// The launcher's range source asking for one range per request, as it does
// on its own with a server that answers single ranges only: for the tests
// and the benchmark of client patches, which measure that way too.
#pragma once

#include "HttpRangeSource.h"

#include <vector>

namespace fixture {

class OneRangePerRequest : public HttpRangeSource {
 public:
  using HttpRangeSource::HttpRangeSource;

  Status fetch(const std::vector<ByteRange>& ranges, RangeSink& sink) override {
    for (const ByteRange& range : ranges) {
      if (Status one = HttpRangeSource::fetch({range}, sink); !one) return one;
    }
    return Status::Ok();
  }
};

}  // namespace fixture
