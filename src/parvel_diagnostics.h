// The lines of a failed system call or allocation: the perror line first,
// then the tagged line of the function that failed, always together.
// Internal to the library (C++ only).
#ifndef PARVEL_DIAGNOSTICS_H
#define PARVEL_DIAGNOSTICS_H

#include <cstdarg>
#include <cstdio>
#include <initializer_list>
#include <string_view>

namespace parvel {

// The perror line reads errno, so nothing may run between the failure and this call.
inline void report_failure(const char *perror_text, std::string_view tagged_line) noexcept {
    std::perror(perror_text);
    std::fwrite(tagged_line.data(), 1, tagged_line.size(), stderr);
}

// The same with a tagged line written in parts, one after another.
inline void report_failure(const char *perror_text, std::initializer_list<std::string_view> tagged_parts) noexcept {
    std::perror(perror_text);
    for (const std::string_view part : tagged_parts) {
        if (!part.empty()) std::fwrite(part.data(), 1, part.size(), stderr);
    }
}

// The same with a tagged line that has placeholders.
[[gnu::format(printf, 2, 3)]] inline void report_failure_formatted(const char *perror_text,
                                                                   const char *tagged_format, ...) noexcept {
    std::perror(perror_text);
    va_list arguments;
    va_start(arguments, tagged_format);
    std::vfprintf(stderr, tagged_format, arguments);
    va_end(arguments);
}

}  // namespace parvel

#endif  // PARVEL_DIAGNOSTICS_H
