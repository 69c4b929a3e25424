/*
 * Cuts a model into contiguous pieces and encrypts the final one, and supplies the hex parsing and
 * piece names that go with it. The pack function takes its cut lengths from pieceSizes and hands
 * the last piece to seal, which open reverses. Both directions get a prepared cipher context from
 * start and push their data through update, and a failed OpenSSL step comes back as an empty
 * optional.
 */
#include "ModelPacking.hpp"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace packmodel {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// EVP takes int lengths: feed large inputs in slices.
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    // A slice of 2^30 bytes fits in an int, so the cast below cannot overflow: 2.5 GiB goes
    // through as 2^30, 2^30 and 2^29 bytes.
    constexpr std::size_t kSlice = std::size_t{1} << 30;
    while (n > 0) {
        const int len = static_cast<int>(n < kSlice ? n : kSlice);
        int written = 0;
        const int ok = encrypt ? EVP_EncryptUpdate(ctx, out, &written, in, len)
                               : EVP_DecryptUpdate(ctx, out, &written, in, len);
        // GCM turns out as many bytes as it takes in; any other count would put out and in out of
        // step.
        if (ok != 1 || written != len) return false;
        in += len;
        out += len;
        n -= static_cast<std::size_t>(len);
    }
    return true;
}

// The sizes are checked first because OpenSSL receives bare pointers and would read past the end
// of a short vector. The cipher and nonce length must be set before the nonce itself is loaded.
CipherContext start(bool encrypt, const Bytes& key, const Bytes& nonce) {
    CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx || key.size() != kKeyBytes || nonce.size() != kNonceBytes) return CipherContext(nullptr, &EVP_CIPHER_CTX_free);
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) != 1 ||
        init(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        return CipherContext(nullptr, &EVP_CIPHER_CTX_free);
    }
    return ctx;
}

}  // namespace

std::optional<Bytes> parseHex(std::string_view text, std::size_t byteCount) {
    if (text.size() != byteCount * 2) return std::nullopt;
    Bytes out(byteCount);
    for (std::size_t i = 0; i < byteCount; ++i) {
        const int hi = hexValue(text[2 * i]);
        const int lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "7f" gives 7 * 16 + 15 = 127.
        out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return out;
}

std::vector<std::size_t> pieceSizes(std::size_t total, std::size_t pieces) {
    std::vector<std::size_t> sizes(pieces, 0);
    if (pieces == 0) return sizes;
    // The remainder is spread one byte at a time from the front: 100 bytes in 12 pieces make four
    // of 9 and eight of 8.
    for (std::size_t i = 0; i < pieces; ++i) sizes[i] = total / pieces + (i < total % pieces ? 1 : 0);
    return sizes;
}

std::optional<Bytes> seal(const Bytes& plain, const Bytes& key, const Bytes& nonce) {
    auto ctx = start(true, key, nonce);
    if (!ctx) return std::nullopt;
    Bytes out(plain.size() + kTagBytes);
    int tail = 0;
    // The tag can be fetched only after the final step, and it lands directly behind the
    // ciphertext in the same buffer.
    if (!update(ctx.get(), true, plain.data(), plain.size(), out.data()) ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + plain.size(), &tail) != 1 || tail != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), out.data() + plain.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<Bytes> open(const Bytes& sealed, const Bytes& key, const Bytes& nonce) {
    if (sealed.size() < kTagBytes) return std::nullopt;
    const std::size_t n = sealed.size() - kTagBytes;
    auto ctx = start(false, key, nonce);
    if (!ctx) return std::nullopt;
    Bytes out(n);
    Bytes tag(sealed.end() - static_cast<std::ptrdiff_t>(kTagBytes), sealed.end());
    int tail = 0;
    // The expected tag must be set before the final step, which does the comparison. Until that
    // succeeds, out holds unverified plaintext, so a mismatch drops it.
    if (!update(ctx.get(), false, sealed.data(), n, out.data()) ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
        return std::nullopt;
    }
    return out;
}

std::string pieceName(std::size_t n) { return "barcodeModel" + std::to_string(n) + ".tflite"; }

std::optional<std::vector<Bytes>> pack(const Bytes& model, const Bytes& key, const Bytes& nonce) {
    if (model.size() < kPieceCount) return std::nullopt;
    std::vector<Bytes> pieces;
    std::size_t at = 0;
    for (std::size_t size : pieceSizes(model.size())) {
        pieces.emplace_back(model.begin() + static_cast<std::ptrdiff_t>(at),
                            model.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    // Sealing lengthens this piece by the 16-byte tag.
    auto sealed = seal(pieces.back(), key, nonce);
    if (!sealed) return std::nullopt;
    pieces.back() = std::move(*sealed);
    return pieces;
}

}  // namespace packmodel
