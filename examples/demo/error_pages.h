// The site's pages for the answers the library makes in place of a handler:
// a refused body (400, 413, 500), a request the CSRF protection refuses or a
// static path holding ".." (403), no page at the address (404), a page's
// address with another method (405).
#pragma once

namespace site {

// Sets the error handlers; the CSRF protection turned on, every form sent
// with POST is checked before its handler runs.
void register_error_pages();

}  // namespace site
