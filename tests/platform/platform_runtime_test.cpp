// The model runtime layer over the TensorFlow Lite C API: loading, options, the tensor life cycle and the
// exact descriptions of its failures.
#include "PlatformCoreHelpers.hpp"

#include "TensorFlowLite/Interpreter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

using tflite::Interpreter;
using tflite::InterpreterError;
using tflite::InterpreterOptions;
using tflite::TensorDataType;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// Only builds the path. Whether the file exists is checked separately, because a missing fixture
// skips a test instead of failing it.
fs::path fixture(const std::string& name) { return fs::path(TIRNAVEL_TEST_FIXTURES) / name; }

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on. The do/while makes it a single statement.
#define REQUIRE_FIXTURE(name)                                                        \
    do {                                                                             \
        if (!fs::exists(fixture(name))) GTEST_SKIP() << "fixture " << name << " missing"; \
    } while (0)

// The description of the InterpreterError that `action` throws, or "(nothing thrown)".
std::string failureOf(const std::function<void()>& action) {
    // Only InterpreterError is turned into text. An exception of another type escapes and fails
    // the test.
    try {
        action();
    } catch (const InterpreterError& e) {
        EXPECT_STREQ(e.what(), e.description().c_str());
        return e.description();
    }
    // This matches none of the descriptions, so the same string comparison can also assert
    // success.
    return "(nothing thrown)";
}

// Copying with memcpy avoids reading the byte buffer through a float pointer, which alignment and
// aliasing rules may forbid. Bytes beyond the last whole float are dropped.
std::vector<float> floatsOf(const Data& bytes) {
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

TEST(RuntimeErrors, DescriptionsAreExact) {
    struct Case {
        InterpreterError error;
        const char* text;
    };
    // Index errors take the offending index and then the highest valid one, so 3 stands for four
    // tensors. 602112 is 448 * 448 * 3, one byte per value, and 2408448 is the same count at four
    // bytes per float.
    const std::vector<Case> cases = {
        {InterpreterError::failedToLoadModel(), "Failed to load the given model."},
        {InterpreterError::failedToCreateInterpreter(), "Failed to create the interpreter."},
        {InterpreterError::failedToAllocateTensors(), "Failed to allocate memory for input tensors."},
        {InterpreterError::invalidTensorIndex(4, 3), "Invalid tensor index 4, max index is 3."},
        {InterpreterError::invalidTensorIndex(-1, 0), "Invalid tensor index -1, max index is 0."},
        {InterpreterError::invalidTensorDataCount(12, 16), "Provided data count 12 must match the required count 16."},
        {InterpreterError::invalidTensorDataCount(602112, 2408448),
         "Provided data count 602112 must match the required count 2408448."},
        {InterpreterError::failedToCopyDataToInputTensor(), "Failed to copy data to input tensor."},
        {InterpreterError::allocateTensorsRequired(), "Must call allocateTensors()."},
        {InterpreterError::invokeInterpreterRequired(), "Must call invoke()."},
        {InterpreterError::invalidTensorDataType(),
         "Tensor data type is unsupported or could not be determined due to a model error."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

// ---- Loading ----

class RuntimeLoading : public ::testing::Test {
protected:
    coretest::ScratchFolder folder;

    fs::path write(const std::string& name, const std::string& bytes) {
        fs::path path = folder.path() / name;
        // The stream is a temporary, destroyed at the end of this statement, so the bytes are
        // flushed and the file closed before a loader opens the returned path.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

TEST_F(RuntimeLoading, FilesThatAreNoModelFailToLoad) {
    // The header-only entry passes its length of 8 because the bytes contain zeros; built from the
    // bare literal, the string would end after the first byte. It has the TFL3 identifier but no
    // model behind it.
    std::vector<fs::path> paths = {
        folder.path() / "missing.tflite",
        write("empty.tflite", ""),
        write("text.tflite", "not a model at all"),
        write("header-only.tflite", std::string("\x1c\x00\x00\x00TFL3", 8)),
        folder.path(),  // a folder
    };
    // These two join the list only when present, so the cases written above still run without the
    // fixtures.
    for (const char* name : {"garbage.tflite", "truncated.tflite"})
        if (fs::exists(fixture(name))) paths.push_back(fixture(name));
    for (const auto& path : paths) {
        // Each path is tried without options and with one thread plus error reporting; the options
        // must not change which error is thrown.
        for (const auto& options : {std::optional<InterpreterOptions>{}, std::optional<InterpreterOptions>{{1, true}}})
            EXPECT_EQ(failureOf([&] { Interpreter interpreter(path.string(), options); }),
                      "Failed to load the given model.")
                << path;
    }
}

TEST_F(RuntimeLoading, ThreadCountsTheRuntimeCannotUseAreRefused) {
    REQUIRE_FIXTURE("detector_fixed.tflite");
    // The model itself is valid here, so the error must name interpreter creation and not loading.
    for (int threads : {0, -2, 100000})
        EXPECT_EQ(failureOf([&] {
                      Interpreter interpreter(fixture("detector_fixed.tflite").string(),
                                              InterpreterOptions{threads, false});
                  }),
                  "Failed to create the interpreter.")
            << threads << " threads";
    // -1 is accepted although -2 is refused above, so a plain check for negative counts would be
    // wrong.
    for (int threads : {-1, 1, 4})
        EXPECT_EQ(failureOf([&] {
                      Interpreter interpreter(fixture("detector_fixed.tflite").string(),
                                              InterpreterOptions{threads, false});
                  }),
                  "(nothing thrown)")
            << threads << " threads";
}

// ---- The tensor life cycle on a detector with fixed outputs ----

class DetectorModel : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no test reaches the null
        // interpreter.
        REQUIRE_FIXTURE("detector_fixed.tflite");
        interpreter = std::make_unique<Interpreter>(fixture("detector_fixed.tflite").string(),
                                                    InterpreterOptions{1, true});
    }
    // One float for each value of the 1 x 448 x 448 x 3 input: 602112 * 4 = 2408448 bytes.
    Data zeros() const { return Data(1 * 448 * 448 * 3 * sizeof(float), 0); }

    // Created by SetUp but left without allocated tensors, so that tests can also examine the
    // state before allocation.
    std::unique_ptr<Interpreter> interpreter;
};

TEST_F(DetectorModel, RunsAndReadsEveryOutput) {
    // Tensor counts are available before allocation, unlike the tensors themselves.
    EXPECT_EQ(interpreter->inputTensorCount(), 1);
    EXPECT_EQ(interpreter->outputTensorCount(), 4);
    interpreter->allocateTensors();
    auto input = interpreter->input(0);
    EXPECT_EQ(input.dataType, TensorDataType::float32);
    EXPECT_THAT(input.shape, ElementsAre(1, 448, 448, 3));
    EXPECT_EQ(input.data.size(), 2408448u);
    EXPECT_FALSE(input.quantizationParameters.has_value());
    EXPECT_EQ(interpreter->inputByteSize(0), 2408448u);

    // copy returns the input tensor as it stands after the write, so its data must equal the bytes
    // handed in.
    auto copied = interpreter->copy(zeros(), 0);
    EXPECT_EQ(copied.data, zeros());
    interpreter->invoke();

    auto scores = interpreter->output(0), boxes = interpreter->output(1), count = interpreter->output(2),
         classes = interpreter->output(3);
    EXPECT_THAT(scores.shape, ElementsAre(1, 1));
    // Comparing floats exactly works because the model's outputs are fixed and values such as
    // 0.875 and 0.125 have exact binary forms.
    EXPECT_THAT(floatsOf(scores.data), ElementsAre(0.875f));
    EXPECT_THAT(boxes.shape, ElementsAre(1, 1, 4));
    EXPECT_THAT(floatsOf(boxes.data), ElementsAre(0.25f, 0.125f, 0.75f, 0.5f));
    EXPECT_THAT(floatsOf(count.data), ElementsAre(1.0f));
    EXPECT_THAT(floatsOf(classes.data), ElementsAre(0.0f));
    EXPECT_EQ(boxes.name, "TFLite_Detection_PostProcess_boxes");
}

TEST_F(DetectorModel, OutOfOrderCallsAreRefusedWithTheirDescriptions) {
    // Before allocation, inputs hold no memory and nothing can run.
    EXPECT_EQ(failureOf([&] { interpreter->input(0); }), "Must call allocateTensors().");
    // The index and byte count are both valid, so the missing allocation is the only reason left
    // to refuse.
    EXPECT_EQ(failureOf([&] { interpreter->copy(zeros(), 0); }), "Must call allocateTensors().");
    EXPECT_EQ(failureOf([&] { interpreter->invoke(); }), "Must call allocateTensors().");

    interpreter->allocateTensors();
    // Allocated but not run: outputs hold nothing worth reading.
    EXPECT_EQ(failureOf([&] { interpreter->output(0); }), "Must call invoke().");
    EXPECT_EQ(failureOf([&] { interpreter->output(3); }), "Must call invoke().");
    interpreter->copy(zeros(), 0);
    interpreter->invoke();
    // The same index that was refused before the run now succeeds, which ties the refusal to the
    // state and not to the index.
    EXPECT_EQ(failureOf([&] { interpreter->output(3); }), "(nothing thrown)");
    // A new allocation makes the outputs stale again.
    interpreter->allocateTensors();
    EXPECT_EQ(failureOf([&] { interpreter->output(0); }), "Must call invoke().");
}

TEST_F(DetectorModel, IndicesAndByteCountsAreChecked) {
    // Allocating first rules out the missing-allocation error, leaving the index or the byte count
    // as the cause.
    interpreter->allocateTensors();
    struct Case {
        const char* name;
        std::function<void()> action;
        std::string description;
    };
    // Output 4 is requested before any invoke, yet the index error is expected: the range check
    // comes before the check that the model has run. The 602112 case is a buffer with one byte per
    // value offered to an input that needs four.
    const std::vector<Case> cases = {
        {"input 1", [&] { interpreter->input(1); }, "Invalid tensor index 1, max index is 0."},
        {"input -1", [&] { interpreter->input(-1); }, "Invalid tensor index -1, max index is 0."},
        {"output 4", [&] { interpreter->output(4); }, "Invalid tensor index 4, max index is 3."},
        {"byte size of input 2", [&] { interpreter->inputByteSize(2); }, "Invalid tensor index 2, max index is 0."},
        {"copy to input 1", [&] { interpreter->copy(zeros(), 1); }, "Invalid tensor index 1, max index is 0."},
        {"12 bytes", [&] { interpreter->copy(Data(12), 0); },
         "Provided data count 12 must match the required count 2408448."},
        {"quantised count for a float input", [&] { interpreter->copy(Data(602112), 0); },
         "Provided data count 602112 must match the required count 2408448."},
        {"nothing", [&] { interpreter->copy(Data(), 0); }, "Provided data count 0 must match the required count 2408448."},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.action), c.description) << c.name;
}

TEST_F(DetectorModel, RuntimeDefaultsRunTheSameModel) {
    // No options are passed at all, and the result must match that of the configured interpreter.
    Interpreter plain(fixture("detector_fixed.tflite").string());
    plain.allocateTensors();
    plain.copy(zeros(), 0);
    plain.invoke();
    EXPECT_THAT(floatsOf(plain.output(0).data), ElementsAre(0.875f));
}

TEST(QuantisedModel, InputCarriesItsTypeAndQuantisation) {
    REQUIRE_FIXTURE("detector_uint8.tflite");
    Interpreter interpreter(fixture("detector_uint8.tflite").string(), InterpreterOptions{1, true});
    interpreter.allocateTensors();
    auto input = interpreter.input(0);
    EXPECT_EQ(input.dataType, TensorDataType::uint8);
    // One byte per value, a quarter of what the float model needs for the same number of values.
    EXPECT_EQ(interpreter.inputByteSize(0), 602112u);
    // An assertion that stops the test, because the next check dereferences the optional.
    ASSERT_TRUE(input.quantizationParameters.has_value());
    EXPECT_GT(input.quantizationParameters->scale, 0.0f);
    interpreter.copy(Data(602112, 128), 0);
    interpreter.invoke();
    // Only the input side is quantised; the first output is still read as floats.
    EXPECT_EQ(interpreter.output(0).dataType, TensorDataType::float32);
}

// A detector whose post-processing op name was changed: the runtime cannot resolve it.
class UnresolvedOpModel : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_FIXTURE("detector_fixed.tflite");
        std::ifstream in(fixture("detector_fixed.tflite"), std::ios::binary);
        // The extra parentheses around the first iterator stop the line from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Including the terminating zero makes the search match the whole op name. Without it, the
        // search could stop at a longer name such as the tensor
        // TFLite_Detection_PostProcess_boxes.
        const std::string op = std::string("TFLite_Detection_PostProcess") + '\0';
        auto at = bytes.find(op);
        ASSERT_NE(at, std::string::npos);
        // The last byte of op is the zero, so size() - 2 is the final letter and the name becomes
        // TFLite_Detection_PostProcesX. Overwriting one byte keeps the file length, and with it
        // the offsets stored inside the model.
        bytes[at + op.size() - 2] = 'X';
        path = folder.path() / "unresolved.tflite";
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Runs creation and allocation, returning the first failure's description.
    std::string setUp(const std::optional<InterpreterOptions>& options) {
        // Both steps share one action because the runtime may reject the unknown op at either of
        // them.
        return failureOf([&] {
            Interpreter interpreter(path.string(), options);
            interpreter.allocateTensors();
        });
    }

    coretest::ScratchFolder folder;
    fs::path path;
};

TEST_F(UnresolvedOpModel, ReporterWritesRuntimeErrorsToStandardOutput) {
    ::testing::internal::CaptureStdout();
    std::string failure = setUp(InterpreterOptions{1, true});
    // Capture ends before the assertions, so their own messages are not swallowed.
    std::string out = ::testing::internal::GetCapturedStdout();
    // Either stage may refuse the model, so both descriptions are accepted.
    EXPECT_THAT(failure, ::testing::AnyOf("Failed to create the interpreter.",
                                          "Failed to allocate memory for input tensors."));
    EXPECT_THAT(out, ::testing::StartsWith("TensorFlow Lite Error: "));
    // The altered name shows that the message is about the patched op and not some other problem.
    EXPECT_THAT(out, HasSubstr("TFLite_Detection_PostProcesX"));
}

TEST_F(UnresolvedOpModel, WithoutTheReporterNothingReachesStandardOutput) {
    // Leaving the options out must be as quiet as turning the reporter off. Capture restarts on
    // each pass, so output is judged per setting.
    for (const auto& options : {std::optional<InterpreterOptions>{}, std::optional<InterpreterOptions>{{2, false}}}) {
        ::testing::internal::CaptureStdout();
        std::string failure = setUp(options);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        // Guards against a false pass: silence counts only if the model was in fact refused.
        EXPECT_NE(failure, "(nothing thrown)");
    }
}

TEST_F(UnresolvedOpModel, AfterAFailedAllocationInputsAndRunsAskForAllocation) {
    // Declared outside the try block so that the interpreter outlives it and can be used after
    // creation succeeds.
    std::unique_ptr<Interpreter> interpreter;
    try {
        interpreter = std::make_unique<Interpreter>(path.string(), InterpreterOptions{1, false});
    } catch (const InterpreterError&) {
        // The state after a failed allocation can be reached only if creation succeeds, so there
        // is nothing to test on such a runtime.
        GTEST_SKIP() << "this runtime refuses the model at creation";
    }
    // The failed call must not mark the tensors as allocated; the two checks after it would
    // otherwise get past the state check.
    EXPECT_EQ(failureOf([&] { interpreter->allocateTensors(); }), "Failed to allocate memory for input tensors.");
    EXPECT_EQ(failureOf([&] { interpreter->input(0); }), "Must call allocateTensors().");
    EXPECT_EQ(failureOf([&] { interpreter->invoke(); }), "Must call allocateTensors().");
}

}  // namespace
