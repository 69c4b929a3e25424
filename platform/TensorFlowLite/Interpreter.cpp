/*
 * Runs a model file through the TensorFlow Lite C API and turns failed steps into
 * InterpreterError. The expected order is construction, allocateTensors(), copy() for the inputs,
 * invoke(), then output(). The flags allocated_ and invoked_ record how far that has come, and
 * methods that touch tensor memory check them first. Tensors are handed out as copies of the
 * runtime's bytes, so a later run does not change them.
 */
#include "TensorFlowLite/Interpreter.hpp"

#include "tensorflow/lite/c/c_api.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

namespace tflite {

// The constructor is private, so the wording of the messages is fixed in these factories and
// throwing code supplies only the numbers.
InterpreterError InterpreterError::invalidTensorIndex(int index, int maxIndex) {
    return InterpreterError("Invalid tensor index " + std::to_string(index) + ", max index is " +
                            std::to_string(maxIndex) + ".");
}
InterpreterError InterpreterError::invalidTensorDataCount(std::size_t provided, std::size_t required) {
    return InterpreterError("Provided data count " + std::to_string(provided) + " must match the required count " +
                            std::to_string(required) + ".");
}
InterpreterError InterpreterError::invalidTensorDataType() {
    return InterpreterError("Tensor data type is unsupported or could not be determined due to a model error.");
}
InterpreterError InterpreterError::failedToLoadModel() { return InterpreterError("Failed to load the given model."); }
InterpreterError InterpreterError::failedToCreateInterpreter() {
    return InterpreterError("Failed to create the interpreter.");
}
InterpreterError InterpreterError::failedToCopyDataToInputTensor() {
    return InterpreterError("Failed to copy data to input tensor.");
}
InterpreterError InterpreterError::failedToAllocateTensors() {
    return InterpreterError("Failed to allocate memory for input tensors.");
}
InterpreterError InterpreterError::allocateTensorsRequired() { return InterpreterError("Must call allocateTensors()."); }
InterpreterError InterpreterError::invokeInterpreterRequired() { return InterpreterError("Must call invoke()."); }

namespace {

// Thread counts the runtime is given as they are; beyond this a hostile value would start a huge pool.
constexpr int kMaxThreads = 64;

void reportToStandardOutput(void*, const char* format, va_list args) {
    static std::mutex outputMutex;
    char buffer[1024];
    std::string message;
    va_list copy;
    // vsnprintf uses up the va_list it is given. The first attempt works on a copy, so args is
    // still intact for the second pass.
    va_copy(copy, args);
    int needed = std::vsnprintf(buffer, sizeof buffer, format ? format : "", copy);
    va_end(copy);
    if (needed < 0) {
        // When formatting fails, the raw format text is logged instead, so the error still leaves
        // a trace.
        message = format ? format : "";
    } else if (static_cast<std::size_t>(needed) < sizeof buffer) {
        message.assign(buffer, static_cast<std::size_t>(needed));
    } else {
        // needed does not count the terminator: 1023 characters fit the 1024-byte buffer, 1024 do
        // not and are formatted again here. The extra byte for the terminator is cut off
        // afterwards.
        message.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(message.data(), message.size(), format, args);
        message.resize(static_cast<std::size_t>(needed));
    }
    std::string line = "TensorFlow Lite Error: " + message + "\n";
    // The mutex is shared by all interpreters that use this reporter, so their lines do not mix
    // when they fail on different threads.
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Element types without a counterpart, such as strings, give nothing, which the callers turn into
// invalidTensorDataType().
std::optional<TensorDataType> dataType(TfLiteType type) {
    switch (type) {
        case kTfLiteFloat32: return TensorDataType::float32;
        case kTfLiteFloat16: return TensorDataType::float16;
        case kTfLiteInt8: return TensorDataType::int8;
        case kTfLiteUInt8: return TensorDataType::uint8;
        case kTfLiteInt16: return TensorDataType::int16;
        case kTfLiteInt32: return TensorDataType::int32;
        case kTfLiteInt64: return TensorDataType::int64;
        case kTfLiteBool: return TensorDataType::boolean;
        default: return std::nullopt;
    }
}

// Takes a snapshot of a runtime tensor. The type is checked first, so an unsupported tensor throws
// before any bytes are copied.
Tensor describe(const TfLiteTensor* tensor) {
    Tensor result;
    auto type = dataType(TfLiteTensorType(tensor));
    if (!type) throw InterpreterError::invalidTensorDataType();
    result.dataType = *type;
    const char* name = TfLiteTensorName(tensor);
    result.name = name ? name : "";
    int dims = TfLiteTensorNumDims(tensor);
    for (int i = 0; i < dims; ++i) result.shape.push_back(TfLiteTensorDim(tensor, i));
    const void* bytes = TfLiteTensorData(tensor);
    std::size_t size = TfLiteTensorByteSize(tensor);
    // A tensor without elements may have no data pointer. Its data then stays empty, while name,
    // type and shape are still filled in.
    if (bytes && size > 0) {
        auto* begin = static_cast<const std::uint8_t*>(bytes);
        result.data.assign(begin, begin + size);
    }
    TfLiteQuantizationParams q = TfLiteTensorQuantizationParams(tensor);
    // A zero scale is how the runtime says the tensor is not quantised.
    if (q.scale != 0) result.quantizationParameters = QuantizationParameters{q.scale, q.zero_point};
    return result;
}

}  // namespace

Interpreter::Interpreter(const std::string& modelPath, const std::optional<InterpreterOptions>& options) {
    // The runtime crashes on a folder and would block on a pipe: only plain, non-empty files go to it.
    std::error_code ec;
    // A NUL inside the path would cut it short at c_str(), so the file checked would not be the
    // file opened. On failure file_size() returns a huge value rather than 0, which is why ec is
    // tested last.
    if (modelPath.find('\0') != std::string::npos || !std::filesystem::is_regular_file(modelPath, ec) ||
        std::filesystem::file_size(modelPath, ec) == 0 || ec)
        throw InterpreterError::failedToLoadModel();
    model_ = TfLiteModelCreateFromFile(modelPath.c_str());
    if (!model_) throw InterpreterError::failedToLoadModel();

    // Counts of -1 and 1 to 64 pass; 0, -2 and 65 are refused. From here on each failure deletes
    // the model by hand, because the destructor does not run when a constructor throws.
    if (options && options->threadCount &&
        (*options->threadCount == 0 || *options->threadCount < -1 || *options->threadCount > kMaxThreads)) {
        TfLiteModelDelete(model_);
        model_ = nullptr;
        throw InterpreterError::failedToCreateInterpreter();
    }

    TfLiteInterpreterOptions* cOptions = TfLiteInterpreterOptionsCreate();
    if (!cOptions) {
        TfLiteModelDelete(model_);
        model_ = nullptr;
        throw InterpreterError::failedToCreateInterpreter();
    }
    if (options) {
        // Without a thread count, or without options at all, the setters are not called and the
        // runtime keeps its own defaults.
        if (options->threadCount) TfLiteInterpreterOptionsSetNumThreads(cOptions, *options->threadCount);
        if (options->reportErrorsToStandardOutput)
            TfLiteInterpreterOptionsSetErrorReporter(cOptions, &reportToStandardOutput, nullptr);
    }
    interpreter_ = TfLiteInterpreterCreate(model_, cOptions);
    // The options are needed only during creation. Deleting them before the result is checked
    // frees them on success and failure alike.
    TfLiteInterpreterOptionsDelete(cOptions);
    if (!interpreter_) {
        TfLiteModelDelete(model_);
        model_ = nullptr;
        throw InterpreterError::failedToCreateInterpreter();
    }
}

// Released in reverse order of creation. Copying is disabled in the class, so no second object can
// delete the same pointers.
Interpreter::~Interpreter() {
    if (interpreter_) TfLiteInterpreterDelete(interpreter_);
    if (model_) TfLiteModelDelete(model_);
}

int Interpreter::inputTensorCount() const { return TfLiteInterpreterGetInputTensorCount(interpreter_); }
int Interpreter::outputTensorCount() const { return TfLiteInterpreterGetOutputTensorCount(interpreter_); }

void Interpreter::allocateTensors() {
    // Cleared before allocating, so results of an earlier run cannot be read afterwards, even if
    // allocation fails. A failure also leaves allocated_ false, which blocks invoke(), input() and
    // copy().
    invoked_ = false;
    allocated_ = TfLiteInterpreterAllocateTensors(interpreter_) == kTfLiteOk;
    if (!allocated_) throw InterpreterError::failedToAllocateTensors();
}

void Interpreter::invoke() {
    if (!allocated_) throw InterpreterError::allocateTensorsRequired();
    // Cleared before the run, so that after a failed run output() throws instead of returning
    // leftover or half-written bytes.
    invoked_ = false;
    if (TfLiteInterpreterInvoke(interpreter_) != kTfLiteOk) throw InterpreterError::allocateTensorsRequired();
    invoked_ = true;
}

namespace {
void checkIndex(int index, int count) {
    // With no tensors at all, every index is refused and the reported maximum is -1.
    if (index < 0 || index >= count) throw InterpreterError::invalidTensorIndex(index, count - 1);
}
}  // namespace

// Needs a successful allocateTensors(). Changing the returned Tensor does not alter the model's
// input; copy() does that.
Tensor Interpreter::input(int index) const {
    checkIndex(index, inputTensorCount());
    const TfLiteTensor* tensor = TfLiteInterpreterGetInputTensor(interpreter_, index);
    if (!tensor) throw InterpreterError::invalidTensorIndex(index, inputTensorCount() - 1);
    if (!allocated_ || !TfLiteTensorData(tensor)) throw InterpreterError::allocateTensorsRequired();
    return describe(tensor);
}

TensorDataType Interpreter::inputDataType(int index) const {
    checkIndex(index, inputTensorCount());
    const TfLiteTensor* tensor = TfLiteInterpreterGetInputTensor(interpreter_, index);
    if (!tensor) throw InterpreterError::invalidTensorIndex(index, inputTensorCount() - 1);
    if (!allocated_ || !TfLiteTensorData(tensor)) throw InterpreterError::allocateTensorsRequired();
    auto type = dataType(TfLiteTensorType(tensor));
    if (!type) throw InterpreterError::invalidTensorDataType();
    return *type;
}

Tensor Interpreter::output(int index) const {
    // The index is checked before the run state, so a wrong index is reported as such even when
    // invoke() has not been called.
    checkIndex(index, outputTensorCount());
    const TfLiteTensor* tensor = TfLiteInterpreterGetOutputTensor(interpreter_, index);
    if (!tensor) throw InterpreterError::invalidTensorIndex(index, outputTensorCount() - 1);
    // After a completed run an output with no elements (a model that found no candidates) has no data
    // pointer; that is an empty tensor, not a missing run.
    if (!invoked_ || (!TfLiteTensorData(tensor) && TfLiteTensorByteSize(tensor) != 0))
        throw InterpreterError::invokeInterpreterRequired();
    return describe(tensor);
}

// Unlike input() and copy(), this does not check allocated_, as it reads only the size and not the
// tensor's bytes.
std::size_t Interpreter::inputByteSize(int index) const {
    checkIndex(index, inputTensorCount());
    const TfLiteTensor* tensor = TfLiteInterpreterGetInputTensor(interpreter_, index);
    if (!tensor) throw InterpreterError::invalidTensorIndex(index, inputTensorCount() - 1);
    return TfLiteTensorByteSize(tensor);
}

// Leaves invoked_ alone: output() still answers after new data has been copied in, but that data
// takes effect only with the next invoke().
Tensor Interpreter::copy(const Data& data, int toInputAt) {
    checkIndex(toInputAt, inputTensorCount());
    TfLiteTensor* tensor = TfLiteInterpreterGetInputTensor(interpreter_, toInputAt);
    if (!tensor) throw InterpreterError::invalidTensorIndex(toInputAt, inputTensorCount() - 1);
    // The size must match exactly: a float32 input of shape 1, 4 takes 4 * 4 = 16 bytes, so 15 or
    // 17 are refused. This comes before the allocation check, so a wrong size is the error
    // reported when both apply.
    std::size_t required = TfLiteTensorByteSize(tensor);
    if (data.size() != required) throw InterpreterError::invalidTensorDataCount(data.size(), required);
    // The runtime would write through a null pointer into an unallocated tensor.
    if (!allocated_ || !TfLiteTensorData(tensor)) throw InterpreterError::allocateTensorsRequired();
    if (TfLiteTensorCopyFromBuffer(tensor, data.data(), data.size()) != kTfLiteOk)
        throw InterpreterError::failedToCopyDataToInputTensor();
    // This can still throw for an unsupported element type, and by then the new bytes are already
    // in the tensor.
    return describe(tensor);
}

}  // namespace tflite
