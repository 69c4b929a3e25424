#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Splitting a detector model into the twelve resource pieces the engine joins at start-up. The last
// piece is sealed with AES-256-GCM (ciphertext followed by the 16-byte tag, no associated data).
namespace packmodel {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kPieceCount = 12;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Exactly 2 * byteCount hexadecimal digits (either case), else nothing.
std::optional<Bytes> parseHex(std::string_view text, std::size_t byteCount);

// Sizes of the pieces of a model of `total` bytes: they differ by at most one, the larger ones first.
std::vector<std::size_t> pieceSizes(std::size_t total, std::size_t pieces = kPieceCount);

// AES-256-GCM. Nothing when OpenSSL fails or, for open, when the tag does not match.
std::optional<Bytes> seal(const Bytes& plain, const Bytes& key, const Bytes& nonce);
std::optional<Bytes> open(const Bytes& sealed, const Bytes& key, const Bytes& nonce);

// The resource name of piece n (1-based): "barcodeModel<n>.tflite".
std::string pieceName(std::size_t n);

// The twelve pieces as they are stored: 1 to 11 plain, 12 sealed. Nothing for a model under 12 bytes
// or a failed seal.
std::optional<std::vector<Bytes>> pack(const Bytes& model, const Bytes& key, const Bytes& nonce);

}  // namespace packmodel
