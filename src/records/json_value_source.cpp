/*
 * Serves a tree already in memory through the same pull interface as the text reader. `cur_`
 * points at the value to be read next, and the stack keeps one position for each open container.
 * next_element and next_key set `cur_`; reading or skipping a value clears it. The scalar readers
 * do not test the kind themselves, so callers ask peek() first.
 */
#include "records/json_reader.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qm::json {
namespace {

class ValueSource final : public Source {
public:
    // Holds pointers into the tree, which must outlive the source and stay unchanged while it is
    // read.
    explicit ValueSource(const Value& v) : cur_(&v) {}

    Result<Kind> peek() override {
        // A null `cur_` means the value was already consumed and no next one has been selected.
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
                // A signed integer that is not negative is handed out as unsigned, as the text
                // reader does, so a 5 looks the same from either source.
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
            // The index moves on before the element is read, because opening a nested container
            // pushes onto the stack and may relocate this frame.
            cur_ = &(*f.container)[f.index++];
            return true;
        }
        stack_.pop_back();
        return false;
    }
    Result<void> begin_object() override {
        // Object frames advance by iterator and array frames by index; each leaves the other field
        // unused.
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
    // Dropping the pointer passes over the whole subtree without walking it.
    Result<void> skip() override {
        cur_ = nullptr;
        return {};
    }
    Error error(std::string message) const override { return Error{std::move(message)}; }
    // A tree has no trailing text to refuse.
    Result<void> finish() override { return {}; }
    // Takes the length from the innermost open container, so it has to be asked before
    // next_element returns false and pops that frame. A list of three gives "invalid length 3";
    // with nothing open the length is 0.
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

std::unique_ptr<Source> value_source(const Value& value) { return std::make_unique<ValueSource>(value); }

}  // namespace qm::json
