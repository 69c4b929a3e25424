// Joining the shipped detector pieces into one model file and creating the detection interpreter.
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Foundation/Bundle.hpp"
#include "Foundation/FileManager.hpp"
#include "SourceFiles/main/ModelKey.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <exception>
#include <filesystem>
#include <iostream>

using TirnavelCore::FUNTIONTYPE;
using TirnavelCore::TNManager;

namespace {
// Pieces are numbered from 1 to this value, and the last number also marks the encrypted piece, so
// it must match the shipped set.
constexpr int pieceCount = 12;
}

// The model file comes first because the interpreter opens pathFile, which createPath sets. Errors
// from creation and allocation end up in one log message and do not leave this method.
void TirnavelBarCodeManager::setupFiles() {
    setupModelFiles();
    threadCount_ = 1;

    std::shared_ptr<tflite::Interpreter> created;
    std::string failure;
    try {
        created = std::make_shared<tflite::Interpreter>(
            pathFile, tflite::InterpreterOptions{threadCount_, /*reportErrorsToStandardOutput=*/true});
    } catch (const tflite::InterpreterError& error) {
        failure = error.description();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // When creation failed, nothing is published and an earlier interpreter stays in use.
    if (created) {
        // Allocated before it is published, so a frame never sees a half-made interpreter. A failed
        // allocation still replaces the old one; the detection pass then reports it.
        try {
            created->allocateTensors();
        } catch (const tflite::InterpreterError& error) {
            failure = error.description();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // The lock covers only the exchange of the pointer, matching currentInterpreter. A frame
        // that already took its copy finishes on the old interpreter.
        std::lock_guard<std::mutex> lock(interpreterMutex_);
        interpreter_ = std::move(created);
    }
    if (!failure.empty()) {
        TNManager::shared().print("Failed to create the interpreter with error: " + failure,
                                  FUNTIONTYPE::interpreter);
    }
}

// Appends the pieces in number order, as the file is one byte stream cut into parts. A piece
// absent from the bundle ends the method before anything is written, so pathFile keeps its earlier
// value.
void TirnavelBarCodeManager::setupModelFiles() {
    Data joined;
    for (int n = 1; n <= pieceCount; ++n) {
        const auto path = Bundle::framework().path("barcodeModel" + std::to_string(n), "tflite");
        if (!path) {
            std::cout << "Failed to load the model file with name:" << std::endl;
            return;
        }
        const auto bytes = FileManager::readFile(*path);
        if (!bytes) continue;
        if (n == pieceCount) {
            // Only the last piece is encrypted; the others are joined as they are.
            const auto plain = decryptFile(ModelKey::key(), ModelKey::nonce(), *bytes);
            if (plain) joined.insert(joined.end(), plain->begin(), plain->end());
        } else {
            joined.insert(joined.end(), bytes->begin(), bytes->end());
        }
    }
    createPath("DetectionModel", joined);
}

void TirnavelBarCodeManager::createPath(const std::string& fileName, const Data& splitedData) {
    const auto folder = FileManager::documentsDirectory();
    if (!folder) return;
    const std::filesystem::path target = *folder / (fileName + ".tflite");
    // pathFile changes only after a successful write, so a failed one leaves the previous path in
    // place.
    if (const auto error = FileManager::writeFile(target, splitedData)) {
        std::cout << *error << std::endl;
        return;
    }
    std::error_code ignored;
    // The overload with an error code does not throw for a failed lookup but returns an empty
    // path, and the unresolved target is used instead.
    const auto absolute = std::filesystem::absolute(target, ignored);
    pathFile = (absolute.empty() ? target : absolute).lexically_normal().string();
}
