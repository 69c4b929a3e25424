// Scanner modes 3 (select by tap), 4 (batch) and 5 (centre target).
#include "SourceFiles/main/TirnavelCameraManager.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "support/EngineFixtures.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "TirnavelCore/TirnavelPermissionManger.hpp"
#include "UIKit/UIView.hpp"

#include <ZXing/BitMatrix.h>
#include <ZXing/CharacterSet.h>
#include <ZXing/MultiFormatWriter.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using TirnavelCore::ScannerMode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Code images.

// The code as grey pixels (0 ink, 255 paper) with a wide white border, as a camera crop would frame it.
std::vector<std::uint8_t> renderGrey(ZXing::BarcodeFormat format, const std::string& text, int& width, int& height) {
    ZXing::MultiFormatWriter writer(format);
    if (format == ZXing::BarcodeFormat::QRCode || format == ZXing::BarcodeFormat::Aztec ||
        format == ZXing::BarcodeFormat::PDF417)
        writer.setEncoding(ZXing::CharacterSet::UTF8);
    const bool linear = format == ZXing::BarcodeFormat::Code128 || format == ZXing::BarcodeFormat::EAN13;
    const ZXing::BitMatrix m = writer.encode(text, linear ? 240 : 160, linear ? 80 : 160);
    const int border = 16;
    width = m.width() + 2 * border;
    height = m.height() + 2 * border;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width) * height, 255);
    for (int y = 0; y < m.height(); ++y)
        for (int x = 0; x < m.width(); ++x)
            if (m.get(x, y)) grey[static_cast<std::size_t>(y + border) * width + x + border] = 0;
    return grey;
}

enum class Layout {
    grey, greyPadded, rgb24, bgraLittle, rgbaPremultipliedLast, argbSkipFirst, argbFirstBig, abgrLastLittle,
    rgbaStraightLast, xbgrSkipLastLittle,
};

// Where each layout keeps its components in memory (a: alpha or the skipped byte), as the bitmap's
// layout description promises.
struct Packing {
    std::size_t bytes;
    int r, g, b, a;
    CGColorSpace space;
    CGBitmapInfo info;
    std::size_t pad;
};

Packing packingOf(Layout layout) {
    using A = CGImageAlphaInfo;
    using O = CGImageByteOrderInfo;
    const auto gray = CGColorSpace::deviceGray, rgb = CGColorSpace::deviceRGB;
    switch (layout) {
    case Layout::grey: return {1, 0, 0, 0, -1, gray, {}, 0};
    case Layout::greyPadded: return {1, 0, 0, 0, -1, gray, {}, 13};
    case Layout::rgb24: return {3, 0, 1, 2, -1, rgb, {}, 0};
    case Layout::bgraLittle: return {4, 2, 1, 0, 3, rgb, {A::premultipliedFirst, O::order32Little}, 0};
    case Layout::rgbaPremultipliedLast: return {4, 0, 1, 2, 3, rgb, {A::premultipliedLast}, 0};
    case Layout::argbSkipFirst: return {4, 1, 2, 3, 0, rgb, {A::noneSkipFirst}, 0};
    case Layout::argbFirstBig: return {4, 1, 2, 3, 0, rgb, {A::premultipliedFirst, O::order32Big}, 0};
    case Layout::abgrLastLittle: return {4, 3, 2, 1, 0, rgb, {A::premultipliedLast, O::order32Little}, 0};
    case Layout::rgbaStraightLast: return {4, 0, 1, 2, 3, rgb, {A::last}, 0};
    case Layout::xbgrSkipLastLittle: return {4, 3, 2, 1, 0, rgb, {A::noneSkipLast, O::order32Little}, 8};
    }
    return {};
}

// The same pixels in one of the bitmap layouts a crop may come in. Coloured: ink blue (0, 128, 255) on red
// paper (255, 128, 0), whose contrast only holds when red and blue are weighed as luminance weighs them.
std::shared_ptr<UIImage> imageOf(const std::vector<std::uint8_t>& grey, int width, int height,
                                 Layout layout = Layout::bgraLittle, bool coloured = false) {
    const Packing k = packingOf(layout);
    const std::size_t rowBytes = width * k.bytes + k.pad;
    Data bytes(rowBytes * height, 0x7f);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t v = grey[static_cast<std::size_t>(y) * width + x];
            std::uint8_t* p = bytes.data() + y * rowBytes + x * k.bytes;
            const bool ink = v < 128;
            p[k.r] = coloured ? (ink ? 0 : 255) : v;
            p[k.g] = coloured ? 128 : v;
            p[k.b] = coloured ? (ink ? 255 : 0) : v;
            if (k.a >= 0) p[k.a] = 255;
        }
    auto cg = CGImage::create(width, height, 8, k.bytes * 8, rowBytes, k.space, k.info,
                              CGDataProvider::withData(std::move(bytes)));
    return UIImage::withCGImage(cg);
}

std::shared_ptr<UIImage> codeImage(const std::string& text, ZXing::BarcodeFormat format = ZXing::BarcodeFormat::QRCode,
                                   Layout layout = Layout::bgraLittle) {
    int w = 0, h = 0;
    auto grey = renderGrey(format, text, w, h);
    return imageOf(grey, w, h, layout);
}

// A crop that holds no code: smooth grey ramp.
std::shared_ptr<UIImage> blankImage() {
    const int w = 120, h = 120;
    std::vector<std::uint8_t> grey(w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) grey[y * w + x] = static_cast<std::uint8_t>(100 + (x + y) / 4);
    return imageOf(grey, w, h);
}

Inference region(const std::string& className, CGRect boundingRect, std::shared_ptr<UIImage> image) {
    Inference r;
    r.confidence = 0.25f;
    r.className = className;
    r.rect = boundingRect;
    r.boundingRect = boundingRect;
    r.displayColor = className == "QR" ? UIColor::red() : UIColor::green();
    r.outputImage = std::move(image);
    r.previewWidth = 1080;
    r.previewHeight = 1920;
    return r;
}

// ---------------------------------------------------------------------------------------------------------
// Observers.

struct Delivery {
    std::string payload;
    ScannerMode mode;
    std::optional<std::vector<std::string>> payloads;
    std::shared_ptr<UIImage> image;
    std::optional<CLLocation> location;
};

class RecordingDelegate : public TirnavelCore::TirnavelCameraManagerDelegate {
public:
    void receivedResult(const std::string& payload, ScannerMode scannerMode,
                        const std::optional<std::vector<std::string>>& payloads, const std::shared_ptr<UIImage>& image,
                        const std::optional<CLLocation>& location) override {
        deliveries.push_back({payload, scannerMode, payloads, image, location});
    }
    std::vector<Delivery> deliveries;
};

struct OverlayCall {
    std::vector<Inference> regions;
    CGSize size;
    bool valid;
};

// Records each overlay call, then draws as usual.
class RecordingManager : public TirnavelBarCodeManager {
public:
    using TirnavelBarCodeManager::TirnavelBarCodeManager;
    void drawAfterPerformingCalculations(const std::vector<Inference>& onInferences, CGSize withImageSize,
                                         bool isValidResult) override {
        overlayCalls.push_back({onInferences, withImageSize, isValidResult});
        TirnavelBarCodeManager::drawAfterPerformingCalculations(onInferences, withImageSize, isValidResult);
    }
    std::vector<OverlayCall> overlayCalls;
};

std::vector<std::string> payloadsOf(const std::vector<Inference>& regions) {
    std::vector<std::string> out;
    for (const auto& r : regions) out.push_back(r.decodedResult.value_or("<absent>"));
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// A manager without a camera session: no model, no frames of its own; each test hands it a frame's regions.

class MultiModeTest : public ::testing::Test {
protected:
    void SetUp() override {
        TirnavelCore::TNManager::shared().reset();
        TirnavelCore::TirnavelPermissionManger::shared().configure(TirnavelCore::SessionConfiguration{});
        preview_ = UIView::make(CGRect(0, 0, 400, 800));  // centre (200, 400)
    }
    void TearDown() override {
        manager_.reset();
        DispatchQueue::main().drain();
    }

    RecordingManager& make(ScannerMode mode, bool withDelegate = true) {
        manager_ = std::make_shared<RecordingManager>(preview_, mode, TirnavelCore::OverlayViewApperance::standard,
                                                      false, UIColor::white(), UIColor::white(), UIColor::white(),
                                                      UIColor::white(), false);
        if (withDelegate) manager_->setDelegate(delegate_);
        return *manager_;
    }

    // One frame's regions, on the main thread (the frames-on-the-main-thread case).
    void frame(const std::vector<Inference>& regions) {
        manager_->processResultForMultipleImages(regions);
        DispatchQueue::main().drain();
    }

    const Delivery& lastDelivery() const { return delegate_->deliveries.back(); }
    const OverlayCall& lastOverlay() const { return manager_->overlayCalls.back(); }

    std::shared_ptr<UIView> preview_;
    std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingManager> manager_;
};

const CGRect kLeft(20, 100, 150, 150);
const CGRect kRight(230, 100, 150, 150);
const CGRect kLow(20, 500, 150, 150);

// ---------------------------------------------------------------------------------------------------------
// Reader input.

struct LayoutCase {
    const char* name;
    Layout layout;
};
std::ostream& operator<<(std::ostream& os, const LayoutCase& c) { return os << c.name; }

class ReaderLayoutTest : public MultiModeTest, public ::testing::WithParamInterface<LayoutCase> {};

// Every bitmap layout a crop can have reads as the same luminance, so the code decodes from each; the
// colour ones would show the code inverted if red and blue were taken from the wrong bytes.
TEST_P(ReaderLayoutTest, DecodesFromEveryBitmapLayout) {
    make(ScannerMode::batchInventory);
    int w = 0, h = 0;
    const auto grey = renderGrey(ZXing::BarcodeFormat::QRCode, "layout-check", w, h);
    const bool coloured = packingOf(GetParam().layout).space == CGColorSpace::deviceRGB;
    frame({region("QR", kLeft, imageOf(grey, w, h, GetParam().layout, coloured))});
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre("layout-check"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReaderLayoutTest,
                         ::testing::Values(LayoutCase{"grey", Layout::grey}, LayoutCase{"greyPadded", Layout::greyPadded},
                                           LayoutCase{"rgb24", Layout::rgb24},
                                           LayoutCase{"bgraLittle", Layout::bgraLittle},
                                           LayoutCase{"rgbaPremultipliedLast", Layout::rgbaPremultipliedLast},
                                           LayoutCase{"argbSkipFirst", Layout::argbSkipFirst},
                                           LayoutCase{"argbFirstBig", Layout::argbFirstBig},
                                           LayoutCase{"abgrLastLittle", Layout::abgrLastLittle},
                                           LayoutCase{"rgbaStraightLast", Layout::rgbaStraightLast},
                                           LayoutCase{"xbgrSkipLastLittle", Layout::xbgrSkipLastLittle}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SymbologyCase {
    const char* name;
    ZXing::BarcodeFormat format;
    const char* text;
};
std::ostream& operator<<(std::ostream& os, const SymbologyCase& c) { return os << c.name; }

class ReaderSymbologyTest : public MultiModeTest, public ::testing::WithParamInterface<SymbologyCase> {};

// The reader looks for every format, not only QR codes.
TEST_P(ReaderSymbologyTest, DecodesEachSymbology) {
    make(ScannerMode::batchInventory);
    frame({region("BAR", kLeft, codeImage(GetParam().text, GetParam().format))});
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre(GetParam().text));
}

INSTANTIATE_TEST_SUITE_P(Symbologies, ReaderSymbologyTest,
                         ::testing::Values(SymbologyCase{"QRCode", ZXing::BarcodeFormat::QRCode, "QR-1"},
                                           SymbologyCase{"Code128", ZXing::BarcodeFormat::Code128, "C128-42"},
                                           SymbologyCase{"EAN13", ZXing::BarcodeFormat::EAN13, "4006381333931"},
                                           SymbologyCase{"DataMatrix", ZXing::BarcodeFormat::DataMatrix, "DM-7"},
                                           SymbologyCase{"Aztec", ZXing::BarcodeFormat::Aztec, "AZ-9"},
                                           SymbologyCase{"PDF417", ZXing::BarcodeFormat::PDF417, "PDF-3"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A code painted pixel by pixel: paint(ink, x, y, width) gives the straight RGBA of each pixel, stored as
// premultiplied or straight RGBA.
template <class Paint>
std::shared_ptr<UIImage> paintedCode(const std::string& text, Paint paint, bool straight) {
    int w = 0, h = 0;
    const auto grey = renderGrey(ZXing::BarcodeFormat::QRCode, text, w, h);
    Data bytes(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const RGBA8 c = paint(grey[y * w + x] == 0, x, y, w);
            std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * w + x) * 4;
            const unsigned keep = straight ? 255 : c.a;
            p[0] = static_cast<std::uint8_t>(c.r * keep / 255);
            p[1] = static_cast<std::uint8_t>(c.g * keep / 255);
            p[2] = static_cast<std::uint8_t>(c.b * keep / 255);
            p[3] = c.a;
        }
    return UIImage::withCGImage(CGImage::create(w, h, 8, 32, w * 4, CGColorSpace::deviceRGB,
                                                {straight ? CGImageAlphaInfo::last : CGImageAlphaInfo::premultipliedLast},
                                                CGDataProvider::withData(std::move(bytes))));
}

struct PaintCase {
    const char* name;
    RGBA8 (*paint)(bool ink, int x, int y, int width);
    bool straight = false;
};
std::ostream& operator<<(std::ostream& os, const PaintCase& c) { return os << c.name; }

class ReaderPaintTest : public MultiModeTest, public ::testing::WithParamInterface<PaintCase> {};

// The reader sees luminance: red ink on white has no contrast in the red channel alone, paper that is
// transparent reads as white, and a shadow across the crop is handled by thresholds chosen block by block.
TEST_P(ReaderPaintTest, ReadsLuminanceWithLocalThresholds) {
    make(ScannerMode::batchInventory);
    frame({region("QR", kLeft, paintedCode("painted", GetParam().paint, GetParam().straight))});
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre("painted"));
}

INSTANTIATE_TEST_SUITE_P(
    Paints, ReaderPaintTest,
    ::testing::Values(
        PaintCase{"redInkOnWhite",
                  [](bool ink, int, int, int) { return ink ? RGBA8{255, 0, 0, 255} : RGBA8{255, 255, 255, 255}; }},
        PaintCase{"blackInkOnTransparent",
                  [](bool ink, int, int, int) { return ink ? RGBA8{0, 0, 0, 255} : RGBA8{0, 0, 0, 0}; }},
        PaintCase{"blackInkOnTransparentStraightAlpha",
                  [](bool ink, int, int, int) { return ink ? RGBA8{0, 0, 0, 255} : RGBA8{0, 0, 0, 0}; }, true},
        PaintCase{"shadowAcross",
                  [](bool ink, int x, int, int width) {
                      // Paper on the dark side is darker than ink on the bright side.
                      const double light = 1.0 - 0.85 * x / width;
                      const auto v = static_cast<std::uint8_t>((ink ? 70 : 255) * light);
                      return RGBA8{v, v, v, 255};
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// Crops with no bitmap, and crops that hold nothing readable, add nothing; the rest of the frame goes on.
TEST_F(MultiModeTest, CropsWithoutBitmapOrCodeAddNothing) {
    make(ScannerMode::batchInventory);
    // A one-pixel bitmap and a white page are valid bitmaps without a code.
    std::vector<std::uint8_t> white(64 * 64, 255);
    frame({region("QR", kLeft, UIImage::empty()), region("QR", kLeft, nullptr),
           region("QR", kLeft, imageOf(std::vector<std::uint8_t>{0}, 1, 1)), region("QR", kLeft, imageOf(white, 64, 64)),
           region("QR", kLeft, blankImage()), region("BAR", kRight, codeImage("after-the-bad-ones"))});
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre("after-the-bad-ones"));
    ASSERT_EQ(manager_->overlayCalls.size(), 1u);
    EXPECT_THAT(payloadsOf(lastOverlay().regions), ElementsAre("after-the-bad-ones"));
}

// An override of the decoding step takes effect: the frame entry goes through the manager's virtual operations.
TEST_F(MultiModeTest, FrameEntryDispatchesThroughOverride) {
    struct Overriding : RecordingManager {
        using RecordingManager::RecordingManager;
        void decodeZxingMultiple(const std::vector<Inference>& inference) override { seen = inference.size(); }
        std::size_t seen = 0;
    };
    auto manager = std::make_shared<Overriding>(preview_, ScannerMode::batchInventory,
                                                TirnavelCore::OverlayViewApperance::standard, false, UIColor::white(),
                                                UIColor::white(), UIColor::white(), UIColor::white(), false);
    manager->setDelegate(delegate_);
    manager->processResultForMultipleImages({region("QR", kLeft, codeImage("a")), region("QR", kRight, blankImage())});
    EXPECT_EQ(manager->seen, 2u);
    EXPECT_THAT(delegate_->deliveries, IsEmpty());
    EXPECT_THAT(manager->overlayCalls, IsEmpty());
}

// ---------------------------------------------------------------------------------------------------------
// Mode 3: select by tap.

TEST_F(MultiModeTest, SelectNothingDecodesDeliversEmptyPayloadAndEmptyList) {
    make(ScannerMode::oneOfMany);
    frame({region("QR", kLeft, blankImage()), region("BAR", kRight, blankImage())});
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    const Delivery& d = lastDelivery();
    EXPECT_EQ(d.payload, "");
    EXPECT_EQ(d.mode, ScannerMode::oneOfMany);
    ASSERT_TRUE(d.payloads.has_value());  // an empty list, not none
    EXPECT_THAT(*d.payloads, IsEmpty());
    EXPECT_EQ(d.image, nullptr);
    ASSERT_EQ(manager_->overlayCalls.size(), 1u);
    EXPECT_THAT(lastOverlay().regions, IsEmpty());
    EXPECT_EQ(lastOverlay().size, (CGSize{0, 0}));
    EXPECT_TRUE(lastOverlay().valid);
}

struct SingleKindCase {
    const char* name;
    const char* className;
    ScannerMode expected;
};
std::ostream& operator<<(std::ostream& os, const SingleKindCase& c) { return os << c.name; }

class SingleDecodedKindTest : public MultiModeTest, public ::testing::WithParamInterface<SingleKindCase> {};

// One decoded code among two regions: it joins the selection after the last region, is the payload itself,
// and is reported under its own kind rather than mode 3.
TEST_P(SingleDecodedKindTest, LoneDecodedCodeIsDeliveredUnderItsKind) {
    make(ScannerMode::oneOfMany);
    frame({region("QR", kLeft, blankImage()), region(GetParam().className, kRight, codeImage("lone"))});
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    EXPECT_EQ(lastDelivery().payload, "lone");
    EXPECT_EQ(lastDelivery().mode, GetParam().expected);
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre("lone"));
    EXPECT_THAT(manager_->selectedResults(), ElementsAre("lone"));
    ASSERT_EQ(lastOverlay().regions.size(), 1u);
    EXPECT_FALSE(lastOverlay().regions[0].isSelected.has_value());  // not the frame's only region
}

INSTANTIATE_TEST_SUITE_P(Kinds, SingleDecodedKindTest,
                         ::testing::Values(SingleKindCase{"QR", "QR", ScannerMode::qrCode},
                                           SingleKindCase{"BAR", "BAR", ScannerMode::barCode},
                                           SingleKindCase{"other", "qr", ScannerMode::barCode}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MultiModeTest, SelectOnlyRegionIsMarkedSelected) {
    make(ScannerMode::oneOfMany);
    TirnavelCore::TNManager::shared().setDecodeSucceeded(true);
    frame({region("QR", kLeft, codeImage("only"))});
    ASSERT_EQ(lastOverlay().regions.size(), 1u);
    EXPECT_EQ(lastOverlay().regions[0].isSelected, std::optional<bool>(true));
    EXPECT_EQ(lastDelivery().payload, "only");
    EXPECT_EQ(lastDelivery().mode, ScannerMode::qrCode);
    // The lone-code delivery is not a tap: the success flag is left alone.
    EXPECT_TRUE(TirnavelCore::TNManager::shared().decodeSucceeded());
}

TEST_F(MultiModeTest, SelectWithoutDelegateStillSelectsAndDraws) {
    make(ScannerMode::oneOfMany, /*withDelegate=*/false);
    frame({region("QR", kLeft, codeImage("quiet")), region("QR", kRight, blankImage())});
    EXPECT_THAT(delegate_->deliveries, IsEmpty());
    EXPECT_THAT(manager_->selectedResults(), ElementsAre("quiet"));
    ASSERT_EQ(manager_->overlayCalls.size(), 1u);
    EXPECT_THAT(payloadsOf(lastOverlay().regions), ElementsAre("quiet"));
}

// Builds a selection through lone-code frames, then shows several codes at once: the payload is the
// selection's text form and each code carries its selection state to the overlay.
TEST_F(MultiModeTest, SelectSeveralCodesDeliversTextFormOfSelection) {
    auto& m = make(ScannerMode::oneOfMany);
    frame({region("QR", kLeft, codeImage("A"))});
    frame({region("BAR", kLeft, codeImage("B", ZXing::BarcodeFormat::Code128))});
    ASSERT_THAT(m.selectedResults(), ElementsAre("A", "B"));

    frame({region("QR", kLeft, codeImage("A")), region("QR", kRight, codeImage("C")),
           region("BAR", kLow, codeImage("B", ZXing::BarcodeFormat::Code128))});
    const Delivery& d = lastDelivery();
    EXPECT_EQ(d.payload, "[\"A\", \"B\"]");
    EXPECT_EQ(d.mode, ScannerMode::oneOfMany);
    EXPECT_THAT(d.payloads.value(), ElementsAre("A", "B"));
    const auto& codes = lastOverlay().regions;
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0].isSelected, std::optional<bool>(true));
    EXPECT_FALSE(codes[1].isSelected.has_value());
    EXPECT_EQ(codes[2].isSelected, std::optional<bool>(true));

    // Selected codes get the normal box colour, the others the second colour.
    ASSERT_EQ(m.overlayView()->objectOverlays.size(), 3u);
    EXPECT_EQ(*m.overlayView()->objectOverlays[0].color, *TirnavelCore::drovantaBoundingBoxColor());
    EXPECT_EQ(*m.overlayView()->objectOverlays[1].color, *TirnavelCore::drovantaMultiBoundingBoxColor());
    EXPECT_EQ(*m.overlayView()->objectOverlays[2].color, *TirnavelCore::drovantaBoundingBoxColor());
}

TEST_F(MultiModeTest, SelectionWhoseRegionsAllFailStillDeliversItsTextForm) {
    auto& m = make(ScannerMode::oneOfMany);
    frame({region("QR", kLeft, codeImage("kept"))});
    frame({region("QR", kLeft, blankImage()), region("QR", kRight, UIImage::empty())});
    EXPECT_EQ(lastDelivery().payload, "[\"kept\"]");
    EXPECT_EQ(lastDelivery().mode, ScannerMode::oneOfMany);
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre("kept"));
    EXPECT_THAT(lastOverlay().regions, IsEmpty());
    EXPECT_THAT(m.selectedResults(), ElementsAre("kept"));
}

// Taps toggle a code in and out of the selection across frames; each tap serves once.
TEST_F(MultiModeTest, TapTogglesSelectionAcrossFrames) {
    auto& m = make(ScannerMode::oneOfMany);
    auto& tn = TirnavelCore::TNManager::shared();
    const std::vector<Inference> two = {region("QR", kLeft, codeImage("left")), region("QR", kRight, codeImage("right"))};

    tn.setDecodeSucceeded(true);
    m.setTouchedPosition(CGPoint{300, 170});  // inside kRight
    frame(two);
    EXPECT_THAT(m.selectedResults(), ElementsAre("right"));
    EXPECT_FALSE(m.touchedPosition().has_value());
    EXPECT_FALSE(tn.decodeSucceeded());
    EXPECT_EQ(lastDelivery().payload, "[\"right\"]");
    EXPECT_EQ(lastDelivery().mode, ScannerMode::oneOfMany);
    EXPECT_FALSE(lastOverlay().regions[0].isSelected.has_value());
    EXPECT_EQ(lastOverlay().regions[1].isSelected, std::optional<bool>(true));

    // No tap: the selection stands and shows.
    frame(two);
    EXPECT_THAT(m.selectedResults(), ElementsAre("right"));
    EXPECT_EQ(lastOverlay().regions[1].isSelected, std::optional<bool>(true));

    // A second tap on it deselects it; the success flag is only cleared by a new selection.
    tn.setDecodeSucceeded(true);
    m.setTouchedPosition(CGPoint{300, 170});
    frame(two);
    EXPECT_THAT(m.selectedResults(), IsEmpty());
    EXPECT_TRUE(tn.decodeSucceeded());
    EXPECT_EQ(lastOverlay().regions[1].isSelected, std::optional<bool>(false));
    EXPECT_EQ(lastDelivery().payload, "");
    EXPECT_THAT(lastDelivery().payloads.value(), IsEmpty());
    EXPECT_FALSE(m.touchedPosition().has_value());
}

// A tap that only an undecoded region contains waits for a later frame that decodes a code there.
TEST_F(MultiModeTest, TapOnUndecodedCodeStaysPending) {
    auto& m = make(ScannerMode::oneOfMany);
    m.setTouchedPosition(CGPoint{300, 170});
    frame({region("QR", kLeft, codeImage("left")), region("QR", kRight, blankImage()),
           region("QR", kLow, codeImage("low"))});
    EXPECT_THAT(m.selectedResults(), IsEmpty());
    EXPECT_EQ(m.touchedPosition(), (std::optional<CGPoint>(CGPoint{300, 170})));

    frame({region("QR", kLeft, codeImage("left")), region("QR", kRight, codeImage("right"))});
    EXPECT_THAT(m.selectedResults(), ElementsAre("right"));
    EXPECT_FALSE(m.touchedPosition().has_value());
}

TEST_F(MultiModeTest, TapInsideTwoCodesTogglesOnlyTheFirst) {
    auto& m = make(ScannerMode::oneOfMany);
    m.setTouchedPosition(CGPoint{100, 200});
    frame({region("QR", CGRect(0, 0, 200, 300), codeImage("first")),
           region("QR", CGRect(50, 150, 200, 300), codeImage("second"))});
    EXPECT_THAT(m.selectedResults(), ElementsAre("first"));
    EXPECT_FALSE(m.touchedPosition().has_value());
    EXPECT_EQ(lastOverlay().regions[0].isSelected, std::optional<bool>(true));
    EXPECT_FALSE(lastOverlay().regions[1].isSelected.has_value());
}

// A tap on the frame's only decoded code while it is selected: the tap removes it, and the lone-code
// delivery puts it back at the end of the selection.
TEST_F(MultiModeTest, TapOnLoneSelectedCodeMovesItToTheEnd) {
    auto& m = make(ScannerMode::oneOfMany);
    frame({region("QR", kLeft, codeImage("A"))});
    frame({region("QR", kLeft, codeImage("B"))});
    ASSERT_THAT(m.selectedResults(), ElementsAre("A", "B"));

    m.setTouchedPosition(CGPoint{50, 150});
    frame({region("QR", kLeft, codeImage("A")), region("QR", kRight, blankImage())});
    EXPECT_THAT(m.selectedResults(), ElementsAre("B", "A"));
    EXPECT_EQ(lastOverlay().regions[0].isSelected, std::optional<bool>(false));
    EXPECT_EQ(lastDelivery().payload, "A");
    EXPECT_EQ(lastDelivery().mode, ScannerMode::qrCode);
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre("B", "A"));

    // As the frame's only region it reads as selected all the same.
    m.setTouchedPosition(CGPoint{50, 150});
    frame({region("QR", kLeft, codeImage("B"))});
    EXPECT_THAT(m.selectedResults(), ElementsAre("A", "B"));
    EXPECT_EQ(lastOverlay().regions[0].isSelected, std::optional<bool>(true));
}

struct EdgeCase {
    const char* name;
    CGPoint tap;
    bool hits;
};
std::ostream& operator<<(std::ostream& os, const EdgeCase& c) { return os << c.name; }

class TapEdgeTest : public MultiModeTest, public ::testing::WithParamInterface<EdgeCase> {};

// Left and top edges belong to the rectangle, right and bottom edges do not.
TEST_P(TapEdgeTest, ContainmentAtTheEdges) {
    auto& m = make(ScannerMode::oneOfMany);
    m.setTouchedPosition(GetParam().tap);
    frame({region("QR", CGRect(100, 100, 200, 200), codeImage("edge")), region("QR", kLow, blankImage())});
    EXPECT_EQ(m.touchedPosition().has_value(), !GetParam().hits);
    // A hit selects it on the spot; a miss leaves it to the lone-code delivery, unmarked.
    EXPECT_EQ(lastOverlay().regions[0].isSelected.has_value(), GetParam().hits);
}

INSTANTIATE_TEST_SUITE_P(Edges, TapEdgeTest,
                         ::testing::Values(EdgeCase{"left", {100, 150}, true}, EdgeCase{"top", {150, 100}, true},
                                           EdgeCase{"topLeft", {100, 100}, true},
                                           EdgeCase{"right", {300, 150}, false},
                                           EdgeCase{"bottom", {150, 300}, false},
                                           EdgeCase{"justInsideRight", {299.999, 150}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Quotes, backslashes and control characters in selected payloads are escaped in the text form.
TEST_F(MultiModeTest, TextFormEscapesQuotesBackslashesAndControls) {
    auto& m = make(ScannerMode::oneOfMany);
    frame({region("QR", kLeft, codeImage("say \"hi\""))});
    frame({region("QR", kLeft, codeImage("C:\\dir"))});
    frame({region("QR", kLeft, codeImage("it's\tok\n"))});
    ASSERT_THAT(m.selectedResults(), ElementsAre("say \"hi\"", "C:\\dir", "it's\tok\n"));
    frame({region("QR", kLeft, blankImage())});
    EXPECT_EQ(lastDelivery().payload, R"(["say \"hi\"", "C:\\dir", "it\'s\tok\n"])");
}

// Payloads that differ only in Unicode normalisation are one payload for the selection.
TEST_F(MultiModeTest, SelectionComparesPayloadsByCanonicalEquivalence) {
    const std::string composed = "Caf\xC3\xA9";     // é as one code point
    const std::string decomposed = "Cafe\xCC\x81";  // e + combining acute
    auto& m = make(ScannerMode::oneOfMany);
    frame({region("QR", kLeft, codeImage(composed))});
    ASSERT_THAT(m.selectedResults(), ElementsAre(composed));

    // Shown in its other form, it reads as already selected and is not added again.
    frame({region("QR", kLeft, codeImage(decomposed)), region("QR", kRight, blankImage())});
    EXPECT_THAT(m.selectedResults(), ElementsAre(composed));
    EXPECT_EQ(lastOverlay().regions[0].decodedResult, decomposed);
    EXPECT_EQ(lastOverlay().regions[0].isSelected, std::optional<bool>(true));

    // A tap on the other form deselects it.
    m.setTouchedPosition(CGPoint{50, 150});
    frame({region("QR", kLeft, codeImage(decomposed)), region("QR", kRight, codeImage("x"))});
    EXPECT_THAT(m.selectedResults(), IsEmpty());
}

// ---------------------------------------------------------------------------------------------------------
// Mode 4: batch.

TEST_F(MultiModeTest, BatchKeepsOneEntryPerPayloadInFirstDecodingOrder) {
    auto& m = make(ScannerMode::batchInventory);
    auto& tn = TirnavelCore::TNManager::shared();
    tn.setDecodeSucceeded(true);
    m.setTouchedPosition(CGPoint{50, 150});

    // Two regions of one frame with the same payload: one batch entry, both drawn.
    frame({region("QR", kLeft, codeImage("P")), region("QR", kRight, codeImage("P"))});
    EXPECT_EQ(m.batchedInternces().size(), 1u);
    EXPECT_THAT(payloadsOf(lastOverlay().regions), ElementsAre("P", "P"));
    EXPECT_EQ(lastDelivery().payload, "");
    EXPECT_EQ(lastDelivery().mode, ScannerMode::batchInventory);
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre("P"));
    EXPECT_EQ(lastDelivery().image, nullptr);

    // A payload batched earlier is drawn again but not batched again.
    frame({region("BAR", kLeft, codeImage("Q", ZXing::BarcodeFormat::Code128)), region("QR", kRight, codeImage("P"))});
    EXPECT_THAT(payloadsOf(m.batchedInternces()), ElementsAre("P", "Q"));
    EXPECT_THAT(payloadsOf(lastOverlay().regions), ElementsAre("Q", "P"));
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre("P", "Q"));
    EXPECT_EQ(m.batchedInternces()[1].className, "BAR");

    // The whole batch goes with every frame, also when nothing decodes.
    frame({region("QR", kLeft, blankImage())});
    EXPECT_THAT(lastDelivery().payloads.value(), ElementsAre("P", "Q"));
    EXPECT_THAT(lastOverlay().regions, IsEmpty());
    EXPECT_TRUE(lastOverlay().valid);

    // Batching neither consumes taps nor touches the success flag.
    EXPECT_TRUE(m.touchedPosition().has_value());
    EXPECT_TRUE(tn.decodeSucceeded());
    EXPECT_EQ(delegate_->deliveries.size(), 3u);
}

TEST_F(MultiModeTest, BatchComparesPayloadsByCanonicalEquivalence) {
    auto& m = make(ScannerMode::batchInventory);
    frame({region("QR", kLeft, codeImage("\xC3\x85ngstr\xC3\xB6m")),          // Å, ö composed
           region("QR", kRight, codeImage("A\xCC\x8Angstro\xCC\x88m"))});     // A + ring, o + diaeresis
    ASSERT_EQ(m.batchedInternces().size(), 1u);
    EXPECT_EQ(m.batchedInternces()[0].decodedResult, "\xC3\x85ngstr\xC3\xB6m");
    EXPECT_EQ(lastOverlay().regions.size(), 2u);
}

// ---------------------------------------------------------------------------------------------------------
// Mode 5: centre target. The preview view's centre is (200, 400).

TEST_F(MultiModeTest, CentreDeliversFirstCentredCodeAndDrawsAllCentred) {
    make(ScannerMode::pivotView);
    auto& tn = TirnavelCore::TNManager::shared();
    tn.setDecodeSucceeded(false);
    frame({region("QR", kLeft, codeImage("off-centre")), region("QR", CGRect(150, 350, 100, 100), codeImage("second")),
           region("BAR", CGRect(100, 300, 200, 200), codeImage("third", ZXing::BarcodeFormat::Code128))});
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    EXPECT_EQ(lastDelivery().payload, "second");
    EXPECT_EQ(lastDelivery().mode, ScannerMode::pivotView);
    EXPECT_FALSE(lastDelivery().payloads.has_value());
    EXPECT_EQ(lastDelivery().image, nullptr);
    EXPECT_THAT(payloadsOf(lastOverlay().regions), ElementsAre("second", "third"));
    EXPECT_TRUE(tn.decodeSucceeded());
    EXPECT_THAT(manager_->selectedResults(), IsEmpty());
    EXPECT_THAT(manager_->batchedInternces(), IsEmpty());
}

TEST_F(MultiModeTest, CentreWithNothingCentredDeliversEmptyPayload) {
    auto& m = make(ScannerMode::pivotView);
    TirnavelCore::TNManager::shared().setDecodeSucceeded(false);
    m.setTouchedPosition(CGPoint{200, 400});
    frame({region("QR", kLeft, codeImage("a")), region("QR", CGRect(150, 350, 100, 100), blankImage())});
    EXPECT_EQ(lastDelivery().payload, "");
    EXPECT_FALSE(lastDelivery().payloads.has_value());
    EXPECT_THAT(lastOverlay().regions, IsEmpty());
    EXPECT_FALSE(TirnavelCore::TNManager::shared().decodeSucceeded());
    EXPECT_TRUE(m.touchedPosition().has_value());
}

struct CentreEdgeCase {
    const char* name;
    CGRect rect;
    bool centred;
};
std::ostream& operator<<(std::ostream& os, const CentreEdgeCase& c) { return os << c.name; }

class CentreEdgeTest : public MultiModeTest, public ::testing::WithParamInterface<CentreEdgeCase> {};

TEST_P(CentreEdgeTest, CentreOnTheEdges) {
    make(ScannerMode::pivotView);
    frame({region("QR", GetParam().rect, codeImage("edge"))});
    EXPECT_EQ(lastDelivery().payload, GetParam().centred ? "edge" : "");
    EXPECT_EQ(lastOverlay().regions.size(), GetParam().centred ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Edges, CentreEdgeTest,
                         ::testing::Values(CentreEdgeCase{"leftEdge", CGRect(200, 300, 100, 200), true},
                                           CentreEdgeCase{"topEdge", CGRect(100, 400, 200, 100), true},
                                           CentreEdgeCase{"rightEdge", CGRect(100, 300, 100, 200), false},
                                           CentreEdgeCase{"bottomEdge", CGRect(100, 300, 200, 100), false},
                                           CentreEdgeCase{"emptyRect", CGRect(200, 400, 0, 0), false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The centre follows the preview view as laid out at the time of the frame.
TEST_F(MultiModeTest, CentreFollowsThePreviewViewFrame) {
    make(ScannerMode::pivotView);
    const std::vector<Inference> regions = {region("QR", CGRect(0, 0, 100, 100), codeImage("corner"))};
    frame(regions);
    EXPECT_EQ(lastDelivery().payload, "");
    preview_->setFrame(CGRect(0, 0, 100, 100));  // centre (50, 50)
    frame(regions);
    EXPECT_EQ(lastDelivery().payload, "corner");
}

// A manager made without a preview view has no centre: nothing is centred, and nothing breaks.
TEST_F(MultiModeTest, CentreWithoutPreviewViewCentresNothing) {
    preview_ = nullptr;
    make(ScannerMode::pivotView);
    frame({region("QR", CGRect(-1e6, -1e6, 2e6, 2e6), codeImage("anywhere"))});
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    EXPECT_EQ(lastDelivery().payload, "");
    EXPECT_THAT(lastOverlay().regions, IsEmpty());
}

// Frames from the camera's own thread: the centre test runs on the main queue while the frame waits, so the
// delivery made on the frame thread already sees the centred code.
TEST_F(MultiModeTest, CentreTestRunsOnMainQueueForFramesFromAnotherThread) {
    make(ScannerMode::pivotView);
    const std::vector<Inference> regions = {region("QR", kLeft, codeImage("left")),
                                            region("QR", CGRect(150, 350, 100, 100), codeImage("centre"))};
    std::atomic<bool> done{false};
    std::thread frameThread([&] {
        manager_->processResultForMultipleImages(regions);
        done = true;
        DispatchQueue::main().wake();
    });
    DispatchQueue::main().runUntil([&] { return done.load(); });
    frameThread.join();
    DispatchQueue::main().drain();
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    EXPECT_EQ(lastDelivery().payload, "centre");
    EXPECT_THAT(payloadsOf(lastOverlay().regions), ElementsAre("centre"));
    ASSERT_EQ(manager_->overlayView()->objectOverlays.size(), 1u);
    EXPECT_EQ(manager_->overlayView()->objectOverlays[0].borderRect, CGRect(150, 350, 100, 100));
}

// ---------------------------------------------------------------------------------------------------------
// Delivery contract shared by the modes.

struct ModeCase {
    const char* name;
    ScannerMode mode;
};
std::ostream& operator<<(std::ostream& os, const ModeCase& c) { return os << c.name; }

class DeliveryContractTest : public MultiModeTest, public ::testing::WithParamInterface<ModeCase> {};

// One delivery and one overlay call per frame, with the location of the moment and never an image.
TEST_P(DeliveryContractTest, OneDeliveryAndOneOverlayCallPerFrame) {
    manager_ = std::make_shared<RecordingManager>(preview_, GetParam().mode, TirnavelCore::OverlayViewApperance::standard,
                                                  false, UIColor::white(), UIColor::white(), UIColor::white(),
                                                  UIColor::white(), /*locationNeed=*/true);
    manager_->setDelegate(delegate_);
    manager_->setLocation(CLLocation{48.2, 16.37});
    frame({region("QR", CGRect(150, 350, 100, 100), codeImage("one")),
           region("QR", kLeft, codeImage("two")), region("QR", kLow, blankImage())});
    ASSERT_EQ(delegate_->deliveries.size(), 1u);
    EXPECT_EQ(lastDelivery().location, (std::optional<CLLocation>(CLLocation{48.2, 16.37})));
    EXPECT_EQ(lastDelivery().image, nullptr);
    EXPECT_EQ(lastDelivery().mode, GetParam().mode);
    ASSERT_EQ(manager_->overlayCalls.size(), 1u);
    EXPECT_EQ(lastOverlay().size, (CGSize{0, 0}));
    EXPECT_TRUE(lastOverlay().valid);
    for (const auto& code : lastOverlay().regions) {
        EXPECT_TRUE(code.decodedResult.has_value());
        EXPECT_EQ(code.confidence, 0.25f);  // the copy keeps the detection's fields
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DeliveryContractTest,
                         ::testing::Values(ModeCase{"select", ScannerMode::oneOfMany},
                                           ModeCase{"batch", ScannerMode::batchInventory},
                                           ModeCase{"centre", ScannerMode::pivotView}),
                         [](const auto& info) { return std::string(info.param.name); });

// The region list handed in is not changed: the modes work on copies.
TEST_F(MultiModeTest, RegionListIsLeftUnchanged) {
    make(ScannerMode::oneOfMany);
    const std::vector<Inference> regions = {region("QR", kLeft, codeImage("a"))};
    manager_->processResultForMultipleImages(regions);
    EXPECT_FALSE(regions[0].decodedResult.has_value());
    EXPECT_FALSE(regions[0].isSelected.has_value());
}


// ---------------------------------------------------------------------------------------------------------
// Whole frames: real codes in a 1200 x 800 frame, a fixed detector pointing at them, a 600 x 400 preview
// whose centre (300, 200) is the frame's centre.

struct Box {
    float ymin, xmin, ymax, xmax;
};
// tools/fixture_recipes/detector_multi_three.json: QR left, QR over the centre, barcode right.
const Box kThree[] = {{0.30f, 0.05f, 0.70f, 0.30f}, {0.30f, 0.375f, 0.70f, 0.625f}, {0.35f, 0.68f, 0.65f, 0.95f}};
// tools/fixture_recipes/detector_multi_centre.json: QR left; a barcode whose box reaches the centre only with
// the 30-unit widening of barcode regions; a QR code whose box starts just left of the centre.
const Box kCentre[] = {{0.30f, 0.02f, 0.70f, 0.22f}, {0.35f, 0.25f, 0.65f, 0.49f}, {0.25f, 0.495f, 0.75f, 0.80f}};

struct Drawn {
    ZXing::BarcodeFormat format;
    std::string text;
    int width, height;
};
const Drawn kAlpha{ZXing::BarcodeFormat::QRCode, "TN-ALPHA", 240, 240};
const Drawn kBravo{ZXing::BarcodeFormat::QRCode, "TN-BRAVO", 240, 240};
const Drawn kCharlie{ZXing::BarcodeFormat::Code128, "TN-C128", 300, 100};
const CGPoint kTapAlpha{105, 200}, kTapBravo{300, 200}, kTapCharlie{480, 200};

// The frame with each box either holding its code (unscaled, centred on white) or left as background.
std::shared_ptr<CVPixelBuffer> scene(const Box (&boxes)[3], const std::vector<std::optional<Drawn>>& codes) {
    cv::Mat frame(800, 1200, CV_8UC4, cv::Scalar(150, 160, 170, 255));
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (!codes[i]) continue;
        const Box& b = boxes[i];
        const cv::Rect box(int(b.xmin * frame.cols), int(b.ymin * frame.rows), int((b.xmax - b.xmin) * frame.cols),
                           int((b.ymax - b.ymin) * frame.rows));
        frame(box).setTo(cv::Scalar(255, 255, 255, 255));
        const cv::Mat code = enginetest::renderCode(codes[i]->format, codes[i]->text, codes[i]->width, codes[i]->height);
        const cv::Rect at(box.x + (box.width - code.cols) / 2, box.y + (box.height - code.rows) / 2, code.cols,
                          code.rows);
        code.copyTo(frame(at));
    }
    return enginetest::makeFrame(frame);
}

class MultiModeFramesTest : public ::testing::Test {
protected:
    void SetUp() override { env_ = std::make_unique<enginetest::EngineEnvironment>(); }
    void TearDown() override {
        manager_.reset();
        env_.reset();
    }

    RecordingManager& start(const std::string& detector, ScannerMode mode) {
        if (!enginetest::hasFixture(detector)) ADD_FAILURE() << "missing fixture " << detector;
        EXPECT_TRUE(env_->installDetector(detector));
        manager_ = env_->makeManager<RecordingManager>(mode, CGSize{600, 400});
        EXPECT_TRUE(manager_->hasInterpreter());
        return *manager_;
    }
    void feed(const std::shared_ptr<CVPixelBuffer>& frame, bool onFrameThread = true) {
        if (onFrameThread)
            enginetest::feedOnFrameThread(*manager_, {frame});
        else
            enginetest::feedOnMainThread(*manager_, {frame});
    }
    enginetest::Delivery last() const { return env_->delegate->deliveries().back(); }
    std::vector<std::shared_ptr<UIColor>> boxColours() const {
        std::vector<std::shared_ptr<UIColor>> out;
        for (const auto& box : manager_->overlayView()->objectOverlays) out.push_back(box.color);
        return out;
    }

    std::unique_ptr<enginetest::EngineEnvironment> env_;
    std::shared_ptr<RecordingManager> manager_;
};

// Select-by-tap over six frames from the camera's thread: nothing selected, a tap selects, lone codes
// join under their own kind, a tap on a code that does not decode waits, and then deselects.
TEST_F(MultiModeFramesTest, SelectByTapAcrossFrames) {
    auto& m = start("detector_multi_three.tflite", ScannerMode::oneOfMany);
    const auto normal = TirnavelCore::drovantaBoundingBoxColor(), multi = TirnavelCore::drovantaMultiBoundingBoxColor();
    const auto full = scene(kThree, {kAlpha, kBravo, kCharlie});

    feed(full);
    ASSERT_EQ(env_->delegate->size(), 1u);
    EXPECT_EQ(last().payload, "");
    EXPECT_EQ(last().scannerMode, ScannerMode::oneOfMany);
    EXPECT_THAT(last().payloads.value(), IsEmpty());
    EXPECT_EQ(last().image, nullptr);
    EXPECT_THAT(payloadsOf(m.overlayCalls.back().regions), ElementsAre("TN-ALPHA", "TN-BRAVO", "TN-C128"));
    ASSERT_EQ(boxColours().size(), 3u);
    EXPECT_EQ(*boxColours()[1], *multi);

    m.setTouchedPosition(kTapBravo);
    feed(full);
    EXPECT_THAT(m.selectedResults(), ElementsAre("TN-BRAVO"));
    EXPECT_EQ(last().payload, "[\"TN-BRAVO\"]");
    EXPECT_FALSE(m.touchedPosition().has_value());
    ASSERT_EQ(boxColours().size(), 3u);
    EXPECT_EQ(*boxColours()[0], *multi);
    EXPECT_EQ(*boxColours()[1], *normal);
    EXPECT_EQ(*boxColours()[2], *multi);

    feed(scene(kThree, {kAlpha, std::nullopt, std::nullopt}));
    EXPECT_EQ(last().payload, "TN-ALPHA");
    EXPECT_EQ(last().scannerMode, ScannerMode::qrCode);
    EXPECT_THAT(last().payloads.value(), ElementsAre("TN-BRAVO", "TN-ALPHA"));
    ASSERT_EQ(boxColours().size(), 1u);
    EXPECT_EQ(*boxColours()[0], *normal);

    feed(scene(kThree, {std::nullopt, std::nullopt, kCharlie}));
    EXPECT_EQ(last().payload, "TN-C128");
    EXPECT_EQ(last().scannerMode, ScannerMode::barCode);
    EXPECT_THAT(last().payloads.value(), ElementsAre("TN-BRAVO", "TN-ALPHA", "TN-C128"));

    m.setTouchedPosition(kTapBravo);
    feed(scene(kThree, {kAlpha, std::nullopt, kCharlie}));
    EXPECT_EQ(m.touchedPosition(), std::optional<CGPoint>(kTapBravo));
    EXPECT_EQ(last().payload, R"(["TN-BRAVO", "TN-ALPHA", "TN-C128"])");
    EXPECT_EQ(last().scannerMode, ScannerMode::oneOfMany);

    feed(full);
    EXPECT_FALSE(m.touchedPosition().has_value());
    EXPECT_THAT(m.selectedResults(), ElementsAre("TN-ALPHA", "TN-C128"));
    EXPECT_EQ(last().payload, R"(["TN-ALPHA", "TN-C128"])");
    const auto& codes = m.overlayCalls.back().regions;
    ASSERT_EQ(codes.size(), 3u);
    EXPECT_EQ(codes[0].isSelected, std::optional<bool>(true));
    EXPECT_EQ(codes[1].isSelected, std::optional<bool>(false));
    EXPECT_EQ(codes[2].isSelected, std::optional<bool>(true));
    EXPECT_EQ(env_->delegate->size(), 6u);
    EXPECT_EQ(m.overlayCalls.size(), 6u);
}

// Regions that are found but do not decode: one delivery with nothing selected, and an empty overlay.
TEST_F(MultiModeFramesTest, SelectWhenNothingDecodes) {
    auto& m = start("detector_multi_three.tflite", ScannerMode::oneOfMany);
    m.setTouchedPosition(kTapAlpha);
    feed(scene(kThree, {std::nullopt, std::nullopt, std::nullopt}), /*onFrameThread=*/false);
    ASSERT_EQ(env_->delegate->size(), 1u);
    EXPECT_EQ(last().payload, "");
    EXPECT_THAT(last().payloads.value(), IsEmpty());
    ASSERT_EQ(m.overlayCalls.size(), 1u);
    EXPECT_THAT(m.overlayCalls.back().regions, IsEmpty());
    EXPECT_TRUE(m.overlayCalls.back().valid);
    EXPECT_THAT(m.overlayView()->objectOverlays, IsEmpty());
    EXPECT_TRUE(m.touchedPosition().has_value());
}

// Batch over frames arriving on the main thread: distinct payloads in first-decoding order, duplicates in
// one frame batched once but drawn twice, and the whole batch sent with every frame.
TEST_F(MultiModeFramesTest, BatchAcrossFrames) {
    auto& m = start("detector_multi_three.tflite", ScannerMode::batchInventory);
    feed(scene(kThree, {kBravo, kAlpha, std::nullopt}), false);
    EXPECT_THAT(last().payloads.value(), ElementsAre("TN-BRAVO", "TN-ALPHA"));

    feed(scene(kThree, {kAlpha, kAlpha, kCharlie}), false);
    EXPECT_THAT(payloadsOf(m.batchedInternces()), ElementsAre("TN-BRAVO", "TN-ALPHA", "TN-C128"));
    EXPECT_THAT(payloadsOf(m.overlayCalls.back().regions), ElementsAre("TN-ALPHA", "TN-ALPHA", "TN-C128"));
    EXPECT_EQ(m.overlayView()->objectOverlays.size(), 3u);
    EXPECT_EQ(last().payload, "");
    EXPECT_EQ(last().scannerMode, ScannerMode::batchInventory);

    feed(scene(kThree, {std::nullopt, std::nullopt, std::nullopt}), false);
    EXPECT_THAT(last().payloads.value(), ElementsAre("TN-BRAVO", "TN-ALPHA", "TN-C128"));
    EXPECT_THAT(m.overlayView()->objectOverlays, IsEmpty());
    EXPECT_EQ(env_->delegate->size(), 3u);
    // The batch leaves uploads alone.
    EXPECT_EQ(TirnavelCore::TNManager::shared().uploadCount(), 0u);
}

// Centre target, on the frame thread and on the main thread: the barcode reaches the centre through its
// widening and the QR code after it also holds the centre; the first of them is delivered, both are drawn.
class CentreFramesTest : public MultiModeFramesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CentreFramesTest, SecondAndThirdCodesHoldTheCentre) {
    auto& m = start("detector_multi_centre.tflite", ScannerMode::pivotView);
    auto& tn = TirnavelCore::TNManager::shared();
    const Drawn left{ZXing::BarcodeFormat::QRCode, "TN-LEFT", 220, 220};
    const Drawn middle{ZXing::BarcodeFormat::Code128, "TN-MID", 260, 100};
    const Drawn right{ZXing::BarcodeFormat::QRCode, "TN-RIGHT", 300, 300};

    tn.setDecodeSucceeded(false);
    feed(scene(kCentre, {left, middle, right}), GetParam());
    ASSERT_EQ(env_->delegate->size(), 1u);
    EXPECT_EQ(last().payload, "TN-MID");
    EXPECT_EQ(last().scannerMode, ScannerMode::pivotView);
    EXPECT_FALSE(last().payloads.has_value());
    EXPECT_EQ(last().image, nullptr);
    EXPECT_THAT(payloadsOf(m.overlayCalls.back().regions), ElementsAre("TN-MID", "TN-RIGHT"));
    EXPECT_EQ(m.overlayView()->objectOverlays.size(), 2u);
    EXPECT_TRUE(tn.decodeSucceeded());

    // Without the barcode the next centred code is the answer.
    feed(scene(kCentre, {left, std::nullopt, right}), GetParam());
    EXPECT_EQ(last().payload, "TN-RIGHT");

    // Nothing decodable at the centre.
    tn.setDecodeSucceeded(false);
    feed(scene(kCentre, {left, std::nullopt, std::nullopt}), GetParam());
    EXPECT_EQ(last().payload, "");
    EXPECT_THAT(m.overlayView()->objectOverlays, IsEmpty());
    EXPECT_FALSE(tn.decodeSucceeded());
    EXPECT_THAT(m.selectedResults(), IsEmpty());
    EXPECT_THAT(m.batchedInternces(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Threads, CentreFramesTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "frameThread" : "mainThread"); });

}  // namespace
