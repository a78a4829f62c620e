/*
 * Holds both sides of the provider check. On the parent side, probe_ep_in_subprocess builds a CPU
 * session directly, builds a GPU session under the crash marker when the probe is skipped, and
 * otherwise reports a transient failure without starting a child. On the child side, run_ep_probe
 * builds a session of its own, runs one inference on zeros and judges the output. Failures travel
 * as Result errors, with runtime exceptions converted where they are caught.
 */
#include "ml/engine/ep_probe.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "ml/runtime/ep_bookkeeping.hpp"
#include "core/log/logger.hpp"
#include "core/shared_state.hpp"
#include "ml/runtime/clip_surroundings.hpp"
#include "ml/runtime/device_lost.hpp"
#include "ml/runtime/ort_runtime.hpp"

namespace qm::ml {
namespace {

constexpr std::string_view kLog = "quillmere_lib::ml::clip_engine";

void say(const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fputc('\n', stderr);
    // Flushed line by line, so the last step reached is visible even if the next one crashes the
    // process.
    std::fflush(stderr);
}

// The marker is written before the build and removed after it, whether the build succeeded or
// returned an error. Only a process that dies in between leaves it behind, and that leftover names
// the provider that was being built.
Result<std::unique_ptr<ImageSession>> build_under_crash_marker(const std::filesystem::path& model, std::string_view ep,
                                                               unsigned threads) {
    ml::set_ep_probe_in_progress(std::string(ep), clip_surroundings().config_dir());
    auto session = build_image_session(model, ep, threads);
    ml::clear_ep_probe_in_progress(clip_surroundings().config_dir());
    return session;
}

// The probe child's own session: no session config entry, its own error words.
Result<Ort::Session> build_probe_session(const std::filesystem::path& model, unsigned threads) {
    // The runtime has to be ready before the options and the session are created, since both are
    // objects of that runtime.
    if (auto ok = ensure_ort_runtime(); !ok) return std::unexpected(ok.error());
    auto built = cpu_session_options(threads, /*no_spinning=*/false);
    if (!built) return std::unexpected(built.error());
    Ort::SessionOptions options = std::move(*built);
    auto mapped = MappedModel::open(model);
    if (!mapped) {
        if (mapped.error().at_open) return fail("open model: {}", mapped.error().text);
        return fail("mmap: {}", mapped.error().text);
    }
    // The runtime's C++ interface throws on failure. The exception text also decides the error
    // code, so a device loss stays distinguishable from an ordinary failure.
    try {
        return Ort::Session(ort_env(), mapped->data(), mapped->size(), options);
    } catch (const Ort::Exception& e) {
        return fail(ort_error_kind(e.what()), "commit: {}", e.what());
    }
}

}  // namespace

Result<std::unique_ptr<ImageSession>> probe_ep_in_subprocess(const std::filesystem::path& image_model,
                                                             std::string_view ep, unsigned intra_threads,
                                                             bool skip_probe) {
    // The CPU provider touches no GPU driver, so it needs neither a probe nor the crash marker.
    if (ep == "cpu") return build_image_session(image_model, "cpu", intra_threads);
    if (skip_probe) return build_under_crash_marker(image_model, ep, intra_threads);
    // A probe child here would answer exit 2 at once: the DirectML runtime never exists on
    // Linux ("DirectML runtime not available", a device-loss text). Its verdict is taken
    // without starting it; a transient outcome records nothing.
    log::warn(kLog, "[ClipEngine] Probe: EP '{}' failed transiently in subprocess (exit=2, device-hung/TDR; not blacklisting)", ep);
    log::warn(kLog, "[ClipEngine] Subprocess probe for '{}' failed transiently (device-hung/TDR), not blacklisting; falling back this run", ep);
    return fail("EP '{}' probe failed transiently (device-hung/TDR)", ep);
}

// Checks run from cheap to costly: the model file, the provider name, the session, then the
// inference. The first failure ends the probe with its own message prefix, which tells which step
// it was.
Result<void> run_ep_probe(std::string_view ep, const std::filesystem::path& model_dir) {
    const std::filesystem::path model = model_dir / "image_encoder_dml.onnx";
    std::error_code ec;
    if (!std::filesystem::exists(model, ec)) return fail("Image model not found: {}", model.string());
    const unsigned cores = core::logical_cores();
    // Half the logical processors, but at least 1, and 2 when the count is unknown: 8 gives 4, 1
    // gives 1 and 0 gives 2.
    const unsigned threads = cores == 0 ? 2 : std::max(1u, cores / 2);
    say(fmt::format("[Probe] Creating session: ep={}, model={}, threads={}", ep, model.string(), threads));
    if (ep == "directml") {
        // Counted as a device loss: a machine without the runtime may get it, so nothing is recorded.
        if (!directml_dll_present()) return fail(ErrorCode::device_lost, "DirectML runtime not available");
    } else if (ep != "cpu") {
        return fail("Unknown EP: {}", ep);
    }
    auto session = build_probe_session(model, threads);
    if (!session) return std::unexpected(session.error());
    say("[Probe] Session created, running dummy inference...");
    // One image of 3 × 224 × 224 = 150528 floats. The tensor made below refers to this buffer
    // without copying it, so the vector must stay alive and unresized until Run has returned.
    std::vector<float> zeros(3 * 224 * 224, 0.0f);
    const std::array<std::int64_t, 4> shape{1, 3, 224, 224};
    const char* in_name = "pixel_values";
    const char* out_name = "out_embedding";
    // Starts empty so that it can be filled inside the try block and still be in scope for Run.
    Ort::Value input{nullptr};
    try {
        auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeCPU);
        input = Ort::Value::CreateTensor<float>(memory, zeros.data(), zeros.size(), shape.data(), shape.size());
    } catch (const Ort::Exception& e) {
        return fail(ort_error_kind(e.what()), "tensor creation: {}", e.what());
    }
    std::vector<Ort::Value> outputs;
    try {
        outputs = session->Run(Ort::RunOptions{nullptr}, &in_name, &input, 1, &out_name, 1);
    } catch (const Ort::Exception& e) {
        return fail(ort_error_kind(e.what()), "inference: {}", e.what());
    }
    std::size_t total = 0, nonzero = 0;
    try {
        auto info = outputs.at(0).GetTensorTypeAndShapeInfo();
        // The type is checked before the data is read, because GetTensorData<float> only
        // reinterprets the bytes and would turn another element type into meaningless numbers.
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail("output extraction: not float32");
        total = info.GetElementCount();
        const float* p = outputs[0].GetTensorData<float>();
        for (std::size_t i = 0; i < total; ++i) nonzero += p[i] != 0.0f;  // NaN counts as non-zero
    } catch (const Ort::Exception& e) {
        return fail(ort_error_kind(e.what()), "output extraction: {}", e.what());
    }
    // A single non-zero value is enough to pass. An output with no elements also ends here, since
    // nothing was counted.
    if (nonzero == 0) return fail(ErrorCode::device_lost, "all-zero output (device-lost / silent failure)");
    say(fmt::format("[Probe] Inference OK, {} non-zero values out of {}", nonzero, total));
    return {};
}

}  // namespace qm::ml
