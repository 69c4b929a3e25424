#pragma once
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

// A folder of named resources. The framework bundle is the resource folder: the TIRNAVEL_RESOURCE_DIR
// environment variable or setDirectory(), else the installed data folder, else the build tree's resources/.
// The main bundle is the host's: setDirectory() or TIRNAVEL_MAIN_BUNDLE, else it has no resources.
class Bundle {
public:
    static Bundle& framework();
    static Bundle& main();

    // Full path of "name.ext" when it exists as a regular file.
    std::optional<std::string> path(const std::string& name, const std::string& ext) const;
    void setDirectory(std::optional<std::filesystem::path> dir);
    std::optional<std::filesystem::path> directory() const;

private:
    enum class Kind { framework, main };
    explicit Bundle(Kind kind) : kind_(kind) {}
    Kind kind_;
    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> override_;
};
