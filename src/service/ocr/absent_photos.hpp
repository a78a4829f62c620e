// absent_photos: the photos whose file was not there when a batch of text recognition read
// them, kept for every later run and batch of the process: each run started after an indexing
// batch took them up again (17 failed reads, 2 s apart, of one photo renamed away). They are
// passed over until their file is there again (a drive plugged back in). Safe from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace qm::service::ocr_parts {

// Only a file seen to be there counts as present: an error of the check says nothing either.
bool file_present(const std::string& path);

void note_absent(const std::string& path);
std::size_t absent_count();
// Whether the photo is still away; one found there again leaves the set.
bool still_absent(const std::string& path);

}  // namespace qm::service::ocr_parts
