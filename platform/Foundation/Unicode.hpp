#pragma once
#include <optional>
#include <string>

// Text comparison the way the platform's strings compare: canonical Unicode equivalence (UTF-8 in).
bool canonicallyEquivalent(const std::string& a, const std::string& b);
bool canonicallyEquivalent(const std::optional<std::string>& a, const std::optional<std::string>& b);
