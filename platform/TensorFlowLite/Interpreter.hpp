#pragma once
#include "Foundation/Data.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct TfLiteInterpreter;
struct TfLiteModel;

namespace tflite {

// A failure of the model runtime, with the description callers log.
class InterpreterError : public std::exception {
public:
    static InterpreterError invalidTensorIndex(int index, int maxIndex);      // "Invalid tensor index 4, max index is 3."
    static InterpreterError invalidTensorDataCount(std::size_t provided, std::size_t required);
    static InterpreterError invalidTensorDataType();
    static InterpreterError failedToLoadModel();                               // "Failed to load the given model."
    static InterpreterError failedToCreateInterpreter();                       // "Failed to create the interpreter."
    static InterpreterError failedToCopyDataToInputTensor();                   // "Failed to copy data to input tensor."
    static InterpreterError failedToAllocateTensors();                         // "Failed to allocate memory for input tensors."
    static InterpreterError allocateTensorsRequired();                         // "Must call allocateTensors()."
    static InterpreterError invokeInterpreterRequired();                       // "Must call invoke()."

    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    explicit InterpreterError(std::string d) : description_(std::move(d)) {}
    std::string description_;
};

enum class TensorDataType { float32, float16, int8, uint8, int16, int32, int64, boolean };

struct QuantizationParameters {
    float scale = 0;
    int zeroPoint = 0;
};

// A tensor's description and a copy of its bytes.
struct Tensor {
    std::string name;
    TensorDataType dataType = TensorDataType::float32;
    std::vector<int> shape;
    Data data;
    std::optional<QuantizationParameters> quantizationParameters;
};

struct InterpreterOptions {
    std::optional<int> threadCount;
    // Runtime errors go to standard output as "TensorFlow Lite Error: " + message.
    bool reportErrorsToStandardOutput = false;
};

// An interpreter over a model file. Every operation throws InterpreterError on failure.
class Interpreter {
public:
    // options absent: the runtime's defaults (no options object settings at all).
    explicit Interpreter(const std::string& modelPath, const std::optional<InterpreterOptions>& options = std::nullopt);
    ~Interpreter();
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    int inputTensorCount() const;
    int outputTensorCount() const;
    void allocateTensors();
    void invoke();
    Tensor input(int index) const;
    // The input tensor's element type, with the same checks as input() but without copying its bytes.
    TensorDataType inputDataType(int index) const;
    Tensor output(int index) const;
    // The byte count must equal the input tensor's byte size.
    Tensor copy(const Data& data, int toInputAt);
    std::size_t inputByteSize(int index) const;

private:
    TfLiteModel* model_ = nullptr;
    TfLiteInterpreter* interpreter_ = nullptr;
    // Input tensors hold no memory before a successful allocation, and outputs hold stale arena bytes
    // until a run completes, so both are tracked rather than trusted.
    bool allocated_ = false;
    bool invoked_ = false;
};

}  // namespace tflite
