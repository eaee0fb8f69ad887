/* A C11 caller of the 1.3 JSON answers, password and text calls, written the
 * way an application would: a sign-up form read field by field, its password
 * hashed, a 201 with a Location, and a login that rehashes an old hash.
 * Compiled with warnings as errors, never run. */
#include <parvel.h>

#include <stdio.h>
#include <stdlib.h>

_Static_assert(PARVEL_PASSWORD_WRONG == 0 && PARVEL_PASSWORD_OK == 1 && PARVEL_PASSWORD_NEEDS_REHASH == 2,
               "PasswordCheck values");
_Static_assert(FORM_TEXT_OK == 0, "a zero FormTextStatus is OK");

static void sign_up(UrlParams *params) {
    FormTextStatus status = FORM_TEXT_OK;
    char *name = get_form_text("name", 40, &status);
    char *password = get_form_text("password", 200, NULL);
    char *hash = NULL;
    char json[128];
    (void)params;
    if (name == NULL || name[0] == '\0' || password == NULL) {
        send_json(status == FORM_TEXT_BODY_REFUSED ? 400 : 422, "{\"error\":\"name\"}");
    } else if ((hash = parvel_password_hash(password)) == NULL) {
        send_json(500, "{\"error\":\"try again\"}");
    } else {
        snprintf(json, sizeof json, "{\"characters\":%ld}", utf8_length(name));
        add_response_header("Location", "/users/1");
        send_json(201, json);
    }
    free(hash);
    free(password);
    free(name);
}

static void log_in(UrlParams *params) {
    static const char stored[] = "$argon2id$v=19$m=65536,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
    char *password = get_form_text("password", 200, NULL);
    (void)params;
    switch (parvel_password_verify(stored, password)) {
    case PARVEL_PASSWORD_NEEDS_REHASH:
        free(parvel_password_hash(password));
        send_json(200, "{}");
        break;
    case PARVEL_PASSWORD_OK:
        send_json(200, "{}");
        break;
    case PARVEL_PASSWORD_WRONG:
    case PARVEL_PASSWORD_BAD_HASH:
    default:
        send_json(401, "{\"error\":\"login\"}");
        break;
    }
    free(password);
}

int main(void) {
    set_route("POST", "/users", sign_up);
    set_route("POST", "/login", log_in);
    return parvel_run("127.0.0.1", 8080);
}
