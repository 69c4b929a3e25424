#pragma once
#include <chrono>
#include <string>

// Formats a moment with a Unicode date-field pattern in the current locale and time zone.
std::string formatDate(std::chrono::system_clock::time_point when, const std::string& pattern);
