find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(LibArchive REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(pugixml REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
# Grapheme cluster boundaries for cutting text (utils/text).
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
# Look-alike letters of names (the confusable skeleton of utils/text).
pkg_check_modules(ICUI18N REQUIRED IMPORTED_TARGET icu-i18n)
# Whether the X server offers direct rendering (the window's choice of scene graph); not on every platform.
pkg_check_modules(XCB IMPORTED_TARGET xcb)

# valijson is header-only; scripts/setup.sh unpacks its headers (its Debian package drags in every adapter).
add_library(valijson INTERFACE IMPORTED)
if(EXISTS "${TOVALIN_DEPS_DIR}/valijson/include/valijson/validator.hpp")
  target_include_directories(valijson SYSTEM INTERFACE "${TOVALIN_DEPS_DIR}/valijson/include")
elseif(NOT EXISTS "/usr/include/valijson/validator.hpp")
  message(FATAL_ERROR "valijson headers not found: run scripts/setup.sh")
endif()

if(TOVALIN_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TOVALIN_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Desktop application (Qt Quick). Optional, so that the libraries below the window still build on a
# machine without Qt; scripts/setup.sh installs it.
find_package(Qt6 6.4 QUIET COMPONENTS Core Gui Network Quick QuickControls2 Test QuickTest)
if(Qt6_FOUND)
  set(TOVALIN_HAVE_QT ON)
  # Qt's test module defines its build and source folders (absolute paths) in every compile that links it,
  # for QFINDTESTDATA, which no test here uses; a clone in another folder would then compile every such file
  # afresh. Tests find their files at run time instead (tests/support/temp_home.h).
  set_property(TARGET Qt6::Test PROPERTY INTERFACE_COMPILE_DEFINITIONS QT_TESTLIB_LIB)
else()
  set(TOVALIN_HAVE_QT OFF)
  message(STATUS "Qt 6.4 (Network, Quick, QuickControls2, Test, QuickTest) not found: the desktop application is not built")
endif()
