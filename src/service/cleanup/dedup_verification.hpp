// dedup_verification: the byte check before duplicates go to the Trash. For an exact group each
// file to delete is compared with the kept files (sizes first, then 64 KiB blocks); any other
// group reads nothing and gets "similar". Every path passes the library's scope check before it
// is opened, and a file that is the same file as a kept one (same path spelled otherwise, a
// link, a bind mount) is never "identical": deleting it would delete the kept photo.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "records/cleanup_records.hpp"
#include "records/query_args.hpp"
#include "service/library/scope/photo_scope.hpp"

namespace qm::service {

using qm::DedupDeleteIntent;  // records/query_args

inline constexpr std::size_t kCompareBlock = 65536;

// Yes/no, or the system's error for the file that could not be examined or read.
Result<bool> files_identical(const std::filesystem::path& a, const std::filesystem::path& b);
// Same device and inode.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// One verdict per delete path, in order. Blocking; never fails as a whole.
std::vector<DedupVerdict> verify_dedup_files(const std::vector<DedupDeleteIntent>& intents, const ScopeCheck& check);
// The same on a dedicated thread in background mode, waited for.
std::vector<DedupVerdict> verify_dedup_files_in_background(const std::vector<DedupDeleteIntent>& intents,
                                                           const ScopeCheck& check);

}  // namespace qm::service
