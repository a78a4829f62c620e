#include "records/json_reader.hpp"

#include <charconv>
#include <limits>
#include <vector>

namespace qm::json {
namespace {

// The deepest nesting a text may have; deeper documents are refused before any recursion
// can exhaust the stack.
constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text) : t_(text) {}

    Result<Kind> peek() override {
        skip_ws();
        if (eof()) return fail_here("EOF while parsing a value");
        switch (cur()) {
            case 'n': return Kind::null;
            case 't':
            case 'f': return Kind::boolean;
            case '"': return Kind::string;
            case '[': return Kind::array;
            case '{': return Kind::object;
            default:
                if (cur() == '-' || is_digit(cur())) return Kind::number;
                return fail_peek("expected value");
        }
    }

    Result<void> read_null() override {
        skip_ws();
        return ident("null");
    }

    Result<bool> read_bool() override {
        skip_ws();
        if (!eof() && cur() == 't') {
            if (auto r = ident("true"); !r) return std::unexpected(r.error());
            return true;
        }
        if (auto r = ident("false"); !r) return std::unexpected(r.error());
        return false;
    }

    Result<Number> read_number() override;
    Result<std::string> read_string() override {
        skip_ws();
        std::string out;
        if (auto r = parse_string(out); !r) return std::unexpected(r.error());
        return out;
    }

    Result<Value> read_value() override {
        auto kind = peek();
        if (!kind) return std::unexpected(kind.error());
        switch (*kind) {
            case Kind::null: {
                if (auto r = read_null(); !r) return std::unexpected(r.error());
                return Value(nullptr);
            }
            case Kind::boolean: {
                auto b = read_bool();
                if (!b) return std::unexpected(b.error());
                return Value(*b);
            }
            case Kind::number: {
                auto n = read_number();
                if (!n) return std::unexpected(n.error());
                if (n->type == Number::Type::unsigned_int) return Value(n->u);
                if (n->type == Number::Type::negative_int) return Value(n->i);
                return Value(n->f);
            }
            case Kind::string: {
                auto s = read_string();
                if (!s) return std::unexpected(s.error());
                return Value(std::move(*s));
            }
            case Kind::array: {
                if (auto r = begin_array(); !r) return std::unexpected(r.error());
                Value arr = Value::array();
                while (true) {
                    auto more = next_element();
                    if (!more) return std::unexpected(more.error());
                    if (!*more) break;
                    auto v = read_value();
                    if (!v) return v;
                    arr.push_back(std::move(*v));
                }
                return arr;
            }
            case Kind::object: {
                if (auto r = begin_object(); !r) return std::unexpected(r.error());
                Value obj = Value::object();
                std::string key;
                while (true) {
                    auto more = next_key(key);
                    if (!more) return std::unexpected(more.error());
                    if (!*more) break;
                    auto v = read_value();
                    if (!v) return v;
                    obj[key] = std::move(*v);  // the last of repeated keys stands
                }
                return obj;
            }
        }
        return fail_here("expected value");
    }

    Result<void> begin_array() override { return open('['); }
    Result<void> begin_object() override { return open('{'); }

    Result<bool> next_element() override {
        skip_ws();
        if (eof()) return fail_here("EOF while parsing a list");
        if (cur() == ']') return close();
        if (auto r = separator(']', "expected `,` or `]`"); !r) return std::unexpected(r.error());
        return true;
    }

    Result<bool> next_key(std::string& key) override {
        skip_ws();
        if (eof()) return fail_here("EOF while parsing an object");
        if (cur() == '}') return close();
        if (auto r = separator('}', "expected `,` or `}`"); !r) return std::unexpected(r.error());
        if (cur() != '"') return fail_peek("key must be a string");
        key.clear();
        if (auto r = parse_string(key); !r) return std::unexpected(r.error());
        skip_ws();
        if (eof()) return fail_here("EOF while parsing an object");
        if (cur() != ':') return fail_peek("expected `:`");
        ++pos_;
        return true;
    }

    Result<void> skip() override {
        auto kind = peek();
        if (!kind) return std::unexpected(kind.error());
        switch (*kind) {
            case Kind::null: return read_null();
            case Kind::boolean: {
                auto b = read_bool();
                if (!b) return std::unexpected(b.error());
                return {};
            }
            case Kind::number: {
                auto n = read_number();
                if (!n) return std::unexpected(n.error());
                return {};
            }
            case Kind::string: {
                std::string scratch;
                return parse_string(scratch);
            }
            case Kind::array: {
                if (auto r = begin_array(); !r) return r;
                while (true) {
                    auto more = next_element();
                    if (!more) return std::unexpected(more.error());
                    if (!*more) return {};
                    if (auto r = skip(); !r) return r;
                }
            }
            case Kind::object: {
                if (auto r = begin_object(); !r) return r;
                std::string key;
                while (true) {
                    auto more = next_key(key);
                    if (!more) return std::unexpected(more.error());
                    if (!*more) return {};
                    if (auto r = skip(); !r) return r;
                }
            }
        }
        return {};
    }

    Error error(std::string message) const override { return at(std::move(message), pos_); }

    Error surplus_elements() const override { return at("trailing characters", pos_ + 1); }

    Result<void> finish() override {
        skip_ws();
        if (!eof()) return fail_peek("trailing characters");
        return {};
    }

private:
    bool eof() const { return pos_ >= t_.size(); }
    char cur() const { return t_[pos_]; }
    void skip_ws() {
        while (!eof() && is_ws(cur())) ++pos_;
    }

    // `offset` counts the bytes read when reading stopped; columns count bytes of the line.
    Error at(std::string message, std::size_t offset) const {
        if (offset > t_.size()) offset = t_.size();
        std::size_t line = 1, line_start = 0;
        for (std::size_t i = 0; i < offset; ++i) {
            if (t_[i] == '\n') {
                ++line;
                line_start = i + 1;
            }
        }
        return Error{fmt::format("{} at line {} column {}", message, line, offset - line_start)};
    }
    std::unexpected<Error> fail_here(std::string_view m) const { return std::unexpected(at(std::string(m), pos_)); }
    std::unexpected<Error> fail_peek(std::string_view m) const {
        return std::unexpected(at(std::string(m), pos_ + 1));
    }

    Result<void> ident(std::string_view word) {
        for (char c : word) {
            if (eof()) return fail_here("EOF while parsing a value");
            if (cur() != c) return fail_peek("expected ident");
            ++pos_;
        }
        return {};
    }

    Result<void> open(char bracket) {
        skip_ws();
        if (eof() || cur() != bracket) return fail_peek("expected value");
        if (++depth_ > kMaxDepth) return fail_peek("recursion limit exceeded");
        ++pos_;
        first_.push_back(true);
        return {};
    }

    Result<bool> close() {
        ++pos_;
        --depth_;
        first_.pop_back();
        return false;
    }

    Result<void> separator(char closer, std::string_view expected) {
        if (!first_.back()) {
            if (cur() != ',') return fail_peek(expected);
            ++pos_;
            skip_ws();
            if (eof()) return fail_here("EOF while parsing a value");
            if (cur() == closer) return fail_peek("trailing comma");
        }
        first_.back() = false;
        return {};
    }

    Result<std::uint32_t> hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (eof()) return fail_here("EOF while parsing a string");
            const char c = cur();
            int d = -1;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            if (d < 0) return fail_peek("invalid escape");
            ++pos_;
            v = v * 16 + static_cast<std::uint32_t>(d);
        }
        return v;
    }

    Result<void> parse_string(std::string& out) {
        ++pos_;  // the opening quote
        while (true) {
            std::size_t run = pos_;
            while (run < t_.size()) {
                const auto c = static_cast<unsigned char>(t_[run]);
                if (c == '"' || c == '\\' || c < 0x20) break;
                ++run;
            }
            if (run > pos_) {
                const std::string_view chunk = t_.substr(pos_, run - pos_);
                if (!is_valid_utf8(chunk)) {
                    pos_ = run;
                    return fail_here("invalid unicode code point");
                }
                out.append(chunk);
                pos_ = run;
            }
            if (eof()) return fail_here("EOF while parsing a string");
            const char c = cur();
            ++pos_;
            if (c == '"') return {};
            if (c != '\\') return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
            if (eof()) return fail_here("EOF while parsing a string");
            const char e = cur();
            ++pos_;
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto cp = hex4();
                    if (!cp) return std::unexpected(cp.error());
                    std::uint32_t u = *cp;
                    if (u >= 0xDC00 && u <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        if (eof()) return fail_here("EOF while parsing a string");
                        if (cur() != '\\' || pos_ + 1 >= t_.size() || t_[pos_ + 1] != 'u') {
                            return fail_peek("unexpected end of hex escape");
                        }
                        pos_ += 2;
                        auto low = hex4();
                        if (!low) return std::unexpected(low.error());
                        if (*low < 0xDC00 || *low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
                        u = 0x10000 + ((u - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, u);
                    break;
                }
                default: return fail_here("invalid escape");
            }
        }
    }

    std::string_view t_;
    std::size_t pos_ = 0;
    int depth_ = 0;
    std::vector<bool> first_;  // per open container: no member read yet
};

Result<Number> TextSource::read_number() {
    skip_ws();
    const std::size_t start = pos_;
    const bool negative = !eof() && cur() == '-';
    if (negative) ++pos_;
    if (eof()) return fail_here("EOF while parsing a value");
    if (cur() == '0') {
        ++pos_;
        if (!eof() && is_digit(cur())) return fail_peek("invalid number");
    } else if (is_digit(cur())) {
        while (!eof() && is_digit(cur())) ++pos_;
    } else {
        return fail_peek("invalid number");
    }
    bool floating = false;
    if (!eof() && cur() == '.') {
        floating = true;
        ++pos_;
        if (eof()) return fail_here("EOF while parsing a value");
        if (!is_digit(cur())) return fail_peek("invalid number");
        while (!eof() && is_digit(cur())) ++pos_;
    }
    if (!eof() && (cur() == 'e' || cur() == 'E')) {
        floating = true;
        ++pos_;
        if (!eof() && (cur() == '+' || cur() == '-')) ++pos_;
        if (eof()) return fail_here("EOF while parsing a value");
        if (!is_digit(cur())) return fail_peek("invalid number");
        while (!eof() && is_digit(cur())) ++pos_;
    }
    const std::string_view token = t_.substr(start, pos_ - start);
    Number n;
    if (!floating) {
        const std::string_view digits = negative ? token.substr(1) : token;
        std::uint64_t magnitude = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (r.ec == std::errc()) {
            if (!negative) {
                n.type = Number::Type::unsigned_int;
                n.u = magnitude;
                return n;
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                n.type = Number::Type::negative_int;
                n.i = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                 : -static_cast<std::int64_t>(magnitude);
                return n;
            }
        }
        // Integers beyond 64 bits (and -0) are read as floats.
    }
    double v = 0;
    const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
    if (r.ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow has no float.
        const auto e = token.find_first_of("eE");
        const bool tiny = e != std::string_view::npos && e + 1 < token.size() && token[e + 1] == '-';
        if (!tiny) return fail_here("number out of range");
        v = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc()) {
        return fail_here("invalid number");
    }
    n.type = Number::Type::floating;
    n.f = v;
    return n;
}

class ValueSource final : public Source {
public:
    explicit ValueSource(const Value& v) : cur_(&v) {}

    Result<Kind> peek() override {
        if (cur_ == nullptr) return std::unexpected(Error{"EOF while parsing a value"});
        switch (cur_->type()) {
            case Value::value_t::boolean: return Kind::boolean;
            case Value::value_t::number_unsigned:
            case Value::value_t::number_integer:
            case Value::value_t::number_float: return Kind::number;
            case Value::value_t::string: return Kind::string;
            case Value::value_t::array: return Kind::array;
            case Value::value_t::object: return Kind::object;
            default: return Kind::null;
        }
    }
    Result<void> read_null() override {
        cur_ = nullptr;
        return {};
    }
    Result<bool> read_bool() override {
        const bool b = cur_->get<bool>();
        cur_ = nullptr;
        return b;
    }
    Result<Number> read_number() override {
        Number n;
        switch (cur_->type()) {
            case Value::value_t::number_unsigned:
                n.type = Number::Type::unsigned_int;
                n.u = cur_->get<std::uint64_t>();
                break;
            case Value::value_t::number_integer: {
                const auto i = cur_->get<std::int64_t>();
                if (i >= 0) {
                    n.type = Number::Type::unsigned_int;
                    n.u = static_cast<std::uint64_t>(i);
                } else {
                    n.type = Number::Type::negative_int;
                    n.i = i;
                }
                break;
            }
            default:
                n.type = Number::Type::floating;
                n.f = cur_->get<double>();
        }
        cur_ = nullptr;
        return n;
    }
    Result<std::string> read_string() override {
        std::string s = cur_->get<std::string>();
        cur_ = nullptr;
        return s;
    }
    Result<Value> read_value() override {
        Value v = *cur_;
        cur_ = nullptr;
        return v;
    }
    Result<void> begin_array() override {
        stack_.push_back({cur_, 0, {}});
        return {};
    }
    Result<bool> next_element() override {
        Frame& f = stack_.back();
        if (f.index < f.container->size()) {
            cur_ = &(*f.container)[f.index++];
            return true;
        }
        stack_.pop_back();
        return false;
    }
    Result<void> begin_object() override {
        stack_.push_back({cur_, 0, cur_->cbegin()});
        return {};
    }
    Result<bool> next_key(std::string& key) override {
        Frame& f = stack_.back();
        if (f.member != f.container->cend()) {
            key = f.member.key();
            cur_ = &f.member.value();
            ++f.member;
            return true;
        }
        stack_.pop_back();
        return false;
    }
    Result<void> skip() override {
        cur_ = nullptr;
        return {};
    }
    Error error(std::string message) const override { return Error{std::move(message)}; }
    Result<void> finish() override { return {}; }
    Error surplus_elements() const override {
        const std::size_t len = stack_.empty() ? 0 : stack_.back().container->size();
        return Error{fmt::format("invalid length {}, expected fewer elements in array", len)};
    }

private:
    struct Frame {
        const Value* container;
        std::size_t index;
        Value::const_iterator member;
    };
    const Value* cur_;
    std::vector<Frame> stack_;
};

}  // namespace

double Number::as_double() const {
    switch (type) {
        case Type::unsigned_int: return static_cast<double>(u);
        case Type::negative_int: return static_cast<double>(i);
        case Type::floating: return f;
    }
    return f;
}

std::unique_ptr<Source> text_source(std::string_view text) { return std::make_unique<TextSource>(text); }
std::unique_ptr<Source> value_source(const Value& value) { return std::make_unique<ValueSource>(value); }

Result<Value> parse_value(std::string_view text) {
    TextSource source(text);
    auto v = source.read_value();
    if (!v) return v;
    if (auto r = source.finish(); !r) return std::unexpected(r.error());
    return v;
}

std::string describe_number(const Number& n) {
    switch (n.type) {
        case Number::Type::unsigned_int: return fmt::format("integer `{}`", n.u);
        case Number::Type::negative_int: return fmt::format("integer `{}`", n.i);
        case Number::Type::floating: break;
    }
    return fmt::format("floating point `{}`", format_f64(n.f));
}

Error invalid_type(Source& source, std::string_view expected) {
    auto kind = source.peek();
    if (!kind) return kind.error();
    std::string what;
    switch (*kind) {
        case Kind::null: {
            if (auto r = source.read_null(); !r) return r.error();
            what = "null";
            break;
        }
        case Kind::boolean: {
            auto b = source.read_bool();
            if (!b) return b.error();
            what = fmt::format("boolean `{}`", *b);
            break;
        }
        case Kind::number: {
            auto n = source.read_number();
            if (!n) return n.error();
            what = describe_number(*n);
            break;
        }
        case Kind::string: {
            auto s = source.read_string();
            if (!s) return s.error();
            Writer w;
            w.string(*s);
            what = "string " + w.take();
            break;
        }
        case Kind::array: what = "sequence"; break;
        case Kind::object: what = "map"; break;
    }
    return source.error(fmt::format("invalid type: {}, expected {}", what, expected));
}

Error invalid_value(Source& source, const Number& n, std::string_view expected) {
    return source.error(fmt::format("invalid value: {}, expected {}", describe_number(n), expected));
}

Error invalid_length(Source& source, std::size_t length, std::string_view expected) {
    return source.error(fmt::format("invalid length {}, expected {}", length, expected));
}

Error missing_field(Source& source, std::string_view name) {
    return source.error(fmt::format("missing field `{}`", name));
}

Error duplicate_field(Source& source, std::string_view name) {
    return source.error(fmt::format("duplicate field `{}`", name));
}

Error unknown_variant(Source& source, std::string_view got, std::initializer_list<std::string_view> variants) {
    return unknown_variant(source, got, std::span<const std::string_view>(variants.begin(), variants.size()));
}

Error unknown_variant(Source& source, std::string_view got, std::span<const std::string_view> variants) {
    std::string expected;
    if (variants.size() == 0) {
        expected = "there are no variants";
    } else if (variants.size() == 1) {
        expected = fmt::format("`{}`", *variants.begin());
    } else if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", *variants.begin(), *(variants.begin() + 1));
    } else {
        expected = "one of ";
        bool first = true;
        for (auto v : variants) {
            if (!first) expected += ", ";
            first = false;
            expected += fmt::format("`{}`", v);
        }
    }
    return source.error(fmt::format("unknown variant `{}`, expected {}", got, expected));
}

}  // namespace qm::json
