// exceptions_test.cpp - texts and entries of the platform's exception types.
#include "trel_exceptions.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Exception_case {
    const char* entry;
    const char* message;
    const char* expected_str;
};

const Exception_case exception_cases[] = {
    {"MISSION", "", "MISSION"},  // missing key: the text is the entry
    {"", "Error converting ASCII to FITS", "Error converting ASCII to FITS"},  // failed step
    {"KEY", "Key has a bad value", "Key has a bad value"},  // both given: the message wins
    {"", "", ""},
};

// Checks one exception caught through its base, as the task catches them.
template <class Exception>
void check_texts(const Exception_case& c, const std::string& which) {
    SCOPED_TRACE(std::string("entry '") + c.entry + "', message '" + c.message + "'");
    try {
        throw Exception(c.entry, c.message);
    } catch (const Trel_exceptions& caught) {
        EXPECT_EQ(caught.which(), which);
        EXPECT_EQ(caught.str(), c.expected_str);
        EXPECT_EQ(caught.full(), which + " " + c.expected_str);
        const Exception* typed = dynamic_cast<const Exception*>(&caught);
        ASSERT_NE(typed, nullptr);
        EXPECT_EQ(typed->arg, c.entry);
    }
}

}  // namespace

// No_entry keeps its entry in arg, and an empty message makes str() the entry.
TEST(Exceptions, NoEntryTexts) {
    for (const Exception_case& c : exception_cases) {
        check_texts<No_entry<std::string>>(c, "An exception of type No_entry has occurred.");
    }
}

// Bad_val follows the same rules with its own which() sentence.
TEST(Exceptions, BadValTexts) {
    for (const Exception_case& c : exception_cases) {
        check_texts<Bad_val<std::string>>(c, "An exception of type Bad_val has occurred.");
    }
}

// A copy carries the entry and the message; the base alone names its own type.
TEST(Exceptions, CopiesAndBase) {
    No_entry<std::string> original("KEY", "");
    No_entry<std::string> copy(original);
    EXPECT_EQ(copy.arg, "KEY");
    EXPECT_EQ(copy.str(), "KEY");

    Trel_exceptions base("plain failure");
    Trel_exceptions base_copy(base);
    EXPECT_EQ(base_copy.str(), "plain failure");
    EXPECT_EQ(base_copy.which(), "An exception of type Trel_exceptions has occurred.");
}
