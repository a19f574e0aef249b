// dolvan_time_zone.h - the one time zone of the date texts of a database.
//
// The dates the archive records carry (archive date, request date) are local
// times of the process that writes them, so two hosts in two zones would
// give one unchanged dataset two archive dates: two vams_archive rows, two
// request files, another qoarchives record stamped. Every host of one
// database must therefore use one zone. The first host to start records its
// zone in the table dolvan_settings (setting "time_zone"); every later host
// must have the same zone or does not start.
//
// A host's zone is the resource item "TIME_ZONE" when the resource file
// gives one (a zone name of the system's zone database, for example
// "America/New_York"; it then becomes the process's zone, TZ), else the
// process's own: TZ, or the system's /etc/localtime. Two names are one zone
// when they name one zone file (UTC and Etc/UTC) or files of the same
// content.
#ifndef DOLVAN_TIME_ZONE_H
#define DOLVAN_TIME_ZONE_H

#include <string>

class Trel_env;

// Makes the resource item "TIME_ZONE" of `trel`, when present, the process's
// time zone (TZ). Throws Bad_val naming the item and the value when the
// system knows no zone of that name. Nothing when the item is absent.
void dolvan_apply_time_zone(const Trel_env& trel);

// The name of the process's time zone now: TZ (without a leading ":"), else
// the zone /etc/localtime is, else "UTC" (the C library's zone without
// either); a name of the system's zone database is given as the file it
// resolves to ("UTC" as "Etc/UTC").
std::string dolvan_time_zone();

// Records `zone` as the database's zone when none is recorded yet, and
// returns the zone recorded (`zone` itself after the first use). Two hosts
// starting at once record one zone between them. Throws Bad_val naming the
// database's failure when the table cannot be read or written.
std::string dolvan_record_time_zone(const std::string& zone);

// True when the zone names `a` and `b` are one zone (see the file comment).
bool dolvan_same_time_zone(const std::string& a, const std::string& b);

// The start-up check of a host: applies "TIME_ZONE", records or compares
// the zone. Throws Bad_val whose text names both zones when the host's zone
// is not the database's, or names what failed.
void dolvan_agree_time_zone(const Trel_env& trel);

#endif
