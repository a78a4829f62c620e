// json_text_source: the strict pull reader over JSON text that json_reader.hpp's text_source
// and parse_value hand out (the rules are json_reader.hpp's). Its structure (containers, skips,
// errors and their positions) is json_text_source.cpp's, its scalars (strings, numbers) are
// json_text_scalars.cpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "records/json_reader.hpp"

namespace qm::json::detail {

class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : t_(text) {}

    Result<Kind> peek() override;
    Result<void> read_null() override;
    Result<bool> read_bool() override;
    Result<Number> read_number() override;
    Result<std::string> read_string() override;
    Result<Value> read_value() override;
    Result<void> begin_array() override { return open('['); }
    Result<void> begin_object() override { return open('{'); }
    Result<bool> next_element() override;
    Result<bool> next_key(std::string& key) override;
    Result<void> skip() override;
    Error error(std::string message) const override { return at(std::move(message), pos_); }
    Error surplus_elements() const override { return at("trailing characters", pos_ + 1); }
    Result<void> finish() override;

private:
    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    bool eof() const { return pos_ >= t_.size(); }
    char cur() const { return t_[pos_]; }
    void skip_ws() {
        while (!eof() && is_ws(cur())) ++pos_;
    }

    // `offset` counts the bytes read when reading stopped; columns count bytes of the line.
    Error at(std::string message, std::size_t offset) const;
    std::unexpected<Error> fail_here(std::string_view m) const { return std::unexpected(at(std::string(m), pos_)); }
    std::unexpected<Error> fail_peek(std::string_view m) const {
        return std::unexpected(at(std::string(m), pos_ + 1));
    }

    Result<void> ident(std::string_view word);
    Result<void> open(char bracket);
    Result<bool> close();
    Result<void> separator(char closer, std::string_view expected);
    Result<std::uint32_t> hex4();
    Result<void> parse_string(std::string& out);

    std::string_view t_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<bool> first_;  // per open container: no member read yet
};

}  // namespace qm::json::detail
