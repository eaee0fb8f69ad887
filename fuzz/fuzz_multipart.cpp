// Fuzzes the multipart/form-data parser. The first byte picks the mode.
//
// Even: the input is a form as a client sends it: the Content-Type value up
// to the first line feed, the name to look for up to the next, then the
// body. Whatever the bytes, a lookup gives a fault or a part, never both;
// the fault does not depend on the name or the kind asked for; a part found
// is of that name and kind and its views lie inside the body (or are the
// default types); the record copied from a file part holds the same bytes
// and a name without any path.
//
// Odd: the input describes parts (per part: a name length, flags, a data
// length, then the name and the bytes) that the target frames itself with a
// boundary that none of the bytes holds; every name then finds, for both
// kinds, exactly the first part a plain model picks, bytes for bytes.
#include "fuzz_common.h"
#include "http_multipart.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr size_t kNameLengthMask = 0x0f;
constexpr uint8_t kFileFlag = 0x01;
constexpr uint8_t kTypeFlag = 0x02;
constexpr uint8_t kPathFlag = 0x04;

using parvel::MultipartLookup;
using parvel::MultipartPart;
using parvel::PartKind;

bool inside(std::string_view view, std::string_view whole) {
    return view.empty() || (view.data() >= whole.data() && view.data() + view.size() <= whole.data() + whole.size());
}

void check_file_record(const MultipartPart &part, std::string_view input) {
    FormFile *file = parvel::copy_form_file(part, "get_form_file");
    if (file == nullptr) return;
    parvel_fuzz::check(std::string_view(file->data, file->length) == part.data && file->data[file->length] == '\0',
                       "the record's bytes differ from the part's", input);
    const std::string_view name(file->filename);
    parvel_fuzz::check(name.find_first_of("/\\") == std::string_view::npos && name != "." && name != "..",
                       "the record's file name is a path", input);
    parvel_fuzz::check(std::string_view(file->content_type) == part.content_type, "the record's type differs", input);
    std::free(file);
}

void check_lookup(const MultipartLookup &lookup, std::string_view body, std::string_view name, PartKind kind,
                  std::string_view input) {
    if (lookup.fault != nullptr) {
        parvel_fuzz::check(!lookup.part, "a fault and a part", input);
        return;
    }
    if (!lookup.part) return;
    const MultipartPart &part = *lookup.part;
    parvel_fuzz::check(part.name == name, "a part of another name", input);
    if (kind == PartKind::Field) {
        parvel_fuzz::check(!part.has_filename, "a file part for a field", input);
    } else {
        parvel_fuzz::check(part.has_filename && !(part.filename.empty() && part.data.empty()),
                           "no file part for a file", input);
    }
    parvel_fuzz::check(inside(part.name, body) && inside(part.filename, body) && inside(part.data, body),
                       "a view outside the body", input);
    parvel_fuzz::check(inside(part.content_type, body) || part.content_type == "text/plain" ||
                           part.content_type == "application/octet-stream",
                       "a type outside the body", input);
    if (kind == PartKind::File) check_file_record(part, input);
}

void fuzz_sent_form(std::string_view rest, std::string_view input) {
    const size_t type_end = std::min(rest.find('\n'), rest.size());
    const std::string_view type = rest.substr(0, type_end);
    rest.remove_prefix(std::min(type_end + 1, rest.size()));
    const size_t name_end = std::min(rest.find('\n'), rest.size());
    const std::string_view name = rest.substr(0, name_end);
    const std::string_view body = rest.substr(std::min(name_end + 1, rest.size()));

    const MultipartLookup field = parvel::find_multipart_part(type, body, name, PartKind::Field);
    const MultipartLookup file = parvel::find_multipart_part(type, body, name, PartKind::File);
    const MultipartLookup other = parvel::find_multipart_part(type, body, "", PartKind::Field);
    parvel_fuzz::check(field.fault == file.fault && field.fault == other.fault,
                       "the fault depends on the lookup", input);
    check_lookup(field, body, name, PartKind::Field, input);
    check_lookup(file, body, name, PartKind::File, input);
}

// ---- framed by the target ------------------------------------------------------

struct ModelPart {
    std::string name;
    bool file = false;
    std::string filename;
    std::string type;
    std::string data;
};

std::string model_last_segment(const std::string &filename) {
    const size_t slash = filename.find_last_of("/\\");
    const std::string segment = slash == std::string::npos ? filename : filename.substr(slash + 1);
    return segment == "." || segment == ".." ? std::string() : segment;
}

// Names and file names go between double quotes: no quote, no control byte.
std::string quotable(std::string_view text) {
    std::string out(text);
    for (char &c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || byte < 0x20 || byte == 0x7f) c = '_';
    }
    return out;
}

std::vector<ModelPart> read_parts(std::string_view rest) {
    std::vector<ModelPart> parts;
    while (rest.size() >= 3 && parts.size() < parvel::MULTIPART_PARTS_MAX) {
        const size_t name_length = static_cast<uint8_t>(rest[0]) & kNameLengthMask;
        const auto flags = static_cast<uint8_t>(rest[1]);
        const size_t data_length = static_cast<uint8_t>(rest[2]);
        rest.remove_prefix(3);
        ModelPart part;
        part.name = quotable(rest.substr(0, std::min(name_length, rest.size())));
        rest.remove_prefix(std::min(name_length, rest.size()));
        part.data = std::string(rest.substr(0, std::min(data_length, rest.size())));
        rest.remove_prefix(std::min(data_length, rest.size()));
        part.file = (flags & kFileFlag) != 0;
        if (part.file) part.filename = (flags & kPathFlag) != 0 ? "C:\\up\\../" + part.name : part.name;
        part.type = (flags & kTypeFlag) != 0 ? "text/x-" + std::to_string(flags) : "";
        parts.push_back(std::move(part));
    }
    return parts;
}

std::string frame(const std::vector<ModelPart> &parts, const std::string &boundary) {
    std::string body;
    for (const ModelPart &part : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
        if (part.file) body += "; filename=\"" + part.filename + "\"";
        body += "\r\n";
        if (!part.type.empty()) body += "Content-Type: " + part.type + "\r\n";
        body += "\r\n" + part.data + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// A boundary that no part's bytes hold, not even across their end.
std::string boundary_for(const std::vector<ModelPart> &parts) {
    for (unsigned attempt = 0;; ++attempt) {
        const std::string boundary = "=_b" + std::to_string(attempt);
        const std::string delimiter = "\r\n--" + boundary;
        bool clear = true;
        for (const ModelPart &part : parts) {
            if ((part.data + delimiter).find(delimiter) != part.data.size()) clear = false;
        }
        if (clear) return boundary;
    }
}

const ModelPart *model_find(const std::vector<ModelPart> &parts, const std::string &name, PartKind kind) {
    for (const ModelPart &part : parts) {
        if (part.name != name) continue;
        if (kind == PartKind::Field && !part.file) return &part;
        if (kind == PartKind::File && part.file && !(part.filename.empty() && part.data.empty())) return &part;
    }
    return nullptr;
}

void fuzz_framed_form(std::string_view rest, std::string_view input) {
    const std::vector<ModelPart> parts = read_parts(rest);
    const std::string boundary = boundary_for(parts);
    const std::string body = frame(parts, boundary);
    const std::string type = "multipart/form-data; boundary=" + boundary;
    for (const ModelPart &asked : parts) {
        for (const PartKind kind : {PartKind::Field, PartKind::File}) {
            const MultipartLookup lookup = parvel::find_multipart_part(type, body, asked.name, kind);
            const ModelPart *expected = model_find(parts, asked.name, kind);
            parvel_fuzz::check(lookup.fault == nullptr, lookup.fault != nullptr ? lookup.fault : "", input);
            parvel_fuzz::check(lookup.part.has_value() == (expected != nullptr), "found where the model is not",
                               input);
            if (expected == nullptr) continue;
            const MultipartPart &part = *lookup.part;
            parvel_fuzz::check(part.data == expected->data, "the bytes differ from the model's", input);
            const std::string_view default_type = expected->file ? "application/octet-stream" : "text/plain";
            parvel_fuzz::check(part.content_type == (expected->type.empty() ? default_type : expected->type),
                               "the type differs from the model's", input);
            if (kind == PartKind::File) {
                parvel_fuzz::check(part.filename == expected->filename, "the file name differs", input);
                FormFile *file = parvel::copy_form_file(part, "get_form_file");
                if (file == nullptr) continue;
                parvel_fuzz::check(std::string_view(file->filename) == model_last_segment(expected->filename),
                                   "the kept file name differs from the model's", input);
                std::free(file);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    if ((data[0] & 1) == 0) {
        fuzz_sent_form(input.substr(1), input);
    } else {
        fuzz_framed_form(input.substr(1), input);
    }
    return 0;
}
