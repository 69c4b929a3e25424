/*
 * Supplies two text settings through one helper, which reads the environment at each call and
 * otherwise returns the compiled-in value.
 */
#include "SourceFiles/main/ModelKey.hpp"

#include <cstdlib>

namespace {

std::string configured(const char* variable, const char* builtIn) {
    const char* value = std::getenv(variable);
    // A variable set to nothing counts as unset.
    if (value != nullptr && *value != '\0') return value;
    return builtIn;
}

}  // namespace

namespace ModelKey {

std::string key() { return configured("TIRNAVEL_MODEL_KEY", TIRNAVEL_DEFAULT_MODEL_KEY); }

std::string nonce() { return configured("TIRNAVEL_MODEL_NONCE", TIRNAVEL_DEFAULT_MODEL_NONCE); }

}  // namespace ModelKey
