/*
 * Pins the engine's public constants: their types, values and lifetime. Numbers and flags are
 * compared directly; texts come from functions returning references, so the tests also compare
 * addresses to show that one object is made and reused. The bundle lookups need the directory set
 * before their first read, because later changes do not alter the answers.
 */
#include "Foundation/Bundle.hpp"
#include "Public/Constant/Constant.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(TirnavelConstants, NumbersAndFlags) {
    // The types are checked at compile time, so a change of width or signedness stops the build.
    static_assert(std::is_same_v<decltype(Tirnavel::UpScale::qrCodeEdgeCorrection), const std::int32_t>);
    static_assert(std::is_same_v<decltype(Tirnavel::Models::modelConfidence), const float>);
    static_assert(std::is_same_v<decltype(Tirnavel::Media::alertSoundId), const std::int64_t>);
    EXPECT_EQ(Tirnavel::UpScale::qrCodeEdgeCorrection, 2);
    EXPECT_EQ(Tirnavel::UpScale::barCodeEdgeCorrection, 1);  // 1.5 truncated, not rounded
    // 0.25 is exact in binary, so plain equality is right for a float.
    EXPECT_EQ(Tirnavel::Models::modelConfidence, 0.25f);
    EXPECT_EQ(Tirnavel::Media::alertSoundId, 1016);
    EXPECT_FALSE(Tirnavel::DebugMode::sampleBufferWithTestImages);
}

// Holds the accessor itself and not its result, so the constant is read inside the test and not
// while the cases are registered.
struct TextCase {
    const char* name;
    const std::string& (*constant)();
    const char* value;
};

class TirnavelTextConstants : public ::testing::TestWithParam<TextCase> {};

TEST_P(TirnavelTextConstants, ReadTheirValue) {
    EXPECT_EQ(GetParam().constant(), GetParam().value);
    // Made once: every read is the same object.
    EXPECT_EQ(&GetParam().constant(), &GetParam().constant());
}

// The last argument names each case after its constant; names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Constants, TirnavelTextConstants,
    ::testing::Values(TextCase{"qrType", Tirnavel::CodeType::qrType, "QR Code"},
                      TextCase{"barType", Tirnavel::CodeType::barType, "BAR Code"},
                      TextCase{"oneOfMany", Tirnavel::CodeType::oneOfMany, "ONE OF MANY"},
                      TextCase{"batchInventry", Tirnavel::CodeType::batchInventry, "BATCH INVENTRY"},
                      TextCase{"pivotView", Tirnavel::CodeType::pivotView, "PIVOT VIEW"},
                      TextCase{"superResolutionModel", Tirnavel::Models::superResolutionModel,
                               "Sensifai_SuperResolution_TFLite"},
                      TextCase{"superResolutionModelExtension", Tirnavel::Models::superResolutionModelExtension,
                               "tflite"},
                      TextCase{"debugPermissionDenied", Tirnavel::DebugMode::debugPermissionDenied,
                               "Permission denied"},
                      TextCase{"s3ReleaseClientName", Tirnavel::S3::s3ReleaseClientName, "AppStore"},
                      TextCase{"s3FinalPathUrl", Tirnavel::S3::s3FinalPathUrl, "AppStore/iOS/PROD_"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TirnavelConstants, FinalPathHasNoAddedSeparator) {
    // 8 for AppStore, 5 for /iOS/ and 5 for PROD_ make 18, so an extra slash would show.
    EXPECT_EQ(Tirnavel::S3::s3FinalPathUrl().size(), 18u);
    EXPECT_EQ(Tirnavel::S3::s3FinalPathUrl(), Tirnavel::S3::s3ReleaseClientName() + "/iOS/PROD_");
}

TEST(TirnavelConstants, UploadAddressIsHttpOnPort8501) {
    const std::string& url = Tirnavel::S3::s3BucketUrl();
    const std::string prefix = "http://", suffix = ":8501/drovanta/uploadfile";
    // Stops here if the text is too short; otherwise the unsigned subtractions below would wrap
    // round.
    ASSERT_GT(url.size(), prefix.size() + suffix.size()) << url;  // a host sits between them
    EXPECT_EQ(url.substr(0, prefix.size()), prefix);
    EXPECT_EQ(url.substr(url.size() - suffix.size()), suffix);
    const std::string host = url.substr(prefix.size(), url.size() - prefix.size() - suffix.size());
    // Rules out a path, a second port or a space in the host part.
    EXPECT_EQ(host.find_first_of("/: "), std::string::npos) << host;
}

TEST(TirnavelConstants, DebugAccessCodeIsTwoCapitalsAnd22Digits) {
    const std::string& code = Tirnavel::DebugMode::debugEnableId();
    ASSERT_EQ(code.size(), 24u);
    // The casts matter: isupper and isdigit are undefined for negative char values other than EOF.
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (i < 2)
            EXPECT_TRUE(std::isupper(static_cast<unsigned char>(code[i]))) << code;
        else
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(code[i]))) << code;
    }
}

TEST(TirnavelConstants, FirstUseFromManyThreadsMakesOneObject) {
    constexpr int kThreads = 8;
    // The latch holds all eight threads until the last arrives, so their calls come close
    // together. Each thread writes only its own slot in seen, which is read after the joins, so no
    // lock is needed.
    std::latch start(kThreads);
    std::vector<const std::string*> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = &Tirnavel::CodeType::pivotView();
        });
    for (auto& t : threads) t.join();
    for (const auto* p : seen) {
        EXPECT_EQ(p, seen[0]);
        EXPECT_EQ(*p, "PIVOT VIEW");
    }
}

// The media paths are looked up in the main bundle once; this test is their only reader in the process.
TEST(TirnavelConstants, MediaPathsAreLookedUpOnceInTheMainBundle) {
    // The process id keeps runs at the same time from sharing a folder.
    const fs::path dir = fs::temp_directory_path() / ("tn-constants-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "Efficientdet-lite2-1.0.5.tflite") << "model";
    Bundle::main().setDirectory(dir);

    const auto model = Tirnavel::Media::scannerModelPath();
    ASSERT_TRUE(model);
    EXPECT_EQ(fs::path(*model), dir / "Efficientdet-lite2-1.0.5.tflite");
    // The beep file does not exist yet, so it is the empty answer that is kept.
    EXPECT_FALSE(Tirnavel::Media::alertBeepSoundPath());

    // Later changes to the bundle do not reach the kept answers.
    std::ofstream(dir / "beep.wav") << "RIFF";
    Bundle::main().setDirectory(std::nullopt);
    EXPECT_FALSE(Tirnavel::Media::alertBeepSoundPath());
    EXPECT_EQ(Tirnavel::Media::scannerModelPath(), model);

    fs::remove_all(dir);
}

}  // namespace
