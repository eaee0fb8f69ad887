// Reading the request: method, header fields, query and form values, the
// body (read from the connection as far as Content-Length asks) and
// percent-decoding.
#include "parvel_internal.h"

extern "C" {

void reset_request_readers(void) {}

}  // extern "C"
