// What the request handlers keep between requests.
#pragma once

namespace tavik_detail {

// Requests that came once the stop had begun and were not served, counted
// since the last call; under the request lock, or once no handler can run.
unsigned take_requests_not_served();

}  // namespace tavik_detail
