// The companion framework's services: decryption, model input, code extraction, image conversions,
// far-away tests, overlay rendering, enumerations, logging and the failed-image outbox.
#include "PlatformCoreHelpers.hpp"

#include "OpenCVBridge/OpenCVBridge.hpp"
#include "TirnavelCore/Enums.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/OverlayView.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

using namespace TirnavelCore;
using coretest::formatLayouts;
using coretest::FormatLayout;
using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace {

// The hex text decodes to 32 key bytes, the size AES-256 needs, and 12 nonce bytes for GCM. The
// refusal cases below alter these by one digit or one character, so both lengths matter to them.
const std::string kKey = "3f1c9a7e5b2d48c6a0e4f7b1d9c3e5a7b2f4d6c8e0a1b3c5d7e9f1a3b5c7d9e1";
const std::string kNonce = "a1b2c3d4e5f60718293a4b5c";

// Turns each pair of digits into one byte, so "3f" gives 63. A trailing odd digit is dropped, and
// text that is not hex makes std::stoi throw, so call it only with well-formed constants.
Data hexBytes(const std::string& hex) {
    Data out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Ciphertext followed by the 16-byte tag, made with OpenSSL directly.
Data seal(const std::string& keyHex, const std::string& nonceHex, const Data& plain) {
    // The order of the OpenSSL calls matters: the cipher is chosen first, then the nonce length is
    // set, and only then are key and nonce loaded, because the nonce is read at the length in
    // force at that moment.
    Data key = hexBytes(keyHex), nonce = hexBytes(nonceHex);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data());
    // The 16 spare bytes keep the buffer non-empty even for empty plaintext, so the final call
    // gets a real pointer. The resize further down cuts the buffer back to the bytes actually
    // written.
    Data out(plain.size() + 16);
    int n = 0, total = 0;
    // Empty plaintext skips the update, leaving n at 0, so the total is 0 and the sealed result
    // consists of the tag alone.
    if (!plain.empty()) EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    total = n;
    EVP_EncryptFinal_ex(ctx, out.data() + total, &n);
    total += n;
    out.resize(static_cast<std::size_t>(total));
    std::uint8_t tag[16];
    // The tag can be read only after the final call, which completes the authentication over the
    // whole ciphertext.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    EVP_CIPHER_CTX_free(ctx);
    out.insert(out.end(), tag, tag + 16);
    return out;
}

// Gives repeatable bytes 7, 38, 69 and so on, wrapping modulo 256: index 9 gives 286, stored as
// 30. Because 31 is odd, the sequence repeats only after 256 bytes, so shifted or swapped blocks
// within that span show up.
Data pattern(std::size_t n) {
    Data d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return d;
}

// GoogleTest builds a new fixture object for each test, so every test that uses it gets its
// manager from its own makeManager call.
class CoreServices : public ::testing::Test {
protected:
    std::shared_ptr<TirnavelCameraManager> manager = coretest::makeManager();
};

// ---- decryptFile ----

TEST_F(CoreServices, DecryptionRoundTripsAnyLength) {
    // The lengths sit on and around the 16-byte AES block: 0 leaves only a tag, 15 and 17 end in a
    // partial block, and 100003 is 6250 blocks plus 3 bytes.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 4096u, 100003u}) {
        Data plain = pattern(n);
        auto out = manager->decryptFile(kKey, kNonce, seal(kKey, kNonce, plain));
        ASSERT_TRUE(out.has_value()) << n << " bytes";
        EXPECT_EQ(*out, plain) << n << " bytes";
    }
}

TEST_F(CoreServices, DecryptionAcceptsUpperCaseHex) {
    // The data is sealed with the lower-case constants and opened with upper-case copies, so the
    // test passes only if both spellings decode to the same bytes. An empty result would compare
    // unequal to the plaintext.
    Data plain = pattern(64);
    std::string upperKey = kKey, upperNonce = kNonce;
    for (auto& c : upperKey) c = static_cast<char>(std::toupper(c));
    for (auto& c : upperNonce) c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(manager->decryptFile(upperKey, upperNonce, seal(kKey, kNonce, plain)), plain);
}

TEST_F(CoreServices, DecryptionRefusesAnythingThatFailsAuthentication) {
    const Data sealed = seal(kKey, kNonce, pattern(200));
    struct Case {
        const char* name;
        std::string key, nonce;
        Data data;
    };
    std::string otherKey = kKey;
    // The replacement is still a hex digit and always differs from the one it replaces, so the
    // altered key parses correctly and only authentication can turn it down. The nonce gets the
    // same treatment.
    otherKey[0] = otherKey[0] == '0' ? '1' : '0';
    std::string otherNonce = kNonce;
    otherNonce[5] = otherNonce[5] == '0' ? '1' : '0';
    // The sealed data is 200 ciphertext bytes plus a 16-byte tag. The last byte therefore belongs
    // to the tag and index 10 to the ciphertext, while dropping one byte shifts which 16 bytes are
    // taken as the tag.
    Data tamperedTag = sealed, tamperedBody = sealed, truncated(sealed.begin(), sealed.end() - 1);
    tamperedTag.back() ^= 0x01;
    tamperedBody[10] ^= 0x80;
    // The rows fall into three groups: well-formed input that must fail the tag check, data
    // shorter than a tag, and keys or nonces with a bad length or digit. The "zz", "g" and blank
    // rows keep the right length, so only digit checking can reject them. The blank matters
    // because number parsers such as std::stoi skip leading spaces and would accept " f" as 15.
    const std::vector<Case> cases = {
        {"wrong key", otherKey, kNonce, sealed},
        {"wrong nonce", kKey, otherNonce, sealed},
        {"tampered tag", kKey, kNonce, tamperedTag},
        {"tampered ciphertext", kKey, kNonce, tamperedBody},
        {"one byte short", kKey, kNonce, truncated},
        {"empty input", kKey, kNonce, {}},
        {"15 bytes", kKey, kNonce, Data(15, 0)},
        {"key one short", kKey.substr(1), kNonce, sealed},
        {"key one long", kKey + "0", kNonce, sealed},
        {"key not hex", "zz" + kKey.substr(2), kNonce, sealed},
        {"key with blank", " " + kKey.substr(1), kNonce, sealed},
        {"nonce 23", kKey, kNonce.substr(1), sealed},
        {"nonce 25", kKey, kNonce + "a", sealed},
        {"nonce not hex", kKey, "g" + kNonce.substr(1), sealed},
        {"empty key and nonce", "", "", sealed},
    };
    for (const auto& c : cases) EXPECT_FALSE(manager->decryptFile(c.key, c.nonce, c.data).has_value()) << c.name;
}

// ---- rgbDataFromBuffer ----

// Two pixels with distinct channels, in every 32-bit format.
TEST_F(CoreServices, ModelInputPacksRedGreenBlueInEveryFormat) {
    for (const FormatLayout& layout : formatLayouts()) {
        auto buffer = CVPixelBuffer::create(2, 1, layout.format);
        coretest::setPixel(*buffer, layout, 0, 0, {10, 20, 30, 40});
        coretest::setPixel(*buffer, layout, 1, 0, {0, 127, 255, 255});

        // Two pixels of three channels give a count of 6. In byte mode the channels come out
        // unchanged and the mean and deviation have no effect; the alpha values 40 and 255 must
        // not appear.
        auto bytes = manager->rgbDataFromBuffer(*buffer, 6, true, 127.5f, 127.5f);
        ASSERT_TRUE(bytes) << layout.name;
        EXPECT_THAT(*bytes, ElementsAre(10, 20, 30, 0, 127, 255)) << layout.name;

        // In float mode each channel becomes (value - mean) / deviation. With 127.5 for both, 0
        // maps to -1, 255 to 1 and 10 to about -0.92.
        auto floats = manager->rgbDataFromBuffer(*buffer, 6, false, 127.5f, 127.5f);
        ASSERT_TRUE(floats) << layout.name;
        ASSERT_EQ(floats->size(), 6 * sizeof(float)) << layout.name;
        float values[6];
        // The result is a plain byte vector, so the floats are copied out instead of read through
        // a cast pointer, which would break aliasing rules. The size assertion above keeps the
        // copy inside the vector.
        std::memcpy(values, floats->data(), sizeof values);
        const float expected[6] = {(10 - 127.5f) / 127.5f, (20 - 127.5f) / 127.5f, (30 - 127.5f) / 127.5f,
                                   -1.0f, (127 - 127.5f) / 127.5f, 1.0f};
        for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(values[i], expected[i]) << layout.name << " value " << i;
    }
}

TEST_F(CoreServices, ModelInputUsesTheGivenMeanAndDeviation) {
    auto buffer = CVPixelBuffer::create(1, 1, kCVPixelFormatType_32BGRA);
    // The first layout is paired with a BGRA buffer here and in other tests below, so the order of
    // the layout table matters: moving another format to the front would write the channels to the
    // wrong bytes.
    coretest::setPixel(*buffer, formatLayouts()[0], 0, 0, {200, 100, 0, 255});
    auto floats = manager->rgbDataFromBuffer(*buffer, 3, false, 100.0f, 50.0f);
    ASSERT_TRUE(floats);
    float values[3];
    std::memcpy(values, floats->data(), sizeof values);
    // Worked through: (200 - 100) / 50 = 2, (100 - 100) / 50 = 0 and (0 - 100) / 50 = -2. Mean and
    // deviation differ here, so swapping the two arguments would be noticed.
    EXPECT_FLOAT_EQ(values[0], 2.0f);
    EXPECT_FLOAT_EQ(values[1], 0.0f);
    EXPECT_FLOAT_EQ(values[2], -2.0f);
}

TEST_F(CoreServices, ModelInputRefusesCountsAndFormatsThatDoNotFit) {
    // A 4 x 3 frame needs exactly 4 * 3 * 3 = 36 values. The count is in channel values, not
    // bytes, and it is the same for byte and float output.
    auto bgra = CVPixelBuffer::create(4, 3, kCVPixelFormatType_32BGRA);
    auto planar = CVPixelBuffer::create(4, 3, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    struct Case {
        const char* name;
        // Borrowed pointer: the two buffers created above own the pixels and outlive the table.
        const CVPixelBuffer* buffer;
        std::size_t count;
        bool quantised;
        float mean, deviation;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 35 and 37 bracket the right count, and 48 is what counting alpha as well would give. The
    // huge count overflows if it is multiplied by sizeof(float) before being checked. A zero
    // deviation would divide by zero, and a NaN mean would turn every output into NaN.
    const std::vector<Case> cases = {
        {"one value short", bgra.get(), 35, true, 127.5f, 127.5f},
        {"one value over", bgra.get(), 37, false, 127.5f, 127.5f},
        {"byte count of four channels", bgra.get(), 48, true, 127.5f, 127.5f},
        {"zero", bgra.get(), 0, true, 127.5f, 127.5f},
        {"huge", bgra.get(), std::numeric_limits<std::size_t>::max(), false, 127.5f, 127.5f},
        {"planar", planar.get(), 36, true, 127.5f, 127.5f},
        {"zero deviation", bgra.get(), 36, false, 127.5f, 0.0f},
        {"NaN mean", bgra.get(), 36, false, nan, 127.5f},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(manager->rgbDataFromBuffer(*c.buffer, c.count, c.quantised, c.mean, c.deviation)) << c.name;
    // Control case: the right count on the BGRA buffer is accepted, which shows that the byte-mode
    // refusals above come from the one argument each row changes.
    EXPECT_TRUE(manager->rgbDataFromBuffer(*bgra, 36, true, 127.5f, 127.5f));
}

// ---- extractQRCode ----

class Extraction : public ::testing::Test {
protected:
    // TNManager is one shared instance for the whole process, so settings or results left by an
    // earlier test have to be cleared before extraction runs.
    void SetUp() override { TNManager::shared().reset(); }
};

TEST_F(Extraction, ReadsRenderedSymbolsInEveryFormat) {
    struct Case {
        ZXing::BarcodeFormat format;
        std::string text;
        int width, height;
        std::string symbology;
    };
    // The EAN-13 text must carry a valid check digit. Here the weighted sum of the first twelve
    // digits is 17 + 3 * 22 = 83, and 7 brings it up to 90.
    const std::vector<Case> cases = {
        {ZXing::BarcodeFormat::QRCode, "https://example.org/tirnavel?id=42", 240, 240, "QRCode"},
        {ZXing::BarcodeFormat::EAN13, "5901234123457", 380, 120, "EAN-13"},
    };
    for (const auto& c : cases)
        for (const FormatLayout& layout : formatLayouts()) {
            auto buffer = coretest::bufferFromGrey(coretest::renderSymbol(c.format, c.text, c.width, c.height), layout);
            auto [payload, symbology] = TNManager::shared().extractQRCode(*buffer);
            EXPECT_EQ(payload, c.text) << c.symbology << " in " << layout.name;
            EXPECT_EQ(symbology, c.symbology) << c.symbology << " in " << layout.name;
        }
}

TEST_F(Extraction, FindsATurnedSymbol) {
    cv::Mat grey = coretest::renderSymbol(ZXing::BarcodeFormat::EAN13, "5901234123457", 380, 120);
    cv::Mat turned;
    // The quarter turn makes the 380 x 120 picture 120 x 380 and its bars horizontal. A
    // left-to-right scan line then meets no bar pattern, so the symbol can be read only by looking
    // along the other axis too.
    cv::rotate(grey, turned, cv::ROTATE_90_CLOCKWISE);
    // The temporary buffer lives until the end of this full statement, so it is still valid for
    // the whole extraction call.
    auto [payload, symbology] = TNManager::shared().extractQRCode(*coretest::bufferFromGrey(turned, formatLayouts()[0]));
    EXPECT_EQ(payload, "5901234123457");
}

TEST_F(Extraction, GivesNeitherForBlankOrPlanarBuffers) {
    auto blank = CVPixelBuffer::create(64, 64, kCVPixelFormatType_32BGRA);
    // Filling whole rows, including any padding at their ends, makes every channel 255: an opaque
    // white frame with nothing to decode.
    std::memset(blank->baseAddress(), 0xFF, blank->bytesPerRow() * blank->height());
    auto planar = CVPixelBuffer::create(64, 64, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    for (const CVPixelBuffer* b : {blank.get(), planar.get()}) {
        auto [payload, symbology] = TNManager::shared().extractQRCode(*b);
        EXPECT_FALSE(payload.has_value());
        EXPECT_FALSE(symbology.has_value());
    }
}

// ---- Image and pixel-buffer conversions ----

TEST(ImageConversions, FrameImageShowsTheFramesColoursInEveryFormat) {
    for (const FormatLayout& layout : formatLayouts()) {
        auto buffer = CVPixelBuffer::create(3, 2, layout.format);
        // Red takes 0, 40 or 80 by column and green 100 or 150 by row, so all six pixels differ
        // and a mixed-up row, column or stride is caught. Blue stays at 7, which exposes a
        // red-blue swap.
        for (std::size_t y = 0; y < 2; ++y)
            for (std::size_t x = 0; x < 3; ++x)
                coretest::setPixel(*buffer, layout, x, y,
                                   {static_cast<std::uint8_t>(40 * x), static_cast<std::uint8_t>(100 + 50 * y), 7, 255});
        auto image = toImage(*buffer);
        ASSERT_TRUE(image && image->cgImage()) << layout.name;
        EXPECT_EQ(image->size(), (CGSize{3, 2})) << layout.name;
        EXPECT_EQ(image->scale(), 1.0);
        for (std::size_t y = 0; y < 2; ++y)
            for (std::size_t x = 0; x < 3; ++x)
                EXPECT_EQ(image->cgImage()->pixel(x, y),
                          (RGBA8{static_cast<std::uint8_t>(40 * x), static_cast<std::uint8_t>(100 + 50 * y), 7, 255}))
                    << layout.name << " at " << x << "," << y;
        // A copy: later changes to the buffer do not reach the image.
        coretest::setPixel(*buffer, layout, 0, 0, {1, 2, 3, 255});
        EXPECT_EQ(image->cgImage()->pixel(0, 0), (RGBA8{0, 100, 7, 255})) << layout.name;
    }
}

TEST(ImageConversions, PlanarFrameGivesTheEmptyImage) {
    auto planar = CVPixelBuffer::create(8, 8, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    auto image = toImage(*planar);
    // The conversion gives an image object even when it fails, so callers must test for the bitmap
    // and not for a null image.
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->cgImage());
    EXPECT_EQ(image->size(), (CGSize{0, 0}));
}

TEST(ImageConversions, ResizeKeepsFormatAndColour) {
    for (const FormatLayout& layout : formatLayouts()) {
        auto buffer = CVPixelBuffer::create(64, 48, layout.format);
        for (std::size_t y = 0; y < 48; ++y)
            for (std::size_t x = 0; x < 64; ++x) coretest::setPixel(*buffer, layout, x, y, {200, 50, 25, 255});
        // The source is one flat colour, so averaging while shrinking by four cannot change the
        // channel values and the exact comparisons below hold.
        auto small = resized(*buffer, CGSize{16, 12});
        ASSERT_TRUE(small) << layout.name;
        EXPECT_EQ(small->width(), 16u);
        EXPECT_EQ(small->height(), 12u);
        EXPECT_EQ(small->pixelFormat(), layout.format);
        // Address of column 7 in row 5. Rows are stepped by bytesPerRow, because rows may be
        // padded beyond width * 4; the layout then says at which of the pixel's four bytes each
        // channel sits.
        const std::uint8_t* p = small->baseAddress() + 5 * small->bytesPerRow() + 7 * 4;
        EXPECT_EQ(p[layout.rgba[0]], 200) << layout.name;
        EXPECT_EQ(p[layout.rgba[1]], 50) << layout.name;
        EXPECT_EQ(p[layout.rgba[2]], 25) << layout.name;
    }
}

TEST(ImageConversions, ResizeRefusesBadSizesAndPlanarBuffers) {
    auto bgra = CVPixelBuffer::create(8, 8, kCVPixelFormatType_32BGRA);
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // 0.2 is positive but less than a whole pixel. NaN fails every ordered comparison, so a plain
    // "not above zero" check would let it through. 100000 x 2 needs only 800,000 bytes at four per
    // pixel, so it is refused for its long side and not for its total size.
    for (CGSize size : {CGSize{0, 10}, CGSize{10, 0}, CGSize{-4, 4}, CGSize{0.2, 0.2}, CGSize{nan, 8}, CGSize{8, inf},
                        CGSize{1e12, 1e12}, CGSize{100000, 2}})
        EXPECT_FALSE(resized(*bgra, size)) << size.width << " x " << size.height;
    auto planar = CVPixelBuffer::create(8, 8, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    EXPECT_FALSE(resized(*planar, CGSize{4, 4}));
}

TEST(ImageConversions, PixelBufferOfAnImageIsBGRAWithItsColours) {
    // The arguments describe two pixels in one row, 8 bits per channel, 32 bits per pixel and 8
    // bytes per row. With alpha last and default byte order, the bytes are read as red, green,
    // blue, alpha.
    auto cg = CGImage::create(2, 1, 8, 32, 8, CGColorSpace::deviceRGB,
                              {CGImageAlphaInfo::last, CGImageByteOrderInfo::orderDefault},
                              CGDataProvider::withData({10, 20, 30, 255, 200, 150, 100, 255}));
    auto buffer = toPixelBuffer(*UIImage::withCGImage(cg));
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->pixelFormat(), kCVPixelFormatType_32BGRA);
    // Fatal on purpose: the check below reads eight bytes and needs two pixels to be there.
    ASSERT_EQ(buffer->width(), 2u);
    const std::uint8_t* p = buffer->baseAddress();
    // Red and blue change places on the way from RGBA to BGRA, so 10, 20, 30 becomes 30, 20, 10,
    // while green and alpha keep their positions.
    EXPECT_THAT(std::vector<int>(p, p + 8), ElementsAre(30, 20, 10, 255, 100, 150, 200, 255));
    EXPECT_FALSE(toPixelBuffer(*UIImage::empty()));
}

TEST(ImageConversions, CropCutsTheRectOrGivesNothing) {
    auto buffer = CVPixelBuffer::create(10, 10, kCVPixelFormatType_32BGRA);
    coretest::setPixel(*buffer, formatLayouts()[0], 6, 3, {255, 0, 0, 255});
    auto image = toImage(*buffer);
    // The rect starts at (5, 2), so the red pixel set at (6, 3) must turn up at (1, 1) of the
    // crop. The offset differs per axis, which exposes swapped coordinates.
    auto part = cropImage(*image, CGRect(5, 2, 3, 4));
    ASSERT_TRUE(part && part->cgImage());
    EXPECT_EQ(part->size(), (CGSize{3, 4}));
    EXPECT_EQ(part->cgImage()->pixel(1, 1), (RGBA8{255, 0, 0, 255}));
    // A rect entirely outside the 10 x 10 image, a NaN height and an image without a bitmap each
    // give null. Unlike toImage, cropping does not fall back to the empty image.
    EXPECT_FALSE(cropImage(*image, CGRect(20, 20, 5, 5)));
    EXPECT_FALSE(cropImage(*image, CGRect(0, 0, std::numeric_limits<double>::quiet_NaN(), 3)));
    EXPECT_FALSE(cropImage(*UIImage::empty(), CGRect(0, 0, 3, 3)));
}

TEST(ImageConversions, UpscalingTriplesQRCropsAndDoublesBarcodeCrops) {
    auto buffer = CVPixelBuffer::create(20, 10, kCVPixelFormatType_32BGRA);
    auto crop = toImage(*buffer);
    // The 20 x 10 crop becomes 60 x 30 for QR codes and 40 x 20 for barcodes. Both sides grow by
    // the same factor, so the shape is kept.
    EXPECT_EQ(upscaleQRcode(crop)->size(), (CGSize{60, 30}));
    EXPECT_EQ(upscaleBarcode(crop)->size(), (CGSize{40, 20}));
    // Without a bitmap there is nothing to scale: the same image comes back; a null one becomes the empty image.
    auto empty = UIImage::empty();
    EXPECT_EQ(upscaleQRcode(empty), empty);
    EXPECT_EQ(upscaleBarcode(empty), empty);
    ASSERT_TRUE(upscaleQRcode(nullptr));
    EXPECT_EQ(upscaleQRcode(nullptr)->size(), (CGSize{0, 0}));
}

TEST(ImageConversions, BoxColoursAreOpaqueAndDistinct) {
    auto one = drovantaBoundingBoxColor(), many = drovantaMultiBoundingBoxColor();
    ASSERT_TRUE(one && many);
    EXPECT_EQ(one->alphaComponent(), 1.0);
    EXPECT_EQ(many->alphaComponent(), 1.0);
    // Compares the colour values and not the pointers, which would differ even for two equal
    // colours.
    EXPECT_FALSE(*one == *many);
    EXPECT_GT(one->greenComponent(), one->redComponent());   // green-cyan
    EXPECT_GT(many->redComponent(), many->blueComponent());  // orange
}

// ---- Far-away tests ----

TEST_F(CoreServices, FarAwayTestsCompareWithTheFramesShorterSide) {
    struct Case {
        CGSize crop;
        double frameWidth, frameHeight;
        bool qrFar, barcodeFar;
    };
    // Frame 1920 x 1080: QR far below 162 px on the longer side; barcode far below 43.2 px on the shorter side.
    const std::vector<Case> cases = {
        {{161, 100}, 1920, 1080, true, false},
        {{162, 100}, 1920, 1080, false, false},
        {{100, 161}, 1080, 1920, true, false},
        {{300, 43}, 1920, 1080, false, true},
        {{300, 44}, 1920, 1080, false, false},
        {{10, 10}, 0, 1080, false, false},
        {{10, 10}, std::numeric_limits<double>::quiet_NaN(), 1080, false, false},
    };
    // Both limits are exclusive and follow the frame's shorter side: 1080 * 0.15 = 162 for QR and
    // 1080 * 0.04 = 43.2 for barcodes. So 161 is far and 162 near, 43 far and 44 near. Turning
    // both crop and frame changes nothing. A zero or NaN frame side judges even a 10 x 10 crop as
    // near.
    for (const auto& c : cases) {
        // Only the size of the crop matters to these tests, so the pixels are left as created. A
        // real buffer is needed all the same, because an image without a bitmap is judged near
        // whatever its size.
        auto buffer = CVPixelBuffer::create(static_cast<std::size_t>(c.crop.width),
                                            static_cast<std::size_t>(c.crop.height), kCVPixelFormatType_32BGRA);
        auto crop = toImage(*buffer);
        EXPECT_EQ(manager->isQrLongDistance(crop, c.frameWidth, c.frameHeight), c.qrFar)
            << c.crop.width << "x" << c.crop.height << " in " << c.frameWidth << "x" << c.frameHeight;
        EXPECT_EQ(manager->isBarcodeLongDistance(crop, c.frameWidth, c.frameHeight), c.barcodeFar)
            << c.crop.width << "x" << c.crop.height << " in " << c.frameWidth << "x" << c.frameHeight;
    }
    // A region for which no crop could be cut is judged near: there is nothing to enlarge.
    EXPECT_FALSE(manager->isQrLongDistance(UIImage::empty(), 1920, 1080));
    EXPECT_FALSE(manager->isBarcodeLongDistance(nullptr, 1920, 1080));
}

TEST_F(CoreServices, MillisecondsAreTheCurrentTime) {
    // Taken before the call, so it is a lower bound for the value returned.
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    std::string text = manager->getCurrentMillis();
    // Needed on its own, because the digit search below also reports npos for an empty string.
    ASSERT_FALSE(text.empty());
    // Checked before parsing, because std::stoll would accept a sign, leading spaces or trailing
    // text.
    EXPECT_EQ(text.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(std::stoll(text), before);
    // A minute of slack allows for a slow machine, yet still rejects a value in microseconds. A
    // value in seconds already fails the lower bound.
    EXPECT_LT(std::stoll(text), before + 60000);
}

// ---- Overlay rendering ----

class OverlayRendering : public ::testing::Test {
protected:
    // The matrix takes rows first, so this is 200 wide and 100 high, opaque black. Against the 100
    // x 50 preview it gives a scale of 2 on both axes, which all pixel positions below rely on.
    cv::Mat frame{100, 200, CV_8UC4, cv::Scalar(0, 0, 0, 255)};
    OverlayView overlay{CGRect(0, 0, 100, 50)};
    const CGSize preview{100, 50};

    void box(CGRect rect, std::shared_ptr<UIColor> color) {
        overlay.objectOverlays.push_back(ObjectOverlay{"", rect, {0, 0}, std::move(color), nullptr});
    }
    // Takes x before y and swaps them for OpenCV, which wants the row first. The channels come
    // back as blue, green, red, alpha, so index 2 is red.
    cv::Vec4b at(int x, int y) const { return frame.at<cv::Vec4b>(y, x); }
};

TEST_F(OverlayRendering, BoxIsDrawnAtFrameScaleThreePixelsWide) {
    box(CGRect(10, 10, 20, 15), UIColor::green());  // frame pixels (20,20) to (60,50)
    overlay.renderOnto(frame, preview);
    const cv::Vec4b green(0, 255, 0, 255), black(0, 0, 0, 255);
    // The left edge at preview x 10 lands on frame x 20, and a three-pixel line centred there
    // covers 19 to 21. The samples at 17 and 23 check that it is no wider.
    for (int x : {19, 20, 21}) EXPECT_EQ(at(x, 35), green) << "left edge at x " << x;
    EXPECT_EQ(at(40, 50), green);  // bottom edge
    EXPECT_EQ(at(23, 35), black);  // inside
    EXPECT_EQ(at(17, 35), black);  // outside
    EXPECT_EQ(at(40, 35), black);
}

TEST_F(OverlayRendering, ClearBoxesAndUnusablePreviewsDrawNothing) {
    box(CGRect(10, 10, 20, 15), UIColor::clear());
    // A plain copy would share its pixels with the frame and always compare equal, so the test
    // needs a clone.
    const cv::Mat before = frame.clone();
    overlay.renderOnto(frame, preview);
    // The infinity norm is the largest difference in any channel of any pixel, so 0 means that not
    // one byte changed.
    EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0);

    // The clear box is replaced by a red one, so an unchanged frame now shows that the preview
    // size was rejected and not that the box was invisible.
    overlay.objectOverlays.clear();
    box(CGRect(10, 10, 20, 15), UIColor::red());
    for (CGSize bad : {CGSize{0, 50}, CGSize{100, -1}, CGSize{std::numeric_limits<double>::quiet_NaN(), 50}}) {
        overlay.renderOnto(frame, bad);
        EXPECT_EQ(cv::norm(frame, before, cv::NORM_INF), 0);
    }
}

TEST_F(OverlayRendering, HostileRectsAndFramesDoNotCrash) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // The coordinates are finite but far beyond the range of int, so converting them without
    // clamping would be undefined. The following boxes try NaN, infinity, a box running off the
    // frame and a missing colour.
    box(CGRect(-1e300, -1e300, 2e300, 2e300), UIColor::red());
    box(CGRect(nan, 0, 10, 10), UIColor::red());
    box(CGRect(0, 0, inf, 10), UIColor::red());
    box(CGRect(90, 40, 1e9, 1e9), UIColor::red());
    box(CGRect(5, 5, 5, 5), nullptr);
    overlay.renderOnto(frame, preview);
    // Preview (90, 40) is frame (180, 80), the top-left corner of the fourth box. Its drawing also
    // shows that the unusable boxes before it do not stop the loop.
    EXPECT_EQ(at(180, 80)[2], 255);  // the box running off the frame is drawn on its visible part

    // A one-channel frame cannot hold four-channel pixels and an empty one has no pixels at all,
    // so both must be left alone.
    cv::Mat grey(10, 10, CV_8UC1, cv::Scalar(0)), empty;
    overlay.renderOnto(grey, preview);
    overlay.renderOnto(empty, preview);
    EXPECT_EQ(cv::countNonZero(grey), 0);
}

TEST_F(OverlayRendering, TranslucentColoursBlendAndGuidesFillUnderBoxes) {
    box(CGRect(10, 10, 20, 15), UIColor::make(1, 1, 1, 0.5));
    auto guide = UIView::make(CGRect(0, 40, 100, 5));
    guide->setBackgroundColor(UIColor::make(0, 0, 1, 1));
    overlay.renderOnto(frame, preview, {guide});
    // Half-opaque white over black gives 0.5 * 255 = 127.5. The tolerance of 1 allows for either
    // rounding.
    EXPECT_NEAR(at(20, 35)[0], 128, 1);
    // The guide's preview rows 40 to 45 double to frame rows 80 to 89, and blue is the first
    // channel. Row 79 staying black shows that the guide is filled exactly to its edge, without
    // the wider outline boxes get.
    EXPECT_EQ(at(50, 85), cv::Vec4b(255, 0, 0, 255));  // guide rows 80..89
    EXPECT_EQ(at(50, 79), cv::Vec4b(0, 0, 0, 255));
}

// ---- Enumerations ----

TEST(CoreEnums, TextValues) {
    EXPECT_EQ(rawValue(DetectionMode::success), "Successful Detection & Decode");
    EXPECT_EQ(rawValue(DetectionMode::failed), "Detection success & Decode Failed");
    EXPECT_EQ(rawValue(DetectionMode::maximumZoom),
              "Detection success & Decode Failed & Zoom reached above eighty percent");
    EXPECT_EQ(rawValue(DetectionMode::none), "No Detection");
    EXPECT_EQ(rawValue(FUNTIONTYPE::frames), "FRAMES");
    EXPECT_EQ(rawValue(FUNTIONTYPE::detection), "DETECTION");
    // Every kind and mode has its own text; values cast from out-of-range integers read as empty.
    std::set<std::string> kinds, modes;
    // Relies on the enumerators running from 0 without gaps and on superResolution being the last.
    // A kind added after it is not covered until this bound, the count of 17 and the out-of-range
    // cast below are changed.
    for (int i = 0; i <= static_cast<int>(FUNTIONTYPE::superResolution); ++i)
        kinds.insert(rawValue(static_cast<FUNTIONTYPE>(i)));
    for (int i = 0; i <= static_cast<int>(ScannerMode::pivotView); ++i) modes.insert(rawValue(static_cast<ScannerMode>(i)));
    // A set drops duplicates, so two kinds sharing a text would make it smaller than the number of
    // values tried.
    EXPECT_THAT(kinds, SizeIs(17));
    EXPECT_THAT(modes, SizeIs(6));
    EXPECT_EQ(kinds.count(""), 0u);
    EXPECT_EQ(rawValue(static_cast<FUNTIONTYPE>(17)), "");
    EXPECT_EQ(rawValue(static_cast<DetectionMode>(200)), "");
    EXPECT_EQ(rawValue(static_cast<ScannerMode>(-1)), "");
}

// ---- Logging ----

class Logging : public ::testing::Test {
protected:
    // The callbacks in these tests capture local variables by reference and the manager outlives
    // them, so a callback left installed would write to dead objects at the next log line.
    void TearDown() override {
        TNManager::shared().setLogCallback(nullptr);
        TNManager::shared().setLogSink(TNManager::LogSink::off);
    }
};

TEST_F(Logging, SinksChooseWhereLinesGo) {
    auto& tn = TNManager::shared();
    tn.setLogSink(TNManager::LogSink::off);
    ::testing::internal::CaptureStderr();
    // Capturing has already begun, so the single comparison below covers both calls: this line
    // must leave no trace, and the next appears as its kind's text, a colon, the message and a
    // newline.
    tn.print("silent", FUNTIONTYPE::frames);
    tn.setLogSink(TNManager::LogSink::standardError);
    tn.print("Start Runmodel", FUNTIONTYPE::detection);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "DETECTION: Start Runmodel\n");

    std::vector<std::pair<std::string, FUNTIONTYPE>> lines;
    // Installing a callback takes over from the standard-error sink chosen above, which is why the
    // second capture must be empty.
    tn.setLogCallback([&](const std::string& m, FUNTIONTYPE k) { lines.emplace_back(m, k); });
    ::testing::internal::CaptureStderr();
    tn.print("FRAMES: No results", FUNTIONTYPE::frames);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_THAT(lines, SizeIs(1));
    // The callback gets the message as it was passed in, without an added prefix; the kind arrives
    // as a separate argument.
    EXPECT_EQ(lines[0].first, "FRAMES: No results");
    EXPECT_EQ(lines[0].second, FUNTIONTYPE::frames);
}

TEST_F(Logging, CallbackSeesEveryLineFromManyThreadsAndMayLogAgain) {
    std::mutex m;
    std::vector<std::string> lines;
    auto& tn = TNManager::shared();
    tn.setLogCallback([&](const std::string& message, FUNTIONTYPE kind) {
        {
            // The callback runs on whichever thread logs, so the vector needs a lock. The inner
            // scope releases it before the nested print, which re-enters this callback on the same
            // thread and would block for good on a std::mutex still held.
            std::lock_guard<std::mutex> lock(m);
            lines.push_back(message);
        }
        // A callback that logs again must not deadlock.
        if (kind == FUNTIONTYPE::general) tn.print("echo", FUNTIONTYPE::debug);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) tn.print("t" + std::to_string(t), FUNTIONTYPE::camera);
        });
    for (auto& t : threads) t.join();
    tn.print("once", FUNTIONTYPE::general);
    // 4 threads * 200 lines = 800, plus "once" and its echo. The echo has a different kind, so it
    // sets off no further echo. Reading without the lock is fine here, since the threads are
    // joined and print has called the callback before returning.
    EXPECT_THAT(lines, SizeIs(802));
    EXPECT_EQ(lines.back(), "echo");
}

// ---- Failed-image outbox ----

class Outbox : public ::testing::Test {
protected:
    void SetUp() override { TNManager::shared().reset(); }
    // Runs before the folder member is destroyed, so the shared manager has forgotten the path by
    // the time the folder goes away.
    void TearDown() override { TNManager::shared().reset(); }

    // Directory order is unspecified, so the paths are sorted to give the tests a stable index.
    // The extension is compared with its leading dot.
    std::vector<std::filesystem::path> files(const std::string& extension) const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
            if (entry.path().extension() == extension) out.push_back(entry.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    static nlohmann::json read(const std::filesystem::path& path) {
        std::ifstream in(path);
        return nlohmann::json::parse(in);
    }

    coretest::ScratchFolder folder;
};

TEST_F(Outbox, WritesTheImageAndTheRecord) {
    auto& tn = TNManager::shared();
    tn.setUploadOutbox(folder.path());
    // Eight rows by twelve columns, so the picture is 12 wide and 8 high. The unequal sides expose
    // a width-height swap in the file or in the record.
    cv::Mat rgba(8, 12, CV_8UC4, cv::Scalar(255, 0, 0, 255));  // red
    auto image = MatToUIImage(rgba);
    CodeInfo info;
    // Zero is a real kind and must be written as 0, unlike an unset kind, which the next test
    // expects as null.
    info.codeKind = 0;
    info.isLongDistance = true;
    info.upscaledQRCropImage = image;
    info.failedQRImage = image;
    tn.uploadFailedImagesToS3(image, info);

    EXPECT_EQ(tn.uploadCount(), 1u);
    auto pngs = files(".png"), records = files(".json");
    ASSERT_THAT(pngs, SizeIs(1));
    ASSERT_THAT(records, SizeIs(1));
    // The picture and its record share a base name, which is the link between them on disk.
    EXPECT_EQ(pngs[0].stem(), records[0].stem());
    // Reading unchanged keeps the alpha channel; the default mode would give three channels, and
    // the four-channel access below would be wrong.
    cv::Mat written = cv::imread(pngs[0].string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.size(), cv::Size(12, 8));
    EXPECT_EQ(written.at<cv::Vec4b>(3, 3), cv::Vec4b(0, 0, 255, 255));  // red, stored BGRA

    nlohmann::json record = read(records[0]);
    EXPECT_EQ(record["codeKind"], 0);
    EXPECT_EQ(record["isLongDistance"], true);
    // The record holds only the dimensions of the extra images. Their pixels are not saved, which
    // is why just one PNG is expected.
    EXPECT_EQ(record["upscaledQRCropImage"], (nlohmann::json{{"width", 12}, {"height", 8}}));
    EXPECT_EQ(record["failedQRImage"], (nlohmann::json{{"width", 12}, {"height", 8}}));
    // These fields were never set on the info and have to read as null in the record.
    for (const char* absent : {"qrCropImage", "barcodeCropImage", "superResolvedQRImage", "upscaledBarcodeCropImage",
                               "failedBarcodeImage"})
        EXPECT_TRUE(record[absent].is_null()) << absent;
}

TEST_F(Outbox, ImagesWithoutBitmapsWriteOnlyTheRecord) {
    auto& tn = TNManager::shared();
    tn.setUploadOutbox(folder.path());
    CodeInfo info;  // codeKind absent
    info.superResolvedQRImage = UIImage::empty();
    // An image without a bitmap and a null image are treated alike: no PNG, but still one record
    // per call, hence two records.
    tn.uploadFailedImagesToS3(UIImage::empty(), info);
    tn.uploadFailedImagesToS3(nullptr, info);
    EXPECT_THAT(files(".png"), SizeIs(0));
    auto records = files(".json");
    ASSERT_THAT(records, SizeIs(2));
    nlohmann::json record = read(records[0]);
    EXPECT_TRUE(record["codeKind"].is_null());
    EXPECT_EQ(record["isLongDistance"], false);
    // An empty image in a field is recorded as null and not as an object with zero width and
    // height.
    EXPECT_TRUE(record["superResolvedQRImage"].is_null());
}

TEST_F(Outbox, NamesAreUniqueAndCallsCountWithoutAnOutbox) {
    auto& tn = TNManager::shared();
    CodeInfo info;
    info.codeKind = 1;
    // The reset in SetUp leaves no outbox, so the call only raises the counter.
    tn.uploadFailedImagesToS3(nullptr, info);  // no outbox: counted, nothing written
    EXPECT_EQ(tn.uploadCount(), 1u);
    EXPECT_THAT(files(".json"), SizeIs(0));

    tn.setUploadOutbox(folder.path());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) tn.uploadFailedImagesToS3(nullptr, info);
        });
    for (auto& t : threads) t.join();
    // One call without an outbox plus 4 * 10 from the threads makes 41, while only the 40 later
    // calls write a record. Fewer files would mean that two calls picked the same name and one
    // overwrote the other.
    EXPECT_EQ(tn.uploadCount(), 41u);
    EXPECT_THAT(files(".json"), SizeIs(40));

    tn.reset();
    EXPECT_EQ(tn.uploadCount(), 0u);
    tn.uploadFailedImagesToS3(nullptr, info);  // reset also forgets the outbox
    EXPECT_THAT(files(".json"), SizeIs(40));
}

TEST_F(Outbox, UnwritableOutboxIsReportedNotFatal) {
    auto& tn = TNManager::shared();
    std::filesystem::path blocker = folder.path() / "file";
    // The temporary stream closes at the end of this statement, so the regular file exists before
    // the outbox path is set below it.
    std::ofstream(blocker) << "x";
    tn.setUploadOutbox(blocker / "sub");  // below a regular file: cannot exist
    std::vector<std::string> lines;
    // Keeps only upload messages, so other log lines cannot disturb the count.
    tn.setLogCallback([&](const std::string& m, FUNTIONTYPE k) {
        if (k == FUNTIONTYPE::upload) lines.push_back(m);
    });
    tn.uploadFailedImagesToS3(MatToUIImage(cv::Mat(4, 4, CV_8UC4, cv::Scalar::all(255))), CodeInfo{});
    // The callback refers to the local vector and this fixture's TearDown does not clear it, so it
    // must be removed before the test returns.
    tn.setLogCallback(nullptr);
    tn.setLogSink(TNManager::LogSink::off);
    EXPECT_EQ(tn.uploadCount(), 1u);
    // One call with both an image and a record to write is expected to log two upload lines. It
    // still counts as an upload although nothing could be stored.
    EXPECT_THAT(lines, SizeIs(2));
}

// ---- Shared state ----

TEST(TNManagerState, ResetRestoresRecordsFlagAndText) {
    auto& tn = TNManager::shared();
    tn.withSettings([](std::optional<TNSettings>& s) { s.reset(); });
    // Dereferences the optional directly, so the debug record must be present when the test
    // starts; a reset leaves it so, as the check below confirms.
    tn.withDebugImages([](std::optional<TNResultHandler>& d) { d->resized416Time = "1"; });
    tn.setDecodeSucceeded(true);
    tn.setResultText("x");
    tn.reset();
    // Settings were emptied above, so this shows that reset builds a new record with its default
    // count of 5 and does not merely clear fields in an existing one. The lambda's result is
    // passed back by withSettings.
    EXPECT_TRUE(tn.withSettings([](std::optional<TNSettings>& s) { return s.has_value() && s->noDetectionCount == 5; }));
    EXPECT_TRUE(tn.withDebugImages([](std::optional<TNResultHandler>& d) { return d && !d->resized416Time; }));
    EXPECT_FALSE(tn.decodeSucceeded());
    EXPECT_EQ(tn.resultText(), "");
}

}  // namespace
