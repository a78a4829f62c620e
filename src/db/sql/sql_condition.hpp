// sql_condition: a WHERE condition assembled only from SQL fragments written in the source.
// A fragment can be made only from a string literal (consteval), so text that comes from a user
// can never become part of the SQL: every value travels as a bound "?" parameter beside it.
#pragma once

#include <string>
#include <string_view>

namespace qm::db {

class SqlFragment {
public:
    consteval SqlFragment(const char* literal) : text_(literal) {}  // NOLINT: literals convert on purpose
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

class SqlCondition {
public:
    SqlCondition() : text_("1=1") {}
    SqlCondition(SqlFragment fragment) : text_(fragment.text()) {}  // NOLINT
    SqlCondition& append(SqlFragment fragment) {
        text_ += fragment.text();
        return *this;
    }
    SqlCondition& append(const SqlCondition& other) {
        text_ += other.text_;
        return *this;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

}  // namespace qm::db
