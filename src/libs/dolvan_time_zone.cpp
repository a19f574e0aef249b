// dolvan_time_zone.cpp - the time zone every host of a database shares.
#include "dolvan_time_zone.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "dolvan_common.h"
#include "trel_env.h"
#include "trel_exceptions.h"
#include "trel_kadb.h"

namespace {

namespace fs = std::filesystem;

using Failure = Bad_val<std::string>;

const char* const TIME_ZONE_ITEM = "TIME_ZONE";
const char* const TIME_ZONE_SETTING = "time_zone";
const char* const SYSTEM_ZONE_LINK = "/etc/localtime";
// The C library's zone when neither TZ nor /etc/localtime gives one.
const char* const DEFAULT_ZONE = "UTC";
// Wide enough for the value column (255 characters).
const int VALUE_SIZE = 256;

const char* const READ_SETTING = "SELECT value FROM dolvan_settings WHERE setting = @setting";
const char* const RECORD_SETTING =
    "INSERT INTO dolvan_settings (setting, value) VALUES (@setting, @value) ON CONFLICT DO NOTHING";

// The system's zone database: TZDIR, else where Debian keeps it.
fs::path zone_directory() {
    const char* dir = std::getenv("TZDIR");
    return fs::path(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo");
}

// `file` (a zone file) relative to the zone database, links resolved, or ""
// when it lies outside the database or does not exist.
std::string database_name(const fs::path& file) {
    std::error_code error;
    const fs::path resolved = fs::canonical(file, error);
    if (error) return "";
    const fs::path root = fs::canonical(zone_directory(), error);
    if (error) return "";
    const fs::path relative = resolved.lexically_relative(root);
    if (relative.empty() || relative.begin()->string() == "..") return "";
    return relative.string();
}

// The zone file of the zone `name`, or "" when the database has none.
fs::path zone_file(const std::string& name) {
    if (name.empty()) return fs::path();
    const fs::path file = name[0] == '/' ? fs::path(name) : zone_directory() / name;
    std::error_code error;
    return fs::is_regular_file(file, error) ? file : fs::path();
}

std::string file_content(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The name under which `name` is recorded: the zone database's own name of
// its file when it has one, else `name` as it stands (a rule such as "UTC0").
std::string canonical(const std::string& name) {
    const fs::path file = zone_file(name);
    if (file.empty()) return name;
    const std::string in_database = database_name(file);
    return in_database.empty() ? name : in_database;
}

// Runs the setting's statement `sql`; `value` receives the selected value
// when not null. Returns the first result of tkadb_get_exec; throws Failure
// naming `what` when the statement fails.
int run_setting(const char* query_name, const char* sql, const std::string& setting_value, char* value,
                const char* what) {
    tkadb_query_setup(QUERY_SLOT, query_name, 1, 2, KADB_SERVER_ITEM, KADB_DATABASE_ITEM, trel_kadb_error_handler);
    if (value != nullptr) kadb_bind_string(QUERY_SLOT, "value", value, VALUE_SIZE);
    kadb_string_param(QUERY_SLOT, "setting", TIME_ZONE_SETTING);
    kadb_string_param(QUERY_SLOT, "value", setting_value.c_str());
    kadb_query(QUERY_SLOT, sql);
    const int status = tkadb_get_exec(QUERY_SLOT);
    const std::string reason = status == KADB_FAILED ? kadb_last_error() : "";
    kadb_close_query(QUERY_SLOT);
    if (status == KADB_FAILED)
        throw Failure(TIME_ZONE_SETTING, std::string("cannot ") + what +
                                             " the time zone of the database in its table dolvan_settings: " + reason);
    return status;
}

// Throws Failure naming both zones unless `zone` (this host's) is the
// database's `recorded` zone.
void refuse_other_zone(const std::string& zone, const std::string& recorded) {
    if (dolvan_same_time_zone(zone, recorded)) return;
    throw Failure(zone, "this host's time zone " + zone + " is not the time zone " + recorded +
                            " of the database, in which its dates are written: give the resource item " +
                            TIME_ZONE_ITEM + " = " + recorded + ", or run in that zone (TZ=" + recorded + ")");
}

}  // namespace

void dolvan_apply_time_zone(const Trel_env& trel) {
    if (!trel.has_res_item(TIME_ZONE_ITEM)) return;
    const std::string zone = trel.get_res_item(TIME_ZONE_ITEM);
    if (zone_file(zone).empty())
        throw Failure(zone, std::string(TIME_ZONE_ITEM) + " \"" + zone + "\" of " + trel.resource_file() +
                                " is no time zone the system knows (no zone file " +
                                (zone_directory() / zone).string() + ")");
    setenv("TZ", zone.c_str(), 1);
    tzset();
}

std::string dolvan_time_zone() {
    const char* tz = std::getenv("TZ");
    if (tz != nullptr && *tz != '\0') return canonical(tz[0] == ':' ? tz + 1 : tz);
    const std::string system_zone = database_name(SYSTEM_ZONE_LINK);
    if (!system_zone.empty()) return system_zone;
    return zone_file(SYSTEM_ZONE_LINK).empty() ? canonical(DEFAULT_ZONE) : SYSTEM_ZONE_LINK;
}

std::string dolvan_recorded_time_zone() {
    char recorded[VALUE_SIZE] = "";
    return run_setting("dolvan_read_time_zone", READ_SETTING, "", recorded, "read") == 0 ? recorded : "";
}

bool dolvan_same_time_zone(const std::string& a, const std::string& b) {
    if (canonical(a) == canonical(b)) return true;
    const fs::path first = zone_file(a);
    const fs::path second = zone_file(b);
    return !first.empty() && !second.empty() && file_content(first) == file_content(second);
}

void dolvan_record_time_zone(const std::string& zone) {
    // The insert does nothing when another host recorded its zone first;
    // the select then tells which zone that is.
    run_setting("dolvan_record_time_zone", RECORD_SETTING, zone, nullptr, "record");
    const std::string recorded = dolvan_recorded_time_zone();
    if (recorded.empty())
        throw Failure(TIME_ZONE_SETTING,
                      "the time zone of the database is not in its table dolvan_settings "
                      "after it was recorded");
    refuse_other_zone(zone, recorded);
}

bool dolvan_agree_time_zone(const Trel_env& trel) {
    dolvan_apply_time_zone(trel);
    const std::string recorded = dolvan_recorded_time_zone();
    if (recorded.empty()) return false;
    refuse_other_zone(dolvan_time_zone(), recorded);
    return true;
}
