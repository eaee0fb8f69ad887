// multipart/form-data bodies: the boundary from the Content-Type field, the
// parts scanned in place over the kept body (views, nothing copied), and the
// one-block FormFile record get_form_file hands over. Internal to the
// library (C++ only).
#ifndef PARVEL_HTTP_MULTIPART_H
#define PARVEL_HTTP_MULTIPART_H

#include "parvel.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace parvel {

// A boundary has 1 to 70 characters.
constexpr size_t MULTIPART_BOUNDARY_MAX = 70;
// A part's header block, its blank line included; a browser's is under 300.
constexpr size_t MULTIPART_HEADER_BLOCK_MAX = 8192;
// Parts in one body.
constexpr size_t MULTIPART_PARTS_MAX = 1000;

struct MultipartPart {
    std::string_view name;          // the name parameter as sent, nothing decoded
    bool has_filename = false;      // a filename parameter, possibly empty
    std::string_view filename;      // as sent, path included
    std::string_view content_type;  // the part's Content-Type, or the default for its kind
    std::string_view data;          // the bytes between the header block and the next boundary line
};

// Which parts a lookup is after: text fields (no filename parameter) or files.
enum class PartKind { Field, File };

// Whether a Content-Type value's media type (before any parameter, without
// the blanks around it, in any case) is multipart/form-data.
bool is_multipart_form(std::string_view content_type) noexcept;

struct MultipartLookup {
    const char *fault = nullptr;  // why the body is refused ("the boundary is empty."), or nullptr
    std::optional<MultipartPart> part;
};

// The first part called name of that kind. The whole body is checked, not
// only up to the part, so every lookup of a request meets the same fault.
// A file part with an empty filename and no bytes (a file input left empty)
// is passed over.
MultipartLookup find_multipart_part(std::string_view content_type, std::string_view body, std::string_view name,
                                    PartKind kind) noexcept;

// A file name without any path: what follows its last "/" or "\", and the
// empty text for "." and "..".
std::string_view last_path_segment(std::string_view filename) noexcept;

// The record, its bytes and its texts in one malloc'ed block, released with
// one free(); nullptr after the allocation failure's two lines, which name
// caller.
FormFile *copy_form_file(const MultipartPart &part, const char *caller) noexcept;

}  // namespace parvel

#endif  // PARVEL_HTTP_MULTIPART_H
