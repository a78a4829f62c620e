// json_text: one JSON value already written in compact form, which is what command answers,
// events and channel messages carry, so that nothing between a record's writer and the wire
// re-sorts its keys or widens its 32-bit floats.
//   json::written(record)  the record's writer text (declared order, f32 at its shortest)
//   Text(value)            a tree's own text: keys in byte order, the form of the records whose
//                          form is a value (the bridge's stores), of scalars and plain lists
//   Text::raw(text)        a text some writer produced; trusted to be one compact value
#pragma once

#include <iosfwd>
#include <string>

#include "records/json_codec.hpp"
#include "records/json_writer.hpp"

namespace qm::json {

class Text {
public:
    Text() = default;  // null
    Text(const Value& v) : text_(dump(v)) {}  // NOLINT(google-explicit-constructor): a tree is its own form
    static Text raw(std::string written) {
        Text t;
        t.text_ = std::move(written);
        return t;
    }

    const std::string& str() const { return text_; }
    bool is_null() const { return text_ == "null"; }
    Value value() const;  // read back as a tree (tests, in-process callers); null when unreadable

    friend bool operator==(const Text& a, const Text& b) { return a.text_ == b.text_; }  // bytes, not members
    friend std::ostream& operator<<(std::ostream& os, const Text& t);

private:
    std::string text_ = "null";
};

template <class T>
Text written(const T& record) {
    return Text::raw(to_text(record));
}

}  // namespace qm::json
