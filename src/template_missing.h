// Missing keys rendered as empty text, the opt-in of
// parvel_set_template_missing_empty: whether it is on, and the one warning
// line per template and key. Internal to the library (C++ only).
#ifndef PARVEL_TEMPLATE_MISSING_H
#define PARVEL_TEMPLATE_MISSING_H

#include <string_view>

namespace parvel_template {

bool missing_keys_empty() noexcept;

// A variable tag of template_name found nothing under key (index: the item
// past the array's end, or -1 when the key itself is missing). Writes the
// warning unless this template and key were reported before.
void note_missing_key(std::string_view template_name, std::string_view key, int index) noexcept;

}  // namespace parvel_template

#endif  // PARVEL_TEMPLATE_MISSING_H
