// tirnavel-pack-model: splits a .tflite detector into the twelve resource pieces the engine joins,
// sealing the last one. The key and nonce come from --key/--nonce, else TIRNAVEL_MODEL_KEY /
// TIRNAVEL_MODEL_NONCE, else the build's defaults; they are never printed.
#include "ModelPacking.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsage =
    "usage: tirnavel-pack-model [--key HEX64] [--nonce HEX24] MODEL.tflite OUTPUT_DIR";

// Returns the exit code so that callers can write return fail(...): 1 for a failed run, 2 for a
// wrong command line.
int fail(const std::string& message, int code = 1) {
    std::cerr << "tirnavel-pack-model: " << message << '\n';
    return code;
}

std::optional<packmodel::Bytes> readAll(const fs::path& path) {
    std::error_code ec;
    // Some platforms let a directory be opened as a stream, so anything but a regular file is
    // turned away before opening.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    packmodel::Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

bool writeAll(const fs::path& path, const packmodel::Bytes& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes what is still buffered, so a full disk may show only here; the state is
    // therefore tested after the close.
    out.close();
    return !out.fail();
}

// Value of --name VALUE or --name=VALUE at argv[i]; advances i past a separate value.
std::optional<std::string> flagValue(const std::string& arg, const std::string& name, int& i, int argc,
                                     char** argv, bool& matched, bool& missing) {
    matched = false;
    missing = false;
    if (arg == name) {
        matched = true;
        if (i + 1 >= argc) {
            missing = true;
            return std::nullopt;
        }
        return std::string(argv[++i]);
    }
    // The "=" is part of the prefix, so --keys=x is not taken for --key. An empty --key= still
    // counts as matched, with an empty value.
    if (arg.rfind(name + "=", 0) == 0) {
        matched = true;
        return arg.substr(name.size() + 1);
    }
    return std::nullopt;
}

// A flag wins even when its value is empty, which then fails the length check in parseHex. An
// environment variable that is set but empty counts as unset and falls through to the built-in
// value.
std::string chooseSecret(const std::optional<std::string>& flag, const char* envName, const char* builtIn) {
    if (flag) return *flag;
    if (const char* env = std::getenv(envName); env != nullptr && *env != '\0') return env;
    return builtIn;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> keyFlag;
    std::optional<std::string> nonceFlag;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage << '\n';
            return 0;
        }
        bool matched = false;
        bool missing = false;
        // The test is on matched, not on v, because v is also empty when the flag stands last
        // without a value. Since i is passed by reference, a separate value is consumed here and
        // not seen again as a positional argument.
        if (auto v = flagValue(arg, "--key", i, argc, argv, matched, missing); matched) {
            if (missing) return fail("--key needs a value", 2);
            keyFlag = v;
            continue;
        }
        if (auto v = flagValue(arg, "--nonce", i, argc, argv, matched, missing); matched) {
            if (missing) return fail("--nonce needs a value", 2);
            nonceFlag = v;
            continue;
        }
        // Only the option's name is echoed: a mistyped --key=... must not print the key.
        if (arg.size() > 1 && arg[0] == '-') {
            return fail("unknown option " + arg.substr(0, arg.find('=')) + "; " + kUsage, 2);
        }
        // A lone "-" also ends up here and is treated as an ordinary path.
        positional.push_back(arg);
    }
    if (positional.size() != 2) return fail(kUsage, 2);

    // Key and nonce are parsed before any file is touched, so a malformed one ends the run without
    // creating anything.
    const auto key = packmodel::parseHex(chooseSecret(keyFlag, "TIRNAVEL_MODEL_KEY", TIRNAVEL_DEFAULT_MODEL_KEY),
                                         packmodel::kKeyBytes);
    if (!key) return fail("the key must be 64 hexadecimal characters");
    const auto nonce = packmodel::parseHex(
        chooseSecret(nonceFlag, "TIRNAVEL_MODEL_NONCE", TIRNAVEL_DEFAULT_MODEL_NONCE), packmodel::kNonceBytes);
    if (!nonce) return fail("the nonce must be 24 hexadecimal characters");

    const fs::path modelPath = positional[0];
    const fs::path outDir = positional[1];
    const auto model = readAll(modelPath);
    if (!model) return fail("cannot read the model " + modelPath.string());
    // pack refuses such a model too; checking here gives the user the size and leaves a failed
    // seal as the reason for an empty result below.
    if (model->size() < packmodel::kPieceCount) {
        return fail("the model has " + std::to_string(model->size()) + " bytes; at least " +
                    std::to_string(packmodel::kPieceCount) + " are needed");
    }
    const auto pieces = packmodel::pack(*model, *key, *nonce);
    if (!pieces) return fail("encrypting the last piece failed");

    std::error_code ec;
    fs::create_directories(outDir, ec);
    if (ec || !fs::is_directory(outDir, ec)) return fail("cannot create the output folder " + outDir.string());

    // Write every piece under a temporary name first so a failure leaves no half-replaced set behind.
    std::vector<fs::path> temporaries;
    // Errors are ignored because the run is already failing, and a name that was never created or
    // has been renamed away is no error to remove.
    auto cleanUp = [&temporaries] {
        std::error_code ignored;
        for (const auto& t : temporaries) fs::remove(t, ignored);
    };
    for (std::size_t n = 1; n <= pieces->size(); ++n) {
        const fs::path tmp = outDir / (packmodel::pieceName(n) + ".part");
        // Recorded before the write, so a partly written file is cleaned up as well.
        temporaries.push_back(tmp);
        if (!writeAll(tmp, (*pieces)[n - 1])) {
            cleanUp();
            return fail("cannot write to " + outDir.string());
        }
    }
    // Reached only once all the temporary files are complete. They were recorded in piece order,
    // so entry n - 1 belongs to piece n, and each rename stays inside one folder and replaces an
    // older piece of that name.
    for (std::size_t n = 1; n <= pieces->size(); ++n) {
        fs::rename(temporaries[n - 1], outDir / packmodel::pieceName(n), ec);
        if (ec) {
            cleanUp();
            return fail("cannot write " + (outDir / packmodel::pieceName(n)).string());
        }
    }
    // The byte count is that of the model; the files together hold 16 more for the tag.
    std::cout << "wrote " << pieces->size() << " pieces of " << model->size() << " bytes to " << outDir.string()
              << " (" << packmodel::pieceName(pieces->size()) << " sealed with AES-256-GCM)\n";
    return 0;
}
