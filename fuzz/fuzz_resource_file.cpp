// fuzz_resource_file.cpp - the platform's resource file parser over arbitrary
// file content: a file either fails the construction with the platform's
// exception or gives items that every lookup agrees on.
#include <map>
#include <string>

#include "fuzz_support.h"
#include "trel_env.h"
#include "trel_exceptions.h"

using fuzzsupport::fail;

namespace {

// Every item listed by the class lookup is found by the item lookup with the
// same value, and a value set in memory reads back unchanged.
void check_items(Trel_env& env) {
    std::map<std::string, std::string> items;
    try {
        env.get_res_class("", items);
    } catch (const No_entry<std::string>&) {
        return;  // a file of comments only
    }
    for (const auto& item : items) {
        if (!env.has_res_item(item.first)) fail("listed item not found: " + item.first);
        if (env.get_res_item(item.first) != item.second) fail("listed value differs for: " + item.first);
    }
    env.set_res_item("FUZZ_SET", "value");
    if (env.get_res_item("FUZZ_SET") != "value") fail("set item does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzsupport::silence_messages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzzsupport::scratch_file("task.rsc");
    fuzzsupport::write_bytes(path, data, size);
    try {
        Trel_env env(path, "");
        check_items(env);
    } catch (const Bad_val<std::string>& e) {
        if (e.str().empty()) fail("refusal without a text");
    }
    return 0;
}
