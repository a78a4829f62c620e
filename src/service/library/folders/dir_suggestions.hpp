// dir_suggestions: the folders the first-run guide offers as source folders: the user's
// Pictures (and its Camera Roll, Saved Pictures and Screenshots), Desktop, Downloads, Documents,
// and the profile's OneDrive, OneDrive/Pictures, OneDrive/相机胶卷, Pictures, Desktop and Downloads,
// kept when they are folders (links followed), sorted by bytes, each text once.
// Reads no settings, writes nothing; runs on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/user_dirs.hpp"

namespace qm::service {

// Appends `candidate` unless the list holds the same folder: compared component by component,
// so repeated or trailing "/" and "." components do not matter; letter case does.
void dedup_candidate_dirs(std::vector<std::string>& list, const std::optional<std::string>& candidate);

std::vector<std::string> suggest_image_dirs(const platform::KnownFolders& known = platform::known_folders());

}  // namespace qm::service
