// The scene generator: every symbology it draws renders to a symbol that reads back, scenes are a pure
// function of (seed, index), labels lie inside the frame, and the far-crop pairs have the shapes the
// super-resolution training expects.
#include "SceneGen.hpp"

// Checks the generator through its public functions, using fixed seeds so that each run sees the
// same scenes. Symbols are rendered, enlarged and read back with zxing-cpp, while whole scenes are
// compared pixel by pixel or checked against their labels. The generators here share one empty
// background set, and the tests that need real typefaces are skipped on machines without font
// files.
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <random>
#include <set>

namespace {

using scenegen::Backgrounds;
using scenegen::Generator;
using scenegen::Options;

// No pictures: procedural backgrounds only, so the tests do not depend on installed wallpapers.
const Backgrounds& noPictures() {
    // Generator stores a reference to its backgrounds, so they have to outlive it. A
    // function-level static lives until the program ends, which a temporary passed to the
    // constructor would not.
    static Backgrounds b;
    return b;
}

// Readers add check digits to EAN/UPC payloads, report an EAN-13 with a leading 0 as UPC-A (without it),
// and may drop Codabar's start and stop letters.
bool samePayload(const std::string& format, const std::string& written, const std::string& read) {
    // For a string of zeros only, find_first_not_of gives npos; the min turns that into the full
    // length, so the result is empty.
    auto strip = [](std::string s) { return s.erase(0, std::min(s.find_first_not_of('0'), s.size())); };
    if (format.rfind("EAN", 0) == 0 || format.rfind("UPC", 0) == 0) {
        std::string w = strip(written), r = strip(read);
        // "0123456" read as "01234565" becomes "123456" and "1234565": a prefix with one extra
        // digit, so it matches. The prefix test comes first, which guarantees that the unsigned
        // subtraction cannot wrap.
        return r.rfind(w, 0) == 0 && r.size() - w.size() <= 1;
    }
    // Compares only what lies between the first and last letters: for "A123B", both "123" and
    // "A123B" are accepted as read.
    if (format == "Codabar") return read.find(written.substr(1, written.size() - 2)) != std::string::npos;
    return read == written;
}

class SymbologyTest : public ::testing::TestWithParam<std::pair<std::string, int>> {};

TEST_P(SymbologyTest, RendersARandomPayloadThatReadsBack) {
    const auto& [format, classId] = GetParam();
    // Created outside the loop, so the five trials draw successive payloads from one stream
    // instead of repeating the first.
    std::mt19937_64 rng(5);
    int read = 0;
    for (int trial = 0; trial < 5; ++trial) {
        std::string text = scenegen::randomPayload(format, rng);
        bool linear = false;
        cv::Mat modules = scenegen::renderSymbol(format, text, 4, &linear);
        // Must stop the test here, since cv::resize throws on an empty picture.
        ASSERT_FALSE(modules.empty()) << format << " '" << text << "'";
        // Class 1 also covers DataMatrix, PDF417 and Aztec, which are not linear, so the class
        // alone cannot decide.
        EXPECT_EQ(linear, classId == 1 && format != "DataMatrix" && format != "PDF417" && format != "Aztec");
        // Four pixels per module, a quiet zone, and bars given height for 1D codes.
        cv::Mat big;
        // Nearest-neighbour scaling keeps the module edges hard. A 21-module symbol becomes 84
        // pixels wide, and the 40-pixel border, ten modules on each side, brings it to 164.
        cv::resize(modules, big, cv::Size(modules.cols * 4, linear ? 120 : modules.rows * 4), 0, 0, cv::INTER_NEAREST);
        cv::Mat img;
        cv::copyMakeBorder(big, img, 40, 40, 40, 40, cv::BORDER_CONSTANT, cv::Scalar(255));
        // No row stride is passed, so the rows must lie back to back, as they do in the picture
        // copyMakeBorder has just allocated.
        auto res = ZXing::ReadBarcode(ZXing::ImageView(img.data, img.cols, img.rows, ZXing::ImageFormat::Lum));
        ASSERT_TRUE(res.isValid()) << format << " '" << text << "'";
        EXPECT_TRUE(samePayload(format, text, res.text())) << format << " wrote '" << text << "' read '" << res.text() << "'";
        ++read;
    }
    EXPECT_EQ(read, 5);
}

INSTANTIATE_TEST_SUITE_P(EveryFormat, SymbologyTest, ::testing::ValuesIn(scenegen::formats()),
                         [](const auto& info) {
                             std::string n = info.param.first;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "EAN-13" becomes "EAN13".
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

TEST(SceneGenTest, UnknownFormatOrUnencodablePayloadGivesNothing) {
    EXPECT_TRUE(scenegen::renderSymbol("NoSuchFormat", "x", -1).empty());
    EXPECT_TRUE(scenegen::renderSymbol("EAN-13", "not digits", -1).empty());
    // The largest QR code holds 2953 bytes at its weakest error correction, so 5000 letters fit at
    // no level.
    EXPECT_TRUE(scenegen::renderSymbol("QRCode", std::string(5000, 'a'), 8).empty());
}

TEST(SceneGenTest, SceneIsAFunctionOfSeedAndIndex) {
    // Two separate generators share seed 77, so equality cannot come from state kept inside one
    // object.
    Generator a(77, noPictures(), Options{}), b(77, noPictures(), Options{}), other(78, noPictures(), Options{});
    for (std::uint64_t index : {0u, 5u}) {
        auto s1 = a.scene(index), s2 = b.scene(index);
        // cv::norm needs pictures of equal size, so a mismatch has to end the test before the
        // pixel comparison.
        ASSERT_EQ(s1.bgr.size(), s2.bgr.size());
        EXPECT_EQ(cv::norm(s1.bgr, s2.bgr, cv::NORM_INF), 0.0);
        ASSERT_EQ(s1.symbols.size(), s2.symbols.size());
        for (std::size_t i = 0; i < s1.symbols.size(); ++i) {
            EXPECT_EQ(s1.symbols[i].text, s2.symbols[i].text);
            EXPECT_EQ(s1.symbols[i].box, s2.symbols[i].box);
        }
    }
    auto x = a.scene(3), y = other.scene(3);
    // Frame sizes may differ between seeds; the size test comes first so that cv::norm runs only
    // on matching pictures.
    EXPECT_TRUE(x.bgr.size() != y.bgr.size() || cv::norm(x.bgr, y.bgr, cv::NORM_INF) > 0);
}

TEST(SceneGenTest, LabelsLieInsideTheFrameAndMatchTheirClass) {
    Generator gen(3, noPictures(), Options{});
    int symbols = 0, negatives = 0;
    for (std::uint64_t i = 0; i < 24; ++i) {
        auto sc = gen.scene(i);
        ASSERT_FALSE(sc.bgr.empty());
        ASSERT_EQ(sc.bgr.type(), CV_8UC3);
        negatives += sc.negative;
        // Holds in both directions: a scene marked negative has no symbols, and a scene without
        // symbols must be marked.
        EXPECT_EQ(sc.negative, sc.symbols.empty());
        const double shortSide = std::min(sc.bgr.cols, sc.bgr.rows);
        for (const auto& s : sc.symbols) {
            ++symbols;
            EXPECT_GE(s.box.x, -1e-6);
            EXPECT_GE(s.box.y, -1e-6);
            EXPECT_LE(s.box.x + s.box.width, sc.bgr.cols + 1e-6);
            EXPECT_LE(s.box.y + s.box.height, sc.bgr.rows + 1e-6);
            EXPECT_GT(s.box.width, 0);
            EXPECT_GT(s.box.height, 0);
            EXPECT_NEAR(s.shortSideFraction, std::min(s.box.width, s.box.height) / shortSide, 1e-9);
            EXPECT_EQ(s.classId, s.format == "QRCode" ? 0 : 1);
        }
    }
    // More than 24 symbols over 24 scenes means more than one per scene on average, so the checks
    // in the loop cannot pass merely because there was nothing to check.
    EXPECT_GT(symbols, 24);
    EXPECT_GT(negatives, 0);
}

TEST(SceneGenTest, MildScenesKeepCodesLarge) {
    Options mild;
    mild.mild = true;
    Generator gen(9, noPictures(), mild);
    // The fraction is measured on the label box: on a frame whose shorter side is 1000 pixels, the
    // box must be at least 20 pixels on its shorter side.
    for (std::uint64_t i = 0; i < 12; ++i)
        for (const auto& s : gen.scene(i).symbols) EXPECT_GE(s.shortSideFraction, 0.02) << s.format;
}

TEST(SceneGenTest, ListedFormatsAreTheOnlyOnesDrawnAndUnknownOnesAreRefused) {
    Options only;
    only.onlyFormats = {"Aztec", "DataMatrix"};
    Generator gen(4, noPictures(), only);
    std::set<std::string> seen;
    for (std::uint64_t i = 0; i < 24; ++i)
        for (const auto& s : gen.scene(i).symbols) {
            seen.insert(s.format);
            EXPECT_EQ(s.classId, 1) << s.format;
        }
    // Equality checks two things: nothing outside the list was drawn, and each listed symbology
    // turned up at least once.
    EXPECT_EQ(seen, (std::set<std::string>{"Aztec", "DataMatrix"}));

    Options bad;
    bad.onlyFormats = {"Aztec", "NoSuchFormat"};
    // One known name beside the unknown one does not help; the constructor itself refuses the set,
    // before any scene is made.
    EXPECT_THROW(Generator(4, noPictures(), bad), std::invalid_argument);
}

// Print in real typefaces comes from a stream of its own: the labels stay those of the scene without it, so
// earlier training and evaluation sets are unchanged.
TEST(SceneGenTest, PrintedTextAddsPrintAndKeepsTheRestOfTheScene) {
    const auto faces = scenegen::Typefaces::find({"/usr/share/fonts"});
    if (faces.empty()) GTEST_SKIP() << "no font files under /usr/share/fonts";
    Options printed;
    printed.printedText = 1;
    printed.typefaces = faces;
    // Still asks for print on every scene but has no typeface to set it in. Its scenes must equal
    // the plain ones exactly.
    Options noFaces = printed;
    noFaces.typefaces = scenegen::Typefaces::find({"/no/such/folder"});
    EXPECT_TRUE(noFaces.typefaces.empty());

    Generator plain(21, noPictures(), Options{}), withPrint(21, noPictures(), printed),
        withoutFaces(21, noPictures(), noFaces);
    int changed = 0;
    for (std::uint64_t i = 0; i < 4; ++i) {
        const auto a = plain.scene(i), b = withPrint.scene(i), c = withoutFaces.scene(i);
        EXPECT_EQ(a.negative, b.negative);
        ASSERT_EQ(a.symbols.size(), b.symbols.size());
        for (std::size_t k = 0; k < a.symbols.size(); ++k) {
            EXPECT_EQ(a.symbols[k].text, b.symbols[k].text);
            EXPECT_EQ(a.symbols[k].box, b.symbols[k].box);
        }
        ASSERT_EQ(a.bgr.size(), b.bgr.size());
        changed += cv::norm(a.bgr, b.bgr, cv::NORM_INF) > 0;
        EXPECT_EQ(cv::norm(a.bgr, c.bgr, cv::NORM_INF), 0.0) << "no typeface: nothing to print";
    }
    // One of the four scenes may come out unchanged, although print is asked for on each.
    EXPECT_GE(changed, 3);
}

TEST(SceneGenTest, PrintedTextPatchHoldsInkOnPaper) {
    std::mt19937_64 rng(3);
    // Placed before the skip so that the case without typefaces is checked on machines without
    // fonts too.
    EXPECT_TRUE(scenegen::printedTextPatch(rng, 200, scenegen::Typefaces{}).empty());
    const auto faces = scenegen::Typefaces::find({"/usr/share/fonts"});
    if (faces.empty()) GTEST_SKIP() << "no font files under /usr/share/fonts";
    for (int trial = 0; trial < 8; ++trial) {
        const cv::Mat p = scenegen::printedTextPatch(rng, 240, faces);
        ASSERT_EQ(p.type(), CV_8UC3);
        EXPECT_EQ(p.cols, 240);
        cv::Mat grey;
        cv::cvtColor(p, grey, cv::COLOR_BGR2GRAY);
        double lo = 0, hi = 0;
        cv::minMaxLoc(grey, &lo, &hi);
        EXPECT_GT(hi - lo, 60) << "glyphs stand out from the paper";
    }
}

TEST(SceneGenTest, FarCropPairsHaveTheRunnerShapes) {
    Generator gen(4, noPictures(), Options{});
    for (std::uint64_t i = 0; i < 4; ++i) {
        auto fc = gen.farCrop(i, 128);
        ASSERT_FALSE(fc.input.empty());
        EXPECT_EQ(fc.input.size(), cv::Size(128, 128));
        EXPECT_EQ(fc.input.type(), CV_8UC3);
        EXPECT_EQ(fc.target.size(), cv::Size(128, 128));
        EXPECT_EQ(fc.target.type(), CV_8UC1);
        EXPECT_FALSE(fc.text.empty());
        // Far: the crop is small, as the chain sees it before its 3x upscale.
        EXPECT_LT(std::max(fc.crop.cols, fc.crop.rows), 260);
        // The clean target keeps more contrast than the damaged input.
        cv::Mat grey;
        // The input is RGB, unlike the BGR scenes, so the conversion code differs from the one
        // used for the printed patch.
        cv::cvtColor(fc.input, grey, cv::COLOR_RGB2GRAY);
        cv::Scalar mi, si, mt, st;
        cv::meanStdDev(grey, mi, si);
        cv::meanStdDev(fc.target, mt, st);
        // Contrast is measured as standard deviation. The factor leaves some room: with an input
        // deviation of 50, the target has to exceed 40.
        EXPECT_GT(st[0], si[0] * 0.8);
    }
}

}  // namespace
