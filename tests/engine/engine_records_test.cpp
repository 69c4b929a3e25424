/*
 * Checks the plain value types that the scan engine passes around. Raw tensor bytes are turned
 * into typed arrays, mode texts are mapped to enum cases and back, and freshly made records are
 * compared field by field with their expected starting values. Tables of cases cover the byte
 * counts and the mode texts, where the inputs on the boundary matter, while the other tests build
 * a record or two and inspect them. The tests share no state, so they can run in any order.
 */
#include "Public/PublicEnum/PublicEnum.hpp"
#include "Public/Struct/PublicStruct.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

// Copies the floats in the host's own byte order, which is the layout arrayFromBytes reads back;
// two floats give 8 bytes.
Data bytesOf(const std::vector<float>& floats) {
    Data bytes(floats.size() * sizeof(float));
    // An empty vector may hand out a null pointer, and memcpy must not be given one even for a
    // length of zero.
    if (!bytes.empty()) std::memcpy(bytes.data(), floats.data(), bytes.size());
    return bytes;
}

// ---- Array from bytes ----

struct ByteCountCase {
    // Length of the buffer under test. In the two fields below, nullopt means that the conversion
    // must refuse this length.
    std::size_t bytes;
    std::optional<std::size_t> boxes;   // as BoundingBox (stride 16)
    std::optional<std::size_t> scores;  // as OutScore (stride 4)
};

class ArrayFromBytesCounts : public ::testing::TestWithParam<ByteCountCase> {};

// Converts one buffer to four record types. A length is accepted only as a whole multiple of the
// record size: 20 bytes make five 4-byte scores, but one box and 4 bytes over, so the box
// conversion gives nothing rather than one box.
TEST_P(ArrayFromBytesCounts, WholeRecordsOrNothing) {
    const auto& c = GetParam();
    // The fill value does not matter, because only the element counts are looked at.
    const Data bytes(c.bytes, 0x41);
    const auto boxes = arrayFromBytes<BoundingBox>(bytes);
    const auto scores = arrayFromBytes<OutScore>(bytes);
    const auto counts = arrayFromBytes<DetectedBox>(bytes);
    const auto classes = arrayFromBytes<DetectedBoxType>(bytes);
    // Presence is asserted before the sizes, since dereferencing an empty optional below would be
    // undefined.
    ASSERT_EQ(boxes.has_value(), c.boxes.has_value());
    ASSERT_EQ(scores.has_value(), c.scores.has_value());
    if (c.boxes) {
        EXPECT_EQ(boxes->size(), *c.boxes);
    }
    if (c.scores) {
        EXPECT_EQ(scores->size(), *c.scores);
        // DetectedBox and DetectedBoxType are held to the score's numbers, which pins them to
        // 4-byte records as well.
        ASSERT_TRUE(counts && classes);
        EXPECT_EQ(counts->size(), *c.scores);
        EXPECT_EQ(classes->size(), *c.scores);
    } else {
        // The condition is true as soon as one of the two converts, so both have to refuse lengths
        // such as 3 and 33.
        EXPECT_FALSE(counts || classes);
    }
}

// The lengths lie on and beside the two strides: 20 suits only the 4-byte records, 33 is one byte
// past two boxes, and 64 suits both as 4 x 16 and 16 x 4.
INSTANTIATE_TEST_SUITE_P(Records, ArrayFromBytesCounts,
                         ::testing::Values(ByteCountCase{0, 0, 0},  // empty buffer: empty array, not nothing
                                           ByteCountCase{16, 1, 4}, ByteCountCase{20, std::nullopt, 5},
                                           ByteCountCase{4, std::nullopt, 1},
                                           ByteCountCase{3, std::nullopt, std::nullopt},
                                           ByteCountCase{33, std::nullopt, std::nullopt},
                                           ByteCountCase{64, 4, 16}));

// The members are named after a position and a size but hold two corners. Code that reads width as
// an extent would get the box wrong, because it is the lower edge, ymax.
TEST(ArrayFromBytes, BoxFieldsHoldTheTensorOrderYminXminYmaxXmax) {
    const auto boxes = arrayFromBytes<BoundingBox>(bytesOf({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f}));
    ASSERT_TRUE(boxes);
    ASSERT_EQ(boxes->size(), 2u);
    EXPECT_EQ((*boxes)[0].xPosition, 0.1f);  // ymin
    EXPECT_EQ((*boxes)[0].yPosition, 0.2f);  // xmin
    EXPECT_EQ((*boxes)[0].width, 0.3f);      // ymax
    EXPECT_EQ((*boxes)[0].height, 0.4f);     // xmax
    // The second box starts at the fifth float, so these two checks show that boxes follow each
    // other every 16 bytes without a gap.
    EXPECT_EQ((*boxes)[1].xPosition, 0.5f);
    EXPECT_EQ((*boxes)[1].height, 0.8f);
}

TEST(ArrayFromBytes, FloatsComeBackBitExact) {
    const std::vector<float> values{-3.0f, 0.0f, 1.0f / 3.0f, 5.0f, -0.0f};
    const auto floats = arrayFromBytes<float>(bytesOf(values));
    ASSERT_TRUE(floats);
    ASSERT_EQ(floats->size(), values.size());
    // Bytes are compared because -0.0f == 0.0f is true, so a lost sign bit would go unnoticed with
    // ordinary equality.
    EXPECT_EQ(std::memcmp(floats->data(), values.data(), values.size() * sizeof(float)), 0);
}

TEST(ArrayFromBytes, ArrayOwnsItsCopy) {
    auto buffer = std::make_unique<Data>(bytesOf({0.25f, 0.75f}));
    const auto scores = arrayFromBytes<OutScore>(*buffer);
    ASSERT_TRUE(scores);
    // Four bytes of 0xFF form a NaN, which equals nothing. An array that only pointed into the
    // buffer could therefore not show 0.25 and 0.75 afterwards.
    std::fill(buffer->begin(), buffer->end(), 0xFF);
    buffer.reset();
    ASSERT_EQ(scores->size(), 2u);
    EXPECT_EQ((*scores)[0].confidenceLevel, 0.25f);
    EXPECT_EQ((*scores)[1].confidenceLevel, 0.75f);
}

// ---- DetectionMode text values ----

struct TextLookupCase {
    std::string text;
    std::optional<DetectionMode> expected;
};

class DetectionModeLookup : public ::testing::TestWithParam<TextLookupCase> {};

TEST_P(DetectionModeLookup, ExactCaseSensitiveWholeText) {
    // The quotes in the message make a leading or trailing blank visible when a case fails.
    EXPECT_EQ(detectionModeFromRawValue(GetParam().text), GetParam().expected) << '"' << GetParam().text << '"';
}

// The last text has an explicit length of 13, which keeps the zero byte after the 12 visible
// characters. A lookup that went through a C string would stop there and wrongly find a match.
INSTANTIATE_TEST_SUITE_P(
    Records, DetectionModeLookup,
    ::testing::Values(TextLookupCase{"Successful Detection & Decode", DetectionMode::success},
                      TextLookupCase{"Detection success & Decode Failed", DetectionMode::failed},
                      TextLookupCase{"Detection success & Decode Failed & Zoom reached above eighty percent",
                                     DetectionMode::maximumZoom},
                      TextLookupCase{"No Detection", DetectionMode::none},
                      TextLookupCase{"no detection", std::nullopt}, TextLookupCase{" No Detection", std::nullopt},
                      TextLookupCase{"No Detection ", std::nullopt}, TextLookupCase{"No Detectio", std::nullopt},
                      TextLookupCase{"", std::nullopt},
                      // A prefix of a longer text value is not a match.
                      TextLookupCase{"Detection success", std::nullopt},
                      TextLookupCase{std::string("No Detection\0", 13), std::nullopt}));

TEST(DetectionModeText, EveryCaseRoundTripsAndTextsDiffer) {
    // The list is written out by hand, so a new mode has to be added here and to the expected
    // count of 4.
    const DetectionMode all[] = {DetectionMode::success, DetectionMode::failed, DetectionMode::maximumZoom,
                                 DetectionMode::none};
    std::unordered_set<std::string> texts;
    for (DetectionMode mode : all) {
        EXPECT_EQ(detectionModeFromRawValue(rawValue(mode)), mode);
        texts.insert(rawValue(mode));
        // Hashing goes through the text value.
        EXPECT_EQ(std::hash<DetectionMode>{}(mode), std::hash<std::string>{}(rawValue(mode)));
    }
    EXPECT_EQ(texts.size(), 4u);
    EXPECT_EQ(rawValue(DetectionMode::none), "No Detection");
}

TEST(ZoomOptionsValues, CompareAndHashByCase) {
    EXPECT_EQ(ZoomOptions::autoZoom, ZoomOptions::autoZoom);
    EXPECT_NE(ZoomOptions::autoZoom, ZoomOptions::normal);
    // autoZoom is given twice; the four entries shrink to three only if equal cases hash alike and
    // compare equal.
    std::unordered_set<ZoomOptions> set{ZoomOptions::autoZoom, ZoomOptions::touchToZoom, ZoomOptions::normal,
                                        ZoomOptions::autoZoom};
    EXPECT_EQ(set.size(), 3u);
}

// ---- Detection records ----

TEST(InferenceRecord, OmittedOptionalFieldsAreAbsentAndCopiesAreIndependent) {
    const auto crop = UIImage::empty();
    // originalImage and isSelected are not named here, so the values checked for them below are
    // the record's own defaults. Designated initializers must follow the order in which the fields
    // are declared.
    Inference made{.confidence = 0.25f,
                   .className = "QR",
                   .rect = CGRect(1, 2, 3, 4),
                   .boundingRect = CGRect(5, 6, 7, 8),
                   .displayColor = UIColor::red(),
                   .outputImage = crop,
                   .previewWidth = 640,
                   .previewHeight = 480,
                   .decodedResult = std::nullopt};
    EXPECT_EQ(made.originalImage, nullptr);
    EXPECT_FALSE(made.decodedResult);
    EXPECT_FALSE(made.isSelected);
    EXPECT_EQ(made.rect, CGRect(1, 2, 3, 4));
    EXPECT_EQ(made.boundingRect, CGRect(5, 6, 7, 8));
    EXPECT_EQ(made.previewWidth, 640);
    EXPECT_EQ(made.previewHeight, 480);

    Result frame{{made}};
    Inference copy = frame.inferences[0];
    // Only the copy is changed; the record inside the frame is read again afterwards to show that
    // it kept its old values.
    copy.decodedResult = "payload";
    copy.isSelected = true;
    EXPECT_FALSE(frame.inferences[0].decodedResult);
    EXPECT_FALSE(frame.inferences[0].isSelected);
    // Images are shared, not duplicated.
    EXPECT_EQ(copy.outputImage, frame.inferences[0].outputImage);
}

// ---- Host settings records ----

TEST(HostRecords, TNSettingsStartsWithEveryFieldPresent) {
    const TNSettings s;
    EXPECT_EQ(s.zoomMode, ZoomOptions::normal);
    ASSERT_TRUE(s.zoomSettings);
    // An optional compared with a plain value is unequal when it is empty, so one line checks both
    // presence and value.
    EXPECT_EQ(s.zoomSettings->detectionWithDecodeFailedCount, 0);
    EXPECT_EQ(s.zoomSettings->currentZoomLevel, 1.2);
    EXPECT_EQ(s.zoomSettings->detectionState, DetectionMode::none);
    EXPECT_EQ(s.noDetectionCount, 5);
    // Comparing with false is stricter than negating: an empty optional would pass a negation but
    // fails this comparison.
    for (const auto* flag : {&s.isDetectionFoundAndDecodeFailed, &s.isDetectionFound, &s.isAutoZoomEnabled,
                             &s.isTouchToZoomEnabled, &s.enableAutoFlashLight, &s.enableAutoExposure})
        EXPECT_EQ(*flag, false);
}

TEST(HostRecords, ZoomSettingsOptionalsArePresent) {
    const ZoomSettings z;
    ASSERT_TRUE(z.detectionWithDecodeFailedCount);
    ASSERT_TRUE(z.currentZoomLevel);
    EXPECT_EQ(*z.detectionWithDecodeFailedCount, 0);
    EXPECT_EQ(*z.currentZoomLevel, 1.2);
    EXPECT_EQ(z.detectionState, DetectionMode::none);
}

// The four fixed members of TNConfig read but cannot be assigned.
template <class T>
concept FixedMembersAssignable = requires(T c) { c.minimumZoom() = 2.0; } ||
                                 requires(T c) { c.maximumZoom() = 2.0; } ||
                                 requires(T c) { c.defaultInitialZoomFactor() = 2.0; } ||
                                 requires(T c) { c.edgeOffset() = 2.0; };
// Evaluated by the compiler: if just one of the four getters returned a modifiable reference, the
// concept would become true and the build would stop here.
static_assert(!FixedMembersAssignable<TNConfig>);

TEST(HostRecords, TNConfigDefaults) {
    TNConfig c;
    EXPECT_EQ(c.resetCount, 0);
    EXPECT_EQ(c.maskSize, (CGSize{300, 300}));
    EXPECT_EQ(c.cornerLength, 20);
    EXPECT_EQ(c.lineWidth, 3);
    ASSERT_TRUE(c.lineColor);
    // The colour is compared through the pointers, by value, so it need not be the very object
    // that white() returns.
    EXPECT_EQ(*c.lineColor, *UIColor::white());
    EXPECT_EQ(c.lineCap, CAShapeLayerLineCap::round);
    EXPECT_EQ(c.lastZoomFactor, 1.2);
    EXPECT_EQ(c.minimumZoom(), 1.2);
    EXPECT_EQ(c.maximumZoom(), 10);
    EXPECT_EQ(c.defaultInitialZoomFactor(), 1.2);
    EXPECT_EQ(c.edgeOffset(), 2);
    EXPECT_EQ(c.frameCount, 0);
    // The fixed members survive assignment of the whole record.
    TNConfig other;
    other.lastZoomFactor = 4;
    // Reading the fixed values through functions keeps the record assignable, which const data
    // members would prevent. lastZoomFactor turning from 1.2 into 4 proves that the assignment
    // took place.
    c = other;
    EXPECT_EQ(c.lastZoomFactor, 4);
    EXPECT_EQ(c.maximumZoom(), 10);
}

TEST(HostRecords, TNResultHandlerDefaults) {
    const TNResultHandler r;
    // The right side is a filled optional, so a missing count fails just like a wrong one: zero is
    // present here, not absent.
    EXPECT_EQ(r.successfulDetectionCount, std::optional<std::int64_t>(0));
    EXPECT_EQ(r.barCodeType, std::optional<BarCodeType>(BarCodeType::unknown));
    for (const auto* image : {&r.originalImage, &r.brightnessAppliedImage, &r.resized416Image, &r.croppedQRImage,
                              &r.croppedBARImage, &r.superResolutionImage, &r.upscaledQRImage, &r.upscaledBARImage})
        EXPECT_EQ(*image, nullptr);
    // The times run in the same order as the images above, one for each, so a new image with its
    // time needs an entry in both lists.
    for (const auto* time : {&r.originalImageTime, &r.brightnessAppliedTime, &r.resized416Time, &r.croppedQRTime,
                             &r.croppedBARTime, &r.superResolutionTime, &r.upscaledQRTime, &r.upscaledBARTime})
        EXPECT_FALSE(*time);
}

TEST(HostRecords, BarCodeTypeComparesByCase) {
    TNResultHandler a, b;
    a.barCodeType = BarCodeType::qrCode;
    b.barCodeType = BarCodeType::qrLongDistanceGoodLight;
    EXPECT_NE(a.barCodeType, b.barCodeType);
    EXPECT_EQ(BarCodeType::unknown, BarCodeType::unknown);
    // Each case goes in once, so a size of 7 means that no two are equal. A new case changes both
    // the list and the count.
    std::unordered_set<BarCodeType> kinds{BarCodeType::unknown, BarCodeType::barCode, BarCodeType::qrCode,
                                          BarCodeType::qrLongDistanceGoodLight, BarCodeType::qrShortDistanceGoodLight,
                                          BarCodeType::qrShortDistanceLowLight, BarCodeType::qrLongDistanceLowLight};
    EXPECT_EQ(kinds.size(), 7u);
}

}  // namespace
