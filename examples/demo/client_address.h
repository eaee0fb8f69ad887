// The address a request comes from, as the login throttle counts it.
#pragma once

#include <string>

namespace site {

// Behind nginx every connection comes from nginx: the client is the address
// nginx names in X-Real-IP (or last in X-Forwarded-For). Only a demo told so
// (--behind-proxy) reads those fields; any client can write them.
void trust_proxy_address_fields();

// The client's address as text: the connection's peer, or the one the proxy
// named when its fields are trusted and hold an address.
std::string client_address();

}  // namespace site
