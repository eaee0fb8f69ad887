// One text field of a multipart/form-data body, found without parsing the
// whole form: what the CSRF protection needs of an upload form. Internal to
// the library (C++ only).
#ifndef PARVEL_HTTP_MULTIPART_FIELD_H
#define PARVEL_HTTP_MULTIPART_FIELD_H

#include <optional>
#include <string_view>

namespace parvel {

// The content of the first part named name (its Content-Disposition is
// form-data with that name) of body, whose Content-Type field value is
// content_type; nullopt when the type is not multipart/form-data with a
// boundary, or no part of the body is named so and ends with its delimiter.
std::optional<std::string_view> multipart_field(std::string_view content_type, std::string_view body,
                                                std::string_view name) noexcept;

}  // namespace parvel

#endif  // PARVEL_HTTP_MULTIPART_FIELD_H
