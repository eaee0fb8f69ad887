// Text from a request as the library's log lines carry it. Internal to the
// library (C++ only).
#ifndef PARVEL_LOG_TEXT_H
#define PARVEL_LOG_TEXT_H

#include <cstddef>
#include <string_view>

namespace parvel {

// Bytes below 0x20, 0x7F and the backslash are written as \xHH, so a client
// can neither start a line of its own in the log nor reach a terminal with
// control sequences; any other text (UTF-8 included) stays byte for byte.
// Printed with "%.*s" and length(), data().
class LogText {
public:
    // Text that goes between double quotes in a line (the access log's
    // combined format) has its double quotes written as \x22 as well, so
    // it cannot end its field early.
    enum class Quoting { None, InDoubleQuotes };

    explicit LogText(std::string_view text, Quoting quoting = Quoting::None) noexcept;
    explicit LogText(const char *text) noexcept;
    ~LogText();
    LogText(const LogText &) = delete;
    LogText &operator=(const LogText &) = delete;

    int length() const noexcept { return static_cast<int>(shown_.size()); }
    const char *data() const noexcept { return shown_.data(); }

private:
    std::string_view shown_;
    char *escaped_ = nullptr;  // heap copy, only for text that needs escaping
};

}  // namespace parvel

#endif  // PARVEL_LOG_TEXT_H
