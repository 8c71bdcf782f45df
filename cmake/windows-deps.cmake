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

# Delay-loaded DLLs: Windows loads one on the first call into it rather than
# at every start. For the DLLs that only some commands use (ODBC, COM,
# network drives, HTTP for claiming and updates), so that a sync, which starts
# once a day and mostly finds nothing new, does not load and initialise them.
# QF_DELAYED_<name> is the import library to link instead of <name>.
find_program(QF_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
find_program(QF_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)
find_program(QF_NM x86_64-w64-mingw32-nm REQUIRED)
function(qf_delayed name dll)  # qf_delayed NAME DLL_NAME (system DLL) | qf_delayed NAME DLL_NAME DLL_FILE
  if(ARGC GREATER 2)
    # The exports of a shipped DLL, from its export table.
    execute_process(COMMAND ${QF_OBJDUMP} -p ${ARGV2} OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_]*\n" entries "${table}")
    list(TRANSFORM entries REPLACE "^\t\\[ *[0-9]+\\] ([A-Za-z0-9_]+)\n$" "\\1")
  else()
    # The functions of a system DLL, from the toolchain's import library.
    find_library(implib NAMES lib${name}.a REQUIRED NO_CACHE)
    execute_process(COMMAND ${QF_NM} ${implib} OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@]+" entries "${table}")
    list(TRANSFORM entries REPLACE "^ I __imp_" "")
  endif()
  list(REMOVE_DUPLICATES entries)
  list(JOIN entries "\n" exports)
  set(dir ${CMAKE_BINARY_DIR}/delayed)
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/${name}.def "LIBRARY ${dll}\nEXPORTS\n${exports}\n")
  execute_process(COMMAND ${QF_DLLTOOL} --input-def ${dir}/${name}.def --dllname ${dll}
                          --output-delaylib ${dir}/lib${name}-delayed.a COMMAND_ERROR_IS_FATAL ANY)
  set(QF_DELAYED_${name} ${dir}/lib${name}-delayed.a PARENT_SCOPE)
endfunction()
foreach(name odbc32 ole32 oleaut32 mpr)
  qf_delayed(${name} ${name}.dll)
endforeach()
qf_delayed(curl libcurl.dll ${deps}/bin/libcurl.dll)

qf_dll_target(PkgConfig::PQ libpq.dll)
qf_dll_target(PkgConfig::CURL libcurl.dll)
set_target_properties(PkgConfig::CURL PROPERTIES INTERFACE_LINK_LIBRARIES ${QF_DELAYED_curl})
qf_dll_target(ZLIB::ZLIB zlib1.dll)

add_library(qf_sqlite3 STATIC ${deps}/sqlite/sqlite3.c)
target_include_directories(qf_sqlite3 PUBLIC ${deps}/include)
target_compile_definitions(qf_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
add_library(PkgConfig::SQLITE3 ALIAS qf_sqlite3)

add_library(PkgConfig::ODBC INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::ODBC PROPERTIES INTERFACE_LINK_LIBRARIES ${QF_DELAYED_odbc32})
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
