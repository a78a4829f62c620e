// ort_staging: finds the ONNX Runtime library at start-up, points the process-wide
// loader path at it (core/runtime_paths, never the environment), keeps copies of the
// runtime libraries in the data folder for later starts, and offers a CLIP model found
// in the resources as the model folder.
#pragma once

#include <filesystem>
#include <optional>

namespace qm::app {

namespace fs = std::filesystem;

struct StagingFolders {
    std::optional<fs::path> resource_dir;  // the folder holding resources/ (the executable's folder)
    std::optional<fs::path> exe_dir;
    fs::path data_dir;
};

// Canonical resource and executable folders of this process, logged.
StagingFolders find_staging_folders(const fs::path& data_dir);

void stage_onnx_runtime(const StagingFolders& folders);
void resolve_resource_model_dir(const std::optional<fs::path>& resource_dir);

// "quoted form": between double quotes, backslashes and quotes escaped.
std::string quoted(const fs::path& p);

}  // namespace qm::app
