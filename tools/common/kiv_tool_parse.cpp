/*
 * Turns option text into numbers and bytes under one strict grammar, refusing anything doubtful
 * instead of reading part of it. Numbers are built digit by digit with an overflow check before
 * each step. Hex text goes through a fast loop for plain pairs, and a slower one takes over at the
 * first character that breaks the pairing.
 */
#include "tools/common/kiv_tool_parse.h"

#include <array>
#include <cstdint>

#include "tools/common/kiv_tool_text.h"

namespace KivToolParse {

const char NUMBER_GRAMMAR[] = "NUMBER: decimal (42) or 0x-hex (0x2a); no sign, no white space, no octal "
                              "(042 is 42), too large is refused";
const char HEX_GRAMMAR[] = "HEX: two hex digits a byte, either case, no 0x (01ab); bytes may be set apart by "
                           "spaces, ':' or '-' (01:ab, \"01 ab\")";

namespace {
bool IsSeparator(char c)
{
    return c == ' ' || c == ':' || c == '-';
}

// Each character's hex digit value, -1 for any other: records are long hex texts.
constexpr std::array<int8_t, 256> MakeHexValues()
{
    std::array<int8_t, 256> values {};
    for (size_t i = 0; i < values.size(); ++i) {
        // Zero is a valid digit value, so the zero-initialised entries must be overwritten with
        // -1. The 256 entries cover every unsigned char index.
        values[i] = -1;
    }
    for (int i = 0; i < 10; ++i) {
        values[static_cast<size_t>('0' + i)] = static_cast<int8_t>(i);
    }
    for (int i = 0; i < 6; ++i) {
        values[static_cast<size_t>('a' + i)] = static_cast<int8_t>(10 + i);
        values[static_cast<size_t>('A' + i)] = static_cast<int8_t>(10 + i);
    }
    return values;
}
constexpr std::array<int8_t, 256> HEX_VALUES = MakeHexValues();
} // namespace

// value is written only on success, so a caller's default survives a failure. Empty text and a
// bare "0x" are NOT_A_NUMBER.
NumberError ParseNumberText(const std::string &text, uint64_t max, uint64_t &value)
{
    size_t pos = 0;
    uint64_t base = 10;
    if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        pos = 2;
        base = 16;
    }
    if (pos >= text.size()) {
        return NumberError::NOT_A_NUMBER;
    }
    uint64_t v = 0;
    for (size_t i = pos; i < text.size(); ++i) {
        int digit = KivToolText::HexDigit(text[i]);
        if (digit < 0 || static_cast<uint64_t>(digit) >= base) {
            return NumberError::NOT_A_NUMBER;
        }
        // Checked before multiplying, since unsigned overflow would wrap unnoticed. With v =
        // 1844674407370955161 in decimal, digit 5 still fits and gives UINT64_MAX, while digit 6
        // is TOO_LARGE.
        if (v > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) {
            return NumberError::TOO_LARGE;
        }
        v = v * base + static_cast<uint64_t>(digit);
    }
    if (v > max) {
        return NumberError::TOO_LARGE;
    }
    value = v;
    return NumberError::NONE;
}

bool ParseHex(const std::string &text, std::vector<uint8_t> &out, std::string &error)
{
    // A byte needs at least two characters, so this is the upper bound and neither loop can write
    // past it.
    out.resize(text.size() / 2);
    size_t count = 0;
    size_t i = 0;
    // Unseparated pairs, the usual form, go two digits at a time.
    for (; i + 1 < text.size(); i += 2) {
        int high = HEX_VALUES[static_cast<unsigned char>(text[i])];
        int low = HEX_VALUES[static_cast<unsigned char>(text[i + 1])];
        // -1 has all bits set, so the OR is negative if either character is not a digit. i stays
        // on that pair for the next loop to examine.
        if ((high | low) < 0) {
            break;
        }
        out[count++] = static_cast<uint8_t>((high << 4) | low);
    }
    // Holds the first digit of an unfinished byte, or -1 between bytes. Separators are skipped
    // only between bytes, so "0:1" fails at position 1.
    int high = -1;
    for (; i < text.size(); ++i) {
        char c = text[i];
        int d = HEX_VALUES[static_cast<unsigned char>(c)];
        if (d < 0 && high < 0 && IsSeparator(c)) {
            continue;
        }
        if (d < 0) {
            error = "hex text holds a character that is not a hex digit at position " + std::to_string(i);
            out.clear();
            return false;
        }
        if (high < 0) {
            high = d;
        } else {
            out[count++] = static_cast<uint8_t>((high << 4) | d);
            high = -1;
        }
    }
    if (high >= 0) {
        error = "hex text has an odd number of digits";
        out.clear();
        return false;
    }
    // Separators make the first estimate too high: "01:ab:cd" reserves 4 bytes and yields 3. Empty
    // text succeeds with no bytes.
    out.resize(count);
    return true;
}

bool ParseHex(const std::string &text, std::vector<uint8_t> &out)
{
    std::string error;
    return ParseHex(text, out, error);
}

} // namespace KivToolParse
