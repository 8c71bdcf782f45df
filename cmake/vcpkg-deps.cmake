# The MSVC build on a Windows build machine (CMakePresets.json "windows-msvc"):
# third-party code from vcpkg (vcpkg.json), under the names the Linux build
# gets from pkg-config and the mingw build from cmake/windows-deps.cmake.
# Not built or tested on the Linux machines the rest of the project runs on.
set_property(TARGET qf_options PROPERTY INTERFACE_COMPILE_OPTIONS /W4 /WX /utf-8 /permissive-
                                                                  /Zc:__cplusplus)

find_package(PostgreSQL REQUIRED)
find_package(unofficial-sqlite3 CONFIG REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json CONFIG REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(spdlog CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(Threads REQUIRED)

function(qf_alias name target)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_LINK_LIBRARIES ${target})
endfunction()
qf_alias(PkgConfig::PQ PostgreSQL::PostgreSQL)
qf_alias(PkgConfig::SQLITE3 unofficial::sqlite3::sqlite3)
qf_alias(PkgConfig::CURL CURL::libcurl)
qf_alias(PkgConfig::ODBC odbc32)
# Windows seals with DPAPI and encodes with the CryptoAPI: no libsodium.
add_library(PkgConfig::SODIUM INTERFACE IMPORTED GLOBAL)

if(QF_BUILD_UI)
  find_package(Qt6 COMPONENTS Widgets Test REQUIRED)
endif()
