# Every third-party library of the back end, gathered into two interface targets:
# qm_deps for the core library, qm_shell_deps for the desktop shell (GTK, WebKit, tray).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(TBB REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
# Debian's imgproc package ships no CMake config (that comes with the whole libopencv-dev).
find_library(OPENCV_CORE_LIB opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIB opencv_imgproc REQUIRED)
find_path(OPENCV_INCLUDE_DIR opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)

pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips)
# libjpeg itself for encoding: libvips' savers would run on its worker threads.
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
# PNG: the lossless writer of a turned PNG (libvips links the same libpng; its saver is not used).
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(HEIF REQUIRED IMPORTED_TARGET libheif)
pkg_check_modules(EXIV2 REQUIRED IMPORTED_TARGET exiv2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 glib-2.0)
pkg_check_modules(POLYCLIPPING REQUIRED IMPORTED_TARGET polyclipping)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
# cpp-httplib is a compiled library here: its pkg-config flags carry the feature switches
# (TLS, zlib, brotli) the library was built with, which every user must share.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
pkg_check_modules(SHELL REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)

# ONNX Runtime: headers at compile time only; the library is dlopen-ed at run time.
set(QM_ORT_DIR ${CMAKE_SOURCE_DIR}/.deps/stage/onnxruntime CACHE PATH "Staged ONNX Runtime")
set(QM_OCR_MODEL_DIR ${CMAKE_SOURCE_DIR}/.deps/stage/ocr CACHE PATH "Staged PP-OCRv4 models")
if(NOT EXISTS ${QM_ORT_DIR}/include/onnxruntime_c_api.h)
  message(FATAL_ERROR "ONNX Runtime headers missing in ${QM_ORT_DIR}: run scripts/install-deps.sh")
endif()

# The resources folder beside the executable: the runtime library and the OCR models.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/resources/onnxruntime ${CMAKE_BINARY_DIR}/resources/models)
file(COPY ${QM_ORT_DIR}/lib/libonnxruntime.so DESTINATION ${CMAKE_BINARY_DIR}/resources/onnxruntime)
file(GLOB _ocr_files ${QM_OCR_MODEL_DIR}/*)
file(COPY ${_ocr_files} DESTINATION ${CMAKE_BINARY_DIR}/resources/models)

add_library(qm_deps INTERFACE)
target_include_directories(qm_deps SYSTEM INTERFACE ${QM_ORT_DIR}/include)
target_link_libraries(qm_deps INTERFACE
  nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt Boost::headers TBB::tbb CURL::libcurl
  ${OPENCV_IMGPROC_LIB} ${OPENCV_CORE_LIB} ICU::uc ICU::i18n ICU::data
  PkgConfig::SQLITE3 PkgConfig::VIPS PkgConfig::JPEG PkgConfig::PNG PkgConfig::HEIF PkgConfig::EXIV2 PkgConfig::SODIUM
  PkgConfig::GIO PkgConfig::POLYCLIPPING PkgConfig::X11 PkgConfig::HTTPLIB ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(qm_deps SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_compile_definitions(qm_deps INTERFACE SPDLOG_FMT_EXTERNAL)

add_library(qm_shell_deps INTERFACE)
target_link_libraries(qm_shell_deps INTERFACE PkgConfig::SHELL)
