/*
 * Builds ONNX Runtime sessions for the two CLIP encoders and runs them. A model file is
 * memory-mapped, committed to a CPU session and wrapped in an image or text session class. A run
 * lays tensors over the caller's buffers, asks for the one embedding output and copies it into
 * plain floats. ONNX Runtime exceptions raised in those steps become a RunError naming the stage,
 * which clip_inference uses to decide between returning the error and falling back. The thread and
 * batch sizes for a given core count are worked out at the end.
 */
#include "ml/engine/clip_session.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log/logger.hpp"
#include "ml/runtime/ep_bookkeeping.hpp"
#include "core/shared_state.hpp"
#include "ml/runtime/clip_surroundings.hpp"
#include "ml/runtime/device_lost.hpp"
#include "ml/runtime/ep_names.hpp"
#include "ml/runtime/ort_runtime.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::clip_engine";
constexpr const char* kPixelValues = "pixel_values";
constexpr const char* kInputIds = "input_ids";
constexpr const char* kAttentionMask = "attention_mask";
constexpr const char* kOutEmbedding = "out_embedding";

// Three significant digits, in seconds from 1000 ms up: 1234 ms reads 1.23s and 56.78 ms reads
// 56.8ms.
std::string compact_duration(std::chrono::steady_clock::duration d) {
    const double ms = std::chrono::duration<double, std::milli>(d).count();
    if (ms >= 1000.0) return fmt::format("{:.3g}s", ms / 1000.0);
    return fmt::format("{:.3g}ms", ms);
}

bool has_output(const Ort::Session& session, const char* name) {
    Ort::AllocatorWithDefaultOptions alloc;
    for (std::size_t i = 0; i < session.GetOutputCount(); ++i) {
        // The allocated name is freed when this condition has been evaluated, so the view of it
        // must not be kept.
        if (std::string_view(session.GetOutputNameAllocated(i, alloc).get()) == name) return true;
    }
    return false;
}

// Copies the values out, so the result does not depend on the Ort::Value. Another element type is
// refused, because the typed pointer below would read its bytes as the wrong kind of number.
RunResult<EncoderOutput> read_output(Ort::Value& value, ONNXTensorElementDataType want) {
    try {
        auto info = value.GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != want) {
            return std::unexpected(RunError{RunError::Stage::extract,
                                            fmt::format("unexpected element type {} (want {})",
                                                        static_cast<int>(info.GetElementType()), static_cast<int>(want))});
        }
        EncoderOutput out;
        out.shape = info.GetShape();
        // The element count is the product of the shape, so `values` holds every row in full.
        const std::size_t n = info.GetElementCount();
        out.values.resize(n);
        if (want == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
            const float* p = value.GetTensorData<float>();
            std::copy(p, p + n, out.values.begin());
        } else {
            // Half-precision values are widened one by one, so callers get float whichever encoder
            // ran.
            const Ort::Float16_t* p = value.GetTensorData<Ort::Float16_t>();
            for (std::size_t i = 0; i < n; ++i) out.values[i] = p[i].ToFloat();
        }
        return out;
    } catch (const Ort::Exception& e) {
        return std::unexpected(RunError{RunError::Stage::extract, e.what()});
    }
}

// One image encoder session. run() takes no lock of its own; clip_inference holds the lock that
// belongs to the session around each call.
class OrtImageSession final : public ImageSession {
public:
    // The output name is looked up once, when the session is wrapped, and not on every run.
    explicit OrtImageSession(Ort::Session s) : session_(std::move(s)), has_output_(has_output(session_, kOutEmbedding)) {}

    RunResult<EncoderOutput> run(std::span<const float> pixels, std::int64_t count) override {
        // `pixels` must hold count * 3 * 224 * 224 floats: 150528 for one image, 301056 for two.
        const std::array<std::int64_t, 4> shape{count, 3, 224, 224};
        Ort::Value input{nullptr};
        try {
            // The tensor borrows the caller's buffer, which must stay alive and unchanged until
            // Run returns. The const_cast is there because the API takes a mutable pointer even
            // for an input.
            input = Ort::Value::CreateTensor<float>(memory_, const_cast<float*>(pixels.data()), pixels.size(),
                                                    shape.data(), shape.size());
        } catch (const Ort::Exception& e) {
            return std::unexpected(RunError{RunError::Stage::tensor, e.what()});
        }
        // Caught before the run, so a model without this output is reported as such and not as a
        // failed run, which would count against the provider.
        if (!has_output_) return std::unexpected(RunError{RunError::Stage::no_output, kOutEmbedding});
        std::vector<Ort::Value> outputs;
        try {
            outputs = session_.Run(Ort::RunOptions{nullptr}, &kPixelValues, &input, 1, &kOutEmbedding, 1);
        } catch (const Ort::Exception& e) {
            // The only stage that sets the device-lost flag, which callers read to choose
            // single-image retries.
            return std::unexpected(RunError{RunError::Stage::run, e.what(), is_device_lost_error(e.what())});
        }
        return read_output(outputs.at(0), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
    }

private:
    // Must stay declared before has_output_, whose initialiser reads this member.
    Ort::Session session_;
    Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    bool has_output_;
};

// The text counterpart, with two inputs of the same shape and a half-precision output.
class OrtTextSession final : public TextSession {
public:
    explicit OrtTextSession(Ort::Session s) : session_(std::move(s)), has_output_(has_output(session_, kOutEmbedding)) {}

    RunResult<EncoderOutput> run(std::span<const std::int64_t> ids, std::span<const std::int64_t> mask,
                                 std::int64_t rows, std::int64_t width) override {
        // Ids and mask must each hold rows * width values: 3 rows of width 8 need 24 in both.
        const std::array<std::int64_t, 2> shape{rows, width};
        std::array<Ort::Value, 2> inputs{Ort::Value{nullptr}, Ort::Value{nullptr}};
        try {
            inputs[0] = Ort::Value::CreateTensor<std::int64_t>(memory_, const_cast<std::int64_t*>(ids.data()),
                                                               ids.size(), shape.data(), shape.size());
        } catch (const Ort::Exception& e) {
            return std::unexpected(RunError{RunError::Stage::tensor, e.what()});
        }
        try {
            // A failure here has its own stage, so the message tells the mask from the ids.
            inputs[1] = Ort::Value::CreateTensor<std::int64_t>(memory_, const_cast<std::int64_t*>(mask.data()),
                                                               mask.size(), shape.data(), shape.size());
        } catch (const Ort::Exception& e) {
            return std::unexpected(RunError{RunError::Stage::mask_tensor, e.what()});
        }
        if (!has_output_) return std::unexpected(RunError{RunError::Stage::no_output, kOutEmbedding});
        // Names and values are matched by position, so this order must follow that of `inputs`.
        const std::array<const char*, 2> names{kInputIds, kAttentionMask};
        std::vector<Ort::Value> outputs;
        try {
            outputs = session_.Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), 2, &kOutEmbedding, 1);
        } catch (const Ort::Exception& e) {
            return std::unexpected(RunError{RunError::Stage::run, e.what(), is_device_lost_error(e.what())});
        }
        return read_output(outputs.at(0), ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16);
    }

private:
    Ort::Session session_;
    Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
    bool has_output_;
};

// Shared by both encoders. The runtime has to be ready before any other ONNX Runtime object is
// made, so that check comes first.
Result<Ort::Session> build_cpu_session(const fs::path& model, unsigned intra_threads) {
    if (auto ok = ensure_ort_runtime(); !ok) return std::unexpected(ok.error());
    const std::string label = "CPU EP";
    log::info(kLog, "[ClipEngine] Using CPU EP...");
    const auto t0 = std::chrono::steady_clock::now();
    log::info(kLog, "[ClipEngine] [{}] Creating builder...", label);
    auto built = cpu_session_options(intra_threads, /*no_spinning=*/true);
    if (!built) return std::unexpected(built.error());
    Ort::SessionOptions options = std::move(*built);
    log::info(kLog, "[ClipEngine] [{}] Builder created in {}, memory-mapping model...", label,
              compact_duration(std::chrono::steady_clock::now() - t0));
    // The mapping lasts until this function returns, so the session must not be configured to go
    // on using the model bytes in place.
    auto mapped = MappedModel::open(model);
    if (!mapped) {
        if (mapped.error().at_open) return fail("{} open model file failed: {}", label, mapped.error().text);
        return fail("{} mmap failed: {}", label, mapped.error().text);
    }
    log::info(kLog, "[ClipEngine] [{}] Model memory-mapped ({:.1f} MB), committing...", label,
              static_cast<double>(mapped->size()) / 1024.0 / 1024.0);
    const auto t1 = std::chrono::steady_clock::now();
    try {
        Ort::Session session(ort_env(), mapped->data(), mapped->size(), options);
        const auto t2 = std::chrono::steady_clock::now();
        log::info(kLog, "[ClipEngine] [{}] Session committed in {}, total {}", label, compact_duration(t2 - t1),
                  compact_duration(t2 - t0));
        return session;
    } catch (const Ort::Exception& e) {
        // The error kind is worked out from the exception's text, so callers can tell failures
        // apart without parsing the message.
        return fail(ort_error_kind(e.what()), "{} commit failed: {}", label, e.what());
    }
}

}  // namespace

// Maps the whole file read-only. `at_open` in the failure tells a file that could not be opened
// from one that could not be measured or mapped.
std::expected<MappedModel, MappedModel::Failure> MappedModel::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Failure{true, std::strerror(errno)});
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close() may overwrite errno.
        const int e = errno;
        ::close(fd);
        return std::unexpected(Failure{false, std::strerror(e)});
    }
    // mmap refuses a length of zero, so an empty file is caught here and gets a clearer message.
    if (st.st_size <= 0) {
        ::close(fd);
        return std::unexpected(Failure{false, "empty model file"});
    }
    void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid once the descriptor is closed, so the descriptor is given up at
    // once; errno is saved before that.
    const int e = errno;
    ::close(fd);
    if (p == MAP_FAILED) return std::unexpected(Failure{false, std::strerror(e)});
    return MappedModel(p, static_cast<std::size_t>(st.st_size));
}

MappedModel::MappedModel(MappedModel&& other) noexcept : data_(other.data_), size_(other.size_) {
    // The source gives up the mapping, so it is unmapped once, by the new owner.
    other.data_ = nullptr;
    other.size_ = 0;
}

MappedModel::~MappedModel() {
    if (data_) ::munmap(data_, size_);
}

bool directml_dll_present() { return false; }

Result<std::unique_ptr<ImageSession>> build_image_session(const fs::path& model, std::string_view ep_name,
                                                          unsigned intra_threads) {
    const std::string key(ep_key(ep_name));
    // Any provider but the CPU ends in an error here. The list of failed providers only decides
    // which message is returned: marked unavailable, or runtime not found.
    if (key != "cpu") {
        for (const auto& failed : ml::active_failed_eps(clip_surroundings().config_dir())) {
            if (failed.ep == key) return fail("EP '{}' marked unavailable this session, skipping to avoid crash", key);
        }
        log::warn(kLog, "[ClipEngine] DirectML runtime not found, skipping DirectML EP");
        return fail("DirectML runtime not found");
    }
    auto session = build_cpu_session(model, intra_threads);
    if (!session) return std::unexpected(session.error());
    return std::make_unique<OrtImageSession>(std::move(*session));
}

Result<std::unique_ptr<TextSession>> build_text_session(const fs::path& model, unsigned intra_threads) {
    auto session = build_cpu_session(model, intra_threads);
    if (!session) return std::unexpected(session.error());
    return std::make_unique<OrtTextSession>(std::move(*session));
}

// Images per batch by core count: 16 or more give 8, 8 to 15 give 4, 4 to 7 give 2. Fewer give 1,
// as does an unknown count of 0.
std::size_t cpu_embed_batch_for(unsigned n) {
    if (n > 15) return 8;
    if (n >= 8) return 4;
    if (n >= 4) return 2;
    return 1;
}

std::size_t cpu_embed_batch() { return cpu_embed_batch_for(core::logical_cores()); }

// Half the cores, but at least 2: 8 cores give 4 and 3 give 2. An unknown count is taken as 4
// cores and gives 2.
unsigned intra_threads_for(unsigned n) {
    if (n == 0) n = 4;
    return std::max(2u, n / 2);
}

// All the cores, but at least 2: 8 give 8, 1 gives 2, and an unknown count gives 4.
unsigned text_intra_threads_for(unsigned n) { return std::max(2u, n == 0 ? 4u : n); }

}  // namespace qm::ml
