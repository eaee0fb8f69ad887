// The library's exported globals and their initial values.
#include "parvel_internal.h"

extern "C" {

HandlerEntry handlers[MAX_HANDLERS] = {};
int handler_count = 0;

PendingCookie cookies_to_set[MAX_COOKIES] = {};
int cookies_to_set_count = 0;

// -1 means no connection is being served; it lives in initialized data so it
// holds before parvel_run is ever called.
int current_client_socket = -1;
char current_request_buffer[REQUEST_BUFFER_SIZE] = {};

}  // extern "C"
