// dolvan_time_zone.h - the one time zone of the date texts of a database.
//
// The dates the archive records carry (archive date, request date) are local
// times of the process that writes them, so two hosts in two zones would
// give one unchanged dataset two archive dates: two vams_archive rows, two
// request files, another qoarchives record stamped. Every host of one
// database must therefore use one zone. The first host to record an archive
// records its zone in the table dolvan_settings (setting "time_zone") in the
// same transaction; every later host must have the same zone or does not
// start, and a host whose zone the database did not have yet when it started
// fails its datasets at their records when another zone was recorded since.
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

#include "dolvan_api.h"

class Trel_env;

// Makes the resource item "TIME_ZONE" of `trel`, when present, the process's
// time zone (TZ). Throws Bad_val naming the item and the value when the
// system knows no zone of that name. Nothing when the item is absent.
DOLVAN_API void dolvan_apply_time_zone(const Trel_env& trel);

// The name of the process's time zone now: TZ (without a leading ":"), else
// the zone /etc/localtime is, else "UTC" (the C library's zone without
// either); a name of the system's zone database is given as the file it
// resolves to ("UTC" as "Etc/UTC").
DOLVAN_API std::string dolvan_time_zone();

// The zone recorded in the database, or "" when none is recorded yet.
// Throws Bad_val naming the database's failure when the table cannot be read.
DOLVAN_API std::string dolvan_recorded_time_zone();

// Records `zone` as the database's zone when none is recorded yet (two hosts
// recording at once record one zone between them), inside the caller's
// transaction when one is open. Throws Bad_val naming both zones when the
// database's zone is another, or naming the database's failure.
DOLVAN_API void dolvan_record_time_zone(const std::string& zone);

// True when the zone names `a` and `b` are one zone (see the file comment).
DOLVAN_API bool dolvan_same_time_zone(const std::string& a, const std::string& b);

// The start-up check of a host, which writes nothing: applies "TIME_ZONE",
// then compares the host's zone with the database's. Returns true when the
// database has a zone recorded (this host's), false when none is recorded
// yet: the first records of an archive then record it
// (dolvan_record_time_zone). Throws Bad_val whose text names both zones when
// the host's zone is not the database's, or names what failed.
DOLVAN_API bool dolvan_agree_time_zone(const Trel_env& trel);

#endif
