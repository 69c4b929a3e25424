#pragma once
// Key and nonce that open the last detector piece. Configuration values: the environment variables
// TIRNAVEL_MODEL_KEY and TIRNAVEL_MODEL_NONCE win over the values built in. Never log them.
#include <string>

namespace ModelKey {

// 64 hexadecimal characters.
std::string key();
// 24 hexadecimal characters.
std::string nonce();

}  // namespace ModelKey
