// Template names: which ones render_template and the include tag may open.
// A name is a path under "templates/"; the route values an application may
// hand over arrive percent-decoded, so "..%2F" is a step up by then. Internal
// to the library (C++ only).
#ifndef PARVEL_TEMPLATE_NAMES_H
#define PARVEL_TEMPLATE_NAMES_H

#include <string_view>

namespace parvel_template {

// True when name stays inside templates/: it does not start with "/", no
// segment between slashes is exactly "..", and it holds no NUL. A ".." within
// a segment ("a..b.html") is an ordinary file name.
bool name_stays_in_templates(std::string_view name) noexcept;

// The line for a refused name, the name escaped as the log lines escape
// request text.
void report_refused_name(std::string_view name) noexcept;

}  // namespace parvel_template

#endif  // PARVEL_TEMPLATE_NAMES_H
