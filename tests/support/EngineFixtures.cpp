/*
 * Builds the surroundings an engine test runs in: temporary folders, model pieces on disk,
 * synthetic camera frames, and recorders for log lines, standard output and delivered results.
 * EngineEnvironment points process-wide singletons at its own folders and frame source, and undoes
 * that when destroyed, so it must outlive the manager under test. Frames made by makeFrame() are
 * pushed in by the feed functions, either from a second thread or from the main one, and results
 * arrive in RecordingDelegate. The recorders guard their lists with a mutex because callbacks may
 * come from different threads.
 */
#include "support/EngineFixtures.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/Bundle.hpp"
#include "Foundation/FileManager.hpp"
#include "SourceFiles/main/ModelKey.hpp"
#include "TirnavelCore/FrameSource.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "TirnavelCore/TirnavelPermissionManger.hpp"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <openssl/evp.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace enginetest {

// The process id and a random number make the name unlikely to clash with parallel test runs.
// Should it exist anyway, create_directories returns false and the next attempt draws a new
// number; after 100 failures the constructor throws.
TempDir::TempDir(const std::string& tag) {
    std::random_device rd;
    std::mt19937_64 gen(rd());
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path candidate = fs::temp_directory_path() /
                             (tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(gen() % 1000000000));
        std::error_code ec;
        if (fs::create_directories(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore permissions a test may have taken away so everything can be removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Rights are restored before the iterator moves on, since it opens a folder only when
        // advancing into it. The other order would leave a locked folder unreadable and its
        // contents in place.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    // The error code overload matters in a destructor, where an exception would end the process.
    fs::remove_all(path_, ec);
}

fs::path fixturePath(const std::string& name) { return fs::path(TIRNAVEL_TEST_FIXTURES) / name; }

bool hasFixture(const std::string& name) { return fs::is_regular_file(fixturePath(name)); }

// A file that cannot be opened gives nullopt, while an existing empty file gives empty data, so
// callers can tell the two apart.
std::optional<Data> readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool writeBytes(const fs::path& path, const Data& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

namespace {

std::optional<Data> fromHex(const std::string& hex) {
    // Two digits make one byte, so an odd length cannot be valid. For "1f" the inner loop gives 1,
    // then 1 * 16 + 15 = 31. An empty string yields empty data, not an error.
    if (hex.size() % 2 != 0) return std::nullopt;
    Data out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        for (std::size_t j = i; j < i + 2; ++j) {
            const char c = hex[j];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= unsigned(c - '0');
            else if (c >= 'a' && c <= 'f') value |= unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= unsigned(c - 'A' + 10);
            else return std::nullopt;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

}  // namespace

// Encrypts with AES-256-GCM and returns the ciphertext followed by the 16-byte tag. GCM does not
// pad, so 100 plain bytes give 116. A key that is not 32 bytes, or a nonce that is not 12, is
// refused with nullopt.
std::optional<Data> sealPiece(const Data& plain, const std::string& keyHex, const std::string& nonceHex) {
    const auto key = fromHex(keyHex);
    const auto nonce = fromHex(nonceHex);
    if (!key || !nonce || key->size() != 32 || nonce->size() != 12) return std::nullopt;
    // The smart pointer frees the context on each of the early returns below.
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    Data out(plain.size() + 16);
    int length = 0, total = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce set, because the length has to be known when the nonce is read.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce->data()) != 1)
        return std::nullopt;
    // With empty input the update is skipped and length stays 0, so the result consists of the tag
    // alone.
    if (!plain.empty() &&
        EVP_EncryptUpdate(ctx.get(), out.data(), &length, plain.data(), static_cast<int>(plain.size())) != 1)
        return std::nullopt;
    total = length;
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &length) != 1) return std::nullopt;
    total += length;
    // The tag covers the whole message, so it can be fetched only after the final step. It is
    // written directly behind the ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) != 1) return std::nullopt;
    out.resize(static_cast<std::size_t>(total) + 16);
    return out;
}

fs::path piecePath(const fs::path& folder, int n) {
    return folder / ("barcodeModel" + std::to_string(n) + ".tflite");
}

// Splits the model into twelve nearly equal files numbered from 1, and seals only the last one.
// Joining the first eleven with the decrypted twelfth gives the model back.
bool packModelPieces(const Data& model, const fs::path& folder, const std::string& keyHex,
                     const std::string& nonceHex) {
    constexpr std::size_t pieces = 12;
    // With fewer bytes than pieces, some files would be empty.
    if (model.size() < pieces) return false;
    std::error_code ec;
    fs::create_directories(folder, ec);
    const std::size_t base = model.size() / pieces, extra = model.size() % pieces;
    std::size_t offset = 0;
    for (std::size_t n = 1; n <= pieces; ++n) {
        // The remainder is spread over the first pieces. For 100 bytes, base is 8 and extra is 4:
        // pieces 1 to 4 hold 9 bytes and 5 to 12 hold 8, and 36 + 64 = 100. Sealing then makes the
        // last file 8 + 16 = 24 bytes long.
        const std::size_t size = base + (n <= extra ? 1 : 0);
        Data piece(model.begin() + static_cast<std::ptrdiff_t>(offset),
                   model.begin() + static_cast<std::ptrdiff_t>(offset + size));
        offset += size;
        if (n == pieces) {
            auto sealed = sealPiece(piece, keyHex, nonceHex);
            if (!sealed) return false;
            piece = std::move(*sealed);
        }
        if (!writeBytes(piecePath(folder, static_cast<int>(n)), piece)) return false;
    }
    return true;
}

// Kept apart from the capture object so the log callback can refer to it weakly and still lock it
// while adding a line.
struct LogCapture::State {
    std::mutex mutex;
    std::vector<Line> lines;
};

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
    // The callback sits in a process-wide singleton and may be called after this capture is gone.
    // The weak pointer makes such a late call do nothing, where a captured this would dangle.
    std::weak_ptr<State> weak = state_;
    TirnavelCore::TNManager::shared().setLogCallback([weak](const std::string& message, TirnavelCore::FUNTIONTYPE kind) {
        if (auto state = weak.lock()) {
            std::lock_guard<std::mutex> lock(state->mutex);
            // The thread is noted at the moment of the call, since it cannot be found out later
            // from the stored line.
            state->lines.push_back({message, kind, DispatchQueue::isMainThread()});
        }
    });
}

LogCapture::~LogCapture() { TirnavelCore::TNManager::shared().setLogSink(TirnavelCore::TNManager::LogSink::off); }

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->lines;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) out.push_back(line.message);
    return out;
}

std::size_t LogCapture::count(const std::string& text) const {
    // Works on a copy, so the lock is not held while counting.
    const auto all = lines();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const Line& l) { return l.message == text; }));
}

std::size_t LogCapture::countPrefix(const std::string& prefix) const {
    const auto all = lines();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [&](const Line& l) { return l.message.rfind(prefix, 0) == 0; }));
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->lines.clear();
}

StdoutCapture::StdoutCapture() {
    // Text still buffered belongs to the time before the capture, so it has to reach the real
    // output before the descriptor is switched.
    std::fflush(stdout);
    // The object's address is added to the process id so that two captures alive at once in a
    // process do not share a file.
    file_ = fs::temp_directory_path() / ("tirnavel-stdout-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
    std::FILE* sink = std::fopen(file_.c_str(), "w");
    if (!sink) return;
    // The original descriptor is duplicated first; without this copy, the redirection would leave
    // no way back.
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(sink), STDOUT_FILENO);
    // Closing the stream is fine, because descriptor 1 now refers to the same open file by itself.
    std::fclose(sink);
}

StdoutCapture::~StdoutCapture() { finish(); }

std::string StdoutCapture::finish() {
    // The destructor calls this too, so a second call must only return the stored text and not
    // restore the descriptor again.
    if (done_) return text_;
    done_ = true;
    // Both buffers are emptied while output still goes to the file; after the switch back, their
    // contents would land on the real output and be missing from the result.
    std::cout.flush();
    std::fflush(stdout);
    if (saved_ >= 0) {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }
    if (auto bytes = readBytes(file_)) text_.assign(bytes->begin(), bytes->end());
    std::error_code ec;
    fs::remove(file_, ec);
    return text_;
}

void RecordingDelegate::receivedResult(const std::string& payload, TirnavelCore::ScannerMode scannerMode,
                                       const std::optional<std::vector<std::string>>& payloads,
                                       const std::shared_ptr<UIImage>& image,
                                       const std::optional<CLLocation>& location) {
    Delivery delivery{payload, scannerMode, payloads, image, location, DispatchQueue::isMainThread()};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        deliveries_.push_back(delivery);
    }
    // Called after the lock is released, so the handler may itself ask for deliveries() or size()
    // without a deadlock.
    if (onDelivery) onDelivery(delivery);
    // A test may be waiting in the main queue for this delivery; waking it makes the wait
    // condition be checked again. This comes last, so the record is already in place.
    DispatchQueue::main().wake();
}

std::vector<Delivery> RecordingDelegate::deliveries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_;
}

std::size_t RecordingDelegate::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deliveries_.size();
}

void RecordingDelegate::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    deliveries_.clear();
}

// Converts a BGRA picture to the requested pixel format. Returns null for an empty picture, for
// one that is not four channels of 8 bits, and when the buffer cannot be created.
std::shared_ptr<CVPixelBuffer> makeFrame(const cv::Mat& bgra, OSType format) {
    if (bgra.empty() || bgra.type() != CV_8UC4) return nullptr;
    auto buffer = CVPixelBuffer::create(static_cast<std::size_t>(bgra.cols), static_cast<std::size_t>(bgra.rows), format);
    if (!buffer) return nullptr;
    if (format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
        cv::Mat grey;
        cv::cvtColor(bgra, grey, cv::COLOR_BGRA2GRAY);
        // Rows are addressed through bytesPerRow because a buffer row may be longer than the
        // picture is wide.
        for (int y = 0; y < grey.rows; ++y)
            std::copy_n(grey.ptr<std::uint8_t>(y), grey.cols, buffer->baseAddress(0) + y * buffer->bytesPerRow(0));
        std::uint8_t* chroma = buffer->baseAddress(1);
        // 128 is the neutral chroma value, so the frame is grey. Chroma has half the rows, rounded
        // up: 5 rows of brightness need 3 of chroma.
        if (chroma) std::fill_n(chroma, buffer->bytesPerRow(1) * ((grey.rows + 1) / 2), std::uint8_t(128));
        return buffer;
    }
    // Channel order in memory for each packed format.
    int order[4] = {0, 1, 2, 3};  // B G R A
    if (format == kCVPixelFormatType_32ARGB) { order[0] = 3; order[1] = 2; order[2] = 1; order[3] = 0; }
    if (format == kCVPixelFormatType_32RGBA) { order[0] = 2; order[1] = 1; order[2] = 0; order[3] = 3; }
    for (int y = 0; y < bgra.rows; ++y) {
        const std::uint8_t* in = bgra.ptr<std::uint8_t>(y);
        std::uint8_t* out = buffer->baseAddress(0) + static_cast<std::size_t>(y) * buffer->bytesPerRow(0);
        for (int x = 0; x < bgra.cols; ++x)
            for (int c = 0; c < 4; ++c) out[4 * x + c] = in[4 * x + order[c]];
    }
    return buffer;
}

std::shared_ptr<CVPixelBuffer> makeSolidFrame(std::size_t width, std::size_t height, OSType format, cv::Scalar bgra) {
    return makeFrame(cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC4, bgra), format);
}

cv::Mat renderCode(ZXing::BarcodeFormat format, const std::string& text, int width, int height) {
    ZXing::MultiFormatWriter writer(format);
    writer.setMargin(10);
    const ZXing::BitMatrix bits = writer.encode(text, width, height);
    const auto matrix = ZXing::ToMatrix<std::uint8_t>(bits);
    // Wraps the memory of matrix without copying. The colour conversion below writes into its own
    // buffer, so the returned picture does not depend on it.
    cv::Mat grey(matrix.height(), matrix.width(), CV_8UC1, const_cast<std::uint8_t*>(matrix.data()));
    cv::Mat out;
    cv::cvtColor(grey, out, cv::COLOR_GRAY2BGRA);
    return out;
}

// Takes the box as fractions of the frame. In a 200 x 100 frame, a box from 0.25 to 0.75 both ways
// starts at (50, 25) and measures 100 x 50. A 40 x 40 code is scaled by min(2.5, 1.25) to 50 x 50
// and lands at x = 50 + (100 - 50) / 2 = 75, y = 25.
void placeCode(cv::Mat& frame, const cv::Mat& code, float ymin, float xmin, float ymax, float xmax) {
    const int x0 = static_cast<int>(xmin * frame.cols), y0 = static_cast<int>(ymin * frame.rows);
    const int w = std::max(1, static_cast<int>((xmax - xmin) * frame.cols));
    const int h = std::max(1, static_cast<int>((ymax - ymin) * frame.rows));
    const double scale = std::min(double(w) / code.cols, double(h) / code.rows);
    cv::Mat scaled;
    // Nearest-neighbour scaling keeps pixels purely black or white; interpolation would put grey
    // at the edges of the bars. The lower limit of 1 avoids an empty size, which resize rejects.
    cv::resize(code, scaled, cv::Size(std::max(1, int(code.cols * scale)), std::max(1, int(code.rows * scale))), 0,
               0, cv::INTER_NEAREST);
    // Centred in the box, on white so the quiet zone holds.
    cv::Rect box = cv::Rect(x0, y0, w, h) & cv::Rect(0, 0, frame.cols, frame.rows);
    frame(box).setTo(cv::Scalar(255, 255, 255, 255));
    cv::Rect target(x0 + (w - scaled.cols) / 2, y0 + (h - scaled.rows) / 2, scaled.cols, scaled.rows);
    target &= cv::Rect(0, 0, frame.cols, frame.rows);
    scaled(cv::Rect(0, 0, target.width, target.height)).copyTo(frame(target));
}

// The comma expression resets the shared manager and yields 0 for the member, which lets the reset
// run during initialisation, ahead of the constructor body.
EngineEnvironment::EngineEnvironment()
    : resetFirst_((TirnavelCore::TNManager::shared().reset(), 0)), root_("tirnavel-engine") {
    resources_ = root_.path() / "resources";
    documents_ = root_.path() / "Documents";
    fs::create_directories(resources_);
    ::unsetenv("TIRNAVEL_MODEL_KEY");
    ::unsetenv("TIRNAVEL_MODEL_NONCE");
    Bundle::framework().setDirectory(resources_);
    FileManager::setDocumentsDirectory(documents_);
    // One opaque black frame is enough for a working session with nothing to decode. Tests that
    // need content replace it through setFrames().
    session_.source = TirnavelCore::FrameSource::memory(
        {cv::Mat(64, 64, CV_8UC4, cv::Scalar(0, 0, 0, 255))}, "engine-test");
    TirnavelCore::TirnavelPermissionManger::shared().configure(session_);
}

EngineEnvironment::~EngineEnvironment() {
    // Blocks still waiting may use the folders or the session, so they have to run before those
    // are taken away. The temporary folder goes last, when the members are destroyed after this
    // body.
    DispatchQueue::main().drain();
    Bundle::framework().setDirectory(std::nullopt);
    FileManager::setDocumentsDirectory(std::nullopt);
    TirnavelCore::TirnavelPermissionManger::shared().configure({});
    ::unsetenv("TIRNAVEL_MODEL_KEY");
    ::unsetenv("TIRNAVEL_MODEL_NONCE");
}

bool EngineEnvironment::installDetector(const std::string& fixtureName) {
    const auto bytes = readBytes(fixturePath(fixtureName));
    return bytes && installDetectorBytes(*bytes);
}

bool EngineEnvironment::installDetectorBytes(const Data& model) {
    // Seals with the key and nonce that ModelKey reports, so the last piece matches what a reader
    // asking ModelKey would use.
    return packModelPieces(model, resources_, ModelKey::key(), ModelKey::nonce());
}

void EngineEnvironment::setFrames(std::vector<cv::Mat> bgraFrames) {
    session_.source = TirnavelCore::FrameSource::memory(std::move(bgraFrames), "engine-test");
    // The stored session is changed and then passed on whole, so a scan window set earlier
    // survives a change of frames. Without this call, the change would stay local to this object.
    TirnavelCore::TirnavelPermissionManger::shared().configure(session_);
}

void EngineEnvironment::denyCameraSession() {
    // A session without a source stands for a refused camera; its other settings are kept, and a
    // later setFrames() supplies a source again.
    session_.source.reset();
    TirnavelCore::TirnavelPermissionManger::shared().configure(session_);
}

void EngineEnvironment::setScanWindow(std::optional<CGRect> window, bool withScanWindow) {
    session_.scanWindow = window;
    session_.withScanWindow = withScanWindow;
    TirnavelCore::TirnavelPermissionManger::shared().configure(session_);
}

// Imitates a camera that delivers on its own thread while the main queue keeps running. The main
// queue has to be served before the join, because work sent there by the manager would otherwise
// wait until all frames were through.
void feedOnFrameThread(TirnavelBarCodeManager& manager, const std::vector<std::shared_ptr<CVPixelBuffer>>& frames) {
    std::atomic<bool> done{false};
    std::thread frameThread([&] {
        for (const auto& frame : frames) manager.readData(frame, frame);
        // The flag is set before the wake-up. In the other order the main thread could check too
        // early, see false and go back to waiting.
        done.store(true);
        DispatchQueue::main().wake();
    });
    DispatchQueue::main().runUntil([&] { return done.load(); });
    frameThread.join();
    // The loop above may stop as soon as the flag is set, so blocks queued by the last frames are
    // run here before the test looks at results.
    DispatchQueue::main().drain();
}

// Blocks queued for the main thread cannot run between these frames, since this thread is busy
// feeding; they run together in the drain afterwards.
void feedOnMainThread(TirnavelBarCodeManager& manager, const std::vector<std::shared_ptr<CVPixelBuffer>>& frames) {
    for (const auto& frame : frames) manager.readData(frame, frame);
    DispatchQueue::main().drain();
}

}  // namespace enginetest
