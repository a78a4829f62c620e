/*
 * Supplies the default bodies for recognisers without readers to manage.
 */
#include "ocr/text_recogniser.hpp"

namespace qm::ocr {

void TextRecogniser::start(const std::filesystem::path&) const {}
bool TextRecogniser::unload_if_idle() const { return false; }

}  // namespace qm::ocr
