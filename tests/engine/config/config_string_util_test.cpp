/*
 * Table checks of the text helpers for configuration values: numbers cut to four widths, trimming
 * of one chosen character, and splitting of a list into parts. A row pairs an input with its
 * expected results, and a loop feeds it to the helpers, streaming the input into the failure
 * message. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/config_string_util.h"

using namespace ZeKivService;

TEST(ConfigNumbers, ReadsDecimalAndHexThenCutsToTheWidth)
{
    // One text is read at four widths, and the narrower results keep the low bits: 65537 is
    // 0x10001, so 8 and 16 bits give 1 while 32 bits hold it whole.
    struct Case {
        const char *text;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        uint64_t u64;
    } cases[] = {
        {"10", 10, 10, 10, 10},
        {"010", 10, 10, 10, 10},   // a leading 0 is not octal
        {"0x10", 16, 16, 16, 16},
        {"0X10", 16, 16, 16, 16},
        {"0x", 0, 0, 0, 0},        // too short for hex, and "0x" as decimal stops at x
        {"0X", 0, 0, 0, 0},
        {"0", 0, 0, 0, 0},
        {"", 0, 0, 0, 0},
        {"abc", 0, 0, 0, 0},
        {"x10", 0, 0, 0, 0},
        {"0xg", 0, 0, 0, 0},
        {"12abc", 12, 12, 12, 12}, // stops at the first non-digit
        {"  42", 42, 42, 42, 42},  // leading white space skipped
        {"+7", 7, 7, 7, 7},
        {"-1", 0xFF, 0xFFFF, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
        {"0x1FF", 0xFF, 0x1FF, 0x1FF, 0x1FF},
        {"65537", 1, 1, 65537, 65537},
        {"0x123456789", 0x89, 0x6789, 0x23456789u, 0x123456789ull},
        {"0x8000000000000000", 0xFF, 0xFFFF, 0xFFFFFFFFu, 0x7FFFFFFFFFFFFFFFull}, // saturates
        {"-0x10", 0, 0, 0, 0},     // not hex (no leading 0): decimal "-0"
        {" 0x10", 0, 0, 0, 0},     // the hex test is on the raw text
        {"0x10 ", 16, 16, 16, 16},
        {"1e3", 1, 1, 1, 1},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the added quotes make empty or
    // space-led texts visible.
    for (const auto &c : cases) {
        EXPECT_EQ(StrToU8(c.text), c.u8) << '"' << c.text << '"';
        EXPECT_EQ(StrToU16(c.text), c.u16) << '"' << c.text << '"';
        EXPECT_EQ(StrToU32(c.text), c.u32) << '"' << c.text << '"';
        EXPECT_EQ(StrToU64(c.text), c.u64) << '"' << c.text << '"';
    }
}

// Kept out of the table because its loop streams the text, which is undefined for a null char
// pointer.
TEST(ConfigNumbers, NullTextIsZero)
{
    EXPECT_EQ(StrToU8(nullptr), 0u);
    EXPECT_EQ(StrToU16(nullptr), 0u);
    EXPECT_EQ(StrToU32(nullptr), 0u);
    EXPECT_EQ(StrToU64(nullptr), 0u);
}

TEST(ConfigTrim, RemovesOnlyTheGivenCharacter)
{
    struct Case {
        std::string text;
        std::string left;
        std::string right;
        std::string both;
    } cases[] = {
        {"  a b  ", "a b  ", "  a b", "a b"},
        {"", "", "", ""},
        {"   ", "", "", ""},
        {"\ta\t", "\ta\t", "\ta\t", "\ta\t"}, // tabs stay
        {" \ta ", "\ta ", " \ta", "\ta"},
        {"x", "x", "x", "x"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Ltrim(c.text), c.left) << '"' << c.text << '"';
        EXPECT_EQ(Rtrim(c.text), c.right) << '"' << c.text << '"';
        EXPECT_EQ(Trim(c.text), c.both) << '"' << c.text << '"';
    }
    // A given character replaces the default space: with 'x' the spaces of "  a" stay.
    EXPECT_EQ(Ltrim("xxaxx", 'x'), "axx");
    EXPECT_EQ(Rtrim("xxaxx", 'x'), "xxa");
    EXPECT_EQ(Ltrim("xxx", 'x'), "");
    EXPECT_EQ(Rtrim("xxx", 'x'), "");
    EXPECT_EQ(Ltrim("  a", 'x'), "  a");
}

TEST(ConfigParseParamString, SplitsTrimsAndKeepsEmptyInnerParts)
{
    using Parts = std::vector<std::string>;
    // Whether a last part exists is decided before trimming: "0," leaves nothing after the comma
    // and gives one part, while "0, " leaves a space and gives a second, empty one.
    struct Case {
        std::string text;
        char separator;
        Parts parts;
    } cases[] = {
        {"0,1,2", ',', {"0", "1", "2"}},
        {" 0 , 1 ,2 ", ',', {"0", "1", "2"}},
        {"0", ',', {"0"}},
        {"", ',', {}},
        {",", ',', {""}},          // a trailing separator adds nothing
        {"0,", ',', {"0"}},
        {",,", ',', {"", ""}},
        {"0,,2", ',', {"0", "", "2"}},
        {",1", ',', {"", "1"}},
        {"0, ", ',', {"0", ""}},   // a rest of spaces trims to an empty part
        {"   ", ',', {""}},
        {"0x10:0x20:1", ':', {"0x10", "0x20", "1"}},
        {"0x10 : 0x20 : 1", ':', {"0x10", "0x20", "1"}},
        {"0x10:0x20", ':', {"0x10", "0x20"}},
        {"a,b", ':', {"a,b"}},
        {"\t0\t,1", ',', {"\t0\t", "1"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ParseParamString(c.text, c.separator), c.parts) << '"' << c.text << '"';
    }
}
