// Which configuration keys hold secrets.

#include <gtest/gtest.h>

#include <string.h>

#include "config/SecretKeyNames.h"

namespace {

// "pass" counts only as an ending, which keeps "AUTH_PASSIVE" and "passage_time" out, while
// "password" and "secret" count anywhere, as in "password_file" and "SecretKey".
TEST(SecretKeyNames, SecretsByEndingOrByWordWithoutRegardToCase) {
    struct Case {
        const char* name;
        bool secret;
    };
    const Case cases[] = {
        {"AUTH_PASS", true},
        {"auth_pass", true},
        {"pass", true},
        {"passwd", true},
        {"SMTP_PASSWD", true},
        {"authldapbindpassword", true},
        {"ANONYMOUS_PASSWORD", true},
        {"passwords", true},  // holds "password"
        {"password_file", true},
        {"cluster_secret", true},
        {"SecretKey", true},
        {"USE_OUTGOING_PASSIVE", false},
        {"AUTH_PASSIVE", false},
        {"passage_time", false},
        {"pas", false},
        {"auth_user", false},
        {"secre", false},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsSecretKeyName(c.name, strlen(c.name)), c.secret) << "key \"" << c.name << "\"";
    // Only the given length counts.
    EXPECT_FALSE(IsSecretKeyName("auth_pass", 8));
    // Nine characters of "auth_passive" are "auth_pass", a secret, and eight of "auth_pass" are
    // "auth_pas", which is none; reading on to the terminator would turn both results around.
    EXPECT_TRUE(IsSecretKeyName("auth_passive", 9));
}

}  // namespace
