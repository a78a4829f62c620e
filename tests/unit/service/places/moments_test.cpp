#include "service/places/moments.hpp"

#include <gtest/gtest.h>

using namespace qm;
using namespace qm::service;

// A folder copied in one go dates every photo without EXIF by the same second: one span of
// thousands of photos. Two kinds of photo alternate in it; every pair of one kind is alike.
TEST(MomentsOneInstant, ThousandsOfPhotosAtOneSecondFormTheirTwoGroups) {
    constexpr int kPhotos = 8000;
    VectorMap vectors;
    std::vector<MomentCandidate> candidates;
    for (int i = 0; i < kPhotos; ++i) {
        const std::string path = "/burst/" + std::to_string(i);
        vectors[path] = i % 2 == 0 ? std::vector<float>{1, 0} : std::vector<float>{0, 1};
        candidates.push_back({path, "2024-06-01 12:00:00", 1'717'243'200, -1});
    }
    const auto moments = cluster_moments(candidates, vectors, MomentParams{});

    ASSERT_EQ(moments.size(), 2u);
    for (std::size_t kind = 0; kind < 2; ++kind) {
        const Moment& m = moments[kind];
        EXPECT_EQ(m.id, "m_1717243200") << "one second, one id";
        EXPECT_EQ(m.start, "2024-06-01 12:00:00");
        EXPECT_EQ(m.end, "2024-06-01 12:00:00");
        EXPECT_EQ(m.cover, "/burst/" + std::to_string(kind)) << "equal scores: the earliest photo";
        ASSERT_EQ(m.photos.size(), 50u);
        EXPECT_EQ(m.photos.back(), "/burst/" + std::to_string(kind + 98));
    }
}
