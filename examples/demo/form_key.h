// The one-time key in every form that stores or removes something: a hidden
// random field that the database keeps with what the form did, so that a
// form sent again (a retry after a 502 or 504 that came after the first one
// was stored) is applied once and answered as the first was.
#pragma once

#include <optional>
#include <string>

namespace site {

constexpr const char *kFormKeyField = "form_key";

// A fresh key: 32 lowercase hex digits from libsodium's random bytes.
std::string new_form_key();

// The key the submitted form carries: "" when it has none (a client that
// sends its own forms), nullopt when it carries something no page made.
std::optional<std::string> submitted_form_key();

}  // namespace site
