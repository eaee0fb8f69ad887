// Whether a request that changes state comes from the site's own pages: the
// origin half of the CSRF check. Internal to the library (C++ only).
#ifndef PARVEL_CSRF_ORIGIN_H
#define PARVEL_CSRF_ORIGIN_H

#include "http_request_record.h"

namespace parvel {

// True for a safe method (GET, HEAD, OPTIONS, TRACE); for any other, when
// its Origin field (or, without one, its Referer's origin) names the host
// and port of its Host field, in HTTPS mode with the https scheme, or when
// it carries neither field. A refusal writes one [SECURITY] line naming
// caller and its cause.
bool request_comes_from_own_origin(const RequestRecord &record, bool https_mode, const char *caller) noexcept;

}  // namespace parvel

#endif  // PARVEL_CSRF_ORIGIN_H
