// Tests of the reading of PostgreSQL connection URIs before the backend
// connects: a URI that libpq cannot read is refused with a reason that names
// the faulty part and never shows a password, and a readable one yields the
// texts that a connection failure must hide. No server is needed.
#include "kadb_pg_uri.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// URIs that libpq cannot read: the reason names what is wrong; no secret
// shows, however the password is written or wherever libpq quotes it.
TEST(KadbPgUri, UnreadableUriNamesThePartWithoutShowingIt) {
    struct Case {
        const char* name;
        std::string uri;
        std::string reason;  // the error must contain it
    };
    const Case cases[] = {
        {"escape_in_password", "postgresql://user:secret%zz@/db",
         "cannot read the connection URI: invalid percent-encoded token in the password of the URI"},
        {"zero_in_password", "postgresql://user:secret%00@/db",
         "forbidden value %00 in percent-encoded value in the password of the URI"},
        {"escape_in_password_parameter", "postgres:///db?host=/tmp&password=secret%zz",
         "invalid percent-encoded token in the value of the URI's parameter \"password\""},
        {"escaped_parameter_name", "postgres:///db?pass%77ord=secret%zz",
         "invalid percent-encoded token in the value of the URI's parameter \"pass%77ord\""},
        {"escape_in_other_value", "postgresql://user:secret@h/db?sslmode=%zz",
         "invalid percent-encoded token in the value of the URI's parameter \"sslmode\""},
        {"escape_in_user", "postgresql://us%zzer:secret@h/db", "invalid percent-encoded token: \"us%zzer\""},
        {"unknown_parameter", "postgresql://user:secret@h/db?nosuch=secret", "invalid URI query parameter: \"nosuch\""},
        {"second_equals", "postgresql://h/db?password=secret=x",
         "extra key/value separator \"=\" in URI query parameter: \"password\""},
        {"unclosed_address", "postgresql://user:secret@[::1/db",
         "matching \"]\" in IPv6 host address in URI: \"postgresql://...\""},
        {"character_after_address", "postgres://user:secret@[::1]x/db",
         "unexpected character \"x\" at position 29 in URI (expected \":\" or \"/\"): \"postgres://...\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> secrets;
        std::string error;
        EXPECT_FALSE(kadb::read_connection_uri(c.uri, secrets, error));
        EXPECT_NE(std::string::npos, error.find(c.reason)) << error;
        EXPECT_EQ(std::string::npos, error.find("secret")) << error;
        EXPECT_EQ(std::string::npos, error.find('\n')) << error;
    }
}

// A readable URI: its password, as libpq decodes it, is among the texts a
// message hides, and so is the URI; settings that are no secret stay shown.
TEST(KadbPgUri, ReadableUriGivesItsSecrets) {
    struct Case {
        const char* name;
        std::string uri;
        std::string password;  // as libpq reads it; "" for none
    };
    const Case cases[] = {
        {"no_password", "postgresql://user@/db?host=/tmp", ""},
        {"plain_password", "postgresql://user:secret@/db?host=/tmp", "secret"},
        {"escaped_password", "postgresql://user:s%40cr%25t%2F@host/db", "s@cr%t/"},
        {"password_parameter", "postgres:///db?host=/tmp&password=pw%20secret", "pw secret"},
        {"escaped_parameter_name", "postgres:///db?pass%77ord=secret", "secret"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> secrets;
        std::string error;
        ASSERT_TRUE(kadb::read_connection_uri(c.uri, secrets, error)) << error;
        const std::string message = "password for \"" + c.password + "\" in " + c.uri + " refused by host /tmp";
        const std::string shown = kadb::without_secrets(message, secrets);
        if (!c.password.empty()) {
            EXPECT_EQ(std::string::npos, shown.find(c.password)) << shown;
        }
        EXPECT_EQ(std::string::npos, shown.find(c.uri)) << shown;
        EXPECT_NE(std::string::npos, shown.find("refused by host /tmp")) << shown;
    }
}

// A password written with an unescaped '@' leaves its tail in what libpq
// reads as the host: the host name is hidden too.
TEST(KadbPgUri, HostHoldingTheTailOfAPasswordIsHidden) {
    std::vector<std::string> secrets;
    std::string error;
    ASSERT_TRUE(kadb::read_connection_uri("postgresql://user:pa@secret@host/db", secrets, error)) << error;
    std::string shown =
        kadb::without_secrets("could not translate host name \"secret@host\" to address: unknown", secrets);
    EXPECT_EQ("could not translate host name \"***\" to address: unknown", shown);
}

// Each occurrence of each secret is replaced, also a secret that the
// replacement itself contains, and an empty secret replaces nothing.
TEST(KadbPgUri, WithoutSecretsReplacesEveryOccurrence) {
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> secrets;
        std::string shown;
    };
    const Case cases[] = {
        {"twice", "pw and pw", {"pw"}, "*** and ***"},
        {"two_secrets", "a-b", {"a", "b"}, "***-***"},
        {"star", "x*y", {"*"}, "x***y"},
        {"stars", "**", {"*"}, "******"},
        {"empty", "text", {""}, "text"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.shown, kadb::without_secrets(c.message, c.secrets));
    }
}

}  // namespace
