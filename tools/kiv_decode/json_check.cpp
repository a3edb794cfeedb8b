/* JSON syntax check for rendered text and the plain form of stream input lines. */
#include "tools/kiv_decode/json_check.h"

#include <cstring>
#include <string>

namespace KivDecode {
namespace {

// Walks JSON text once and accepts or rejects it without building a tree. Run alternates between
// reading a value and closing or continuing the containers around it, while the scanning methods
// share m_p and leave it just past what they accepted. Nesting is kept in a string instead of
// recursion, so deep input costs a byte per level and no call stack. Independently of that,
// SplitPlainLine matches one fixed line layout piece by piece by advancing an offset.
class Checker {
public:
    // Only pointers into text are kept, so the string must outlive the checker and stay unchanged.
    explicit Checker(const std::string &text) : m_p(text.data()), m_end(text.data() + text.size()) {}

    // For [{"a":1}] Value pushes both brackets, reads the key and stops after the 1; the inner
    // loop then pops the object and the array and accepts at the end of the text.
    bool Run()
    {
        // The open containers, innermost last; a short string needs no allocation.
        std::string open;
        SkipSpace();
        for (;;) {
            if (!Value(open)) {
                return false;
            }
            // After a value: close containers, or a comma and the next member or element.
            for (;;) {
                SkipSpace();
                if (open.empty()) {
                    return m_p == m_end;
                }
                if (m_p < m_end && *m_p == (open.back() == '{' ? '}' : ']')) {
                    ++m_p;
                    open.pop_back();
                    continue;
                }
                if (m_p < m_end && *m_p == ',') {
                    ++m_p;
                    SkipSpace();
                    // In an object a comma must bring another key; in an array, [1,] fails when
                    // Value meets the bracket.
                    if (open.back() == '{' && !Key()) {
                        return false;
                    }
                    break;
                }
                return false;
            }
        }
    }

private:
    void SkipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r')) {
            ++m_p;
        }
    }

    bool Key()
    {
        if (!String()) {
            return false;
        }
        SkipSpace();
        if (m_p >= m_end || *m_p != ':') {
            return false;
        }
        ++m_p;
        SkipSpace();
        return true;
    }

    // One value; a container is opened (and its first key read) and left to Run to close.
    bool Value(std::string &open)
    {
        for (;;) {
            if (m_p >= m_end) {
                return false;
            }
            char c = *m_p;
            if (c != '{' && c != '[') {
                return Scalar();
            }
            ++m_p;
            SkipSpace();
            // An empty container is complete at once and is not pushed, so Run has nothing to
            // close for it.
            if (m_p < m_end && *m_p == (c == '{' ? '}' : ']')) {
                ++m_p;
                return true;
            }
            open.push_back(c);
            if (c == '{' && !Key()) {
                return false;
            }
        }
    }

    bool Scalar()
    {
        switch (*m_p) {
            case '"': return String();
            case 't': return Word("true", 4);
            case 'f': return Word("false", 5);
            case 'n': return Word("null", 4);
            default: return Number();
        }
    }

    bool Word(const char *word, size_t n)
    {
        if (static_cast<size_t>(m_end - m_p) < n || memcmp(m_p, word, n) != 0) {
            return false;
        }
        m_p += n;
        return true;
    }

    bool Digits()
    {
        const char *from = m_p;
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
            ++m_p;
        }
        return m_p > from;
    }

    bool Number()
    {
        if (m_p < m_end && *m_p == '-') {
            ++m_p;
        }
        // A leading zero ends the integer part: 01 leaves the 1 unread, and Run then rejects the
        // text.
        if (m_p < m_end && *m_p == '0') {
            ++m_p;
        } else if (!Digits()) {
            return false;
        }
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            if (!Digits()) {
                return false;
            }
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p < m_end && (*m_p == '+' || *m_p == '-')) {
                ++m_p;
            }
            return Digits();
        }
        return true;
    }

    static bool IsHex(char c)
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // Bytes of 0x80 and above are taken as they are: the text was repaired to UTF-8 before.
    bool String()
    {
        if (m_p >= m_end || *m_p != '"') {
            return false;
        }
        for (++m_p; m_p < m_end; ++m_p) {
            // Unsigned, so that bytes from 0x80 compare above the backslash even where char is
            // signed.
            auto c = static_cast<unsigned char>(*m_p);
            // Most characters of a rendered text are plain: one test for them.
            if (c > '\\' || (c >= 0x20 && c != '"' && c != '\\')) {
                continue;
            }
            if (c == '"') {
                ++m_p;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c != '\\') {
                continue;
            }
            if (++m_p >= m_end) {
                return false;
            }
            if (*m_p == 'u') {
                if (m_end - m_p < 5 || !IsHex(m_p[1]) || !IsHex(m_p[2]) || !IsHex(m_p[3]) || !IsHex(m_p[4])) {
                    return false;
                }
                m_p += 4;
            } else if (strchr("\"\\/bfnrt", *m_p) == nullptr || *m_p == '\0') {
                // strchr also finds the terminating zero, hence the separate test that sends a NUL
                // byte here.
                return false;
            }
        }
        return false;
    }

    const char *m_p;
    const char *m_end;
};

// The string starting at at (a quote), without escapes: its text, and at moved past it.
bool PlainString(const std::string &line, size_t &at, std::string &out)
{
    if (at >= line.size() || line[at] != '"') {
        return false;
    }
    // The first quote is taken as the closing one; if it was escaped, the backslash before it
    // makes the loop below refuse the string.
    size_t close = line.find('"', at + 1);
    if (close == std::string::npos) {
        return false;
    }
    for (size_t i = at + 1; i < close; ++i) {
        if (line[i] == '\\' || static_cast<unsigned char>(line[i]) < 0x20 || static_cast<unsigned char>(line[i]) >= 0x80) {
            return false;
        }
    }
    out.assign(line, at + 1, close - at - 1);
    at = close + 1;
    return true;
}

bool Literal(const std::string &line, size_t &at, const char *text)
{
    size_t n = strlen(text);
    // compare clips n to what is left of the line, so a line that ends early is simply unequal.
    if (line.compare(at, n, text) != 0) {
        return false;
    }
    at += n;
    return true;
}

} // namespace

bool IsJsonText(const std::string &text)
{
    return Checker(text).Run();
}

bool SplitPlainLine(const std::string &line, std::string &key, std::string &hex)
{
    // For {"key":"1","hex":"00"} the offset goes 0, 7, 10, 17, 21, 22, which is the line's size. A
    // later mismatch can leave key or hex already overwritten, so callers must not use them after
    // false.
    size_t at = 0;
    return Literal(line, at, "{\"key\":") && PlainString(line, at, key) && Literal(line, at, ",\"hex\":") &&
           PlainString(line, at, hex) && Literal(line, at, "}") && at == line.size();
}

} // namespace KivDecode
