/*
 * Compares two UTF-8 texts by canonical equivalence. Both are decoded to UTF-16, normalized to NFD
 * and then compared. Byte-equal texts return before any decoding, so malformed text still equals
 * itself. The overload for optionals settles absent values and hands present pairs to the plain
 * one.
 */
#include "Foundation/Unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace {

// Strict UTF-8 decoding: nothing for malformed input (fromUTF8 would silently substitute U+FFFD).
std::optional<icu::UnicodeString> decode(const std::string& text) {
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    // Measuring pass without a buffer: ICU gives the needed length and sets
    // U_BUFFER_OVERFLOW_ERROR, so that status is expected here.
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
    icu::UnicodeString out;
    status = U_ZERO_ERROR;
    UChar* buffer = out.getBuffer(length + 1);
    if (buffer == nullptr) return std::nullopt;
    u_strFromUTF8(buffer, length + 1, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    // The string stays locked until releaseBuffer() sets its length.
    out.releaseBuffer(U_SUCCESS(status) ? length : 0);
    if (U_FAILURE(status)) return std::nullopt;
    return out;
}

}  // namespace

bool canonicallyEquivalent(const std::string& a, const std::string& b) {
    if (a == b) return true;
    auto ua = decode(a);
    auto ub = decode(b);
    if (!ua || !ub) return false;  // malformed text only equals the very same bytes
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || nfd == nullptr) return false;
    // U+00E9 and "e" followed by U+0301 both become U+0065 U+0301.
    icu::UnicodeString na = nfd->normalize(*ua, status);
    icu::UnicodeString nb = nfd->normalize(*ub, status);
    if (U_FAILURE(status)) return false;
    return na == nb;
}

bool canonicallyEquivalent(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (!a || !b) return !a && !b;
    return canonicallyEquivalent(*a, *b);
}
