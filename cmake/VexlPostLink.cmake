# The installer's address slot: the cross linker puts the PE header right
# after the DOS stub, so a post-link step moves it to offset 512 and writes
# the default address into the 64 bytes at 256. The step is vexl-stamp's own
# code, compiled for the build machine (in a native build the tool itself).

# Builds one small program for the machine that runs the build. Sources are
# plain C++ without dependencies.
function(vexl_host_program name)
  cmake_parse_arguments(H "" "" "SOURCES" ${ARGN})
  if(NOT CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "vexl_host_program is for cross builds")
  endif()
  find_program(VEXL_HOST_CXX NAMES g++ c++ clang++ REQUIRED)
  set(out ${PROJECT_BINARY_DIR}/host/${name})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/host
    COMMAND ${VEXL_HOST_CXX} -std=c++20 -O2 -o ${out} ${H_SOURCES}
    DEPENDS ${H_SOURCES}
    COMMENT "Building ${name} for the build machine" VERBATIM)
  add_custom_target(${name}_host DEPENDS ${out})
  set_property(GLOBAL PROPERTY VEXL_HOST_${name} ${out})
endfunction()

set(VEXL_STAMP_DIR ${CMAKE_CURRENT_LIST_DIR}/../tools/vexl-stamp)

# vexl_add_address_slot(target ADDRESS address): link with a 4 KiB header
# area and, after each link, move the PE header to 512 and stamp the address.
function(vexl_add_address_slot target)
  cmake_parse_arguments(S "" "ADDRESS" "" ${ARGN})
  get_property(tool GLOBAL PROPERTY VEXL_HOST_vexl-stamp)
  if(NOT tool)
    vexl_host_program(vexl-stamp SOURCES ${VEXL_STAMP_DIR}/stamp.cpp ${VEXL_STAMP_DIR}/main_posix.cpp ${VEXL_STAMP_DIR}/peslot.cpp ${VEXL_STAMP_DIR}/petag.cpp ${VEXL_STAMP_DIR}/peslotfile.cpp)
    get_property(tool GLOBAL PROPERTY VEXL_HOST_vexl-stamp)
  endif()
  target_link_options(${target} PRIVATE -Wl,--file-alignment,0x1000)
  add_dependencies(${target} vexl-stamp_host)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${tool} layout $<TARGET_FILE:${target}> ${S_ADDRESS}
    COMMENT "Moving the PE header of ${target} to 512 and stamping its address slot" VERBATIM)
endfunction()
