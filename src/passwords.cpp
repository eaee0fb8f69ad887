// Passwords: Argon2id hash strings made and checked by libsodium, never by
// hand. The password is handed to libsodium where the caller keeps it; the
// library makes no copy of it, so there is no copy of its own to wipe.
#include "parvel.h"
#include "parvel_diagnostics.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// The interactive limits: about 64 MiB and two passes, a fraction of a
// second for a login, yet costly for whoever tries guesses by the million.
constexpr unsigned long long kOpsLimit = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr size_t kMemLimit = crypto_pwhash_MEMLIMIT_INTERACTIVE;
constexpr int kAlgorithm = crypto_pwhash_ALG_ARGON2ID13;

// The prefix of a hash of the algorithm parvel_password_hash uses; a hash of
// another Argon2 variant still verifies, and asks to be made again.
constexpr std::string_view kArgon2idPrefix = crypto_pwhash_argon2id_STRPREFIX;

constexpr int kRehashNeeded = 1;
constexpr int kNotAHashString = -1;

void write_line(const char *line) noexcept { std::fputs(line, stderr); }

bool crypto_started(const char *caller) noexcept {
    // sodium_init is safe to call again: it returns 1 once already started.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "[ERROR] %s: The crypto library (libsodium) failed to start.\n", caller);
        return false;
    }
    return true;
}

char *copy_hash(const char *hash) noexcept {
    const size_t size = std::strlen(hash) + 1;
    auto *copy = static_cast<char *>(std::malloc(size));
    if (copy == nullptr) {
        parvel::report_failure("Failed to allocate memory for the hash",
                               "[ERROR] parvel_password_hash: Allocation failed for the hash.\n");
        return nullptr;
    }
    std::memcpy(copy, hash, size);
    return copy;
}

}  // namespace

extern "C" {

char *parvel_password_hash(const char *password) {
    if (password == nullptr) {
        write_line("[ERROR] parvel_password_hash: Refused a null password.\n");
        return nullptr;
    }
    if (!crypto_started("parvel_password_hash")) return nullptr;
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password, std::strlen(password), kOpsLimit, kMemLimit, kAlgorithm) != 0) {
        // The memory for the hash could not be had; errno says so.
        parvel::report_failure("Failed to hash the password", "[ERROR] parvel_password_hash: Hashing failed.\n");
        return nullptr;
    }
    return copy_hash(hash);
}

PasswordCheck parvel_password_verify(const char *hash, const char *password) {
    if (hash == nullptr) {
        write_line("[ERROR] parvel_password_verify: Refused a null hash.\n");
        return PARVEL_PASSWORD_BAD_HASH;
    }
    if (!crypto_started("parvel_password_verify")) return PARVEL_PASSWORD_BAD_HASH;
    // Read before any hashing: a string whose parameters cannot be read is
    // no hash, whatever the password.
    const int rehash = crypto_pwhash_str_needs_rehash(hash, kOpsLimit, kMemLimit);
    if (rehash == kNotAHashString) {
        write_line("[ERROR] parvel_password_verify: Refused a hash that is not an Argon2 hash string.\n");
        return PARVEL_PASSWORD_BAD_HASH;
    }
    if (password == nullptr) {
        write_line("[ERROR] parvel_password_verify: Refused a null password.\n");
        return PARVEL_PASSWORD_WRONG;
    }
    errno = 0;
    if (crypto_pwhash_str_verify(hash, password, std::strlen(password)) != 0) {
        // A mismatch leaves EINVAL; a hash whose memory cannot be had, ENOMEM.
        if (errno == ENOMEM) {
            parvel::report_failure("Failed to check the password",
                                   "[ERROR] parvel_password_verify: Checking failed.\n");
        }
        return PARVEL_PASSWORD_WRONG;
    }
    const bool other_variant = !std::string_view(hash).starts_with(kArgon2idPrefix);
    return rehash == kRehashNeeded || other_variant ? PARVEL_PASSWORD_NEEDS_REHASH : PARVEL_PASSWORD_OK;
}

}  // extern "C"
