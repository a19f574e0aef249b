// kadb_pg_rewrite.h - the rewriting of the database layer's statements, written
// for SQLite's dialect, into the form a PostgreSQL server runs.
//
// Rewritten are: @name parameters, which become positional $1..$n (a name used
// twice is one parameter); LIKE, which becomes ILIKE, because SQLite's LIKE
// ignores ASCII letter case and callers rely on that (names stored upper case,
// keys that may come lower case); and a LIKE pattern given as one parameter or
// one quoted text without an ESCAPE clause, which gets ESCAPE '', as SQLite
// knows no default escape character. Quoted texts ('...', E'...', $tag$...$tag$),
// quoted identifiers and comments are left exactly as they are, and so is
// everything else, question marks included. Internal to the platform.
#ifndef TREL_KADB_PG_REWRITE_H
#define TREL_KADB_PG_REWRITE_H

#include <string>
#include <vector>

#include "kadb_backend.h"

namespace kadb {

// A statement rewritten for the server: its text, and the parameters in the
// order of their positions ($1 is params[0]). The parameters point into the
// list given to rewrite_for_postgresql, which must outlive this.
struct Rewritten {
    std::string sql;
    std::vector<const Param*> params;
};

// Rewrites `sql` (see the file comment) into `out`, taking the parameters
// from `params` (the last of a name given twice serves). Returns false with
// the reason in `error` for a parameter that `params` lacks ("parameter @name
// has no value") or a text holding more than one statement (a semicolon
// followed by anything but blanks and semicolons); a final semicolon is
// dropped. An empty text gives an empty one.
bool rewrite_for_postgresql(const std::string& sql, const std::vector<Param>& params, Rewritten& out,
                            std::string& error);

}  // namespace kadb

#endif
