// kadb_pg_uri.cpp - a connection URI read with libpq's parser, and its
// secrets kept out of messages (see the header).
#include "kadb_pg_uri.h"

#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kadb_backend.h"

namespace kadb {
namespace {

// A stretch of the URI as written (percent-escapes and all) that libpq may
// read as a password, and how a message names it instead.
struct Secret_part {
    std::string raw;
    std::string name;
    bool is_password;  // shown nowhere; other parts are only not quoted
};

// Where the user information ends, as libpq finds it: the first '@' before
// any '/' after the scheme; npos when the URI has none.
size_t user_info_end(const std::string& uri, size_t authority) {
    size_t end = uri.find_first_of("@/", authority);
    return end != std::string::npos && uri[end] == '@' ? end : std::string::npos;
}

// The parts of `uri` that a message of libpq's parser must not quote: the
// password before the host ("user:password@") and the value of every query
// parameter (a "password" parameter, or one whose name is itself escaped).
std::vector<Secret_part> secret_parts(const std::string& uri) {
    std::vector<Secret_part> parts;
    size_t authority = uri.find("://");
    if (authority == std::string::npos) return parts;
    authority += 3;
    size_t at = user_info_end(uri, authority);
    if (at != std::string::npos) {
        size_t colon = uri.find(':', authority);
        if (colon < at) parts.push_back({uri.substr(colon + 1, at - colon - 1), "the password of the URI", true});
    }
    size_t query = uri.find('?', at == std::string::npos ? authority : at);
    for (size_t start = query; start != std::string::npos && start < uri.size(); start = uri.find('&', start)) {
        ++start;
        size_t end = uri.find('&', start);
        std::string pair = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        std::string key = pair.substr(0, equals);
        parts.push_back(
            {pair.substr(equals + 1), "the value of the URI's parameter \"" + key + "\"", key == "password"});
    }
    return parts;
}

void replace_all(std::string& text, const std::string& secret, const std::string& shown) {
    if (secret.empty()) return;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + shown.size()))
        text.replace(at, secret.size(), shown);
}

// libpq's reason for refusing `uri`, with the URI shown by its scheme alone
// and each part that may hold a password named, not quoted.
std::string parse_error(const std::string& uri, const char* reason) {
    std::string text = reason ? reason : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (text.empty()) text = "out of memory";
    replace_all(text, "\"" + uri + "\"", "\"" + shown_server(uri) + "\"");
    replace_all(text, uri, shown_server(uri));
    for (const Secret_part& part : secret_parts(uri)) {
        if (part.raw.empty()) continue;
        replace_all(text, ": \"" + part.raw + "\"", " in " + part.name);
        if (part.is_password) replace_all(text, part.raw, "***");
    }
    return "cannot read the connection URI: " + text;
}

}  // namespace

bool read_connection_uri(const std::string& uri, std::vector<std::string>& secrets, std::string& error) {
    char* reason = nullptr;
    // Owned at once, so that both are freed on every path, a throw included.
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options(PQconninfoParse(uri.c_str(), &reason),
                                                                           PQconninfoFree);
    std::unique_ptr<char, void (*)(void*)> reason_text(reason, PQfreemem);
    if (!options) {
        error = parse_error(uri, reason);
        return false;
    }
    secrets.push_back(uri);
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (option->val == nullptr) continue;
        bool is_password = std::strcmp(option->keyword, "password") == 0;
        bool host_with_at = std::strcmp(option->keyword, "host") == 0 && std::strchr(option->val, '@') != nullptr;
        if (is_password || host_with_at) secrets.push_back(option->val);
    }
    return true;
}

std::string without_secrets(std::string message, const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) replace_all(message, secret, "***");
    return message;
}

}  // namespace kadb
