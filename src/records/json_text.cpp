/*
 * Parses a stored compact text back into a tree, null on failure, and streams it unchanged.
 */
#include "records/json_text.hpp"

#include <ostream>

#include "records/json_reader.hpp"

namespace qm::json {

Value Text::value() const {
    auto v = parse_value(text_);
    return v ? std::move(*v) : Value();
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.str(); }

}  // namespace qm::json
