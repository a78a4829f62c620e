/*
 * Pins the edge cases of the vector helpers: cosine for vectors of unequal length or zero norm, L2
 * normalisation in place, and the sign of a zero result.
 */
#include "core/vector_math.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

using namespace qm::core;

TEST(VectorMath, CosineTakesTheDotOverTheCommonLengthAndEachNormOverItsWholeVector) {
    struct Case {
        std::vector<float> a, b;
        float want;
        const char* why;
    };
    // In the fourth row the dot stops after one element, 1*1 = 1, while the norms are sqrt(2) and
    // 1, giving 1/sqrt(2). Cutting both vectors to the common length first would give 1.
    const Case cases[] = {
        {{1, 0}, {1, 0}, 1.0f, "the same direction"},
        {{1, 0}, {0, 2}, 0.0f, "at right angles, whatever the lengths"},
        {{3, 4}, {-3, -4}, -1.0f, "opposite"},
        {{1, 1}, {1}, 1.0f / std::sqrt(2.0f), "the longer one's extra value counts in its norm only"},
        {{0, 0}, {1, 2}, 0.0f, "an all-zero vector has no direction"},
        {{}, {}, 0.0f, "nothing at all"},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(cosine(c.a, c.b), c.want) << c.why;
}

TEST(VectorMath, NormaliseDividesByTheNormAndLeavesAnAllZeroVectorAlone) {
    std::vector<float> v{3, 4};
    normalise_l2(v);
    EXPECT_EQ(v, (std::vector<float>{3.0f / 5.0f, 4.0f / 5.0f})) << "divided, not multiplied by the reciprocal";
    // 0 and -0 compare equal, so only the sign bits can show that neither element was rewritten.
    std::vector<float> zeros{0, -0.0f};
    normalise_l2(zeros);
    EXPECT_FALSE(std::signbit(zeros[0]));
    EXPECT_TRUE(std::signbit(zeros[1])) << "untouched, not 0/0";
    EXPECT_FLOAT_EQ(l2_norm(std::vector<float>{3, 4}), 5.0f);
    EXPECT_TRUE(std::signbit(dot(std::vector<float>{-0.0f}, std::vector<float>{1.0f}))) << "an all -0 sum keeps its sign";
    EXPECT_EQ(kEmbeddingDim, 512u);
}
