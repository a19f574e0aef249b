// Tests of the rewriting of the layer's statements for a PostgreSQL server:
// the text in, the text out and the parameters in the order of their
// positions. No server is needed.
#include "kadb_pg_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The parameters every case may name: a to l, one text each, with the
// value being the name upper-cased.
std::vector<kadb::Param> all_params() {
    std::vector<kadb::Param> params;
    for (char c = 'a'; c <= 'l'; ++c) {
        kadb::Param param;
        param.name = std::string(1, c);
        param.text = std::string(1, static_cast<char>(c - 'a' + 'A'));
        params.push_back(param);
    }
    kadb::Param longer;
    longer.name = "ab";
    longer.text = "AB";
    params.push_back(longer);
    return params;
}

// The names of the rewritten statement's parameters, by position.
std::vector<std::string> names(const kadb::Rewritten& rewritten) {
    std::vector<std::string> result;
    for (const kadb::Param* param : rewritten.params) result.push_back(param->name);
    return result;
}

// Statements that rewrite: placeholders, LIKE, and the texts, identifiers and
// comments that must come out exactly as they went in.
TEST(KadbPgRewrite, StatementsRewriteAsExpected) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
        std::vector<std::string> params;
    };
    const Case cases[] = {
        {"empty", "", "", {}},
        {"no_parameter", "select 1", "select 1", {}},
        {"one_parameter", "select * from t where n = @a", "select * from t where n = $1", {"a"}},
        {"name_used_twice_is_one", "values (@b, @a, @b)", "values ($1, $2, $1)", {"b", "a"}},
        {"longer_name_is_its_own", "values (@ab, @a)", "values ($1, $2)", {"ab", "a"}},
        {"many_placeholders",
         "values (@a,@b,@c,@d,@e,@f,@g,@h,@i,@j,@k,@l,@a)",
         "values ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$1)",
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
        {"at_in_literal", "select '@a', @b", "select '@a', $1", {"b"}},
        {"doubled_quote_in_literal", "select 'it''s @a; -- x', @b", "select 'it''s @a; -- x', $1", {"b"}},
        {"literal_of_quotes_only", "select '''', @a", "select '''', $1", {"a"}},
        {"backslash_escape_text", "select E'\\'@a', @b, e'\\\\', @c", "select E'\\'@a', $1, e'\\\\', $2", {"b", "c"}},
        {"backslash_in_plain_literal", "select 'a\\', @b", "select 'a\\', $1", {"b"}},
        {"quoted_identifier",
         "select \"n@a\", \"x\"\"@b\" from t where k = @c",
         "select \"n@a\", \"x\"\"@b\" from t where k = $1",
         {"c"}},
        {"line_comment", "select @a -- @b; like\n, 1", "select $1 -- @b; like\n, 1", {"a"}},
        {"comment_at_end", "select @a -- @b;", "select $1 -- @b;", {"a"}},
        {"block_comment", "select /* @a; 'like */ @b", "select /* @a; 'like */ $1", {"b"}},
        {"dollar_quoted", "select $$@a; like$$, $q$ @b $q$, @c", "select $$@a; like$$, $q$ @b $q$, $1", {"c"}},
        {"question_marks_kept",
         "select '?', ? from t where n = @a and m = '@?'",
         "select '?', ? from t where n = $1 and m = '@?'",
         {"a"}},
        {"at_sign_alone_kept", "select a @ b, @", "select a @ b, @", {}},
        {"like_parameter", "where n like @a", "where n ILIKE $1 ESCAPE ''", {"a"}},
        {"like_literal", "where n LIKE 'x%' and m = @a", "where n ILIKE 'x%' ESCAPE '' and m = $1", {"a"}},
        {"like_with_escape", "where n like 'a!%' escape '!'", "where n ILIKE 'a!%' escape '!'", {}},
        {"like_escape_parameter", "where n like @a ESCAPE @b", "where n ILIKE $1 ESCAPE $2", {"a", "b"}},
        {"not_like", "where n not like @a", "where n not ILIKE $1 ESCAPE ''", {"a"}},
        {"like_of_expression", "where n like upper(@a)", "where n ILIKE upper($1)", {"a"}},
        {"like_inside_words_kept",
         "select likes, unlike, like_n, n$like from t",
         "select likes, unlike, like_n, n$like from t",
         {}},
        {"like_in_literal_kept", "select 'like' from t", "select 'like' from t", {}},
        {"final_semicolon_dropped", "select @a; ; \n", "select $1", {"a"}},
        {"semicolon_alone", ";", "", {}},
        {"unterminated_literal_copied", "select 'a; @b", "select 'a; @b", {}},
        {"unterminated_comment_copied", "select 1 /* @b", "select 1 /* @b", {}},
    };
    const std::vector<kadb::Param> params = all_params();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kadb::Rewritten rewritten;
        std::string error;
        ASSERT_TRUE(kadb::rewrite_for_postgresql(c.in, params, rewritten, error)) << error;
        EXPECT_EQ(c.out, rewritten.sql);
        EXPECT_EQ(c.params, names(rewritten));
    }
}

// The last value given for a name is the one a placeholder takes.
TEST(KadbPgRewrite, LastValueOfANameServes) {
    std::vector<kadb::Param> params(2);
    params[0].name = params[1].name = "a";
    params[0].text = "first";
    params[1].text = "last";
    kadb::Rewritten rewritten;
    std::string error;
    ASSERT_TRUE(kadb::rewrite_for_postgresql("select @a", params, rewritten, error)) << error;
    ASSERT_EQ(1u, rewritten.params.size());
    EXPECT_EQ("last", rewritten.params[0]->text);
}

// A parameter without a value and a second statement are refused, with a
// text that says which; a second statement hidden in a literal or a comment
// is no second statement.
TEST(KadbPgRewrite, RefusedStatementsSayWhy) {
    struct Case {
        const char* name;
        std::string in;
        std::string error;
    };
    const Case cases[] = {
        {"missing_parameter", "select @a, @zz", "parameter @zz has no value"},
        {"missing_like_pattern", "where n like @zz", "parameter @zz has no value"},
        {"second_statement", "select 1; select 2", kadb::MORE_THAN_ONE_STATEMENT},
        {"second_after_literal", "select ';'; drop table t", kadb::MORE_THAN_ONE_STATEMENT},
        {"comment_after_semicolon", "select 1; -- done", kadb::MORE_THAN_ONE_STATEMENT},
    };
    const std::vector<kadb::Param> params = all_params();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kadb::Rewritten rewritten;
        std::string error;
        EXPECT_FALSE(kadb::rewrite_for_postgresql(c.in, params, rewritten, error));
        EXPECT_EQ(c.error, error);
    }
}

}  // namespace
