/*
 * Pins down the results of the bounded memory and print functions at the edges of their buffers.
 * Copies and fills report EOK or an error, while the print functions return the length or -1.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "securec.h"

TEST(MemcpyS, CopiesWithinBoundsAndRefusesTheRest)
{
    char dest[8];
    const char src[16] = "abcdefghijklmno";
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), src, 8), EOK);
    EXPECT_EQ(memcmp(dest, src, 8), 0);
    EXPECT_EQ(memcpy_s(dest, sizeof(dest), src, 0), EOK);

    // A known fill makes the clearing by the refused copy visible.
    memset(dest, 'x', sizeof(dest));
    EXPECT_NE(memcpy_s(dest, sizeof(dest), src, 9), EOK);
    EXPECT_EQ(dest[0], '\0') << "a refused copy clears the destination";

    EXPECT_NE(memcpy_s(nullptr, 8, src, 1), EOK);
    EXPECT_NE(memcpy_s(dest, 0, src, 0), EOK);
    EXPECT_NE(memcpy_s(dest, sizeof(dest), nullptr, 1), EOK);
    EXPECT_NE(memcpy_s(dest, static_cast<size_t>(-1), src, 1), EOK) << "negative size cast to size_t";
    char overlap[16] = "0123456789";
    // Source bytes 0 to 3 and destination bytes 2 to 5 share two bytes, and overlap is refused.
    EXPECT_NE(memcpy_s(overlap + 2, 14, overlap, 4), EOK);
}

TEST(MemsetS, FillsWithinBounds)
{
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(memset_s(buf, sizeof(buf), 0xAB, 3), EOK);
    EXPECT_EQ(buf[2], 0xAB);
    EXPECT_EQ(buf[3], 4);
    EXPECT_NE(memset_s(buf, sizeof(buf), 0, 5), EOK);
    EXPECT_NE(memset_s(nullptr, 4, 0, 1), EOK);
    EXPECT_NE(memset_s(buf, 0, 0, 0), EOK);
}

TEST(PrintfS, ReturnsLengthOrMinusOneNeverTruncates)
{
    char buf[8];
    // Seven digits and the terminator fill the 8 bytes exactly; an eighth digit no longer fits.
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%d", 1234567), 7);
    EXPECT_STREQ(buf, "1234567");
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%d", 12345678), -1);
    EXPECT_STREQ(buf, "");

    // The count of 3 leaves out the terminator, so "abc" passes whole.
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), 3, "%s", "abc"), 3);
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), 3, "%s", "abcd"), -1) << "count limits the characters";
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), 100, "%s", "abcdefgh"), -1) << "destMax limits too";
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), 100, "%s", "abcdefg"), 7);
    EXPECT_EQ(snprintf_s(nullptr, 8, 7, "x"), -1);
    EXPECT_EQ(snprintf_s(buf, 0, 7, "x"), -1);
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), 7, nullptr), -1);
}
