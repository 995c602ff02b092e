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
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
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
