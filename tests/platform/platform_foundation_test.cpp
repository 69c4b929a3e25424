/*
 * Checks text forms of numbers, shapes and string lists, canonical text comparison, date patterns,
 * file reading and writing, and how the documents and resource folders are found. The text tests
 * are mostly tables of input and exact expected output, and need no set-up. The folder and file
 * tests share a fixture that gives each test its own directory and an object for changing
 * environment variables. Folder overrides live in process-wide state, so the fixture clears them
 * in TearDown, and the variables are put back afterwards when the fixture object is destroyed.
 */
#include "Foundation/Bundle.hpp"
#include "Foundation/DateFormatter.hpp"
#include "Foundation/FileManager.hpp"
#include "Foundation/TextForm.hpp"
#include "Foundation/Unicode.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <random>

namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
public:
    // A variable that was not set before is unset again rather than set to an empty string,
    // because code can tell the two apart.
    ~ScopedEnv() {
        for (const auto& [name, old] : saved_) {
            if (old) ::setenv(name.c_str(), old->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    // Only the first call for a name records the old value. A test that sets the same variable
    // three times therefore still ends with the value from before the test, not with its own
    // second one.
    void set(const std::string& name, const std::optional<std::string>& value) {
        if (!saved_.count(name)) {
            // The text is copied at once, since the pointer from getenv may stop being valid after
            // the next setenv or unsetenv.
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }

private:
    // An entry holding nullopt means the variable did not exist; a missing entry means this object
    // has not touched it.
    std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh folder under the build tree, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and process id keep tests that run in parallel processes out of each
        // other's folders.
        root = fs::path(TIRNAVEL_BINARY_ROOT) / "test-tmp" /
               (std::string("foundation-") + info->name() + "-" + std::to_string(::getpid()));
        // Process ids are reused, so a run that died early may have left a folder of the same name
        // behind.
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override {
        // These overrides would outlive the test and point the next one at a folder that is about
        // to be deleted.
        FileManager::setDocumentsDirectory(std::nullopt);
        Bundle::framework().setDirectory(std::nullopt);
        Bundle::main().setDirectory(std::nullopt);
        // The error_code overload does not throw, so a folder that cannot be removed does not fail
        // the test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the caller goes on.
    static void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }
    fs::path root;
    // As a member it is destroyed after TearDown has run, so tests need not restore variables
    // themselves, even when an ASSERT leaves them early.
    ScopedEnv env;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Text forms

TEST(TextFormNumbers, DoublesInTheirShortestForm) {
    const double inf = std::numeric_limits<double>::infinity();
    // Whole values keep a ".0", and the digits are the fewest that read back as the same double,
    // so a third needs sixteen. Small values turn to exponent form between 0.0001 and 0.00001, and
    // exponents have a sign and at least two digits.
    const std::pair<double, const char*> cases[] = {
        {255.0, "255.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0 / 3, "0.3333333333333333"},
        {123456789.0, "123456789.0"},
        {100000.0, "100000.0"},          // plain, not 1e+05
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},  // 2^53: the last plain one
        {1e16, "1e+16"},                             // past 2^53: exponent form
        {1.5e300, "1.5e+300"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {1.25e-7, "1.25e-07"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {inf, "inf"},
        {-inf, "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(TextForm::of(value), text);
}

TEST(TextFormNumbers, FloatsUseFloatPrecision) {
    // A float must not be widened to double first: 0.1f would then print as 0.10000000149011612.
    // The switch to exponent form also follows the type, with 2^24 = 16777216 still plain and 1e8f
    // not.
    const std::pair<float, const char*> cases[] = {
        {255.0f, "255.0"}, {0.1f, "0.1"}, {0.25f, "0.25"}, {-1.5f, "-1.5"}, {16777216.0f, "16777216.0"},
        {1e8f, "1e+08"},   {FLT_MAX, "3.4028235e+38"},  {1e-5f, "1e-05"},   {3.14159274f, "3.1415927"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(TextForm::of(value), text);
}

TEST(TextFormNumbers, EveryFormReadsBackAsTheSameValue) {
    // The fixed seed gives the same sequence on every run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 20000; ++i) {
        // Random bit patterns, unlike random values from a range, reach tiny, huge and subnormal
        // numbers alike.
        double d;
        std::uint64_t b = bits(rng);
        std::memcpy(&d, &b, sizeof d);
        // NaN never equals itself, so it cannot be checked this way. Skipping here also skips the
        // float half of the round.
        if (!std::isfinite(d)) continue;
        std::string text = TextForm::of(d);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
        float f;
        // The low 32 bits serve as an unrelated float pattern, not as a rounded copy of d.
        std::uint32_t fb = static_cast<std::uint32_t>(b);
        std::memcpy(&f, &fb, sizeof f);
        if (!std::isfinite(f)) continue;
        text = TextForm::of(f);
        // strtof rounds the text straight to float; going through strtod would round twice.
        ASSERT_EQ(std::strtof(text.c_str(), nullptr), f) << text;
    }
}

TEST(TextFormShapes, SizeAndRect) {
    // Every component goes through the same rules as a lone double, so whole numbers gain ".0" and
    // 1e16 turns to exponent form inside a rect as well.
    EXPECT_EQ(TextForm::of(CGSize{400, 800}), "(400.0, 800.0)");
    EXPECT_EQ(TextForm::of(CGSize{390.5, 0.1}), "(390.5, 0.1)");
    EXPECT_EQ(TextForm::of(CGRect(50, 200, 150, 400)), "(50.0, 200.0, 150.0, 400.0)");
    EXPECT_EQ(TextForm::of(CGRect(-1.5, 0, 1e16, 2)), "(-1.5, 0.0, 1e+16, 2.0)");
}

TEST(TextFormLists, QuotesEachTextAndEscapes) {
    using V = std::vector<std::string>;
    const std::pair<V, const char*> cases[] = {
        {V{}, "[]"},
        {V{""}, "[\"\"]"},
        {V{"a", "b"}, "[\"a\", \"b\"]"},
        {V{"b\"c"}, "[\"b\\\"c\"]"},
        {V{"back\\slash"}, "[\"back\\\\slash\"]"},
        {V{"it's"}, "[\"it\\'s\"]"},
        {V{"tab\there"}, "[\"tab\\there\"]"},
        {V{"line\nfeed\rreturn"}, "[\"line\\nfeed\\rreturn\"]"},
        {V{std::string("nul\0in", 6)}, "[\"nul\\0in\"]"},
        {V{"\x01"}, "[\"\\u{01}\"]"},
        {V{"\x1f"}, "[\"\\u{1F}\"]"},
        {V{"del\x7f"}, "[\"del\\u{7F}\"]"},
        {V{"caf\xc3\xa9 \xe2\x82\xac"}, "[\"caf\xc3\xa9 \xe2\x82\xac\"]"},  // non-ASCII as is
        {V{"https://x.y/?a=1&b=2"}, "[\"https://x.y/?a=1&b=2\"]"},
    };
    for (const auto& [texts, form] : cases) EXPECT_EQ(TextForm::of(texts), form);
}

// ---------------------------------------------------------------------------------------------------------
// Canonical equivalence

TEST(CanonicalEquivalence, ComparesNormalisedText) {
    struct Case {
        const char* name;
        std::string a, b;
        bool equal;
    };
    // The last four cases guard against lossy decoding. If bad bytes were first turned into
    // U+FFFD, \xff would equal \xfe, and a cut-off \xc3 would equal a real U+FFFD. The overlong
    // pair \xc1\x81 carries the bits of 0x41, so a lax decoder would read it as "A".
    const Case cases[] = {
        {"identical", "QR", "QR", true},
        {"precomposed e acute vs e + combining acute", "caf\xc3\xa9", "cafe\xcc\x81", true},
        {"angstrom sign vs A ring", "\xe2\x84\xab", "\xc3\x85", true},
        {"combining marks in either order", "a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81", true},
        {"different letters", "QR", "Qr", false},
        {"accent differs", "\xc3\xa9", "e", false},
        {"compatibility only (fi ligature)", "\xef\xac\x81", "fi", false},
        {"empty vs empty", "", "", true},
        {"empty vs text", "", "a", false},
        {"invalid bytes, same", "\xff\xfe", "\xff\xfe", true},
        {"invalid bytes, different", "\xff", "\xfe", false},
        {"truncated sequence vs its replacement", "\xc3", "\xef\xbf\xbd", false},
        {"overlong encoding vs the letter", "\xc1\x81", "A", false},
    };
    for (const auto& c : cases) {
        // Each pair is tried both ways round, as equivalence must not depend on the argument
        // order.
        EXPECT_EQ(canonicallyEquivalent(c.a, c.b), c.equal) << c.name;
        EXPECT_EQ(canonicallyEquivalent(c.b, c.a), c.equal) << c.name << " (swapped)";
    }
}

TEST(CanonicalEquivalence, AbsentTextEqualsOnlyAbsentText) {
    using O = std::optional<std::string>;
    EXPECT_TRUE(canonicallyEquivalent(O{}, O{}));
    // Absent and empty are different values here, so a missing text may not be treated as "".
    EXPECT_FALSE(canonicallyEquivalent(O{}, O{""}));
    EXPECT_FALSE(canonicallyEquivalent(O{"x"}, O{}));
    EXPECT_TRUE(canonicallyEquivalent(O{"\xc3\xa9"}, O{"e\xcc\x81"}));
}

// ---------------------------------------------------------------------------------------------------------
// Dates

TEST(DateFormat, FormatsWithThePattern) {
    // Mid-month at noon UTC: the same date in every time zone.
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1623758400));  // 2021-06-15 12:00 UTC
    // Text between single quotes is copied literally, which is why the T in the next pattern
    // appears as itself.
    EXPECT_EQ(formatDate(when, "yyyy-MM-dd"), "2021-06-15");
    EXPECT_EQ(formatDate(when, "yyyy'T'MM"), "2021T06");
    EXPECT_EQ(formatDate(when, ""), "");
    // Odd patterns and bytes are formatted as ICU reads them, never a crash.
    EXPECT_EQ(formatDate(when, "yyyy'unterminated"), "2021unterminated");
    // No result is compared for a pattern that is not valid UTF-8; the call only has to return.
    formatDate(when, std::string("\xff\xfe", 2));
}

// ---------------------------------------------------------------------------------------------------------
// Documents folder and files

TEST_F(TempDirTest, DocumentsFolderFollowsTheOverrideThenTheEnvironment) {
    // The strongest variable is cleared first, otherwise it would hide the weaker ones tested
    // below it.
    env.set("TIRNAVEL_DOCUMENTS_DIR", std::nullopt);
    env.set("XDG_DATA_HOME", (root / "xdg").string());
    env.set("HOME", (root / "home").string());
    EXPECT_EQ(FileManager::documentsDirectory(), root / "xdg" / "tirnavel" / "Documents");
    EXPECT_TRUE(fs::is_directory(root / "xdg" / "tirnavel" / "Documents")) << "created when needed";

    // A relative or empty XDG_DATA_HOME counts as not set, so the lookup moves on to HOME.
    env.set("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(FileManager::documentsDirectory(), root / "home" / ".local" / "share" / "tirnavel" / "Documents");
    env.set("XDG_DATA_HOME", "");
    EXPECT_EQ(FileManager::documentsDirectory(), root / "home" / ".local" / "share" / "tirnavel" / "Documents");

    // This variable names the folder itself: nothing is appended, and a space in it is kept.
    env.set("TIRNAVEL_DOCUMENTS_DIR", (root / "env docs").string());
    EXPECT_EQ(FileManager::documentsDirectory(), root / "env docs");

    FileManager::setDocumentsDirectory(root / "explicit" / "nested");
    EXPECT_EQ(FileManager::documentsDirectory(), root / "explicit" / "nested");
    EXPECT_TRUE(fs::is_directory(root / "explicit" / "nested"));

    // Clearing the override brings the environment's folder back, so the answer may not be cached
    // from an earlier call.
    FileManager::setDocumentsDirectory(std::nullopt);
    EXPECT_EQ(FileManager::documentsDirectory(), root / "env docs");
}

TEST_F(TempDirTest, DocumentsFolderIsNothingWhenItCannotBeMade) {
    // A regular file in the middle of the path stops directory creation whatever the user's
    // permissions are. The second case is a path that exists but is no directory.
    touch(root / "file");
    FileManager::setDocumentsDirectory(root / "file" / "below");
    EXPECT_FALSE(FileManager::documentsDirectory());
    FileManager::setDocumentsDirectory(root / "file");
    EXPECT_FALSE(FileManager::documentsDirectory());

    // With no override and none of the three variables there is no further place to try.
    FileManager::setDocumentsDirectory(std::nullopt);
    env.set("TIRNAVEL_DOCUMENTS_DIR", std::nullopt);
    env.set("XDG_DATA_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_FALSE(FileManager::documentsDirectory());
}

TEST_F(TempDirTest, WriteThenReadBytes) {
    // Zero, line feed and return bytes would be lost or changed if the data were handled as text.
    Data bytes = {0, 1, 2, 255, 0, 10, 13};
    const auto path = root / "DetectionModel.tflite";
    EXPECT_EQ(FileManager::writeFile(path, bytes), std::nullopt);
    EXPECT_EQ(FileManager::readFile(path), bytes);

    // One byte replaces seven, so leftovers of the longer content would show in the next read.
    EXPECT_EQ(FileManager::writeFile(path, Data{7}), std::nullopt) << "replaces, never appends";
    EXPECT_EQ(FileManager::readFile(path), Data{7});

    EXPECT_EQ(FileManager::writeFile(path, Data{}), std::nullopt);
    auto empty = FileManager::readFile(path);
    ASSERT_TRUE(empty) << "an empty file is not a failure";
    EXPECT_TRUE(empty->empty());

    // Each byte differs from its neighbour, so a lost or shifted byte shows. The cast keeps the
    // value modulo 256: i = 9 gives 279, stored as 23.
    Data big(300000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    EXPECT_EQ(FileManager::writeFile(path, big), std::nullopt);
    EXPECT_EQ(FileManager::readFile(path), big);
}

TEST_F(TempDirTest, FailuresAreReportedNotHidden) {
    // writeFile does not create missing parent folders. Its message must hold both the file's name
    // and the system's reason.
    auto error = FileManager::writeFile(root / "missing" / "x.bin", Data{1});
    ASSERT_TRUE(error);
    EXPECT_NE(error->find("x.bin"), std::string::npos) << *error;
    EXPECT_NE(error->find("No such file or directory"), std::string::npos) << *error;
    EXPECT_TRUE(FileManager::writeFile(root, Data{1})) << "a directory cannot be written as a file";

    EXPECT_FALSE(FileManager::readFile(root / "missing.bin"));
    // On Linux a directory can be opened for reading and fails only at the read itself, so a
    // successful open is not proof of a file.
    EXPECT_FALSE(FileManager::readFile(root)) << "a directory is not a file";
    EXPECT_FALSE(FileManager::readFile(""));
}

// ---------------------------------------------------------------------------------------------------------
// Bundles

TEST_F(TempDirTest, FrameworkBundleResolution) {
    touch(root / "barcodeModel1.tflite");
    // The name matches a resource exactly, so testing for mere existence would wrongly find it.
    fs::create_directories(root / "folder.tflite");
    env.set("TIRNAVEL_RESOURCE_DIR", std::nullopt);
    auto& bundle = Bundle::framework();

    bundle.setDirectory(root);
    EXPECT_EQ(bundle.directory(), root);
    EXPECT_EQ(bundle.path("barcodeModel1", "tflite"), (root / "barcodeModel1.tflite").string());
    // Names must match in full: the existing barcodeModel1 is no answer for barcodeModel13.
    EXPECT_FALSE(bundle.path("barcodeModel13", "tflite"));
    EXPECT_FALSE(bundle.path("barcodeModel1", "bin"));
    EXPECT_FALSE(bundle.path("folder", "tflite")) << "a directory is not a resource";
    EXPECT_FALSE(bundle.path("", "tflite"));

    // The environment is consulted only once the explicit folder is gone.
    bundle.setDirectory(std::nullopt);
    env.set("TIRNAVEL_RESOURCE_DIR", (root / "env").string());
    fs::create_directories(root / "env");
    touch(root / "env" / "a.txt");
    EXPECT_EQ(bundle.directory(), root / "env");
    EXPECT_EQ(bundle.path("a", "txt"), (root / "env" / "a.txt").string());

    env.set("TIRNAVEL_RESOURCE_DIR", std::nullopt);
    auto fallback = bundle.directory();
    ASSERT_TRUE(fallback);
    // An installed copy on the test machine can change the fallback, so the exact path is compared
    // only where there is none.
    if (!fs::is_directory("/usr/local/share/tirnavel/resources")) {
        EXPECT_EQ(*fallback, fs::path(TIRNAVEL_SOURCE_ROOT) / "resources") << "the build tree's resources";
    }
}

TEST_F(TempDirTest, MainBundleHasNoResourcesUnlessGiven) {
    auto& bundle = Bundle::main();
    env.set("TIRNAVEL_MAIN_BUNDLE", std::nullopt);
    // Unlike the framework bundle, this one has no default folder, so even an existing host.json
    // is not found.
    EXPECT_FALSE(bundle.directory());
    touch(root / "host.json");
    EXPECT_FALSE(bundle.path("host", "json"));

    env.set("TIRNAVEL_MAIN_BUNDLE", root.string());
    EXPECT_EQ(bundle.path("host", "json"), (root / "host.json").string());

    // The new folder is empty. Finding host.json would mean the lookup fell through to the
    // environment's folder after missing in the explicit one.
    fs::create_directories(root / "other");
    bundle.setDirectory(root / "other");  // the explicit folder wins over the environment
    EXPECT_FALSE(bundle.path("host", "json"));
}
