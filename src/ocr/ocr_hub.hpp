// ocr_hub: the recogniser the process uses (ocr/text_recogniser is the door; this says which of
// its two implementations stands behind it), as ml/hub does for embeddings.
#pragma once

#include "ocr/text_recogniser.hpp"

namespace qm::ocr {

// The process's recogniser: the one put in place below, else the engine in an OCR worker
// child (ocr_worker_process()), else the worker pool; asked afresh on every call.
const TextRecogniser& text_recogniser();
// Puts `replacement` (a fake, in tests) in place of the process's own; nullptr puts that back.
// Not owned: it must outlive every call that may still reach it, photo threads included.
void set_text_recogniser(const TextRecogniser* replacement);

}  // namespace qm::ocr
