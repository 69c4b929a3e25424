/*
 * Locates the documents folder and reads or writes whole files through C stdio, reporting failure
 * in return values. An empty optional means failure from readFile but success from writeFile. The
 * override set by setDocumentsDirectory is shared behind a mutex and wins over the environment.
 * The folder is chosen, and created if needed, on each documentsDirectory call.
 */
#include "Foundation/FileManager.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

namespace FileManager {
namespace {

// A function-local static is built on first use, so callers running during static initialisation
// still find a live mutex.
std::mutex& overrideMutex() {
    static std::mutex m;
    return m;
}
std::optional<std::filesystem::path>& overrideDir() {
    static std::optional<std::filesystem::path> dir;
    return dir;
}

std::optional<std::filesystem::path> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

std::optional<std::filesystem::path> chosenDirectory() {
    {
        std::lock_guard lock(overrideMutex());
        if (overrideDir()) return overrideDir();
    }
    // A relative path is accepted here, and documentsDirectory makes it absolute later.
    if (auto dir = env("TIRNAVEL_DOCUMENTS_DIR")) return dir;
    // XDG says a relative XDG_DATA_HOME is invalid and must be ignored.
    if (auto xdg = env("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg / "tirnavel" / "Documents";
    if (auto home = env("HOME")) return *home / ".local" / "share" / "tirnavel" / "Documents";
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> documentsDirectory() {
    auto dir = chosenDirectory();
    if (!dir) return std::nullopt;
    std::error_code ec;
    // The error is not tested here because the check below settles it: what matters is that a
    // directory exists afterwards, whoever made it.
    std::filesystem::create_directories(*dir, ec);
    if (!std::filesystem::is_directory(*dir, ec)) return std::nullopt;
    auto absolute = std::filesystem::absolute(*dir, ec);
    if (ec) return std::nullopt;
    return absolute.lexically_normal();
}

void setDocumentsDirectory(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(overrideMutex());
    overrideDir() = std::move(dir);
}

std::optional<Data> readFile(const std::filesystem::path& path) {
    std::error_code ec;
    // Only regular files: a FIFO or device could block or never end.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return std::nullopt;
    Data bytes;
    std::uint8_t buffer[1 << 16];
    bool ok = true;
    for (;;) {
        std::size_t n = std::fread(buffer, 1, sizeof buffer, f);
        bytes.insert(bytes.end(), buffer, buffer + n);
        // A short count means end of file or an error, and ferror tells them apart. A file of
        // exactly 65536 bytes needs a second read, which returns 0.
        if (n < sizeof buffer) {
            ok = !std::ferror(f);
            break;
        }
    }
    std::fclose(f);
    if (!ok) return std::nullopt;
    return bytes;
}

std::optional<std::string> writeFile(const std::filesystem::path& path, const Data& bytes) {
    // Clearing errno before each call keeps a stale code out of the message. EIO stands in when
    // the failing call sets none.
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        int err = errno != 0 ? errno : EIO;
        return "The file \"" + path.filename().string() + "\" couldn't be saved: " + std::strerror(err) + ".";
    }
    errno = 0;
    // An empty vector may have a null data(), so fwrite is skipped. The open has already emptied
    // the file.
    std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
    int writeErr = written != bytes.size() ? (errno != 0 ? errno : EIO) : 0;
    errno = 0;
    // Closing flushes buffered bytes, so a full disk may show up just here. The file is closed
    // even after a failed write, whose earlier error is kept.
    if (std::fclose(f) != 0 && writeErr == 0) writeErr = errno != 0 ? errno : EIO;
    if (writeErr != 0)
        return "The file \"" + path.filename().string() + "\" couldn't be saved: " + std::strerror(writeErr) + ".";
    return std::nullopt;
}

}  // namespace FileManager
