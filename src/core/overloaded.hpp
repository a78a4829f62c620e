// Overloaded: one visitor out of several lambdas, for std::visit over a variant.
#pragma once

namespace qm::core {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace qm::core
