// Helpers shared by the fuzz targets: input slicing, a throw-away site
// directory with templates and static files, and a check that aborts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace parvel_fuzz {

// The targets run with -close_fd_mask=3 so that the library's diagnostic lines
// cost nothing; findings still need a way out. This copy of the original
// standard error is taken during static initialisation, before libFuzzer
// replaces descriptor 2.
inline const int report_fd = dup(2);

// A violated expectation is a finding: print it and abort so the fuzzer keeps
// the input as a crash artifact.
[[noreturn]] inline void fail(const char *what, std::string_view detail = {}) {
    std::string text = std::string("FUZZ CHECK FAILED: ") + what + "\n";
    if (!detail.empty()) {
        text += "  detail (" + std::to_string(detail.size()) + " bytes): ";
        for (unsigned char c : detail) {
            if (c >= 0x20 && c < 0x7f) {
                text += static_cast<char>(c);
            } else {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                text += escaped;
            }
        }
        text += '\n';
    }
    if (write(report_fd, text.data(), text.size()) < 0) std::abort();
    std::abort();
}

inline void check(bool ok, const char *what, std::string_view detail = {}) {
    if (!ok) fail(what, detail);
}

// The input as a C string: everything before the first zero byte, at most max bytes.
inline std::string as_c_text(const uint8_t *data, size_t size, size_t max) {
    size_t n = 0;
    while (n < size && n < max && data[n] != 0) ++n;
    return std::string(reinterpret_cast<const char *>(data), n);
}

// Files that templates include and requests fetch. Kept small so a whole
// reply always fits in a socket buffer.
inline const std::vector<std::pair<std::string, std::string>> &site_files() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"templates/head.html", "<h1>{{title}}</h1>"},
        {"templates/cells", "{{for v in r}}({{v}}){{endfor}}"},
        {"templates/loop.html", "{{for x in items}}[{{x}}|{{title}}]{{endfor}}"},
        {"templates/self.html", "<{{include \"self.html\"}}>"},
        {"templates/partials/name.html", "{{name|safe}}/{{name}}/{{items[1]}}"},
        {"templates/empty.html", ""},
        {"templates/page.html",
         "<html>{{include \"head.html\"}}<ul>{{for x in items}}<li>{{x}}</li>{{endfor}}</ul>"
         "{{for r in rows}}[{{include \"cells\"}}]{{endfor}}{{ name }}{{name|safe}}"
         "{{items[0]}}{{ items[-1] }}{{include \"partials/name.html\"}}</html>"},
        {"static/a.txt", "plain text\n"},
        {"static/style.css", "body { color: #333; }\n"},
        {"static/notes..txt", "never served\n"},
        {"static/feed.json", "{\"k\": [1, 2, 3]}"},
        {"static/empty.html", ""},
    };
    return files;
}

// Creates a fresh directory holding site_files() plus an empty static/dir and
// makes it the working directory; the directory is removed at exit.
inline void enter_site_directory() {
    static std::string root;
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/parvel-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) fail("mkdtemp");
    root = tmpl;
    namespace fs = std::filesystem;
    for (const auto &[rel, text] : site_files()) {
        fs::path full = fs::path(root) / rel;
        fs::create_directories(full.parent_path());
        std::ofstream(full, std::ios::binary) << text;
    }
    fs::create_directories(fs::path(root) / "static/dir");
    if (chdir(root.c_str()) != 0) fail("chdir");
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    });
}

}  // namespace parvel_fuzz
