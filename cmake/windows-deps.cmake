# Imported targets for the Windows build, under the names the Linux build gets
# from pkg-config and the libraries' own CMake files, over what
# scripts/lib/windows-deps.sh laid out in QF_WINDOWS_DEPS. MSVC builds take
# them from vcpkg instead.
if(MSVC)
  include(${CMAKE_CURRENT_LIST_DIR}/vcpkg-deps.cmake)
  return()
endif()
if(NOT QF_WINDOWS_DEPS OR NOT EXISTS ${QF_WINDOWS_DEPS}/ready)
  message(FATAL_ERROR "QF_WINDOWS_DEPS must name a folder made by scripts/lib/windows-deps.sh")
endif()
set(deps ${QF_WINDOWS_DEPS})

function(qf_dll_target name dll)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include
                                           INTERFACE_LINK_LIBRARIES ${deps}/bin/${dll})
endfunction()
qf_dll_target(PkgConfig::PQ libpq.dll)
qf_dll_target(PkgConfig::CURL libcurl.dll)
qf_dll_target(ZLIB::ZLIB zlib1.dll)

add_library(qf_sqlite3 STATIC ${deps}/sqlite/sqlite3.c)
target_include_directories(qf_sqlite3 PUBLIC ${deps}/include)
target_compile_definitions(qf_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
add_library(PkgConfig::SQLITE3 ALIAS qf_sqlite3)

add_library(PkgConfig::ODBC INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::ODBC PROPERTIES INTERFACE_LINK_LIBRARIES "odbc32")
# Windows seals with DPAPI and encodes with the CryptoAPI: no libsodium.
add_library(PkgConfig::SODIUM INTERFACE IMPORTED GLOBAL)

foreach(name nlohmann_json::nlohmann_json CLI11::CLI11 fmt::fmt spdlog::spdlog)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${deps}/include)
endforeach()
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
set_target_properties(spdlog::spdlog PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY
                                                INTERFACE_LINK_LIBRARIES fmt::fmt)
find_package(Threads REQUIRED)
