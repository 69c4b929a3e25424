// Overlay boxes: posted to the main queue in order, coloured by scanner mode, selection and validity.
#include "support/EngineFixtures.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "TirnavelCore/ImageConversions.hpp"
#include "TirnavelCore/TNManager.hpp"
#include "UIKit/UIFont.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

using namespace enginetest;
using TirnavelCore::FUNTIONTYPE;
using TirnavelCore::ObjectOverlay;
using TirnavelCore::ScannerMode;

namespace {

// Checks how drawAfterPerformingCalculations turns detected regions into overlay boxes. The tests
// build regions, call the manager and then drain the main queue by hand, because the overlay's
// boxes, redraw count and log lines change only during that drain. Reading the overlay before the
// drain therefore shows the old state, which two tests rely on. The fixture holds the manager and
// its overlay separately, so the overlay can still be inspected after the manager is released. A
// parameterised table covers the colour choice.
Inference region(CGRect boundingRect, std::optional<bool> isSelected = std::nullopt) {
    Inference i;
    i.confidence = 0.25f;
    i.className = "QR";
    // Differs from the bounding rects the tests pass in, so a box built from this field would fail
    // the borderRect checks. The red displayColor below works the same way: no test expects red in
    // a finished box.
    i.rect = CGRect(0, 0, 10, 10);
    i.boundingRect = boundingRect;
    i.displayColor = UIColor::red();
    i.outputImage = UIImage::empty();
    i.isSelected = isSelected;
    return i;
}

enum class Colour { normal, multi, clear };

// Maps a table entry to the real colour object at test time, so the table holds plain enum values.
// The trailing nullptr is reached only by a value outside the enum, and callers dereference the
// result without a check.
std::shared_ptr<UIColor> colourOf(Colour c) {
    switch (c) {
    case Colour::normal: return TirnavelCore::drovantaBoundingBoxColor();
    case Colour::multi: return TirnavelCore::drovantaMultiBoundingBoxColor();
    case Colour::clear: return UIColor::clear();
    }
    return nullptr;
}

// Gives each test a fresh environment, a manager in qrCode mode and that manager's overlay. A
// failed ASSERT in SetUp keeps the test body from running, so the bodies use both pointers
// unchecked.
class EngineOverlayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(env.installDetectorBytes(Data(600, 0x5A)));  // no detector needed
        manager = env.makeManager(ScannerMode::qrCode);
        overlay = manager->overlayView();
        ASSERT_TRUE(overlay);
        // The colour expectations can tell normal from multi only while these two colours differ.
        ASSERT_NE(*TirnavelCore::drovantaBoundingBoxColor(), *TirnavelCore::drovantaMultiBoundingBoxColor());
        // Drops lines logged during setup, so tests can compare the whole log with what their own
        // draw produced.
        env.log.clear();
    }
    // Returns a copy, so a snapshot taken before a second draw stays unchanged and can be compared
    // with the later one.
    std::vector<ObjectOverlay> drawn() const { return overlay->objectOverlays; }

    EngineEnvironment env;
    std::shared_ptr<TirnavelBarCodeManager> manager;
    std::shared_ptr<TirnavelCore::OverlayView> overlay;
};

TEST_F(EngineOverlayTest, EmptyListClearsAndRedrawsWithoutBoxes) {
    // A leftover box makes the clearing visible; with an empty overlay the test could not tell
    // clearing from doing nothing.
    overlay->objectOverlays.push_back({"old", CGRect(1, 2, 3, 4), {}, UIColor::red(), nullptr});
    // Setup may already have requested redraws, so the tests compare against this baseline and not
    // against zero.
    const auto redraws = overlay->displayRequests();
    manager->drawAfterPerformingCalculations({}, CGSize{0, 0}, false);
    EXPECT_EQ(drawn().size(), 1u) << "view work waits for the main queue";

    DispatchQueue::main().drain();
    EXPECT_TRUE(drawn().empty());
    EXPECT_EQ(overlay->displayRequests(), redraws + 1) << "one redraw request, no hand-over";
    EXPECT_TRUE(env.log.lines().empty());
}

TEST_F(EngineOverlayTest, OneValidRegionGivesOneUnlabelledBoxInItsPreviewRect) {
    const auto redraws = overlay->displayRequests();
    manager->drawAfterPerformingCalculations({region(CGRect(50, 200, 150, 400))}, CGSize{0, 0}, true);
    DispatchQueue::main().drain();

    const auto boxes = drawn();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].name, "");
    EXPECT_EQ(boxes[0].borderRect, CGRect(50, 200, 150, 400));
    EXPECT_EQ(boxes[0].nameStringSize, (CGSize{0, 0}));
    EXPECT_EQ(*boxes[0].color, *TirnavelCore::drovantaBoundingBoxColor());
    ASSERT_TRUE(boxes[0].font);
    EXPECT_EQ(boxes[0].font->pointSize, 14);
    EXPECT_EQ(boxes[0].font->weight, UIFontWeightMedium);
    // One request comes from clearing the old boxes and one from handing over the new ones; the
    // empty list stops after the first.
    EXPECT_EQ(overlay->displayRequests(), redraws + 2);

    const auto lines = env.log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "BOUNDING Rect: (50.0, 200.0, 150.0, 400.0)");
    EXPECT_EQ(lines[0].kind, FUNTIONTYPE::overlay);
    EXPECT_TRUE(lines[0].onMainThread);
}

struct ColourCase {
    const char* name;
    ScannerMode mode;
    // One entry per region, where nullopt means the region carries no selection state. The
    // expected list runs parallel to it and must have the same length.
    std::vector<std::optional<bool>> selected;
    bool valid;
    std::vector<Colour> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ColourCase. Failure output then shows the case name.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class EngineOverlayColourTest : public EngineOverlayTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(EngineOverlayColourTest, BoxColourFollowsModeSelectionAndValidity) {
    const ColourCase& c = GetParam();
    manager->setScannerType(c.mode);
    std::vector<Inference> regions;
    // Spaces the regions 10 apart at width 5, giving x = 0, 10, 20 for three regions, so the rect
    // check below also catches swapped boxes.
    for (std::size_t i = 0; i < c.selected.size(); ++i)
        regions.push_back(region(CGRect(10.0 * i, 0, 5, 5), c.selected[i]));
    manager->drawAfterPerformingCalculations(regions, CGSize{0, 0}, c.valid);
    DispatchQueue::main().drain();

    const auto boxes = drawn();
    // Must be fatal, since the loop indexes regions and expected by box position.
    ASSERT_EQ(boxes.size(), c.expected.size());
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(boxes[i].borderRect, regions[i].boundingRect);
        EXPECT_EQ(*boxes[i].color, *colourOf(c.expected[i]));
    }
}

using C = Colour;
// Validity wins over the rest: an invalid result gives clear boxes even when selected. The multi
// colour needs oneOfMany and more than one region, and goes to those not selected as true: {false,
// true, nullopt} gives multi, normal, multi. A single region stays normal. The case names become
// test name suffixes, so they must be unique and use only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineOverlayColourTest,
    ::testing::Values(
        ColourCase{"QrValid", ScannerMode::qrCode, {std::nullopt}, true, {C::normal}},
        ColourCase{"QrInvalid", ScannerMode::qrCode, {std::nullopt}, false, {C::clear}},
        ColourCase{"BatchUnselected", ScannerMode::batchInventory, {false, std::nullopt}, true, {C::normal, C::normal}},
        ColourCase{"CentreUnselected", ScannerMode::pivotView, {false}, true, {C::normal}},
        ColourCase{"SelectOneUnselected", ScannerMode::oneOfMany, {false}, true, {C::normal}},
        ColourCase{"SelectOneAbsent", ScannerMode::oneOfMany, {std::nullopt}, true, {C::normal}},
        ColourCase{"SelectTwo", ScannerMode::oneOfMany, {true, std::nullopt}, true, {C::normal, C::multi}},
        ColourCase{"SelectThree", ScannerMode::oneOfMany, {false, true, std::nullopt}, true,
                   {C::multi, C::normal, C::multi}},
        ColourCase{"SelectTwoInvalid", ScannerMode::oneOfMany, {false, false}, false, {C::clear, C::clear}},
        ColourCase{"SelectTwoSelectedInvalid", ScannerMode::oneOfMany, {true, true}, false, {C::clear, C::clear}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineOverlayTest, ImageSizeDoesNotChangeTheBoxes) {
    const std::vector<Inference> regions{region(CGRect(1, 2, 3, 4)), region(CGRect(5, 6, 7, 8))};
    manager->drawAfterPerformingCalculations(regions, CGSize{0, 0}, true);
    DispatchQueue::main().drain();
    const auto small = drawn();
    // Same regions with another image size. This draw must also replace the first one's boxes,
    // otherwise the count would be 4 against 2.
    manager->drawAfterPerformingCalculations(regions, CGSize{1080, 1920}, true);
    DispatchQueue::main().drain();
    const auto large = drawn();
    ASSERT_EQ(small.size(), large.size());
    for (std::size_t i = 0; i < small.size(); ++i) {
        EXPECT_EQ(small[i].borderRect, large[i].borderRect);
        EXPECT_EQ(*small[i].color, *large[i].color);
    }
}

TEST_F(EngineOverlayTest, BoxesAreHandedOverOnceInRegionOrder) {
    const auto redraws = overlay->displayRequests();
    manager->drawAfterPerformingCalculations(
        {region(CGRect(1, 1, 1, 1)), region(CGRect(2, 2, 2, 2)), region(CGRect(3, 3, 3, 3))}, CGSize{}, true);
    DispatchQueue::main().drain();
    const auto boxes = drawn();
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].borderRect, CGRect(1, 1, 1, 1));
    EXPECT_EQ(boxes[1].borderRect, CGRect(2, 2, 2, 2));
    EXPECT_EQ(boxes[2].borderRect, CGRect(3, 3, 3, 3));
    // Still two requests for three boxes: the boxes arrive as one batch, where a redraw per box
    // would add four.
    EXPECT_EQ(overlay->displayRequests(), redraws + 2);
    EXPECT_THAT(env.log.messages(),
                ::testing::ElementsAre("BOUNDING Rect: (1.0, 1.0, 1.0, 1.0)", "BOUNDING Rect: (2.0, 2.0, 2.0, 2.0)",
                                       "BOUNDING Rect: (3.0, 3.0, 3.0, 3.0)"));
}

// Both calls are queued before anything runs. The second call's clearing step removes the first
// call's box, and the valid colour shows that each call keeps its own validity flag.
TEST_F(EngineOverlayTest, SecondCallInARowLeavesOnlyItsBox) {
    manager->drawAfterPerformingCalculations({region(CGRect(1, 1, 1, 1))}, CGSize{}, false);
    manager->drawAfterPerformingCalculations({region(CGRect(9, 9, 9, 9))}, CGSize{}, true);
    DispatchQueue::main().drain();
    const auto boxes = drawn();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].borderRect, CGRect(9, 9, 9, 9));
    EXPECT_EQ(*boxes[0].color, *TirnavelCore::drovantaBoundingBoxColor());
}

TEST_F(EngineOverlayTest, ScannerModeIsReadWhenTheBoxIsBuilt) {
    manager->setScannerType(ScannerMode::oneOfMany);
    manager->drawAfterPerformingCalculations({region(CGRect(1, 1, 1, 1)), region(CGRect(2, 2, 2, 2))}, CGSize{},
                                             true);
    // Changes the mode between posting and draining. Had the mode been captured at the call, two
    // unselected regions under oneOfMany would both get the multi colour.
    manager->setScannerType(ScannerMode::qrCode);
    DispatchQueue::main().drain();
    for (const auto& box : drawn()) EXPECT_EQ(*box.color, *TirnavelCore::drovantaBoundingBoxColor());
}

TEST_F(EngineOverlayTest, PostedStepsDoNothingOnceTheManagerIsReleased) {
    manager->drawAfterPerformingCalculations({region(CGRect(1, 1, 1, 1))}, CGSize{}, true);
    std::weak_ptr<TirnavelBarCodeManager> weak = manager;
    // Drops the last strong reference while the steps are still queued; the drain must then
    // neither log nor touch the overlay, which the fixture keeps alive.
    manager.reset();
    EXPECT_TRUE(weak.expired()) << "posted work does not keep the manager";
    DispatchQueue::main().drain();
    EXPECT_TRUE(env.log.lines().empty());
    EXPECT_TRUE(overlay->objectOverlays.empty());
}

TEST_F(EngineOverlayTest, CallFromFrameThreadReturnsBeforeTheMainQueueRuns) {
    overlay->objectOverlays.push_back({"old", CGRect(1, 2, 3, 4), {}, UIColor::red(), nullptr});
    std::thread frameThread([&] {
        manager->drawAfterPerformingCalculations({region(CGRect(5, 5, 5, 5))}, CGSize{}, true);
    });
    // The queue is drained on this thread only after the join, so a call that waited for the main
    // queue would hang here. Joining first also makes the by-reference capture and the following
    // reads free of races.
    frameThread.join();
    ASSERT_EQ(drawn().size(), 1u);
    EXPECT_EQ(drawn()[0].name, "old");

    DispatchQueue::main().drain();
    ASSERT_EQ(drawn().size(), 1u);
    EXPECT_EQ(drawn()[0].borderRect, CGRect(5, 5, 5, 5));
    ASSERT_EQ(env.log.lines().size(), 1u);
    // The log line comes from the posted step, so it reports the main thread although the call was
    // made on another.
    EXPECT_TRUE(env.log.lines()[0].onMainThread);
}

}  // namespace
