# Real dependencies, all installed by scripts/setup.sh.
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs videoio wechat_qrcode)
find_package(ZXing REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(nlohmann_json REQUIRED)
find_package(Threads REQUIRED)

# TensorFlow Lite C runtime, unpacked by scripts/fetch_tflite.sh (checksum-verified).
set(TFLITE_ROOT "${CMAKE_SOURCE_DIR}/third_party/tflite" CACHE PATH "Unpacked TFLite C runtime")
find_library(TFLITE_C_LIBRARY tensorflowlite_c PATHS "${TFLITE_ROOT}/lib" NO_DEFAULT_PATH REQUIRED)
add_library(tflite_c SHARED IMPORTED GLOBAL)
set_target_properties(tflite_c PROPERTIES
  IMPORTED_LOCATION "${TFLITE_C_LIBRARY}"
  IMPORTED_NO_SONAME ON
  INTERFACE_INCLUDE_DIRECTORIES "${TFLITE_ROOT}/include")
set(CMAKE_BUILD_RPATH "${TFLITE_ROOT}/lib")
set(CMAKE_INSTALL_RPATH "$ORIGIN/../lib")
