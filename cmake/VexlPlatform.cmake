# Compiler settings and third-party libraries for both builds.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)

if(WIN32)
  # One executable with no DLL beyond Windows' own.
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Every function and datum in a section of its own, so that the linker
  # drops what the installer does not call (the library serves the tools too).
  add_compile_options(-ffunction-sections -fdata-sections)
  set(VEXL_DEPS ${CMAKE_CURRENT_LIST_DIR}/../.deps/mingw32)
  set(ASIO_INCLUDE_DIR ${VEXL_DEPS}/asio-include)
  # zlib linked in, not as zlib1.dll: the installer carries no DLL.
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
  find_package(liblzma CONFIG REQUIRED)
  find_package(pugixml CONFIG REQUIRED)
  set(VEXL_LZMA_TARGET liblzma::liblzma)
  set(VEXL_PUGIXML_TARGET pugixml::static)
  if(NOT TARGET pugixml::static)
    set(VEXL_PUGIXML_TARGET pugixml::pugixml)
  endif()
  # Built with its stream functions, pugixml pulls the C++ streams and
  # locales into every executable and Setup.exe outgrows its size bound.
  get_target_property(pugixml_defs ${VEXL_PUGIXML_TARGET} INTERFACE_COMPILE_DEFINITIONS)
  if(NOT "${pugixml_defs}" MATCHES "BOOL:ON>:PUGIXML_NO_STL|(^|;)PUGIXML_NO_STL($|;)")
    message(WARNING "pugixml for Windows was built with its stream functions, so Setup.exe will be "
                    "about 800 KB larger; run scripts/setup.sh to rebuild it without them")
  endif()
  set(VEXL_SOCKET_LIBS ws2_32 mswsock)
else()
  find_package(ZLIB REQUIRED)
  find_package(LibLZMA REQUIRED)
  find_package(pugixml REQUIRED)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto SSL)
  find_package(Threads REQUIRED)
  find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  set(VEXL_LZMA_TARGET LibLZMA::LibLZMA)
  set(VEXL_PUGIXML_TARGET pugixml::pugixml)
  set(VEXL_SOCKET_LIBS Threads::Threads)
endif()

add_library(vexl_asio INTERFACE)
target_include_directories(vexl_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(vexl_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vexl_asio INTERFACE ${VEXL_SOCKET_LIBS})

# BLAKE3, the whole payload's digest on the line, from the C sources that
# scripts/setup.sh unpacks. Natively the x86-64 vector forms join the
# portable code and are picked at run time by what the processor has. The
# 32-bit Windows build keeps to the portable code: its stack is only 4-byte
# aligned, which the vector forms' spills do not expect, and the installer
# digests what a network brings, far below what the portable code runs.
set(VEXL_BLAKE3_DIR ${CMAKE_CURRENT_LIST_DIR}/../.deps/blake3)
if(NOT EXISTS ${VEXL_BLAKE3_DIR}/blake3.h)
  message(FATAL_ERROR "The BLAKE3 sources are missing in ${VEXL_BLAKE3_DIR}: run scripts/setup.sh")
endif()
add_library(vexl_blake3 STATIC ${VEXL_BLAKE3_DIR}/blake3.c ${VEXL_BLAKE3_DIR}/blake3_dispatch.c
                               ${VEXL_BLAKE3_DIR}/blake3_portable.c)
target_include_directories(vexl_blake3 SYSTEM PUBLIC ${VEXL_BLAKE3_DIR})
target_compile_options(vexl_blake3 PRIVATE -w)
if(NOT WIN32 AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  foreach(form sse2 sse41 avx2 avx512)
    target_sources(vexl_blake3 PRIVATE ${VEXL_BLAKE3_DIR}/blake3_${form}.c)
  endforeach()
  set_source_files_properties(${VEXL_BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS -msse2)
  set_source_files_properties(${VEXL_BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS -msse4.1)
  set_source_files_properties(${VEXL_BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS -mavx2)
  set_source_files_properties(${VEXL_BLAKE3_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
else()
  target_compile_definitions(vexl_blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
