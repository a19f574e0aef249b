// kadb_pg_rewrite.cpp - the layer's statements rewritten for a PostgreSQL
// server (see the header).
#include "kadb_pg_rewrite.h"

#include <cctype>
#include <string>
#include <vector>

namespace kadb {
namespace {

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_word_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }

bool is_word_char(char c) { return is_name_char(c) || c == '$'; }

bool same_word(const std::string& word, const char* keyword) { return same_name(keyword, word); }

// Rewrites one statement text; see the header.
class Rewriter {
public:
    Rewriter(const std::string& sql, const std::vector<Param>& params) : _in(sql), _params(params) {}

    // Returns false with the reason in `error` for a parameter without a value
    // or a text holding more than one statement.
    bool run(Rewritten& out, std::string& error) {
        while (_at < _in.size()) {
            if (!step(out, error)) return false;
        }
        return true;
    }

private:
    char peek(size_t ahead = 0) const { return _at + ahead < _in.size() ? _in[_at + ahead] : '\0'; }

    // Copies the input from the current place up to `end`.
    void copy_to(size_t end, Rewritten& out) {
        out.sql.append(_in, _at, end - _at);
        _at = end;
    }

    // The end of a quoted text or identifier opened at the current place by
    // `quote`; a doubled quote stands for itself, and in an E'' text a
    // backslash escapes the next character.
    size_t quoted_end(char quote, bool backslash_escapes) const {
        size_t i = _at + 1;
        while (i < _in.size()) {
            if (backslash_escapes && _in[i] == '\\') {
                i += 2;
                continue;
            }
            if (_in[i] == quote) {
                if (i + 1 < _in.size() && _in[i + 1] == quote) {
                    i += 2;
                    continue;
                }
                return i + 1;
            }
            ++i;
        }
        return _in.size();
    }

    // The end of a dollar-quoted text ($tag$ ... $tag$) opened at the current
    // place, or npos when the dollar sign opens none.
    size_t dollar_quoted_end() const {
        size_t tag_end = _at + 1;
        while (tag_end < _in.size() && is_name_char(_in[tag_end])) ++tag_end;
        if (tag_end >= _in.size() || _in[tag_end] != '$') return std::string::npos;
        if (tag_end > _at + 1 && std::isdigit(static_cast<unsigned char>(_in[_at + 1]))) return std::string::npos;
        std::string tag = _in.substr(_at, tag_end + 1 - _at);
        size_t close = _in.find(tag, tag_end + 1);
        return close == std::string::npos ? _in.size() : close + tag.size();
    }

    size_t comment_end() const {
        if (peek() == '-') {
            size_t line_end = _in.find('\n', _at);
            return line_end == std::string::npos ? _in.size() : line_end;
        }
        size_t close = _in.find("*/", _at + 2);
        return close == std::string::npos ? _in.size() : close + 2;
    }

    bool previous_is_word_char() const { return _at > 0 && is_word_char(_in[_at - 1]); }

    // Handles the token at the current place.
    bool step(Rewritten& out, std::string& error) {
        char c = peek();
        if (c == '\'') {
            copy_to(quoted_end('\'', false), out);
        } else if ((c == 'E' || c == 'e') && peek(1) == '\'' && !previous_is_word_char()) {
            out.sql += c;
            ++_at;
            copy_to(quoted_end('\'', true), out);
        } else if (c == '"') {
            copy_to(quoted_end('"', false), out);
        } else if ((c == '-' && peek(1) == '-') || (c == '/' && peek(1) == '*')) {
            copy_to(comment_end(), out);
        } else if (c == '$' && !previous_is_word_char() && dollar_quoted_end() != std::string::npos) {
            copy_to(dollar_quoted_end(), out);
        } else if (c == '@' && is_name_char(peek(1))) {
            return parameter(out, error);
        } else if (is_word_start(c) && !previous_is_word_char()) {
            return word(out, error);
        } else if (c == ';') {
            return statement_end(error);
        } else {
            out.sql += c;
            ++_at;
        }
        return true;
    }

    // Replaces @name by its position, the same one for every use of a name.
    bool parameter(Rewritten& out, std::string& error) {
        size_t end = _at + 1;
        while (end < _in.size() && is_name_char(_in[end])) ++end;
        std::string name = _in.substr(_at + 1, end - _at - 1);
        _at = end;
        const Param* param = nullptr;
        for (const Param& candidate : _params) {
            if (candidate.name == name) param = &candidate;
        }
        if (param == nullptr) {
            error = "parameter @" + name + " has no value";
            return false;
        }
        size_t position = 0;
        while (position < out.params.size() && out.params[position] != param) ++position;
        if (position == out.params.size()) out.params.push_back(param);
        out.sql += "$" + std::to_string(position + 1);
        return true;
    }

    // Copies a word, LIKE turned into ILIKE with its pattern's escape.
    // Returns false with the reason in `error` when the pattern is a
    // parameter without a value.
    bool word(Rewritten& out, std::string& error) {
        size_t end = _at;
        while (end < _in.size() && is_word_char(_in[end])) ++end;
        std::string text = _in.substr(_at, end - _at);
        _at = end;
        if (!same_word(text, "like")) {
            out.sql += text;
            return true;
        }
        out.sql += "ILIKE";
        return pattern_escape(out, error);
    }

    // After LIKE: a pattern of one parameter or one quoted text without an
    // ESCAPE clause of its own gets ESCAPE ''. Fails, as parameter() does, for
    // a parameter without a value.
    bool pattern_escape(Rewritten& out, std::string& error) {
        size_t start = _at;
        while (start < _in.size() && std::isspace(static_cast<unsigned char>(_in[start]))) ++start;
        bool is_parameter = start + 1 < _in.size() && _in[start] == '@' && is_name_char(_in[start + 1]);
        if (start >= _in.size() || (!is_parameter && _in[start] != '\'')) return true;
        copy_to(start, out);
        if (is_parameter) {
            if (!parameter(out, error)) return false;
        } else {
            copy_to(quoted_end('\'', false), out);
        }
        size_t next = _at;
        while (next < _in.size() && std::isspace(static_cast<unsigned char>(_in[next]))) ++next;
        size_t word_end = next;
        while (word_end < _in.size() && is_word_char(_in[word_end])) ++word_end;
        if (!same_word(_in.substr(next, word_end - next), "escape")) out.sql += " ESCAPE ''";
        return true;
    }

    // A semicolon ends the text: only blanks and semicolons may follow.
    bool statement_end(std::string& error) {
        for (size_t i = _at; i < _in.size(); ++i) {
            if (!std::isspace(static_cast<unsigned char>(_in[i])) && _in[i] != ';') {
                error = MORE_THAN_ONE_STATEMENT;
                return false;
            }
        }
        _at = _in.size();
        return true;
    }

    const std::string& _in;
    const std::vector<Param>& _params;
    size_t _at = 0;
};

}  // namespace

bool rewrite_for_postgresql(const std::string& sql, const std::vector<Param>& params, Rewritten& out,
                            std::string& error) {
    return Rewriter(sql, params).run(out, error);
}

}  // namespace kadb
