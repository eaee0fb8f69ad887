// The bookshelf site's pages: handlers registered with the library.
#pragma once

namespace site {

// Registers every page and the site's own error pages.
void register_routes();

}  // namespace site
