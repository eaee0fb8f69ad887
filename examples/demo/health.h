// GET /healthz, for a balancer that probes the hosts behind it: 200 "ok"
// when the database answers a trivial query, 503 otherwise. It opens no
// session, asks for no token and reads nothing else.
#pragma once

namespace site {

void register_health_route();

}  // namespace site
