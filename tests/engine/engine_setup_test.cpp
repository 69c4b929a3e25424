// Start-up of the scan manager: camera session, joining of the detector pieces, the interpreter and the
// guide line of the centre-target mode.
#include "support/EngineFixtures.hpp"

#include "Dispatch/DispatchQueue.hpp"
#include "Foundation/FileManager.hpp"
#include "SourceFiles/main/ModelKey.hpp"
#include "TirnavelCore/TNManager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace enginetest;
using TirnavelCore::FUNTIONTYPE;
using TirnavelCore::ScannerMode;
using ::testing::HasSubstr;

namespace {

const char* const kDetector = "detector_qr_bar.tflite";
// Shared by the loading failure and the tensor allocation failure, so counting by this prefix
// catches both.
const std::string kCreateFailed = "Failed to create the interpreter with error: ";
const std::string kLoadFailed = kCreateFailed + "Failed to load the given model.";
// Expected on standard output, not in the log, and with nothing after the colon: no file name
// follows.
const std::string kMissingPiece = "Failed to load the model file with name:";
// Another valid key and nonce than the build's.
const std::string kOtherKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kOtherNonce = "0f0e0d0c0b0a090807060504";

// Every test starts with the pieces installed but no manager made. A test can therefore spoil a
// piece, the documents folder or the camera session first; makeManager then runs the whole set-up
// in one go.
class EngineSetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, and it guards the unchecked
        // dereference on the next line.
        ASSERT_TRUE(hasFixture(kDetector)) << "missing fixture " << kDetector;
        model = *readBytes(fixturePath(kDetector));
        ASSERT_TRUE(env.installDetectorBytes(model));
    }
    fs::path joinedFile() const { return env.documents() / "DetectionModel.tflite"; }
    std::size_t interpreterFailures() const { return env.log.countPrefix(kCreateFailed); }

    EngineEnvironment env;
    // Plain bytes of the whole detector, from which the tests derive what the joined file must
    // contain.
    Data model;
};

TEST_F(EngineSetupTest, ConfiguredManagerJoinsPiecesLoadsModelAndRegistersForFrames) {
    auto manager = env.makeManager(ScannerMode::qrCode);

    EXPECT_EQ(readBytes(joinedFile()), model) << "pieces 1-11 as stored, then piece 12 deciphered";
    EXPECT_EQ(manager->pathFile, fs::absolute(joinedFile()).lexically_normal().string());
    ASSERT_TRUE(manager->hasInterpreter());
    EXPECT_NO_THROW(manager->interpreter()->input(0)) << "tensors are allocated";
    EXPECT_EQ(manager->threadCount(), 1);
    EXPECT_EQ(manager->captureDelegate(), manager.get());
    // A complete set-up turns this off; with an unusable camera session it stays true, as the next
    // test shows.
    EXPECT_FALSE(manager->toBeSendInDelegate());
    EXPECT_TRUE(manager->labels().empty());
    EXPECT_EQ(interpreterFailures(), 0u);
}

// Set-up ends before any file work. Although all the pieces are in place, there is no joined file,
// no path, no interpreter and no log entry.
TEST_F(EngineSetupTest, UnusableCameraSessionLeavesManagerIdle) {
    // Has to come before makeManager, because the session is set up while the manager is being
    // made.
    env.denyCameraSession();
    auto manager = env.makeManager(ScannerMode::pivotView);
    const std::size_t subviews = env.previewView()->subviews().size();

    EXPECT_FALSE(fs::exists(joinedFile()));
    EXPECT_EQ(manager->pathFile, "");
    EXPECT_FALSE(manager->hasInterpreter());
    EXPECT_EQ(manager->captureDelegate(), nullptr);
    EXPECT_TRUE(manager->toBeSendInDelegate()) << "left as the camera manager set it";
    EXPECT_TRUE(env.log.lines().empty());
    // No guide line either: the preview holds only what the camera manager put there.
    for (const auto& view : env.previewView()->subviews()) EXPECT_NE(view->frame().size.height, 3.0);
    EXPECT_EQ(env.previewView()->subviews().size(), subviews);
}

TEST_F(EngineSetupTest, PathFileIsPlainAbsolutePathEvenWithBlanks) {
    // Declared before the manager, so the folder is destroyed after it.
    TempDir other("tirnavel-docs");
    // The blank would become %20 in a URL. pathFile must keep it as it is, since the model is
    // opened by that path.
    const fs::path documents = other.path() / "a b" / "Documents";
    FileManager::setDocumentsDirectory(documents);
    auto manager = env.makeManager(ScannerMode::qrCode);
    EXPECT_EQ(manager->pathFile, (documents / "DetectionModel.tflite").string());
    EXPECT_TRUE(manager->hasInterpreter());
}

// One missing piece ends the joining before anything is written, yet the rest of set-up goes on:
// creating the interpreter is tried and fails, and the manager still registers for frames.
TEST_F(EngineSetupTest, MissingPieceStopsJoiningAndInterpreterCreationFails) {
    fs::remove(piecePath(env.resources(), 7));
    // The capture must be open before makeManager, because the message is printed during set-up.
    StdoutCapture out;
    auto manager = env.makeManager(ScannerMode::qrCode);
    const std::string printed = out.finish();

    EXPECT_EQ(printed, kMissingPiece + "\n");
    EXPECT_FALSE(fs::exists(joinedFile()));
    EXPECT_EQ(manager->pathFile, "");
    EXPECT_FALSE(manager->hasInterpreter());
    ASSERT_EQ(env.log.count(kLoadFailed), 1u);
    // The count asserted above guarantees that there is a first entry to read.
    EXPECT_EQ(env.log.lines().front().kind, FUNTIONTYPE::interpreter);
    EXPECT_EQ(manager->captureDelegate(), manager.get()) << "still registered for frames";
}

// A complete model from an earlier run lies at the target path. With piece 1 gone, loading that
// old file would hide the failed joining, so no interpreter may appear.
TEST_F(EngineSetupTest, EarlierRunsFileIsNotUsedWhenJoiningFails) {
    // create_directories returns false when the folder already exists, hence the second condition.
    ASSERT_TRUE(fs::create_directories(env.documents()) || fs::exists(env.documents()));
    ASSERT_TRUE(writeBytes(joinedFile(), model));
    fs::remove(piecePath(env.resources(), 1));
    StdoutCapture out;
    auto manager = env.makeManager(ScannerMode::qrCode);
    out.finish();
    EXPECT_FALSE(manager->hasInterpreter());
    EXPECT_EQ(env.log.count(kLoadFailed), 1u);
}

// An unreadable piece is treated differently from a missing one: it is skipped, the remaining
// pieces are still joined, and the file ends up shorter by exactly that piece.
TEST_F(EngineSetupTest, UnreadablePieceIsLeftOutSilently) {
    // A regular file whose reading fails even for root.
    const fs::path third = piecePath(env.resources(), 3);
    // Kept before the file is removed, because its length is needed to work out the expected
    // result.
    const Data thirdBytes = *readBytes(third);
    fs::remove(third);
    // On Linux this path exists, so the piece does not count as missing, but reading from its
    // start fails because nothing is mapped at address zero.
    fs::create_symlink("/proc/self/mem", third);
    StdoutCapture out;
    auto manager = env.makeManager(ScannerMode::qrCode);
    EXPECT_EQ(out.finish(), "") << "no message from the joining";

    // Pieces are joined in number order, so the third begins where the first two end. If each held
    // 100 bytes, this would be 200 and bytes 200 to 299 would be cut from the model.
    const std::size_t before = readBytes(piecePath(env.resources(), 1))->size() +
                               readBytes(piecePath(env.resources(), 2))->size();
    Data expected = model;
    expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(before),
                   expected.begin() + static_cast<std::ptrdiff_t>(before + thirdBytes.size()));
    EXPECT_EQ(readBytes(joinedFile()), expected);
}

TEST_F(EngineSetupTest, PieceTwelveThatDoesNotDecipherIsLeftOut) {
    // Sealed under another key than the engine's.
    ASSERT_TRUE(packModelPieces(model, env.resources(), kOtherKey, kOtherNonce));
    StdoutCapture out;
    auto manager = env.makeManager(ScannerMode::qrCode);
    EXPECT_EQ(out.finish(), "");

    // The sealed piece carries a 16-byte tag after the deciphered bytes it stands for.
    const std::size_t lastPlain = readBytes(piecePath(env.resources(), 12))->size() - 16;
    // If the stored piece has 116 bytes, 100 of them belong to the model, so the joined file must
    // end 100 bytes early.
    const Data expected(model.begin(), model.end() - static_cast<std::ptrdiff_t>(lastPlain));
    EXPECT_EQ(readBytes(joinedFile()), expected);
    // Unlike a missing piece, one that does not decipher still leaves a joined file and a path;
    // the trouble shows only when the model is loaded.
    EXPECT_NE(manager->pathFile, "");
    EXPECT_FALSE(manager->hasInterpreter()) << "a model without its tail does not load";
    EXPECT_EQ(env.log.count(kLoadFailed), 1u);
}

// Pairs the key and nonce that seal the pieces with those the manager finds in the environment.
// The model loads only where the values it ends up using match the sealing ones.
struct KeyCase {
    const char* name;
    std::string packKey, packNonce;  // empty: the build's values
    std::string envKey, envNonce;    // empty: unset
    bool loads;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the object's
// bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

// The pieces that SetUp installed are packed again by the test body under the values of the case.
class EngineModelKeyTest : public EngineSetupTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(EngineModelKeyTest, EnvironmentOverridesBuiltInKeyAndNonce) {
    const KeyCase& c = GetParam();
    // Read before the environment is changed below, so this case's overrides cannot be mistaken
    // for the built-in values.
    const std::string builtKey = ModelKey::key(), builtNonce = ModelKey::nonce();
    ASSERT_EQ(builtKey.size(), 64u);
    ASSERT_EQ(builtNonce.size(), 24u);
    ASSERT_TRUE(packModelPieces(model, env.resources(), c.packKey.empty() ? builtKey : c.packKey,
                                c.packNonce.empty() ? builtNonce : c.packNonce));
    // Must happen before makeManager, which deciphers piece 12. An empty string leaves the
    // variable untouched.
    if (!c.envKey.empty()) ::setenv("TIRNAVEL_MODEL_KEY", c.envKey.c_str(), 1);
    if (!c.envNonce.empty()) ::setenv("TIRNAVEL_MODEL_NONCE", c.envNonce.c_str(), 1);

    auto manager = env.makeManager(ScannerMode::qrCode);
    EXPECT_EQ(manager->hasInterpreter(), c.loads);
    EXPECT_EQ(env.log.count(kLoadFailed), c.loads ? 0u : 1u);
    // The key material never reaches the log.
    for (const auto& line : env.log.messages()) {
        EXPECT_THAT(line, ::testing::Not(HasSubstr(builtKey)));
        EXPECT_THAT(line, ::testing::Not(HasSubstr(kOtherKey)));
    }
}

// EnvironmentKeyOnly combines the other key with the build's nonce, so the two must be looked up
// separately. In the last two cases the pieces are sealed with the built-in pair and would load
// with it; a malformed override must therefore cause a failure, not a silent return to the
// built-in value.
INSTANTIATE_TEST_SUITE_P(
    Keys, EngineModelKeyTest,
    ::testing::Values(KeyCase{"BuiltIn", "", "", "", "", true},
                      KeyCase{"EnvironmentPair", kOtherKey, kOtherNonce, kOtherKey, kOtherNonce, true},
                      KeyCase{"EnvironmentKeyOnly", kOtherKey, "", kOtherKey, "", true},
                      KeyCase{"BuiltInPiecesWrongEnvironmentKey", "", "", kOtherKey, "", false},
                      KeyCase{"InvalidHexKey", "", "", std::string(64, 'z'), "", false},
                      KeyCase{"ShortNonce", "", "", "", "abcd", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineSetupTest, ExistingJoinedFileIsReplacedAtEverySetUp) {
    fs::create_directories(env.documents());
    // Filler of 100000 bytes here and of 7 bytes below: whatever the file held before, the joining
    // may neither append to it nor leave an old tail behind.
    ASSERT_TRUE(writeBytes(joinedFile(), Data(100000, 0xAB)));
    auto manager = env.makeManager(ScannerMode::qrCode);
    EXPECT_EQ(readBytes(joinedFile()), model);

    ASSERT_TRUE(writeBytes(joinedFile(), Data(7, 1)));
    // Runs the joining and the loading again on a manager that is already set up.
    manager->setupFiles();
    EXPECT_EQ(readBytes(joinedFile()), model);
    EXPECT_TRUE(manager->hasInterpreter());
}

TEST_F(EngineSetupTest, RepeatedSetupReplacesInterpreterOnlyWhenCreationSucceeds) {
    auto manager = env.makeManager(ScannerMode::qrCode);
    const tflite::Interpreter* first = manager->interpreter();
    ASSERT_NE(first, nullptr);

    // Garbage pieces: the new file does not load, so the first interpreter stays.
    Data garbage(4096);
    // A fixed formula gives the same bytes in every run; the remainder stays below 251 and so fits
    // into a byte.
    for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<std::uint8_t>(i * 7919 % 251);
    ASSERT_TRUE(env.installDetectorBytes(garbage));
    manager->setupFiles();
    EXPECT_EQ(manager->interpreter(), first);
    EXPECT_EQ(env.log.count(kLoadFailed), 1u);
    // The file is replaced even though the model in it does not load, so from here on the running
    // interpreter and the file on disk come from different models.
    EXPECT_EQ(readBytes(joinedFile()), garbage);

    // A good model again: a new interpreter replaces the first.
    ASSERT_TRUE(env.installDetectorBytes(model));
    manager->setupFiles();
    EXPECT_TRUE(manager->hasInterpreter());
    // Still one, from the garbage round: the successful set-up added no failure.
    EXPECT_EQ(env.log.count(kLoadFailed), 1u);
}

TEST_F(EngineSetupTest, DocumentsFolderThatCannotBeMadeLeavesNoDetector) {
    // A regular file where the folder should be.
    TempDir other("tirnavel-docs");
    const fs::path blocker = other.path() / "file";
    ASSERT_TRUE(writeBytes(blocker, Data{1}));
    // A folder cannot be made below a regular file, whatever rights the user has, so this fails
    // for root too.
    FileManager::setDocumentsDirectory(blocker / "Documents");
    StdoutCapture out;
    auto manager = env.makeManager(ScannerMode::qrCode);
    out.finish();
    EXPECT_EQ(manager->pathFile, "");
    EXPECT_FALSE(manager->hasInterpreter());
    EXPECT_EQ(env.log.count(kLoadFailed), 1u);
}

TEST_F(EngineSetupTest, GarbageModelFailsToLoadWithoutCrashing) {
    for (const char* name : {"garbage.tflite", "truncated.tflite"}) {
        SCOPED_TRACE(name);
        if (!hasFixture(name)) GTEST_SKIP() << "missing fixture " << name;
        // Both rounds write to the same log, so it is emptied for the count of one to hold each
        // time.
        env.log.clear();
        ASSERT_TRUE(env.installDetector(name));
        auto manager = env.makeManager(ScannerMode::qrCode);
        EXPECT_FALSE(manager->hasInterpreter());
        EXPECT_EQ(env.log.count(kLoadFailed), 1u);
    }
}

// Here the model loads and only the later step, allocating its tensors, fails. The interpreter is
// kept in that case, so hasInterpreter() alone does not mean that it can run.
TEST_F(EngineSetupTest, FailedAllocationKeepsNewInterpreterAndReportsToStandardOutput) {
    const char* name = "engine_unknown_op.tflite";
    if (!hasFixture(name)) GTEST_SKIP() << "missing fixture " << name;
    ASSERT_TRUE(env.installDetector(name));
    StdoutCapture out;
    auto manager = env.makeManager(ScannerMode::qrCode);
    const std::string printed = out.finish();

    EXPECT_TRUE(manager->hasInterpreter()) << "the new interpreter stays without tensors";
    EXPECT_EQ(env.log.count(kCreateFailed + "Failed to allocate memory for input tensors."), 1u);
    // The log holds only the general message; the library's own error text goes to standard
    // output.
    EXPECT_THAT(printed, HasSubstr("TensorFlow Lite Error: "));
}

TEST_F(EngineSetupTest, ReleasedManagerLeavesJoinedModelBehind) {
    {
        auto manager = env.makeManager(ScannerMode::qrCode);
        ASSERT_TRUE(manager->hasInterpreter());
    }
    // Runs what is waiting on the main queue after the manager is gone, so that late work would
    // have had its effect before the file is checked.
    DispatchQueue::main().drain();
    EXPECT_EQ(readBytes(joinedFile()), model);
}

// The guide line of the centre-target mode.
TEST_F(EngineSetupTest, CentreTargetModeLaysGuideLineAcrossScanWindow) {
    // Set before makeManager, because the line is placed during set-up from the window's frame.
    env.setScanWindow(CGRect(40, 100, 300, 200));
    auto manager = env.makeManager(ScannerMode::pivotView);
    const auto& subviews = env.previewView()->subviews();
    ASSERT_FALSE(subviews.empty());
    const auto line = subviews.back();  // brought to the front
    // The line takes the window's x and width and starts at its vertical middle: 100 + 200 / 2 =
    // 200.
    EXPECT_EQ(line->frame(), CGRect(40, 200, 300, 3));
    ASSERT_TRUE(line->backgroundColor());
    EXPECT_EQ(*line->backgroundColor(), *UIColor::white()->withAlphaComponent(0.3));
    ASSERT_EQ(line->subviews().size(), 1u);
    const auto inner = line->subviews().front();
    // Given in the line's own coordinates: the middle third of 300 starts at 100 and is 100 wide.
    EXPECT_EQ(inner->frame(), CGRect(100, 0, 100, 3));
    ASSERT_TRUE(inner->backgroundColor());
    EXPECT_EQ(*inner->backgroundColor(), *UIColor::white()->withAlphaComponent(0.5));
    EXPECT_EQ(manager->outterWhiteRectView()->frame(), CGRect(40, 100, 300, 200));
}

TEST_F(EngineSetupTest, OtherModesLayNoGuideLine) {
    env.setScanWindow(CGRect(40, 100, 300, 200));
    // Lists the modes by hand, so a further mode without a guide line has to be added here.
    for (ScannerMode mode : {ScannerMode::qrCode, ScannerMode::barCode, ScannerMode::qrAndBarCode,
                             ScannerMode::oneOfMany, ScannerMode::batchInventory}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto manager = env.makeManager(mode);
        // This is the frame the line would get for this window, as worked out in the test above.
        for (const auto& view : env.previewView()->subviews()) EXPECT_NE(view->frame(), CGRect(40, 200, 300, 3));
    }
}

// Without a window there is nothing to lay the line across; set-up must pass over that step and
// still load the detector and register for frames.
TEST_F(EngineSetupTest, CentreTargetModeWithoutScanWindowStillSetsUp) {
    env.setScanWindow(std::nullopt, /*withScanWindow=*/false);
    auto manager = env.makeManager(ScannerMode::pivotView);
    EXPECT_EQ(manager->outterWhiteRectView(), nullptr);
    // The guide line is 3 high, so a view of that height would mean it was laid after all.
    for (const auto& view : env.previewView()->subviews()) EXPECT_NE(view->frame().size.height, 3.0);
    EXPECT_TRUE(manager->hasInterpreter());
    EXPECT_EQ(manager->captureDelegate(), manager.get());
}

}  // namespace
