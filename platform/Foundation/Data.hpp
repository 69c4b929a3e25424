#pragma once
#include <cstdint>
#include <vector>

// A byte buffer, copied by value.
using Data = std::vector<std::uint8_t>;
