# The library's sources, relative to the project root: the one list that the
# library's build and the fuzz build (fuzz/CMakeLists.txt) both compile.
set(PARVEL_LIBRARY_SOURCES
    src/parvel_globals.cpp
    src/parvel_log_text.cpp
    src/access_log.cpp
    src/server.cpp
    src/server_send.cpp
    src/server_workers.cpp
    src/routing.cpp
    src/static_files.cpp
    src/http_answers.cpp
    src/error_pages.cpp
    src/csrf_protect.cpp
    src/http_multipart_field.cpp
    src/http_cookies.cpp
    src/http_signed_cookies.cpp
    src/http_session.cpp
    src/http_response_headers.cpp
    src/http_request.cpp
    src/http_request_record.cpp
    src/http_chunked.cpp
    src/text_utf8.cpp
    src/passwords.cpp
    src/template_context.cpp
    src/template_buffer.cpp
    src/template.cpp
    src/template_cache.cpp)
