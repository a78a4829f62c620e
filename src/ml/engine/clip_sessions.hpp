// clip_sessions: the parts of a loaded in-process CLIP engine (tokenizer, text session, main
// and CPU-fallback image sessions), shared by the engine and its fault-handling helpers. Each
// session admits one run at a time through its own mutex.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "ml/engine/clip_session.hpp"
#include "ml/engine/tokenizer.hpp"
#include "platform/error.hpp"

namespace qm::ml {

struct ClipSessions {
    std::filesystem::path image_model_path;
    Tokenizer tokenizer;
    std::mutex text_lock;
    std::unique_ptr<TextSession> text_session;
    std::mutex image_lock;
    std::unique_ptr<ImageSession> image_session;  // on the main execution provider
    std::mutex cpu_lock;
    std::unique_ptr<ImageSession> cpu_fallback_session;  // built on first need
    unsigned intra_threads = 2;  // the image sessions' (the text session has its own count)
    // Builds image sessions for the CPU fallback and rebuilds (build_image_session by default).
    std::function<Result<std::unique_ptr<ImageSession>>(std::string_view ep)> build_image;
};

}  // namespace qm::ml
