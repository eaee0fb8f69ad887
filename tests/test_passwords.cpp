// Passwords: hashes made with the interactive limits verify with their
// password only, a hash of other limits or of another Argon2 variant asks to
// be made again, and a string that is no hash is told apart from a wrong
// password. Argon2 at 64 MiB is slow under the sanitizers: the interactive
// hashes are few, and the other hashes use the smallest limits.
#include "parvel.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using parvel_test::capture_stderr;

namespace {

constexpr char kPassword[] = "correct horse battery st\xc3\xa4ple";
const std::string kInteractivePrefix = "$argon2id$v=19$m=65536,t=2,p=1$";
const std::string kBadHashLine =
    "[ERROR] parvel_password_verify: Refused a hash that is not an Argon2 hash string.\n";

std::string hash_of(const char *password) {
    char *hash = parvel_password_hash(password);
    std::string text = hash != nullptr ? hash : "<null>";
    std::free(hash);
    return text;
}

// The smallest limits libsodium takes, for hashes that are not the library's.
std::string small_argon2id(const char *password) {
    char hash[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(hash, password, std::strlen(password), crypto_pwhash_argon2id_OPSLIMIT_MIN,
                              crypto_pwhash_argon2id_MEMLIMIT_MIN, crypto_pwhash_ALG_ARGON2ID13) != 0) {
        return "<failed>";
    }
    return hash;
}

std::string small_argon2i(const char *password) {
    char hash[crypto_pwhash_argon2i_STRBYTES];
    if (crypto_pwhash_argon2i_str(hash, password, std::strlen(password), crypto_pwhash_argon2i_OPSLIMIT_MIN,
                                  crypto_pwhash_argon2i_MEMLIMIT_MIN) != 0) {
        return "<failed>";
    }
    return hash;
}

TEST(Passwords, AHashVerifiesWithItsPasswordOnly) {
    ASSERT_GE(sodium_init(), 0);
    std::string first, second;
    EXPECT_EQ(capture_stderr([&] {
                  first = hash_of(kPassword);
                  second = hash_of(kPassword);
              }),
              "");
    EXPECT_EQ(first.rfind(kInteractivePrefix, 0), 0u) << first;
    EXPECT_LT(first.size(), static_cast<size_t>(crypto_pwhash_STRBYTES));
    // A fresh salt each call: the same password never gives the same hash.
    EXPECT_NE(first, second);
    EXPECT_EQ(second.rfind(kInteractivePrefix, 0), 0u);

    PasswordCheck right = PARVEL_PASSWORD_WRONG, wrong = PARVEL_PASSWORD_OK;
    EXPECT_EQ(capture_stderr([&] {
                  right = parvel_password_verify(first.c_str(), kPassword);
                  wrong = parvel_password_verify(first.c_str(), "correct horse battery staple");
              }),
              "");
    EXPECT_EQ(right, PARVEL_PASSWORD_OK);
    EXPECT_EQ(wrong, PARVEL_PASSWORD_WRONG);
}

TEST(Passwords, AHashOfOtherLimitsOrAnotherVariantNeedsRehash) {
    ASSERT_GE(sodium_init(), 0);
    const std::vector<std::string> others = {small_argon2id(kPassword), small_argon2i(kPassword)};
    for (const std::string &hash : others) {
        SCOPED_TRACE(hash);
        ASSERT_EQ(hash.front(), '$');
        EXPECT_EQ(parvel_password_verify(hash.c_str(), kPassword), PARVEL_PASSWORD_NEEDS_REHASH);
        EXPECT_EQ(parvel_password_verify(hash.c_str(), ""), PARVEL_PASSWORD_WRONG);
    }
    // The empty password is a password like any other.
    const std::string empty = small_argon2id("");
    EXPECT_EQ(parvel_password_verify(empty.c_str(), ""), PARVEL_PASSWORD_NEEDS_REHASH);
    EXPECT_EQ(parvel_password_verify(empty.c_str(), " "), PARVEL_PASSWORD_WRONG);
}

TEST(Passwords, AStringThatIsNoHashIsToldApartFromAWrongPassword) {
    const std::string good = small_argon2id(kPassword);
    const size_t last_dollar = good.rfind('$');
    const std::vector<std::string> malformed = {
        "",
        kPassword,
        "$argon2id$",
        "$argon2id$v=19$m=65536,t=2,p=1$",
        good.substr(0, last_dollar),                                  // no hash part
        good.substr(0, last_dollar + 5),                              // a hash of 3 bytes
        good + std::string(crypto_pwhash_STRBYTES, 'A'),              // longer than any hash string
        "$argon2x$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",  // no such variant
        "$2b$12$abcdefghijklmnopqrstuuYxC0aBcDeFgHiJkLmNoPqRsTuVwXyZ2",  // another scheme
        "$argon2id$v=19$m=abc,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
    };
    for (const std::string &hash : malformed) {
        SCOPED_TRACE(hash);
        PasswordCheck check = PARVEL_PASSWORD_OK;
        EXPECT_EQ(capture_stderr([&] { check = parvel_password_verify(hash.c_str(), kPassword); }), kBadHashLine);
        EXPECT_EQ(check, PARVEL_PASSWORD_BAD_HASH);
    }
}

TEST(Passwords, NullArgumentsAreRefusedWithALine) {
    const std::string good = small_argon2id(kPassword);
    char *hash = reinterpret_cast<char *>(1);
    PasswordCheck null_hash = PARVEL_PASSWORD_OK, null_both = PARVEL_PASSWORD_OK, null_password = PARVEL_PASSWORD_OK,
                  bad_and_null = PARVEL_PASSWORD_OK;
    EXPECT_EQ(capture_stderr([&] {
                  hash = parvel_password_hash(nullptr);
                  null_hash = parvel_password_verify(nullptr, kPassword);
                  null_both = parvel_password_verify(nullptr, nullptr);
                  null_password = parvel_password_verify(good.c_str(), nullptr);
                  bad_and_null = parvel_password_verify("plain", nullptr);
              }),
              "[ERROR] parvel_password_hash: Refused a null password.\n"
              "[ERROR] parvel_password_verify: Refused a null hash.\n"
              "[ERROR] parvel_password_verify: Refused a null hash.\n"
              "[ERROR] parvel_password_verify: Refused a null password.\n" +
                  kBadHashLine);
    EXPECT_EQ(hash, nullptr);
    EXPECT_EQ(null_hash, PARVEL_PASSWORD_BAD_HASH);
    EXPECT_EQ(null_both, PARVEL_PASSWORD_BAD_HASH);
    EXPECT_EQ(null_password, PARVEL_PASSWORD_WRONG);
    EXPECT_EQ(bad_and_null, PARVEL_PASSWORD_BAD_HASH);
}

}  // namespace
