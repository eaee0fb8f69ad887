// The bookshelf site's pages: handlers registered with the library.
#pragma once

namespace site {

// Registers every page and the site's own not-found page.
void register_routes();

}  // namespace site
