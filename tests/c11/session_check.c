/* A C11 caller of the sessions and flash messages, written the way an
 * application would. Compiled with warnings as errors, never run. */
#include <parvel.h>

#include <stdlib.h>
#include <string.h>

/* sizeof on the string literal counts its terminating NUL, so 15 means a name of 14 characters. */
_Static_assert(sizeof PARVEL_SESSION_COOKIE == 15, "the session cookie's name");

static void log_in(UrlParams *params) {
    (void)params;
    /* Both calls give 0 on success; when session_set fails, the || skips flash. */
    if (session_set("user", "ada") != 0 || flash("success", "Welcome back.") != 0) {
        send_status_response(500, "text/plain", "no session", 10);
        return;
    }
    /* 303 makes the browser fetch "/" with GET, whatever method the login used. */
    send_redirect_status(303, "/");
}

static void home(UrlParams *params) {
    TemplateContext ctx = new_context();
    char *user = session_get("user");
    char *id = session_id();
    (void)params;
    context_set(&ctx, "user", user != NULL ? user : "");
    /* A negative result means no flashes were placed, so the key gets empty text and the template
       still finds it. */
    if (context_take_flashes(&ctx, "flashes") < 0) context_set(&ctx, "flashes", "");
    char *page = render_template("home.html", &ctx);
    /* A failed render sends nothing here, and the frees below accept NULL. */
    if (page != NULL) send_response(page);
    free(page);
    free(id);
    free(user);
    free_context(&ctx);
}

static void log_out(UrlParams *params) {
    (void)params;
    session_clear();
    send_redirect_status(303, "/");
}

int main(void) {
    const long long idle = PARVEL_SESSION_IDLE_SECONDS;
    const long long longest = PARVEL_SESSION_MAX_SECONDS;
    set_handler("/login", log_in);
    set_handler("/logout", log_out);
    set_handler("/", home);
    /* Limits that contradict each other make the program return 1 instead of serving. */
    return idle < longest && PARVEL_SESSION_MAX_BYTES > PARVEL_MAX_FLASH_LENGTH + PARVEL_SESSION_MAX_KEY_LENGTH +
                                                         PARVEL_MAX_FLASHES + PARVEL_MAX_FLASH_CATEGORY_LENGTH
               ? parvel_run("127.0.0.1", 8080)
               : 1;
}
