/*
 * Exercises image sizing, bitmap contexts, the view tree and view rendering, mostly by reading
 * back single pixels whose colour follows from simple arithmetic. Images are built from small
 * solid or patterned bitmaps, drawn into a UIGraphicsImageContext or placed in a view tree, and
 * turned into a CGImage whose pixels are compared with RGBA8 values. Probe pixels sit right beside
 * an expected edge, so a shift of one pixel fails. Where blending, gamma or premultiplied alpha
 * causes rounding, the comparison allows a difference of 1 per channel; elsewhere it is exact.
 */
#include "CoreImage/CoreImage.hpp"
#include "UIKit/UIColor.hpp"
#include "UIKit/UIFont.hpp"
#include "UIKit/UIImage.hpp"
#include "UIKit/UIView.hpp"
#include "support/ImageFixtures.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

const RGBA8 kWhite{255, 255, 255, 255};
const RGBA8 kRed{255, 0, 0, 255};
const RGBA8 kClear{0, 0, 0, 0};

// The white background makes uncovered pixels read as kWhite, so a test can tell "nothing drawn
// here" from a drawn colour. The frame starts at the origin, so subview frames on the canvas equal
// pixel positions at scale 1.
std::shared_ptr<UIView> whiteCanvas(double w, double h) {
    auto canvas = UIView::make(CGRect(0, 0, w, h));
    canvas->setBackgroundColor(UIColor::white());
    return canvas;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// UIImage

TEST(UIImageTest, SizeIsPixelsOverScaleWithSidewaysOrientationsSwapped) {
    auto cg = fixtures::solidImage(40, 20, kRed);
    struct Case {
        double scale;
        UIImageOrientation orientation;
        CGSize size;
    };
    // The size is pixels divided by scale, then swapped for the sideways orientations. With scale
    // 4 and rightMirrored, 40 x 20 pixels become 10 x 5 points and then 5 x 10. Mirroring alone,
    // as in upMirrored, leaves the size as it is.
    const Case cases[] = {
        {1, UIImageOrientation::up, {40, 20}},
        {2, UIImageOrientation::up, {20, 10}},
        {1, UIImageOrientation::down, {40, 20}},
        {1, UIImageOrientation::upMirrored, {40, 20}},
        {1, UIImageOrientation::left, {20, 40}},
        {1, UIImageOrientation::right, {20, 40}},
        {4, UIImageOrientation::rightMirrored, {5, 10}},
        {1, UIImageOrientation::leftMirrored, {20, 40}},
    };
    for (const auto& c : cases) {
        auto image = UIImage::withCGImage(cg, c.scale, c.orientation);
        // An assertion that stops the test is needed here, because the next line dereferences the
        // image.
        ASSERT_TRUE(image);
        EXPECT_EQ(image->size(), c.size) << "scale " << c.scale << " orientation " << static_cast<int>(c.orientation);
    }
    // An image backed by a CIImage follows the same rule without a bitmap: 40 x 20 at scale 2
    // gives 20 x 10.
    auto ci = UIImage::withCIImage(CIImage::withCGImage(cg), 2);
    ASSERT_TRUE(ci);
    EXPECT_EQ(ci->size(), (CGSize{20, 10}));
    // The empty image is a real object with zero size and neither backing, so callers can ask for
    // its size without a null check.
    EXPECT_EQ(UIImage::empty()->size(), (CGSize{0, 0}));
    EXPECT_FALSE(UIImage::empty()->cgImage());
    EXPECT_FALSE(UIImage::empty()->ciImage());
}

TEST(UIImageTest, RejectsMissingBitmapsAndBadScales) {
    auto cg = fixtures::solidImage(2, 2, kRed);
    EXPECT_FALSE(UIImage::withCGImage(nullptr));
    EXPECT_FALSE(UIImage::withCIImage(nullptr));
    // A scale divides the pixel size, so zero and NaN would give meaningless sizes, a negative one
    // negative sizes, and infinity a zero size for a real bitmap. Both factories must answer with
    // null for these.
    for (double scale : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(UIImage::withCGImage(cg, scale)) << scale;
        EXPECT_FALSE(UIImage::withCIImage(CIImage::withCGImage(cg), scale)) << scale;
    }
}

// ---------------------------------------------------------------------------------------------------------
// UIGraphicsImageContext

TEST(ImageContext, ClearsToWhiteWhenOpaqueAndToTransparentOtherwise) {
    UIGraphicsImageContext opaque(CGSize{3, 2}, true, 1);
    UIGraphicsImageContext clear(CGSize{3, 2}, false, 1);
    ASSERT_TRUE(opaque.context());
    ASSERT_TRUE(clear.context());
    // Pixel (2, 1) is the last one of a 3 x 2 bitmap, so the check also shows that clearing
    // reached the end of the buffer.
    EXPECT_EQ(opaque.image()->cgImage()->pixel(2, 1), kWhite);
    EXPECT_EQ(clear.image()->cgImage()->pixel(2, 1), kClear);
    // The pixel layout is part of the contract: code that reads the context's bytes depends on
    // alpha being last and already multiplied into the colours.
    EXPECT_EQ(clear.context()->bitmapInfo(),
              (CGBitmapInfo{CGImageAlphaInfo::premultipliedLast, CGImageByteOrderInfo::orderDefault}));
}

TEST(ImageContext, WorksInPointsAtItsScale) {
    // Sizes given in points are multiplied by the scale: 10 x 5 points at scale 2 make a bitmap of
    // 20 x 10 pixels.
    UIGraphicsImageContext ctx(CGSize{10, 5}, false, 2);
    ASSERT_TRUE(ctx.context());
    EXPECT_EQ(ctx.context()->width(), 20u);
    EXPECT_EQ(ctx.context()->height(), 10u);
    // Points 5 to 10 become pixel columns 10 to 19, which is why column 9 must stay clear and
    // column 10 must be red below.
    ctx.fill(CGRect(5, 0, 5, 5), 1, 0, 0, 1);  // right half, in points
    ctx.draw(*fixtures::solidUIImage(1, 1, {0, 0, 255, 255}), CGRect(0, 0, 1, 1));  // one point = 2x2 pixels
    auto image = ctx.image();
    ASSERT_TRUE(image);
    // The resulting image carries the context's scale, so its size in points comes back as 10 x 5
    // and not as 20 x 10.
    EXPECT_EQ(image->scale(), 2);
    EXPECT_EQ(image->size(), (CGSize{10, 5}));
    const auto& cg = *image->cgImage();
    EXPECT_EQ(cg.pixel(9, 9), kClear);
    EXPECT_EQ(cg.pixel(10, 0), kRed);
    // The one-point square covers pixels 0 and 1 in both directions. Pixel (1, 1) is its last blue
    // one, and (2, 2) is the first beyond it.
    EXPECT_EQ(cg.pixel(1, 1), (RGBA8{0, 0, 255, 255}));
    EXPECT_EQ(cg.pixel(2, 2), kClear);
}

TEST(ImageContext, NoContextForEmptyOrHostileSizes) {
    const double inf = std::numeric_limits<double>::infinity();
    // Each entry breaks one condition: a zero or negative side, a zero or negative scale, a value
    // that is not finite, or a size too large to allocate. 1e12 x 1e12 would be 1e24 pixels, more
    // than a 64-bit count can hold.
    const struct {
        CGSize size;
        double scale;
    } cases[] = {{{0, 10}, 1}, {{10, 0}, 1}, {{-5, 10}, 1}, {{10, 10}, 0}, {{std::nan(""), 1}, 1},
                 {{inf, 10}, 1}, {{1e12, 1e12}, 1}, {{10, 10}, -1}};
    for (const auto& c : cases) {
        UIGraphicsImageContext ctx(c.size, true, c.scale);
        EXPECT_FALSE(ctx.context()) << c.size.width << "x" << c.size.height << " @" << c.scale;
        // The failure shows up as a null context and a null image, not as an exception, so
        // constructing the object must succeed for each of these sizes.
        EXPECT_FALSE(ctx.image());
        ctx.fill(CGRect(0, 0, 1, 1), 1, 1, 1, 1);  // harmless without a context
        ctx.draw(*fixtures::solidUIImage(1, 1, kRed), CGRect(0, 0, 1, 1));
    }
}

TEST(ImageContext, DrawsOrientedImagesUpright) {
    // Stored 2 x 1: red, blue. Shown turned clockwise (.right) it stands 1 x 2 with red on top.
    auto stored = fixtures::makeImage(2, 1, fixtures::rgbaStraight(), [](std::size_t x, std::size_t) {
        return x == 0 ? kRed : RGBA8{0, 0, 255, 255};
    });
    const RGBA8 kBlue{0, 0, 255, 255};
    struct Case {
        UIImageOrientation orientation;
        RGBA8 top, bottom;
    };
    // A turn to the left puts the stored right end, blue, on top. The mirrored variants flip that
    // order, so leftMirrored has red on top like right, and rightMirrored has blue on top like
    // left.
    const Case cases[] = {{UIImageOrientation::right, kRed, kBlue}, {UIImageOrientation::left, kBlue, kRed},
                          {UIImageOrientation::leftMirrored, kRed, kBlue},
                          {UIImageOrientation::rightMirrored, kBlue, kRed}};
    for (const auto& c : cases) {
        auto image = UIImage::withCGImage(stored, 1, c.orientation);
        // The image reports its displayed size, 1 x 2 here, although the stored bitmap is 2 x 1.
        // Using the stored size for the context would squeeze the result.
        UIGraphicsImageContext ctx(image->size(), false, 1);
        ctx.draw(*image, CGRect(CGPoint{0, 0}, image->size()));
        auto out = ctx.image()->cgImage();
        ASSERT_EQ(out->width(), 1u);
        ASSERT_EQ(out->height(), 2u);
        EXPECT_EQ(out->pixel(0, 0), c.top) << static_cast<int>(c.orientation);
        EXPECT_EQ(out->pixel(0, 1), c.bottom) << static_cast<int>(c.orientation);
    }
}

TEST(ImageContext, EveryOrientationMapsTheStoredQuadrants) {
    // Stored A B / C D; what each orientation shows, row by row.
    const RGBA8 A{255, 0, 0, 255}, B{0, 255, 0, 255}, C{0, 0, 255, 255}, D{255, 255, 0, 128};
    auto stored = fixtures::makeImage(2, 2, fixtures::bgraPremultiplied(), [&](std::size_t x, std::size_t y) {
        return y == 0 ? (x == 0 ? A : B) : (x == 0 ? C : D);
    });
    using O = UIImageOrientation;
    // For the orientation right, the stored picture turns a quarter clockwise: its left column,
    // read from the bottom up, becomes the top row C A, and its right column becomes D B.
    const struct {
        O orientation;
        RGBA8 shown[4];
    } cases[] = {
        {O::up, {A, B, C, D}},           {O::upMirrored, {B, A, D, C}}, {O::down, {D, C, B, A}},
        {O::downMirrored, {C, D, A, B}}, {O::right, {C, A, D, B}},      {O::left, {B, D, A, C}},
        {O::leftMirrored, {A, C, B, D}}, {O::rightMirrored, {D, B, C, A}},
    };
    for (const auto& c : cases) {
        UIGraphicsImageContext ctx(CGSize{2, 2}, false, 1);
        ctx.draw(*UIImage::withCGImage(stored, 1, c.orientation), CGRect(0, 0, 2, 2));
        auto out = ctx.image()->cgImage();
        // The index runs row by row: i = 2 gives x = 0 and y = 1, the lower left pixel.
        for (std::size_t i = 0; i < 4; ++i)
            EXPECT_TRUE(fixtures::near(out->pixel(i % 2, i / 2), c.shown[i], 1))
                << "orientation " << static_cast<int>(c.orientation) << " pixel " << i;
    }
}

TEST(ImageContext, DrawsCoreImageBackedImages) {
    // Gamma 2 squares the normalised channel: 128 / 255 is about 0.502, squared about 0.252, which
    // is 64 of 255. Channels at 0 and 255 stay where they are. The picture exists as a recipe
    // until it is drawn, so a correct 64 shows that drawing evaluated it.
    auto ci = CIImage::withCGImage(fixtures::solidImage(2, 2, {0, 128, 255, 255}))->applyingGamma(2);
    UIGraphicsImageContext ctx(CGSize{2, 2}, false, 1);
    ctx.draw(*UIImage::withCIImage(ci), CGRect(0, 0, 2, 2));
    EXPECT_TRUE(fixtures::near(ctx.image()->cgImage()->pixel(1, 1), {0, 64, 255, 255}, 1));
}

// ---------------------------------------------------------------------------------------------------------
// View tree and rendering

TEST(ViewTree, AddMoveRemoveAndOrder) {
    auto root = UIView::make(CGRect(0, 0, 10, 10));
    auto other = UIView::make(CGRect(0, 0, 10, 10));
    // Empty frames are enough here, since only the parent and child links are examined and nothing
    // is rendered.
    auto a = UIView::make(CGRect()), b = UIView::make(CGRect());
    root->addSubview(a);
    root->addSubview(b);
    // The list runs from back to front, with the latest addition last; rendering relies on this
    // order.
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{a, b}));
    EXPECT_EQ(a->superview(), root);

    // Moving to the front means moving to the end of the list, so a now follows b.
    root->bringSubviewToFront(a);
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{b, a}));
    root->bringSubviewToFront(other);  // not a subview: nothing happens
    EXPECT_EQ(root->subviews().size(), 2u);

    other->addSubview(a);  // moves: a view has one parent
    // The old parent's list has to lose the view as well; otherwise it would be drawn under two
    // parents.
    EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{b}));
    EXPECT_EQ(a->superview(), other);

    root->addSubview(b);  // re-adding moves it to the front, without a duplicate
    EXPECT_EQ(root->subviews().size(), 1u);

    b->removeFromSuperview();
    EXPECT_TRUE(root->subviews().empty());
    // Removal has to clear both directions, the parent's list and the child's link to its parent.
    EXPECT_FALSE(b->superview());
    b->removeFromSuperview();  // already detached: harmless
}

TEST(ViewTree, RefusesCyclesAndSelf) {
    auto root = UIView::make(CGRect());
    auto child = UIView::make(CGRect());
    auto grandchild = UIView::make(CGRect());
    root->addSubview(child);
    child->addSubview(grandchild);
    // Accepting this would close a ring from root through child and grandchild back to root.
    // Parents own their subviews, so the ring would never be freed, and walking down the tree
    // would never end. A view under itself is the shortest such ring.
    grandchild->addSubview(root);
    grandchild->addSubview(grandchild);
    child->addSubview(nullptr);
    EXPECT_TRUE(grandchild->subviews().empty());
    EXPECT_FALSE(root->superview());
}

TEST(ViewTree, RemovingAViewOnlyItsParentHoldsIsSafe) {
    auto root = UIView::make(CGRect());
    root->addSubview(UIView::make(CGRect()));
    // The only owner is the parent's list; the call must not touch the view after it is released.
    root->subviews().front()->removeFromSuperview();
    EXPECT_TRUE(root->subviews().empty());
}

TEST(ViewRender, BackgroundsAndSubviewsAtTheirFramesBackToFront) {
    // The red square covers pixels 5 to 14 in both directions, the nested green one 7 to 10, and
    // the translucent band rows 12 to 19 over the full width. The probes below sit on these
    // borders.
    auto canvas = whiteCanvas(20, 20);
    auto red = UIView::make(CGRect(5, 5, 10, 10));
    red->setBackgroundColor(UIColor::red());
    auto green = UIView::make(CGRect(2, 2, 4, 4));  // nested: at (7, 7) on the canvas
    green->setBackgroundColor(UIColor::green());
    red->addSubview(green);
    auto halfBlack = UIView::make(CGRect(0, 12, 20, 8));  // added last: over the red square
    halfBlack->setBackgroundColor(UIColor::black()->withAlphaComponent(0.5));
    canvas->addSubview(red);
    canvas->addSubview(halfBlack);

    auto image = UIImage::fromView(*canvas);
    ASSERT_TRUE(image && image->cgImage());
    const auto& cg = *image->cgImage();
    ASSERT_EQ(cg.width(), 20u);
    EXPECT_EQ(cg.pixel(4, 4), kWhite);
    EXPECT_EQ(cg.pixel(5, 5), kRed);
    EXPECT_EQ(cg.pixel(7, 7), (RGBA8{0, 255, 0, 255}));
    // (10, 10) is the last green pixel, and (11, 11) is red again, which fixes both the offset and
    // the extent of the nested view.
    EXPECT_EQ(cg.pixel(10, 10), (RGBA8{0, 255, 0, 255}));
    EXPECT_EQ(cg.pixel(11, 11), kRed);
    // Column 15 is the first one right of the red square, and row 11 the last one above the dark
    // band, so the canvas shows through.
    EXPECT_EQ(cg.pixel(15, 11), kWhite);
    EXPECT_TRUE(fixtures::near(cg.pixel(0, 19), {128, 128, 128, 255}, 1));  // half black over white
    EXPECT_TRUE(fixtures::near(cg.pixel(10, 12), {128, 0, 0, 255}, 1));     // half black over red
}

TEST(ViewRender, FromViewOfAnEmptyViewIsTheEmptyImage) {
    // One zero side is enough to leave nothing to render, even with a height of 50. The result is
    // an empty image, not null, so callers may dereference it.
    auto image = UIImage::fromView(*UIView::make(CGRect(0, 0, 0, 50)));
    ASSERT_TRUE(image);
    EXPECT_FALSE(image->cgImage());
    EXPECT_EQ(image->size(), (CGSize{0, 0}));
}

// A 100 x 40 image (50 x 20 for the scaling modes) in a 100 x 100 image view on a white canvas: which
// rectangle the red image covers for each content mode.
struct ContentModeCase {
    // Used as the suffix of the generated test name, so it has to be unique and limited to
    // letters, digits and underscores, as GoogleTest requires.
    const char* name;
    UIViewContentMode mode;
    std::size_t imageW, imageH;
    CGRect covered;  // in canvas pixels
};

class ImageViewContentModeTest : public ::testing::TestWithParam<ContentModeCase> {};

TEST_P(ImageViewContentModeTest, PlacesTheImageAsTheModeSays) {
    const auto& c = GetParam();
    auto canvas = whiteCanvas(100, 100);
    auto view = std::make_shared<UIImageView>(CGRect(0, 0, 100, 100));
    view->setImage(fixtures::solidUIImage(c.imageW, c.imageH, kRed));
    view->setContentMode(c.mode);
    canvas->addSubview(view);
    auto cg = UIImage::fromView(*canvas)->cgImage();
    ASSERT_TRUE(cg);
    for (std::size_t y = 0; y < 100; ++y)
        for (std::size_t x = 0; x < 100; ++x) {
            // Testing the pixel's centre avoids ties at the edges: for a rectangle from 25 to 75,
            // column 25 is tested at 25.5 and lies inside, while column 75 is tested at 75.5 and
            // lies outside.
            bool inside = c.covered.contains(CGPoint{x + 0.5, y + 0.5});
            // Stopping at the first wrong pixel keeps a misplaced image from printing up to 10000
            // failures.
            ASSERT_EQ(cg->pixel(x, y), inside ? kRed : kWhite) << "(" << x << ", " << y << ")";
        }
}

// Aspect fit scales by the smaller of 100 / 50 and 100 / 20, giving 100 x 40 with 30 rows left
// above and below. Aspect fill takes the larger, 5, giving 250 x 100, of which the canvas shows
// the middle 100 columns. The modes that do not scale only move the image: bottomRight starts at
// 100 - 50 = 50 and 100 - 20 = 80.
INSTANTIATE_TEST_SUITE_P(
    Modes, ImageViewContentModeTest,
    ::testing::Values(
        // The centre mode keeps the image's own size: 30 white rows above and below.
        ContentModeCase{"center", UIViewContentMode::center, 100, 40, CGRect(0, 30, 100, 40)},
        ContentModeCase{"centerSmall", UIViewContentMode::center, 50, 20, CGRect(25, 40, 50, 20)},
        ContentModeCase{"scaleToFill", UIViewContentMode::scaleToFill, 50, 20, CGRect(0, 0, 100, 100)},
        ContentModeCase{"scaleAspectFit", UIViewContentMode::scaleAspectFit, 50, 20, CGRect(0, 30, 100, 40)},
        ContentModeCase{"scaleAspectFill", UIViewContentMode::scaleAspectFill, 50, 20, CGRect(0, 0, 100, 100)},
        ContentModeCase{"topLeft", UIViewContentMode::topLeft, 50, 20, CGRect(0, 0, 50, 20)},
        ContentModeCase{"bottomRight", UIViewContentMode::bottomRight, 50, 20, CGRect(50, 80, 50, 20)},
        ContentModeCase{"top", UIViewContentMode::top, 50, 20, CGRect(25, 0, 50, 20)},
        ContentModeCase{"right", UIViewContentMode::right, 50, 20, CGRect(50, 40, 50, 20)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ViewRender, ImageViewWithoutImageDrawsOnlyItsBackground) {
    auto view = std::make_shared<UIImageView>(CGRect(0, 0, 4, 4));
    view->setBackgroundColor(UIColor::green());
    // The empty image is an object without a bitmap, so the view has to cope with that case as
    // well as with a null image.
    view->setImage(UIImage::empty());
    auto cg = UIImage::fromView(*view)->cgImage();
    EXPECT_EQ(cg->pixel(2, 2), (RGBA8{0, 255, 0, 255}));
}

TEST(ColourAndFont, Constructors) {
    // Dereferencing compares colour values; comparing the pointers would test object identity
    // instead.
    EXPECT_EQ(*UIColor::red(), UIColor(1, 0, 0, 1));
    EXPECT_EQ(*UIColor::clear(), UIColor(0, 0, 0, 0));
    EXPECT_EQ(*UIColor::white()->withAlphaComponent(0.25), UIColor(1, 1, 1, 0.25));
    auto font = UIFont::systemFont(17, UIFontWeightBold);
    EXPECT_EQ(font->pointSize, 17);
    EXPECT_EQ(font->weight, UIFontWeightBold);
}
