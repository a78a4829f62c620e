/*
 * Runs the photo collector over real temporary folder trees and compares what it lists with what
 * should be there. The tests go from which files qualify, to which folders are entered, to how
 * several routes to one file end as one entry. Results pass through a helper that makes paths
 * relative to a root and sorts them, so the checks do not depend on the order of the listing.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "common/indexing_fixture.hpp"
#include "service/indexing/photo_discovery.hpp"

namespace {

namespace fs = std::filesystem;

using qm::service::collect_photo_paths;

// The relative path is worked out on the text alone, without following links, so a photo reached
// through a link keeps that route in its name.
std::vector<std::string> names_of(const std::vector<std::string>& paths, const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(fs::path(p).lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The minimum is inclusive: 51,199 bytes are refused and 51,200 accepted. Extensions match in
// either case, and ".jpg" counts as a bare name without an extension, as std::filesystem sees it.
TEST(PhotoDiscovery, ExtensionAndSizeDecideWhatIsCollected) {
    it::TempDir dir;
    struct Case {
        const char* name;
        std::size_t size;
        bool collected;
    } cases[] = {
        {"IMG_0001.JPG", 60'000, true},   {"small.jpg", 51'199, false}, {"exact.jpg", 51'200, true},
        {"scan.tiff", 60'000, true},      {"scan.tif", 60'000, false},  {"photo.jpeg.bak", 60'000, false},
        {".jpg", 60'000, false},          {"noext", 60'000, false},     {"raw.CR3", 60'000, true},
        {"p.HEIC", 60'000, true},         {"a.webp", 60'000, true},
    };
    for (const auto& c : cases) it::write_sized(dir.path / c.name, c.size);
    const auto found = names_of(collect_photo_paths({dir.path.string()}), dir.path);
    for (const auto& c : cases)
        EXPECT_EQ(std::count(found.begin(), found.end(), c.name), c.collected ? 1 : 0) << c.name;
}

TEST(PhotoDiscovery, FoldersSystemFoldersAndExclusions) {
    it::TempDir dir;
    const fs::path root = dir.path / "Photos";
    it::write_sized(root / "photos.jpg" / "inner.jpg", 60'000);  // a folder with a photo name
    it::write_sized(root / "$RECYCLE.BIN" / "gone.jpg", 60'000);
    it::write_sized(root / "a" / "System Volume Information" / "gone.jpg", 60'000);
    it::write_sized(root / "Private" / "secret.jpg", 60'000);
    it::write_sized(root / "Private" / "deeper" / "secret2.jpg", 60'000);
    // Shares the beginning "Private" with the excluded folder; the slash that ends the exclusion
    // keeps it from matching here.
    it::write_sized(root / "Private2" / "kept.jpg", 60'000);
    it::write_sized(root / ".hidden" / "h.png", 60'000);
    const qm::service::ExcludedSubdirs excluded{{root.string() + "/", {(root / "Private").string() + "/"}}};
    // The missing source goes first, to show that it does not end the listing of the sources after
    // it.
    const auto found = names_of(
        collect_photo_paths({(dir.path / "missing").string(), root.string()}, excluded), root);
    EXPECT_EQ(found, (std::vector<std::string>{".hidden/h.png", "Private2/kept.jpg", "photos.jpg/inner.jpg"}));
}

TEST(PhotoDiscovery, NestedSourcesAndLinkCyclesListEachPhotoOnce) {
    it::TempDir dir;
    const fs::path root = dir.path / "lib";
    it::write_sized(root / "top.jpg", 60'000);
    it::write_sized(root / "sub" / "inner.jpg", 60'000);
    // Makes a cycle: sub/back-to-parent leads to lib, which holds sub again.
    fs::create_directory_symlink(root, root / "sub" / "back-to-parent");
    fs::create_directory_symlink(root / "sub", root / "sub-again");
    const auto found = collect_photo_paths({root.string(), (root / "sub").string()});
    // The listing's order decides which route to inner.jpg is kept; it is kept once.
    ASSERT_EQ(found.size(), 2u) << "a link back to a parent must not recurse and a nested source adds nothing twice";
    const auto names = names_of(found, root);
    EXPECT_EQ(std::count(names.begin(), names.end(), "top.jpg"), 1);
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.ends_with("/inner.jpg"); }), 1);
}

}  // namespace
