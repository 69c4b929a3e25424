/*
 * Turns resource names into absolute file paths inside one of two process-wide bundles. path()
 * asks directory() for the folder on every call, and nothing is cached, so a changed override or
 * environment variable counts from the next lookup. The mutex guards just the override, which is
 * checked before the environment.
 */
#include "Foundation/Bundle.hpp"

#include <cstdlib>
#include <system_error>

namespace {

std::optional<std::filesystem::path> fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

bool isDirectory(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_directory(p, ec);
}

}  // namespace

Bundle& Bundle::framework() {
    static Bundle bundle(Kind::framework);
    return bundle;
}

Bundle& Bundle::main() {
    static Bundle bundle(Kind::main);
    return bundle;
}

void Bundle::setDirectory(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(mutex_);
    override_ = std::move(dir);
}

std::optional<std::filesystem::path> Bundle::directory() const {
    {
        // The override is copied out under the lock, which is released before the slower
        // environment and disk checks.
        std::lock_guard lock(mutex_);
        if (override_) return override_;
    }
    if (kind_ == Kind::main) return fromEnvironment("TIRNAVEL_MAIN_BUNDLE");
    if (auto env = fromEnvironment("TIRNAVEL_RESOURCE_DIR")) return env;
    // An installed copy wins over the build tree so an installed host never reads a stale checkout.
    std::filesystem::path installed(TIRNAVEL_INSTALL_RESOURCE_DIR);
    if (isDirectory(installed)) return installed;
    return std::filesystem::path(TIRNAVEL_BUILD_RESOURCE_DIR);
}

std::optional<std::string> Bundle::path(const std::string& name, const std::string& ext) const {
    if (name.empty()) return std::nullopt;
    auto dir = directory();
    if (!dir) return std::nullopt;
    std::string file = ext.empty() ? name : name + "." + ext;
    std::filesystem::path full = *dir / file;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec)) return std::nullopt;
    auto absolute = std::filesystem::absolute(full, ec);
    // If the path can't be made absolute, the joined path is returned instead. Normalising works
    // on the text alone, so "a/../b" becomes "b" without consulting symlinks.
    return (ec ? full : absolute).lexically_normal().string();
}
