/*
 * Walks each folder, keeps the files whose lower-cased extension is wanted, and sorts the full
 * paths of all folders together.
 */
#include "Files.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace scenegen {

std::vector<std::string> filesUnder(const std::vector<std::string>& folders, const std::vector<std::string>& extensions) {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    for (const auto& folder : folders) {
        std::error_code ec;
        if (!fs::exists(folder, ec)) continue;
        // The error_code overloads keep an unreadable folder from throwing: a failed step ends the
        // walk of that folder, and paths already found stay in the list.
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file(ec)) continue;
            auto ext = it->path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) paths.push_back(it->path().string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

}  // namespace scenegen
