#pragma once
// Input files for the scene generator, found the same way on every machine.

#include <string>
#include <vector>

namespace scenegen {

// Regular files under the folders (recursively) whose extension, in lower case, is one of extensions
// (".jpg", ...). Missing folders are skipped. Sorted: directory order is not stable across machines, and a
// seed must mean the same scenes everywhere.
std::vector<std::string> filesUnder(const std::vector<std::string>& folders, const std::vector<std::string>& extensions);

}  // namespace scenegen
