// Runs the fixture generator into a temporary folder and checks every model it makes on the shipped
// runtime, and that the committed fixtures are what the generator makes today.
#include "tensorflow/lite/c/c_api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Runs the Python fixture generator once for the whole suite, then loads its models through the
// TensorFlow Lite C API and compares shapes and values with what the recipes or a local
// calculation predict. The suite setup keeps the folder, exit code and log in static members, and
// each test first checks that exit code. A small wrapper owns one model and its interpreter and
// reports how far loading got, so that deliberately broken fixtures can be tested as well. Tests
// feed it raw bytes and read its outputs back as float vectors.
std::vector<std::uint8_t> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One model on the C API, allocated and ready to run.
class Model {
public:
    // Loading goes through three stages, reported by loaded(), created() and ready(). A failure
    // leaves the later stages null or false instead of throwing, so a test can tell at which stage
    // a broken fixture is refused. The tensor accessors need an interpreter, so check ready()
    // before using them.
    explicit Model(const fs::path& path) {
        model_ = TfLiteModelCreateFromFile(path.c_str());
        if (!model_) return;
        TfLiteInterpreterOptions* options = TfLiteInterpreterOptionsCreate();
        TfLiteInterpreterOptionsSetNumThreads(options, 1);
        interpreter_ = TfLiteInterpreterCreate(model_, options);
        // The options are needed only while the interpreter is being created and can be released
        // straight after, whether or not that worked.
        TfLiteInterpreterOptionsDelete(options);
        allocated_ = interpreter_ && TfLiteInterpreterAllocateTensors(interpreter_) == kTfLiteOk;
    }
    // Either pointer may be null when the constructor stopped early, hence the checks. The
    // interpreter goes before the model it was built from.
    ~Model() {
        if (interpreter_) TfLiteInterpreterDelete(interpreter_);
        if (model_) TfLiteModelDelete(model_);
    }
    // The destructor frees raw pointers, so a copy would free them twice.
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    bool loaded() const { return model_ != nullptr; }
    bool created() const { return interpreter_ != nullptr; }
    bool ready() const { return allocated_; }
    const TfLiteTensor* input() const { return TfLiteInterpreterGetInputTensor(interpreter_, 0); }
    int inputCount() const { return TfLiteInterpreterGetInputTensorCount(interpreter_); }
    int outputCount() const { return TfLiteInterpreterGetOutputTensorCount(interpreter_); }
    const TfLiteTensor* output(int i) const { return TfLiteInterpreterGetOutputTensor(interpreter_, i); }

    // The bytes must match the size of input 0 exactly; otherwise the copy reports an error, the
    // model is not invoked and the result is false.
    bool run(const std::vector<std::uint8_t>& bytes) {
        TfLiteTensor* in = TfLiteInterpreterGetInputTensor(interpreter_, 0);
        return TfLiteTensorCopyFromBuffer(in, bytes.data(), bytes.size()) == kTfLiteOk &&
               TfLiteInterpreterInvoke(interpreter_) == kTfLiteOk;
    }
    // Returns a copy, so the values stay valid after another run or after the model is gone. The
    // tensor's bytes are taken as floats without a type check, so use it only on float outputs.
    std::vector<float> floats(int i) const {
        const TfLiteTensor* t = output(i);
        std::vector<float> v(TfLiteTensorByteSize(t) / sizeof(float));
        if (!v.empty()) std::memcpy(v.data(), TfLiteTensorData(t), v.size() * sizeof(float));
        return v;
    }

private:
    TfLiteModel* model_ = nullptr;
    TfLiteInterpreter* interpreter_ = nullptr;
    bool allocated_ = false;
};

// Gives the shape as a plain vector, so a mismatch is one comparison that covers both the rank and
// the sizes.
std::vector<int> dims(const TfLiteTensor* t) {
    std::vector<int> d(static_cast<std::size_t>(TfLiteTensorNumDims(t)));
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = TfLiteTensorDim(t, static_cast<int>(i));
    return d;
}

std::vector<std::uint8_t> floatBytes(const std::vector<float>& v) {
    std::vector<std::uint8_t> b(v.size() * sizeof(float));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

// The same seed gives the same values within a build, so a failing input can be produced again.
// The upper bound hi is not included.
std::vector<float> randomFloats(std::size_t n, float lo, float hi, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

// The class is a float because the model's class output holds floats. The box stays in double, as
// read from the recipe, and is compared with a tolerance, while score and class are compared
// exactly.
struct Detection {
    float score;
    float cls;
    std::array<double, 4> box;
};

}  // namespace

class GeneratedFixtures : public ::testing::Test {
protected:
    // Runs once before the first test, as generating the models for each test would repeat the
    // same work. The process id in the folder name keeps test processes running at the same time
    // apart, and an old folder left under the same name is removed first.
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("model_fixtures_test_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Both output streams go to the log file, and the paths are quoted so that spaces in them
        // do not split the command.
        const std::string cmd = std::string("'") + TIRNAVEL_PYTHON + "' '" + TIRNAVEL_TOOLS_DIR +
                                "/make_fixtures.py' --out '" + dir_.string() + "' >'" + (dir_ / "log.txt").string() +
                                "' 2>&1";
        const int status = std::system(cmd.c_str());
        // A generator ended by a signal has no exit code and counts as -1, which SetUp treats as a
        // failure like any other non-zero value.
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream log(dir_ / "log.txt");
        std::stringstream ss;
        ss << log.rdbuf();
        // Kept in memory so that the log can be shown by each test that fails in SetUp.
        log_ = ss.str();
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on to
    // open models that were not made.
    void SetUp() override { ASSERT_EQ(exitCode_, 0) << "the generator failed:\n" << log_; }

    static fs::path fixture(const std::string& name) { return dir_ / name; }

    static std::vector<fs::path> recipes() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(fs::path(TIRNAVEL_TOOLS_DIR) / "fixture_recipes")) {
            if (e.path().extension() == ".json") out.push_back(e.path());
        }
        // Directory iteration has no defined order; sorting makes the recipes run in the same
        // order everywhere.
        std::sort(out.begin(), out.end());
        return out;
    }

    static inline fs::path dir_;
    static inline int exitCode_ = -1;
    static inline std::string log_;
};

TEST_F(GeneratedFixtures, CommittedFixturesAreWhatTheGeneratorMakes) {
    std::vector<std::string> expected = {"sr_tiny.tflite",        "sr_wrong_input.tflite", "sr_short_output.tflite",
                                         "sr_constant.tflite",    "sr_long_output.tflite", "detector_bench.tflite",
                                         "garbage.tflite",        "truncated.tflite"};
    // Each recipe yields one model named after it: detector_fixed.json gives
    // detector_fixed.tflite. A new recipe is therefore covered without touching the list above.
    for (const auto& recipe : recipes()) expected.push_back(recipe.stem().string() + ".tflite");
    for (const auto& name : expected) {
        SCOPED_TRACE(name);
        // readBytes returns an empty vector for a file it cannot open, so both files must be known
        // to exist before their contents are compared; two missing files would otherwise look
        // equal.
        ASSERT_TRUE(fs::exists(fixture(name)));
        const fs::path committed = fs::path(TIRNAVEL_FIXTURES_DIR) / name;
        ASSERT_TRUE(fs::exists(committed)) << "regenerate with tools/make_fixtures.py";
        EXPECT_TRUE(readBytes(committed) == readBytes(fixture(name))) << "stale; regenerate with tools/make_fixtures.py";
        // Keeps each committed file below 1 MiB, 1,048,576 bytes.
        EXPECT_LT(fs::file_size(committed), 1u << 20);
    }
}

TEST_F(GeneratedFixtures, DetectorsReturnTheirSpecsDetectionsWhateverTheInput) {
    const std::map<std::string, int> kRoles = {{"scores", 0}, {"boxes", 1}, {"count", 2}, {"classes", 3}};
    for (const auto& recipePath : recipes()) {
        const std::string name = recipePath.stem().string();
        SCOPED_TRACE(name);
        const json recipe = json::parse(std::ifstream(recipePath));
        std::vector<Detection> want;
        for (const auto& d : recipe.at("detections")) {
            want.push_back({d.at("score").get<float>(), static_cast<float>(d.at("class").get<int>()),
                            {d["box"][0].get<double>(), d["box"][1].get<double>(), d["box"][2].get<double>(),
                             d["box"][3].get<double>()}});
        }
        // The models are expected to list detections from the highest score down, whatever order
        // the recipe gives them in.
        std::sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
        // The number of output rows may differ from the number of detections. With two detections
        // and max_detections 5, rows 0 and 1 hold values and rows 2 to 4 must be zero.
        const std::size_t rows = recipe.value("max_detections", want.size());
        const auto input = recipe.value("input", json::object());
        const std::vector<int> size = input.value("size", std::vector<int>{448, 448});
        const bool quantised = input.value("type", std::string("float32")) == "uint8";
        // Gives the order of the model's output tensors. The switch below goes by role and not by
        // position, so a recipe may reorder its outputs or leave some out.
        const std::vector<std::string> outputs =
            recipe.value("outputs", std::vector<std::string>{"scores", "boxes", "count", "classes"});

        // Makes the score output longer than the others: 5 rows and 3 extra give scores of shape 1
        // x 8 beside boxes of 1 x 5 x 4.
        const std::size_t extraScores = recipe.value("extra_score_rows", std::size_t{0});

        Model model(fixture(name + ".tflite"));
        if (recipe.value("unresolved_op", false)) {
            EXPECT_TRUE(model.loaded());
            EXPECT_TRUE(model.created()) << "the interpreter is made; only allocation fails";
            EXPECT_FALSE(model.ready());
            // Without allocated tensors there is no shape or value to check, so the loop moves on
            // to the next recipe.
            continue;
        }
        ASSERT_TRUE(model.ready());
        ASSERT_EQ(model.inputCount(), 1);
        EXPECT_EQ(dims(model.input()), (std::vector<int>{1, size[0], size[1], 3}));
        EXPECT_EQ(TfLiteTensorType(model.input()), quantised ? kTfLiteUInt8 : kTfLiteFloat32);
        ASSERT_EQ(model.outputCount(), static_cast<int>(outputs.size()));

        const std::size_t values = static_cast<std::size_t>(size[0]) * static_cast<std::size_t>(size[1]) * 3;
        std::vector<std::vector<std::uint8_t>> feeds;
        if (quantised) {
            // One byte per value here, against four in the float case: 448 x 448 x 3 is 602,112
            // bytes, or 2,408,448 as floats.
            feeds = {std::vector<std::uint8_t>(values, 0), std::vector<std::uint8_t>(values, 255)};
        } else {
            feeds = {floatBytes(std::vector<float>(values, 0.0f)), floatBytes(randomFloats(values, -1, 1, 5))};
        }
        // Both inputs are held against the same expected values, which shows that the output does
        // not depend on the picture.
        for (std::size_t f = 0; f < feeds.size(); ++f) {
            SCOPED_TRACE("input " + std::to_string(f));
            ASSERT_TRUE(model.run(feeds[f]));
            for (int o = 0; o < model.outputCount(); ++o) {
                const auto v = model.floats(o);
                const int n = static_cast<int>(rows);
                // A role name missing from the map makes at() throw, so a misspelt recipe fails
                // the test instead of passing unchecked.
                switch (kRoles.at(outputs[static_cast<std::size_t>(o)])) {
                case 0:
                    ASSERT_EQ(dims(model.output(o)), (std::vector<int>{1, n + static_cast<int>(extraScores)}));
                    for (std::size_t i = 0; i < rows + extraScores; ++i) {
                        EXPECT_EQ(v[i], i < want.size() ? want[i].score : 0.0f) << "score row " << i;
                    }
                    break;
                case 1:
                    ASSERT_EQ(dims(model.output(o)), (std::vector<int>{1, n, 4}));
                    for (std::size_t i = 0; i < rows; ++i) {
                        for (std::size_t k = 0; k < 4; ++k) {
                            // The recipe's doubles are rounded when stored as 32-bit floats, so an
                            // exact comparison could fail on correct boxes.
                            EXPECT_NEAR(v[i * 4 + k], i < want.size() ? want[i].box[k] : 0.0, 1e-6)
                                << "box row " << i << " value " << k;
                        }
                    }
                    break;
                case 2:
                    ASSERT_EQ(dims(model.output(o)), (std::vector<int>{1}));
                    // The reported count can be set apart from the real rows, so a model may claim
                    // more or fewer detections than it holds. Without that setting it is the
                    // number of detections in the recipe, not the number of rows.
                    EXPECT_EQ(v[0], static_cast<float>(recipe.value("reported_count", want.size())));
                    break;
                case 3:
                    ASSERT_EQ(dims(model.output(o)), (std::vector<int>{1, n}));
                    for (std::size_t i = 0; i < rows; ++i) {
                        EXPECT_EQ(v[i], i < want.size() ? want[i].cls : 0.0f) << "class row " << i;
                    }
                    break;
                }
            }
        }
    }
}

TEST_F(GeneratedFixtures, ThresholdFixtureStraddlesTheEnginesThresholdByOneFloatStep) {
    Model model(fixture("detector_threshold.tflite"));
    ASSERT_TRUE(model.ready());
    ASSERT_TRUE(model.run(floatBytes(std::vector<float>(448 * 448 * 3, 0.0f))));
    const auto scores = model.floats(0);
    ASSERT_EQ(scores.size(), 2u);
    // The next float above 0.25 is larger by 2 to the power -25, about 0.00000003. The comparison
    // is exact because a tolerance would hide the very step this fixture exists to provide.
    EXPECT_EQ(scores[0], std::nextafter(0.25f, 1.0f));
    EXPECT_EQ(scores[1], 0.25f);
}

namespace {

constexpr int kSide = 512;
// 512 x 512 is 262,144 pixels. Three channels make 786,432 floats, or 3,145,728 bytes, the figures
// used in the size checks below.
constexpr std::size_t kPixels = static_cast<std::size_t>(kSide) * kSide;

// The near-identity 3x3 filter of the super-resolution fixtures, with zero padding at the border.
float nearIdentity(const std::vector<float>& in, int y, int x, int c) {
    // A separate offset for each channel makes swapped channels show up in the result.
    static const float kBias[3] = {1.5f, -0.5f, 0.25f};
    double sum = kBias[c];
    for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
            const int yy = y + dy, xx = x + dx;
            // Skipping a neighbour outside the picture equals adding zero for it. At a corner only
            // three neighbours remain, so the weights add up to 0.9375 and a flat 100 gives 93.75
            // plus the bias.
            if (yy < 0 || xx < 0 || yy >= kSide || xx >= kSide) continue;
            // Inside the picture the weights add up to 0.9 + 8 x 0.0125 = 1, so a flat area of 100
            // comes out as 101.5, 99.5 and 100.25 in the three channels.
            const float w = (dy == 0 && dx == 0) ? 0.9f : 0.0125f;
            sum += w * in[(static_cast<std::size_t>(yy) * kSide + static_cast<std::size_t>(xx)) * 3 + static_cast<std::size_t>(c)];
        }
    }
    return static_cast<float>(sum);
}

}  // namespace

TEST_F(GeneratedFixtures, SuperResolutionFixturesHaveTheirShapes) {
    struct Case {
        const char* name;
        std::vector<int> in, out;
    };
    const std::vector<Case> cases = {
        {"sr_tiny.tflite", {1, 512, 512, 3}, {1, 512, 512, 3}},
        {"sr_wrong_input.tflite", {1, 256, 256, 3}, {1, 256, 256, 3}},
        {"sr_short_output.tflite", {1, 512, 512, 3}, {1, 256, 256, 3}},
        {"sr_constant.tflite", {1, 512, 512, 3}, {1, 512, 512, 3}},
        {"sr_long_output.tflite", {1, 512, 512, 3}, {1, 513, 512, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Model model(fixture(c.name));
        ASSERT_TRUE(model.ready());
        ASSERT_EQ(model.inputCount(), 1);
        ASSERT_EQ(model.outputCount(), 1);
        EXPECT_EQ(dims(model.input()), c.in);
        EXPECT_EQ(TfLiteTensorType(model.input()), kTfLiteFloat32);
        EXPECT_EQ(TfLiteTensorType(model.output(0)), kTfLiteFloat32);
        EXPECT_EQ(dims(model.output(0)), c.out);
    }
    Model wrong(fixture("sr_wrong_input.tflite"));
    // A 256 x 256 x 3 float input takes 786,432 bytes, a quarter of the size compared here.
    EXPECT_NE(TfLiteTensorByteSize(wrong.input()), 3145728u) << "the engine's input must not fit";
    Model shortOut(fixture("sr_short_output.tflite"));
    // Dividing by four turns bytes into floats: 256 x 256 x 3 is 196,608 values.
    EXPECT_LT(TfLiteTensorByteSize(shortOut.output(0)) / 4, 786432u);
}

TEST_F(GeneratedFixtures, SuperResolutionFixturesComputeTheirValues) {
    // One input serves all three models, so the output of sr_long_output can be compared directly
    // with that of sr_tiny.
    const auto in = randomFloats(kPixels * 3, -127.5f, 127.5f, 11);
    Model tiny(fixture("sr_tiny.tflite"));
    ASSERT_TRUE(tiny.ready());
    ASSERT_TRUE(tiny.run(floatBytes(in)));
    const auto out = tiny.floats(0);
    ASSERT_EQ(out.size(), kPixels * 3);
    // Three corners, a point on the bottom edge and one inside, so both the zero padding and the
    // full filter are exercised.
    for (const auto& [y, x] : std::vector<std::pair<int, int>>{{0, 0}, {0, 511}, {200, 300}, {511, 511}, {511, 7}}) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(out[(static_cast<std::size_t>(y) * kSide + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)],
                        nearIdentity(in, y, x, c), 1e-3)
                << y << "," << x << "," << c;
        }
    }

    Model constant(fixture("sr_constant.tflite"));
    ASSERT_TRUE(constant.ready());
    ASSERT_TRUE(constant.run(floatBytes(in)));
    const auto flat = constant.floats(0);
    ASSERT_EQ(flat.size(), kPixels * 3);
    EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](float v) { return v == 7.0f; }));

    Model longer(fixture("sr_long_output.tflite"));
    ASSERT_TRUE(longer.ready());
    ASSERT_TRUE(longer.run(floatBytes(in)));
    const auto extended = longer.floats(0);
    // One extra row of 512 pixels adds 1536 values, 787,968 in all. This check must come before
    // std::equal, which reads as many values from the longer output as sr_tiny has.
    ASSERT_EQ(extended.size(), kPixels * 3 + 512 * 3);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), extended.begin())) << "the first 786,432 values are sr_tiny's";
    // The inputs stay within 127.5 either way, so the filter with its largest bias cannot go
    // beyond 129. Values of -1000 and 1000 must therefore lie in the extra row.
    EXPECT_EQ(*std::min_element(extended.begin(), extended.end()), -1000.0f);
    EXPECT_EQ(*std::max_element(extended.begin(), extended.end()), 1000.0f);
}

TEST_F(GeneratedFixtures, BenchmarkDetectorKeepsTheDetectorContract) {
    Model model(fixture("detector_bench.tflite"));
    ASSERT_TRUE(model.ready());
    EXPECT_EQ(dims(model.input()), (std::vector<int>{1, 448, 448, 3}));
    ASSERT_EQ(model.outputCount(), 4);
    ASSERT_TRUE(model.run(floatBytes(randomFloats(448 * 448 * 3, -1, 1, 3))));
    EXPECT_EQ(dims(model.output(0)), (std::vector<int>{1, 10}));
    EXPECT_EQ(dims(model.output(1)), (std::vector<int>{1, 10, 4}));
    EXPECT_EQ(dims(model.output(2)), (std::vector<int>{1}));
    EXPECT_EQ(dims(model.output(3)), (std::vector<int>{1, 10}));
    const auto scores = model.floats(0);
    const auto count = model.floats(2)[0];
    const auto classes = model.floats(3);
    EXPECT_GE(count, 1.0f);
    EXPECT_LE(count, 10.0f);
    // Reading from the back, the scores must not decrease, so from the front they run from high to
    // low, with equal neighbours allowed.
    EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend()));
    // Only the rows covered by the reported count are held to the score and class ranges; rows
    // after them are padding as far as this test is concerned.
    for (std::size_t i = 0; i < static_cast<std::size_t>(count); ++i) {
        EXPECT_GE(scores[i], 0.3f);
        EXPECT_LE(scores[i], 1.0f);
        EXPECT_TRUE(classes[i] == 0.0f || classes[i] == 1.0f) << classes[i];
    }
}

TEST_F(GeneratedFixtures, BrokenFilesAreRefusedByTheRuntime) {
    for (const char* name : {"garbage.tflite", "truncated.tflite"}) {
        SCOPED_TRACE(name);
        // Rules out an empty file, so the refusal comes from the contents.
        EXPECT_GT(fs::file_size(fixture(name)), 0u);
        Model model(fixture(name));
        EXPECT_FALSE(model.loaded());
    }
    const auto whole = readBytes(fixture("detector_fixed.tflite"));
    const auto cut = readBytes(fixture("truncated.tflite"));
    // The cut file must be strictly shorter, both because std::equal reads that many bytes from
    // the whole model and because an equal length would mean nothing was cut.
    ASSERT_LT(cut.size(), whole.size());
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), whole.begin())) << "a prefix of a valid model";
}
