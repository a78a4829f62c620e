/*
 * Pins the photo key to the first 16 hex digits of an MD5 over the unnormalized path, so slash
 * style matters.
 */
#include "core/photo_key.hpp"

#include <gtest/gtest.h>

namespace {

using qm::core::photo_key;

TEST(PhotoKey, IsTheMd5PrefixOfTheTextAsWritten) {
    EXPECT_EQ(photo_key("C:\\a.jpg").size(), 16u);
    EXPECT_NE(photo_key("C:\\a.jpg"), photo_key("C:/a.jpg"));
    EXPECT_EQ(photo_key(""), "d41d8cd98f00b204");  // MD5 of the empty text
    EXPECT_EQ(photo_key("/p/x.jpg"), photo_key("/p/x.jpg"));
}

}  // namespace
