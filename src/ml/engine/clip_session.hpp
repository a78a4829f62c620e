// clip_session: the CLIP encoder sessions and how they are built. An ImageSession maps
// "pixel_values" float [N, 3, 224, 224] to "out_embedding" float [N, D]; a TextSession maps
// "input_ids" and "attention_mask" int64 [N, W] to "out_embedding" float16 [N, D], widened
// here. Both are interfaces so the engine's fault handling can be tested with fakes.
// Sessions admit one run at a time; the engine holds their locks (ClipSessions).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace qm::ml {

namespace fs = std::filesystem;

// Where a run failed; each caller words its own message around `text`. `device_lost` is read
// from the runtime's error where it was caught (ml/runtime/device_lost).
struct RunError {
    enum class Stage { tensor, mask_tensor, run, no_output, extract };
    Stage stage;
    std::string text;
    bool device_lost = false;
};
template <class T>
using RunResult = std::expected<T, RunError>;

struct EncoderOutput {
    std::vector<std::int64_t> shape;
    std::vector<float> values;  // row-major, widened to float
};

class ImageSession {
public:
    virtual ~ImageSession() = default;
    virtual RunResult<EncoderOutput> run(std::span<const float> pixels, std::int64_t count) = 0;
};

class TextSession {
public:
    virtual ~TextSession() = default;
    virtual RunResult<EncoderOutput> run(std::span<const std::int64_t> ids, std::span<const std::int64_t> mask,
                                         std::int64_t rows, std::int64_t width) = 0;
};

// The CPU path runs on the calling thread: graph optimisation level 2, `intra_threads`,
// "session.intra_op.allow_spinning" = "0", CPU provider without its arena, model memory-mapped.
// Any name whose ep_key is "directml" fails: the DirectML runtime never exists on Linux
// ("DirectML runtime not found"), or the provider was marked unavailable first
// ("EP '{}' marked unavailable this session, skipping to avoid crash").
Result<std::unique_ptr<ImageSession>> build_image_session(const fs::path& model, std::string_view ep_name,
                                                          unsigned intra_threads);
// The text encoder, always on the CPU path.
Result<std::unique_ptr<TextSession>> build_text_session(const fs::path& model, unsigned intra_threads);

// Whether the DirectML runtime library can be found: never on Linux.
bool directml_dll_present();

// The CPU image batch by logical processors: >15 → 8, 8..15 → 4, 4..7 → 2, else 1.
std::size_t cpu_embed_batch_for(unsigned logical_processors);
std::size_t cpu_embed_batch();  // for this machine, read once

// max(2, processors / 2), with 4 processors assumed when the count is unknown (0): the image
// session's, which indexes in the background beside the rest of the machine.
unsigned intra_threads_for(unsigned logical_processors);
// max(2, processors), 4 assumed when unknown: the text session's. A query is embedded while the
// user waits for the answer, and the image session's threads run at background priority.
unsigned text_intra_threads_for(unsigned logical_processors);

// A read-only memory map of a model file, released on destruction.
class MappedModel {
public:
    struct Failure {
        bool at_open;  // the file could not be opened (else: its size or the mapping failed)
        std::string text;
    };
    static std::expected<MappedModel, Failure> open(const fs::path& path);
    MappedModel(MappedModel&& other) noexcept;
    MappedModel& operator=(MappedModel&&) = delete;
    ~MappedModel();
    const void* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    MappedModel(void* data, std::size_t size) : data_(data), size_(size) {}
    void* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qm::ml
