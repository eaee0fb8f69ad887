// Serving one published request, and whether a head that the loop holds is
// ready to be served.
#pragma once

#include "http_request_record.h"

#include <string_view>

namespace parvel {

// Everything between the read and the answer: the request line's and the
// head's checks, the "Accessing:" line, then the dispatch.
void serve_request(const RequestRecord &record);

// Whether a head that came so far is served now rather than waited on.
bool head_is_ready(std::string_view bytes);

}  // namespace parvel
