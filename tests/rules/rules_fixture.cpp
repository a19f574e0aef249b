// rules_fixture.cpp - resource files and rule sets for the dataset rule tests.
#include "rules_fixture.h"

#include "trel_env.h"

namespace rulestest {

// Builds rule sets from resource files written for the occasion and flattens captured messages for
// comparison. make_rules prefixes each item with the class "AB.", loads the file through a
// Trel_env and constructs the Dolvan_obs from it; form_items turns a Forms into items that can be
// passed along.
std::unique_ptr<Dolvan_obs> make_rules(const testsupport::TempDir& dir, const Items& items, const std::string& name,
                                       const std::string& data_id) {
    // Counts over the whole process, so rule sets built one after another in the same directory
    // get files of their own: rules_1.rsc, then rules_2.rsc.
    static int file_number = 0;
    std::string text = "# resource class of the data id ab\n";
    for (const auto& item : items) text += "AB." + item.first + " = \"" + item.second + "\"\n";
    const std::string path = dir.file("rules_" + std::to_string(++file_number) + ".rsc");
    testsupport::write_file(path, text);
    const Trel_env env(path, "");
    return std::unique_ptr<Dolvan_obs>(new Dolvan_obs(env, name, data_id));
}

Items form_items(const Forms& forms) {
    const char* yes = "Y";
    const char* no = "N";
    return {{"NUMBER_EXT_DELIMETER", std::to_string(forms.number_delimeter)},
            {"EMBEDDED_EXT", forms.embedded_ext ? yes : no},
            {"REMOVE_DANGLE", forms.remove_dangle ? yes : no},
            {"RENAME_FILES", forms.rename_files ? yes : no}};
}

std::vector<std::string> labelled(const testsupport::MsgCapture& capture) {
    std::vector<std::string> lines;
    for (const Msg_record& record : capture.records())
        lines.push_back(std::string(Msg::severity_name(record.severity)) + "|" + record.type + "|" + record.text);
    return lines;
}

}  // namespace rulestest
