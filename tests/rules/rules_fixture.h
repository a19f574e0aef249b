// rules_fixture.h - rule sets built from real resource files, for the tests of
// the dataset rules.
#ifndef DOLVAN_RULES_FIXTURE_H
#define DOLVAN_RULES_FIXTURE_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dolvan_obs.h"
#include "test_support.h"

namespace rulestest {

// Items of the resource class "AB.", as bare key and value.
using Items = std::vector<std::pair<std::string, std::string>>;

// Writes `items` as lines "AB.<key> = "<value>"" (quoted, so blanks and empty
// values survive) into a fresh resource file in `dir` and builds the rule set
// of dataset `name` and data id `data_id` from it.
std::unique_ptr<Dolvan_obs> make_rules(const testsupport::TempDir& dir, const Items& items,
                                       const std::string& name = "ab12cd", const std::string& data_id = "ab");

// Rules of the extension and naming forms, as resource items.
struct Forms {
    int number_delimeter;
    bool embedded_ext;
    bool remove_dangle;
    bool rename_files;
};
Items form_items(const Forms& forms);

// Each captured message as "<severity name>|<type>|<text>".
std::vector<std::string> labelled(const testsupport::MsgCapture& capture);

}  // namespace rulestest

#endif
