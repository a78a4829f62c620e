/*
 * Chooses the recogniser on every call, with a replacement winning over both built-in ones; the
 * pointer is atomic, so it can be swapped during lookups.
 */
#include "ocr/ocr_hub.hpp"

#include <atomic>

#include "ocr/ocr_engine.hpp"
#include "ocr/ocr_worker_pool.hpp"

namespace qm::ocr {
namespace {

std::atomic<const TextRecogniser*> g_replacement{nullptr};

}  // namespace

const TextRecogniser& text_recogniser() {
    if (const TextRecogniser* r = g_replacement.load()) return *r;
    return ocr_worker_process().load() ? in_process_ocr() : worker_pool_ocr();
}

void set_text_recogniser(const TextRecogniser* replacement) { g_replacement.store(replacement); }

}  // namespace qm::ocr
