# Our Windows programs load only system DLLs, wherever they are started
# from (they run elevated, often from a Downloads folder anybody can write).
#
# The loader looks for every imported DLL that is not a known system DLL in
# the program's own folder first, before the program's first instruction.
# So such DLLs are never imported the ordinary way: each is delay-loaded
# through a delay-import library made here, and the program's entry
# (win/entry/systemdlls.cpp) first restricts the DLL search to the system
# folder, then loads from there, by full path, the delay-loaded DLLs the
# program calls, then goes on into the C runtime. scripts/check-system-dlls.sh,
# run by the tests, fails when a program imports anything but known system
# DLLs.

# The DLLs our programs link that are not known system DLLs. Each -lNAME of
# a program made with vexl_load_system_dlls_only finds the delay-import
# library made here before mingw-w64's import library. A DLL missing here
# stays an ordinary import, which the check names.
set(VEXL_DELAY_LOADED_DLLS bcrypt crypt32 msimg32 secur32 winhttp version uxtheme mswsock userenv ncrypt)

set(VEXL_SYSTEM_DLLS_DIR ${CMAKE_CURRENT_LIST_DIR})

# The delay-import libraries, made once per build tree at build time, in
# one folder that the programs search first (target vexl_delay_imports).
function(vexl_delay_import_libraries)
  if(TARGET vexl_delay_imports)
    return()
  endif()
  foreach(tool CMAKE_NM CMAKE_DLLTOOL CMAKE_OBJCOPY CMAKE_OBJDUMP)
    if(NOT ${tool})
      message(FATAL_ERROR "${tool} is not set: the delay-import libraries need the cross binutils")
    endif()
  endforeach()
  set(dir ${PROJECT_BINARY_DIR}/delayimp)
  set(libraries)
  foreach(name ${VEXL_DELAY_LOADED_DLLS})
    # The import library that -lNAME links without us, as the compiler finds it.
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=lib${name}.a
                    OUTPUT_VARIABLE import OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT IS_ABSOLUTE "${import}" OR NOT EXISTS "${import}")
      message(FATAL_ERROR "No import library lib${name}.a for ${name}.dll in the library path of ${CMAKE_C_COMPILER}")
    endif()
    get_filename_component(import "${import}" REALPATH)
    add_custom_command(OUTPUT ${dir}/lib${name}.a
      COMMAND ${CMAKE_COMMAND} -DIMPORT_LIBRARY=${import} -DOUTPUT=${dir}/lib${name}.a
              -DNM=${CMAKE_NM} -DDLLTOOL=${CMAKE_DLLTOOL} -DOBJCOPY=${CMAKE_OBJCOPY} -DOBJDUMP=${CMAKE_OBJDUMP}
              -P ${VEXL_SYSTEM_DLLS_DIR}/VexlDelayImportLibrary.cmake
      DEPENDS ${import} ${VEXL_SYSTEM_DLLS_DIR}/VexlDelayImportLibrary.cmake
      COMMENT "Making the delay-import library of ${name}.dll" VERBATIM)
    list(APPEND libraries ${dir}/lib${name}.a)
  endforeach()
  add_custom_target(vexl_delay_imports DEPENDS ${libraries})
  # The names for the entry (win/entry/systemdlls.cpp), which loads at the
  # start those a program calls.
  set(names)
  foreach(name ${VEXL_DELAY_LOADED_DLLS})
    string(APPEND names "VEXL_DELAY_LOADED(${name})\n")
  endforeach()
  file(CONFIGURE OUTPUT ${dir}/delayloaded.h CONTENT "// Made by cmake/VexlSystemDlls.cmake.\n${names}")
  set_property(GLOBAL PROPERTY VEXL_DELAY_IMPORT_DIR ${dir})
  set_property(GLOBAL PROPERTY VEXL_DELAY_IMPORT_LIBRARIES ${libraries})
endfunction()

# vexl_load_system_dlls_only(target): the program starts at an entry that
# restricts the DLL search to the system folder, and every DLL of
# VEXL_DELAY_LOADED_DLLS it links is delay-loaded.
function(vexl_load_system_dlls_only target)
  if(NOT WIN32)
    return()
  endif()
  vexl_delay_import_libraries()
  get_property(dir GLOBAL PROPERTY VEXL_DELAY_IMPORT_DIR)
  get_property(libraries GLOBAL PROPERTY VEXL_DELAY_IMPORT_LIBRARIES)
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/win/entry/systemdlls.cpp)
  get_target_property(gui ${target} WIN32_EXECUTABLE)
  if(gui)
    set(entry _SystemDllsWindowsEntry)
  else()
    set(entry _SystemDllsConsoleEntry)
  endif()
  # Searched before the compiler's own folders: -lbcrypt finds the
  # delay-import library, whichever library of ours asks for it.
  target_link_directories(${target} BEFORE PRIVATE ${dir})
  target_include_directories(${target} PRIVATE ${dir})
  target_link_options(${target} PRIVATE -Wl,-e,${entry})
  add_dependencies(${target} vexl_delay_imports)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${libraries})
endfunction()
