// The heap copies that the library hands to its callers, with the two lines
// of an allocation that fails. Internal to the library (C++ only).
#ifndef PARVEL_RESULTS_H
#define PARVEL_RESULTS_H

#include "parvel_diagnostics.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace parvel {

// A terminated heap copy of text for the caller to free, or nullptr after
// "Failed to allocate memory for the result: ..." and the tagged line naming caller.
inline char *copy_for_caller(const char *caller, std::string_view text) noexcept {
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy == nullptr) {
        report_failure_formatted("Failed to allocate memory for the result",
                                 "[ERROR] %s: Allocation failed for the result.\n", caller);
        return nullptr;
    }
    if (!text.empty()) std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

}  // namespace parvel

#endif  // PARVEL_RESULTS_H
