/* A syntax check of JSON text without building anything from it. */
#ifndef KIV_DECODE_JSON_CHECK_H
#define KIV_DECODE_JSON_CHECK_H

#include <string>

namespace KivDecode {

// Whether text is one JSON value (RFC 8259 syntax; whitespace around it allowed).
bool IsJsonText(const std::string &text);

// The two strings of a line of exactly the form {"key":"...","hex":"..."} without escapes or
// spaces, the form kiv_decode's peers write; false for anything else (then parse it in full).
bool SplitPlainLine(const std::string &line, std::string &key, std::string &hex);

} // namespace KivDecode

#endif
