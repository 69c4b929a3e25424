/*
 * Turns numbers, sizes, rects and string lists into text. Numbers go through shortest(), which
 * takes digits and exponent from to_chars and places the decimal point itself, so the text reads
 * back as the same value. The compound forms join the parts with commas, and list entries are
 * quoted and escaped.
 */
#include "Foundation/TextForm.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace TextForm {
namespace {

// Lays out the shortest round-trip digits: plain decimal up to 2^53 (2^24 for floats), where integers
// are still exact, and down to 0.0001; exponent form ("1e+16", "1e-05") beyond.
template <typename T>
std::string shortest(T value, double plainLimit) {
    // These values leave early because their text has no exponent for the parsing below to find.
    // Zero needs signbit, since -0.0 compares equal to 0.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

    char sci[64];
    // Without a precision argument to_chars writes the fewest digits that round-trip for T, so
    // 0.1f yields a single digit, not its long double expansion.
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    std::string_view s(sci, static_cast<std::size_t>(res.ptr - sci));
    // s is like "-1.2345e+07": sign, digits with an optional point, exponent.
    bool negative = s.front() == '-';
    if (negative) s.remove_prefix(1);
    std::size_t ePos = s.find('e');
    std::string digits;
    for (char c : s.substr(0, ePos))
        if (c != '.') digits.push_back(c);
    // atoi accepts the leading plus sign and zeros, so "+07" becomes 7.
    int exponent = std::atoi(std::string(s.substr(ePos + 1)).c_str());

    double magnitude = std::fabs(static_cast<double>(value));
    std::string out = negative ? "-" : "";
    // The limit itself stays plain. 1.5e20 has digits "15" and exponent 20, giving "1.5e+20".
    if (exponent < -4 || magnitude > plainLimit) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char e[16];
        std::snprintf(e, sizeof e, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        return out + e;
    }
    // 0.05 has digit "5" and pointAt -1, so one zero is inserted after "0.". 1200 has digits "12"
    // and pointAt 4, so two zeros and ".0" follow. 12.5 has digits "125" and pointAt 2, so the
    // point falls inside them.
    int pointAt = exponent + 1;  // digits before the decimal point
    if (pointAt <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-pointAt), '0') + digits;
    } else if (static_cast<std::size_t>(pointAt) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(pointAt) - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<std::size_t>(pointAt)) + "." + digits.substr(static_cast<std::size_t>(pointAt));
    }
    return out;
}

void appendEscaped(std::string& out, const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    // Reading bytes as unsigned keeps those from 128 up out of the control range, so UTF-8
    // sequences pass through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 32 || c == 127) {
                    out += "\\u{";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                    out += "}";
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
}

}  // namespace

// The overload passes the type's own exact-integer limit, and keeping float as float preserves its
// shorter digits.
std::string of(double value) { return shortest(value, 9007199254740992.0); }
std::string of(float value) { return shortest(value, 16777216.0); }

std::string of(CGSize size) { return "(" + of(size.width) + ", " + of(size.height) + ")"; }

std::string of(CGRect rect) {
    return "(" + of(rect.origin.x) + ", " + of(rect.origin.y) + ", " + of(rect.size.width) + ", " +
           of(rect.size.height) + ")";
}

std::string of(const std::vector<std::string>& texts) {
    std::string out = "[";
    // Separators go before every entry but the first, so an empty list gives "[]".
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        appendEscaped(out, texts[i]);
        out += '"';
    }
    return out + "]";
}

}  // namespace TextForm
