// The scale every photo's sharpness is measured at: a photo larger than it is brought to it with
// a sharp filter, a smaller one is measured as it is (the kernel's own edges: caches_test).
#include "media/decode/blur.hpp"

#include <gtest/gtest.h>

#include "common/noisy_picture.hpp"
#include "common/sharpness_set.hpp"
#include "media/decode/resampler.hpp"

namespace {

using namespace qm::media;

DecodedRgb uniform(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
    return {std::vector<std::uint8_t>(std::size_t{w} * h * 3, v), w, h};
}

TEST(BlurScore, MeasuresEveryPhotoAtOneScaleWithoutEnlarging) {
    // A photo at most kBlurScoreSide on its longer side is measured as it is.
    const auto small = qm_test::noisy_picture(320, 200, 3, 20);
    EXPECT_DOUBLE_EQ(*blur_score_of_photo(small), *laplacian_variance_rgb(small.pixels, 320, 200));
    const auto at_side = qm_test::noisy_picture(kBlurScoreSide, 300, 3, 20);
    EXPECT_DOUBLE_EQ(*blur_score_of_photo(at_side), *laplacian_variance_rgb(at_side.pixels, kBlurScoreSide, 300));
    // A larger one is measured at the scale: its grey brought there with Lanczos-3.
    const auto big = qm_test::noisy_picture(1000, 750, 3, 20);
    std::vector<std::uint8_t> grey(1000 * 750);
    for (std::size_t i = 0; i < grey.size(); ++i)
        grey[i] = static_cast<std::uint8_t>(
            (2126 * big.pixels[i * 3] + 7152 * big.pixels[i * 3 + 1] + 722 * big.pixels[i * 3 + 2] + 5000) / 10000);
    const auto scaled = qm::resample(qm::PixelView{grey, 1000, 750, 1}, 400, 300, qm::kLanczos3);
    ASSERT_TRUE(scaled);
    EXPECT_DOUBLE_EQ(*blur_score_of_photo(big), laplacian_variance(*scaled, 400, 300));
    EXPECT_EQ(*blur_score_of_photo(uniform(1600, 1200, 128)), 0.0) << "no edge at any scale";

    EXPECT_FALSE(blur_score_of_photo(uniform(2, 300, 1))) << "too narrow to measure";
    EXPECT_FALSE(blur_score_of_photo(uniform(2000, 4, 1))) << "2000 × 4 is 400 × 1 at the scale";
    DecodedRgb short_buffer = uniform(10, 10, 1);
    short_buffer.pixels.pop_back();
    EXPECT_FALSE(blur_score_of_photo(short_buffer));
}

// The measure keeps a photo's sharpness: sharp photos of soft, low-contrast detail clear the
// clean-up's threshold of 60 and their blurred copies fall far below it, straight from the
// pixels (the files and both measuring roads are the thumbnail task's test).
TEST(BlurScore, SharpPhotosAndBlurredCopiesSeparateAtTheThreshold) {
    for (const auto& p : qm_test::sharpness_set()) {
        const auto sharp = blur_score_of_photo(p.sharp);
        const auto blurred = blur_score_of_photo(p.blurred);
        ASSERT_TRUE(sharp && blurred) << p.name;
        EXPECT_GT(*sharp, 60.0) << p.name;
        EXPECT_LT(*blurred, 15.0) << p.name;
    }
}

}  // namespace
