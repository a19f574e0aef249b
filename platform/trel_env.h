// trel_env.h - the platform environment: the task's resource file and its pipeline path.
//
// Resource file format: one item a line, "NAME = value". Blanks around the name
// and the value are removed; a value in double quotes keeps its inner text
// exactly (so it may begin or end with a blank). Blank lines and lines whose
// first non-blank character is '!' or '#' are comments. A line that is not an
// item, or an item given twice, fails the construction.
#ifndef TREL_ENV_H
#define TREL_ENV_H

#include "trel_api.h"

#include <map>
#include <string>

class TREL_API Trel_env {
public:
    // Reads `resource_file`. `path_name` is the file specification of the
    // pipeline path the task runs under (may be empty when there is none).
    // Throws Bad_val<std::string> naming the file and the line when the file
    // cannot be read or holds a line that is not an item or a repeated item.
    Trel_env(const std::string& resource_file, const std::string& path_name);

    // The value of item `name`. Throws No_entry<std::string> (entry: the name)
    // whose text names the item and the resource file when it is missing.
    std::string get_res_item(const std::string& name) const;
    std::string get_res_item(const char* name) const;

    // Adds to `items` every item whose name begins with `prefix`, keyed by the
    // rest of its name. Throws No_entry<std::string> (entry: the prefix) when
    // no item begins with it.
    void get_res_class(const std::string& prefix, std::map<std::string, std::string>& items) const;

    // The pipeline path's file specification. Throws No_entry<std::string>
    // when the environment was made without one.
    std::string get_path_name() const;

    // Adds item `name` with `value`, or replaces the value of an existing
    // item, in memory only (the resource file is not touched). The host uses
    // it to hand per-dataset values, such as the dataset in hand, to the
    // per-dataset driver. Names are case-sensitive, as in the file.
    void set_res_item(const std::string& name, const std::string& value);

    // True when item `name` exists.
    bool has_res_item(const std::string& name) const;
    // The resource file this environment was read from.
    const std::string& resource_file() const { return _resource_file; }

private:
    std::string _resource_file;
    std::string _path_name;
    std::map<std::string, std::string> _items;
};

#endif
