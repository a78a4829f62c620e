// Where the text-recognition tests find the real models (the build's resources) and fixtures.
#pragma once

#include <cstdlib>
#include <filesystem>

namespace qm::ocr::fixtures {

inline std::filesystem::path model_dir() {
    const char* bin = std::getenv("QM_BINARY_DIR");
    return std::filesystem::path(bin ? bin : ".") / "resources" / "models";
}

inline std::filesystem::path fixture(const char* name) {
    const char* src = std::getenv("QM_SOURCE_DIR");
    return std::filesystem::path(src ? src : ".") / "tests" / "fixtures" / "ocr" / name;
}

}  // namespace qm::ocr::fixtures
