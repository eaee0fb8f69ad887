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

// Internal request state, not exported.
bool current_answer_started = false;
unsigned long long current_answer_bytes_sent = 0;
long long current_connection_deadline_ns = 0;
long long current_send_timeout_ns = 0;
bool current_connection_may_stay = false;
bool current_answer_kept_alive = false;

}  // extern "C"
