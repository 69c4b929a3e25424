#pragma once
#include "Foundation/Data.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace FileManager {

// The app's documents folder, created when needed: setDocumentsDirectory(), else TIRNAVEL_DOCUMENTS_DIR,
// else $XDG_DATA_HOME/tirnavel/Documents, else ~/.local/share/tirnavel/Documents. Nothing when it
// cannot be created.
std::optional<std::filesystem::path> documentsDirectory();
void setDocumentsDirectory(std::optional<std::filesystem::path> dir);

// Whole file, or nothing when it cannot be read.
std::optional<Data> readFile(const std::filesystem::path& path);
// One plain write replacing the file; the error's description on failure.
std::optional<std::string> writeFile(const std::filesystem::path& path, const Data& bytes);

}  // namespace FileManager
