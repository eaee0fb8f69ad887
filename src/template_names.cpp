// Template names that cannot leave templates/, and the line for one that would.
#include "template_names.h"

#include "parvel_log_text.h"

#include <cstdio>

namespace parvel_template {
namespace {

constexpr char kSeparator = '/';
constexpr std::string_view kParentSegment = "..";

}  // namespace

bool name_stays_in_templates(std::string_view name) noexcept {
    // Read as a C string, a name with a NUL would end there, so the path used would differ from
    // the one checked.
    if (name.starts_with(kSeparator) || name.find('\0') != std::string_view::npos) return false;
    while (!name.empty()) {
        const size_t end = name.find(kSeparator);
        // With no slash left, end is npos and substr takes the whole rest, so a last segment is
        // checked before the break: "a/.." is refused on the second pass, while "a/" ends with an
        // empty name and passes.
        if (name.substr(0, end) == kParentSegment) return false;
        if (end == std::string_view::npos) break;
        name.remove_prefix(end + 1);
    }
    return true;
}

void report_refused_name(std::string_view name) noexcept {
    const parvel::LogText shown(name);
    std::fprintf(stderr,
                 "[ERROR] render_template: Refused template name '%.*s'. A name must stay inside templates/ "
                 "(no leading '/', no '..' segment).\n",
                 shown.length(), shown.data());
}

}  // namespace parvel_template
