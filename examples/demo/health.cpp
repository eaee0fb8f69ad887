/*
 * Turns one database ping into a plain-text answer, 200 or 503. The route is registered without
 * the guarded wrapper, so the handler has its own catch-all: a ping that throws counts as one that
 * failed, and nothing reaches the C caller.
 */
#include "health.h"

#include "store.h"

#include <parvel.h>

#include <cstring>

namespace site {
namespace {

constexpr int kHealthy = 200;
constexpr int kUnavailable = 503;
constexpr const char *kHealthType = "text/plain; charset=utf-8";
constexpr const char *kHealthyBody = "ok";
constexpr const char *kUnavailableBody = "database unavailable";

// Called from the library's C code: ping catches what the database throws.
void answer_health(UrlParams *) noexcept {
    bool answers = false;
    try {
        answers = store::backend().ping();
    } catch (...) {
        answers = false;
    }
    const char *body = answers ? kHealthyBody : kUnavailableBody;
    send_status_response(answers ? kHealthy : kUnavailable, kHealthType, body, std::strlen(body));
}

}  // namespace

void register_health_route() { set_route("GET", "/healthz", answer_health); }

}  // namespace site
