/*
 * Checks a model packer at two levels: by calling its functions directly, and by running the
 * command-line tool in a child process and looking at its exit code, output and files. A model is
 * cut into twelve pieces, of which the last is sealed with a key and nonce, and the tests rebuild
 * the model from the pieces and compare it with the original bytes. The tool tests share a fixture
 * that gives each test its own temporary folder and a cleared environment, since the child process
 * inherits the variables set here.
 */
#include "ModelPacking.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using packmodel::Bytes;

namespace {

// 64 digits make a 32-byte key and the 24 below a 12-byte nonce. Several rejection cases are made
// by shortening or lengthening these two.
const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kNonceHex = "a0a1a2a3a4a5a6a7a8a9aaab";

// A fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low 8 bits of each generator output.
Bytes randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& v : b) v = static_cast<std::uint8_t>(rng());
    return b;
}

// The result is dereferenced unchecked, so the text must be valid hex with an even number of
// digits.
Bytes hex(const std::string& s) { return *packmodel::parseHex(s, s.size() / 2); }

Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// An empty file gives an empty string, which the checks for silent output rely on.
std::string readText(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const fs::path& p, const Bytes& data) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Joins the pieces the way the engine does: 1 to 11 as stored, 12 opened.
std::optional<Bytes> join(const fs::path& dir, const Bytes& key, const Bytes& nonce) {
    Bytes joined;
    for (std::size_t n = 1; n <= 12; ++n) {
        const fs::path p = dir / packmodel::pieceName(n);
        // A missing piece gives an empty optional, which compares unequal to any model, so callers
        // can compare the result directly.
        if (!fs::exists(p)) return std::nullopt;
        Bytes piece = readFile(p);
        // The twelfth file holds ciphertext plus tag, so it has to be opened before its bytes can
        // be appended.
        if (n == 12) {
            auto opened = packmodel::open(piece, key, nonce);
            if (!opened) return std::nullopt;
            piece = *opened;
        }
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    return joined;
}

}  // namespace

TEST(ModelPacking, ParseHexAcceptsExactlyTheRightNumberOfDigits) {
    struct Case {
        std::string text;
        std::size_t bytes;
        bool ok;
    };
    // Most malformed entries asking for 4 bytes have exactly 8 characters, such as "0x00ff7f" and
    // "-0ff7fa0". Their length is right, so the characters themselves must cause the rejection.
    // Empty text is valid when 0 bytes are wanted.
    const std::vector<Case> cases = {
        {"00ff7fA0", 4, true},     {"00FF7Fa0", 4, true},    {"00ff7f", 4, false},  {"00ff7fa0b1", 4, false},
        {"00ff7fg0", 4, false},    {"0x00ff7f", 4, false},   {"00 ff7fa", 4, false}, {"", 4, false},
        {"", 0, true},             {"-0ff7fa0", 4, false},   {kKeyHex, 32, true},   {kNonceHex, 12, true},
        {kKeyHex.substr(0, 62), 32, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(packmodel::parseHex(c.text, c.bytes).has_value(), c.ok) << '"' << c.text << '"';
    }
    EXPECT_EQ(packmodel::parseHex("00ff7fA0", 4), (Bytes{0x00, 0xff, 0x7f, 0xa0}));
}

TEST(ModelPacking, PieceSizesAreEvenAndCoverTheModel) {
    // The totals sit around multiples of 12. For 23 the checks below allow just eleven 2s and a 1,
    // for 24 twelve 2s, and for 25 one 3 and eleven 2s.
    for (std::size_t total : {12u, 13u, 23u, 24u, 25u, 1000u, 1000003u}) {
        const auto sizes = packmodel::pieceSizes(total);
        ASSERT_EQ(sizes.size(), 12u);
        EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), total) << total;
        const auto [lo, hi] = std::minmax_element(sizes.begin(), sizes.end());
        EXPECT_LE(*hi - *lo, 1u) << total;
        EXPECT_GE(*lo, 1u) << total;
        // Ascending order when read backwards means the sizes never grow from first to last.
        EXPECT_TRUE(std::is_sorted(sizes.rbegin(), sizes.rend())) << "larger pieces first, " << total;
    }
}

// Test case 14 of McGrew and Viega's GCM paper: 256-bit zero key, zero IV, one zero block.
TEST(ModelPacking, SealMatchesTheGcmKnownAnswer) {
    // The expected 64 digits are 32 bytes: 16 of ciphertext, then the 16-byte tag. The empty
    // plaintext below leaves the tag alone.
    const Bytes sealed = *packmodel::seal(Bytes(16, 0), Bytes(32, 0), Bytes(12, 0));
    EXPECT_EQ(sealed, hex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));
    EXPECT_EQ(*packmodel::seal(Bytes{}, Bytes(32, 0), Bytes(12, 0)), hex("530f8afbc74536b9a963b4f1c4cb738b"));
}

TEST(ModelPacking, OpenRejectsAnythingButTheSealedBytesUnderTheirKeyAndNonce) {
    const Bytes key = hex(kKeyHex), nonce = hex(kNonceHex);
    const Bytes plain = randomBytes(333, 1);
    const Bytes sealed = *packmodel::seal(plain, key, nonce);
    ASSERT_EQ(sealed.size(), plain.size() + packmodel::kTagBytes);
    EXPECT_EQ(packmodel::open(sealed, key, nonce), plain);

    // One bit is changed in each input in turn: the ciphertext, the tag, the key and the nonce.
    // Each change alone must make opening fail.
    Bytes flippedBody = sealed;
    flippedBody[10] ^= 1;
    Bytes flippedTag = sealed;
    flippedTag.back() ^= 0x80;
    Bytes otherKey = key;
    otherKey[0] ^= 1;
    Bytes otherNonce = nonce;
    otherNonce[11] ^= 1;
    EXPECT_FALSE(packmodel::open(flippedBody, key, nonce));
    EXPECT_FALSE(packmodel::open(flippedTag, key, nonce));
    EXPECT_FALSE(packmodel::open(sealed, otherKey, nonce));
    EXPECT_FALSE(packmodel::open(sealed, key, otherNonce));
    EXPECT_FALSE(packmodel::open(Bytes(15, 0), key, nonce)) << "shorter than a tag";
    // At 348 bytes this is still far longer than a tag, so a minimum-length check alone would not
    // reject it.
    EXPECT_FALSE(packmodel::open(Bytes(sealed.begin(), sealed.end() - 1), key, nonce));
    // Wrong lengths must be refused, not padded or cut to fit.
    EXPECT_FALSE(packmodel::seal(plain, Bytes(31, 0), nonce)) << "short key";
    EXPECT_FALSE(packmodel::seal(plain, key, Bytes(16, 0))) << "wrong nonce length";
}

TEST(ModelPacking, PackSplitsInOrderAndSealsOnlyTheLastPiece) {
    const Bytes key = hex(kKeyHex), nonce = hex(kNonceHex);
    // Eleven bytes cannot give each of twelve pieces at least one byte.
    EXPECT_FALSE(packmodel::pack(Bytes(11, 7), key, nonce));
    // 12 is the smallest size accepted, while 100 and 4099 leave remainders of 4 and 7 when
    // divided by 12.
    for (std::size_t size : {12u, 100u, 4099u}) {
        const Bytes model = randomBytes(size, static_cast<unsigned>(size));
        const auto pieces = packmodel::pack(model, key, nonce);
        ASSERT_TRUE(pieces) << size;
        ASSERT_EQ(pieces->size(), 12u);
        Bytes joined;
        // The first eleven pieces are joined without opening, so the comparison below fails if one
        // of them was sealed or is out of order.
        for (std::size_t i = 0; i < 11; ++i) joined.insert(joined.end(), (*pieces)[i].begin(), (*pieces)[i].end());
        const auto last = packmodel::open((*pieces)[11], key, nonce);
        ASSERT_TRUE(last);
        joined.insert(joined.end(), last->begin(), last->end());
        EXPECT_EQ(joined, model) << size;
        EXPECT_EQ((*pieces)[0], Bytes(model.begin(), model.begin() + static_cast<std::ptrdiff_t>((*pieces)[0].size())));
    }
}

// The command-line tool, run as a user would.
class PackModelTool : public ::testing::Test {
protected:
    // The process id and test name keep simultaneous runs apart, and removing the folder first
    // clears leftovers from a run that had the same id. Unsetting the variables stops a key in the
    // caller's shell from reaching the tool.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pack_model_test_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        model_ = randomBytes(5003, 42);
        writeFile(dir_ / "model.tflite", model_);
        ::unsetenv("TIRNAVEL_MODEL_KEY");
        ::unsetenv("TIRNAVEL_MODEL_NONCE");
    }
    // Variables set by a test belong to the whole test process and would carry over into the next
    // test. This also runs when an ASSERT ends the test early.
    void TearDown() override {
        ::unsetenv("TIRNAVEL_MODEL_KEY");
        ::unsetenv("TIRNAVEL_MODEL_NONCE");
        fs::remove_all(dir_);
    }

    // The arguments go to the shell as they are, so callers must quote paths themselves. Each call
    // overwrites out_ and err_, and -1 stands for an abnormal end.
    int run(const std::string& args) {
        const std::string cmd = std::string("'") + TIRNAVEL_PACK_MODEL_EXE + "' " + args + " >'" +
                                (dir_ / "stdout.txt").string() + "' 2>'" + (dir_ / "stderr.txt").string() + "'";
        const int status = std::system(cmd.c_str());
        out_ = readText(dir_ / "stdout.txt");
        err_ = readText(dir_ / "stderr.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Looks at the output of the latest run. Searching for the first 16 digits also catches a
    // secret that was printed only in part.
    void expectNoSecretPrinted() {
        for (const std::string& secret : {kKeyHex, kNonceHex, std::string(TIRNAVEL_DEFAULT_MODEL_KEY),
                                          std::string(TIRNAVEL_DEFAULT_MODEL_NONCE)}) {
            EXPECT_EQ(out_.find(secret.substr(0, 16)), std::string::npos) << out_;
            EXPECT_EQ(err_.find(secret.substr(0, 16)), std::string::npos) << err_;
        }
    }

    fs::path dir_;
    // Must match model.tflite on disk: a test that rewrites the file has to update this too.
    Bytes model_;
    std::string out_, err_;
};

TEST_F(PackModelTool, RoundTripsWithTheKeyFromFlagsEnvironmentOrBuildDefault) {
    struct Case {
        const char* name;
        std::string args;
        bool useEnv;
        std::string keyHex, nonceHex;
    };
    const std::vector<Case> cases = {
        {"flags", "--key " + kKeyHex + " --nonce " + kNonceHex, false, kKeyHex, kNonceHex},
        {"flags with =", "--key=" + kKeyHex + " --nonce=" + kNonceHex, false, kKeyHex, kNonceHex},
        {"environment", "", true, kKeyHex, kNonceHex},
        {"build default", "", false, TIRNAVEL_DEFAULT_MODEL_KEY, TIRNAVEL_DEFAULT_MODEL_NONCE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both branches are needed, because the environment case leaves its variables set and the
        // build default case after it must not see them.
        if (c.useEnv) {
            ::setenv("TIRNAVEL_MODEL_KEY", kKeyHex.c_str(), 1);
            ::setenv("TIRNAVEL_MODEL_NONCE", kNonceHex.c_str(), 1);
        } else {
            ::unsetenv("TIRNAVEL_MODEL_KEY");
            ::unsetenv("TIRNAVEL_MODEL_NONCE");
        }
        // Neither "out" nor the folder below it exists at first, so the tool has to create nested
        // folders. The case names contain spaces, hence the quotes in the command.
        const fs::path out = dir_ / "out" / c.name;
        ASSERT_EQ(run(c.args + " '" + (dir_ / "model.tflite").string() + "' '" + out.string() + "'"), 0) << err_;
        EXPECT_EQ(join(out, hex(c.keyHex), hex(c.nonceHex)), model_);
        // 5003 is 12 * 416 + 11, so the eleven larger pieces come first and the last holds 416
        // bytes, or 432 with its 16-byte tag.
        EXPECT_EQ(fs::file_size(out / "barcodeModel12.tflite"), model_.size() / 12 + 16);
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++files;
        EXPECT_EQ(files, 12u) << "no temporary files left";
        expectNoSecretPrinted();
    }
}

// The environment values have valid lengths, so a tool that preferred them would still exit with
// 0. The mistake would show when the last piece fails to open.
TEST_F(PackModelTool, FlagsOverrideTheEnvironment) {
    ::setenv("TIRNAVEL_MODEL_KEY", std::string(64, 'f').c_str(), 1);
    ::setenv("TIRNAVEL_MODEL_NONCE", std::string(24, 'e').c_str(), 1);
    ASSERT_EQ(run("--key " + kKeyHex + " --nonce " + kNonceHex + " '" + (dir_ / "model.tflite").string() + "' '" +
                  (dir_ / "out").string() + "'"),
              0)
        << err_;
    EXPECT_EQ(join(dir_ / "out", hex(kKeyHex), hex(kNonceHex)), model_);
}

TEST_F(PackModelTool, ReplacesEarlierPieces) {
    const std::string args = "--key " + kKeyHex + " --nonce " + kNonceHex + " '" + (dir_ / "model.tflite").string() +
                             "' '" + (dir_ / "out").string() + "'";
    ASSERT_EQ(run(args), 0) << err_;
    // The second model is far smaller, with 2 bytes per piece instead of about 417, so old bytes
    // left behind in a file would spoil the comparison.
    model_ = randomBytes(24, 9);
    writeFile(dir_ / "model.tflite", model_);
    ASSERT_EQ(run(args), 0) << err_;
    EXPECT_EQ(join(dir_ / "out", hex(kKeyHex), hex(kNonceHex)), model_);
}

TEST_F(PackModelTool, RejectsBadInputWithOneLineAndWritesNothing) {
    writeFile(dir_ / "small.tflite", Bytes(11, 1));
    // A regular file standing where the output folder, or its parent, should be.
    writeFile(dir_ / "blocker", Bytes(3, 0));
    const std::string model = "'" + (dir_ / "model.tflite").string() + "'";
    const std::string out = "'" + (dir_ / "out").string() + "'";
    const std::string good = "--key " + kKeyHex + " --nonce " + kNonceHex + " ";
    struct Case {
        const char* name;
        std::string args;
        const char* message;
    };
    // The non-hex values keep the right length, for example 63 digits plus a "z", so they test the
    // characters and not the count. In the missing value case --key comes last, leaving nothing to
    // be taken as its value.
    const std::vector<Case> cases = {
        {"short key", "--key " + kKeyHex.substr(2) + " --nonce " + kNonceHex + " " + model + " " + out, "key"},
        {"non-hex key", "--key " + std::string(63, 'a') + "z --nonce " + kNonceHex + " " + model + " " + out, "key"},
        {"long nonce", "--key " + kKeyHex + " --nonce " + kNonceHex + "00 " + model + " " + out, "nonce"},
        {"non-hex nonce", "--key " + kKeyHex + " --nonce " + std::string(23, '0') + "x " + model + " " + out, "nonce"},
        {"empty key", "--key= --nonce " + kNonceHex + " " + model + " " + out, "key"},
        {"model under 12 bytes", good + "'" + (dir_ / "small.tflite").string() + "' " + out, "at least 12"},
        {"missing model", good + "'" + (dir_ / "none.tflite").string() + "' " + out, "cannot read"},
        {"model is a folder", good + "'" + dir_.string() + "' " + out, "cannot read"},
        {"output under a file", good + model + " '" + (dir_ / "blocker" / "sub").string() + "'", "output"},
        {"output is a file", good + model + " '" + (dir_ / "blocker").string() + "'", "output"},
        {"missing output", good + model, "usage"},
        {"missing key value", model + " " + out + " --key", "--key"},
        {"unknown option", "--kee=" + kKeyHex + " " + model + " " + out, "unknown option --kee"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int code = run(c.args);
        EXPECT_NE(code, 0);
        EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
        EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
        EXPECT_TRUE(out_.empty()) << out_;
        // The cases share this folder, so a piece written by one would also fail those after it.
        EXPECT_FALSE(fs::exists(dir_ / "out" / "barcodeModel1.tflite"));
        // The unknown option case carries the full key after "--kee=", so the message must name
        // the option without repeating its value.
        expectNoSecretPrinted();
    }
}

TEST_F(PackModelTool, ReportsAnUnwritableFolder) {
    // A folder nobody may create files in, root included; a read-only folder where /proc is missing.
    fs::path target = "/proc/self";
    const bool useProc = fs::is_directory(target);
    if (!useProc) {
        // Root is not held back by permission bits, so the read-only fallback would prove nothing.
        if (::geteuid() == 0) GTEST_SKIP() << "no /proc, and root writes into read-only folders";
        target = dir_ / "ro";
        fs::create_directories(target);
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const int code = run("--key " + kKeyHex + " --nonce " + kNonceHex + " '" + (dir_ / "model.tflite").string() +
                         "' '" + target.string() + "'");
    // Restored before the checks, so that TearDown can delete anything left inside the folder.
    if (!useProc) fs::permissions(target, fs::perms::owner_all);
    // An exact code is expected because a non-zero check would also accept the -1 that run returns
    // for an abnormal end.
    EXPECT_EQ(code, 1);
    EXPECT_NE(err_.find("cannot write"), std::string::npos) << err_;
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
}
