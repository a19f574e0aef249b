// kadb_pg_uri.h - what the PostgreSQL backend reads of a connection URI
// before it connects: whether libpq can read it at all, and the texts its
// messages must never show, a password above all. Internal to the platform.
#ifndef TREL_KADB_PG_URI_H
#define TREL_KADB_PG_URI_H

#include <string>
#include <vector>

namespace kadb {

// Reads the connection URI `uri` ("postgresql://..." or "postgres://...")
// with libpq's own parser, the one that reads it when connecting.
//
// Returns true with `secrets` filled with the texts no message may show: the
// URI itself, the password libpq reads from it (decoded from its
// percent-escapes), and a host name that holds an '@' (the tail of a password
// written with an unescaped '@'). Returns false when libpq cannot read the
// URI, with libpq's reason in `error`, in which the URI is shown only by its
// scheme ("postgresql://...") and a part of it that could hold a password (the
// password before the host, the value of any query parameter) is named instead
// of quoted: "invalid percent-encoded token in the password of the URI".
bool read_connection_uri(const std::string& uri, std::vector<std::string>& secrets, std::string& error);

// `message` with every occurrence of each non-empty text of `secrets`
// replaced by "***".
std::string without_secrets(std::string message, const std::vector<std::string>& secrets);

}  // namespace kadb

#endif
