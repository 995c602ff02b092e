# Makes the delay-import library of one DLL from mingw-w64's import library
# of it (cmake -P, at build time; see VexlSystemDlls.cmake):
#
#   cmake -DIMPORT_LIBRARY=/usr/i686-w64-mingw32/lib/libbcrypt.a -DOUTPUT=DIR/libbcrypt.a
#         -DNM=... -DDLLTOOL=... -DOBJCOPY=... -DOBJDUMP=... -P VexlDelayImportLibrary.cmake
#
# The import library names the DLL and has one member per function: a
# jump thunk under the function's symbol ("_BCryptHash@28" on i686: an
# underscore, the name, and for stdcall "@" and the bytes of arguments) and
# its import slot ("__imp__BCryptHash@28"); data exports have a slot only.
# Its functions, with their decorations, make a .def file; dlltool makes the
# delay-import library from it, --kill-at taking "@N" off the names the
# program looks up in the DLL, as the DLL exports them. Only the functions a
# program calls are taken from the library into it when it is linked.
foreach(var IMPORT_LIBRARY OUTPUT NM DLLTOOL OBJCOPY OBJDUMP)
  if(NOT ${var})
    message(FATAL_ERROR "VexlDelayImportLibrary: ${var} is not given")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE out ERROR_VARIABLE err
                  WORKING_DIRECTORY ${work})
  if(failed)
    message(FATAL_ERROR "Cannot ${what}: ${ARGN} failed (${failed}):\n${err}${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

get_filename_component(output_dir ${OUTPUT} DIRECTORY)
get_filename_component(output_name ${OUTPUT} NAME)
string(REGEX REPLACE "^lib(.*)\\.a$" "\\1" name "${output_name}")
set(work ${output_dir}/${name}.work)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

# The DLL the import library is for, as its import table names it.
run("name the DLL of ${IMPORT_LIBRARY}" ${DLLTOOL} --identify ${IMPORT_LIBRARY})
string(STRIP "${out}" dll)
if(NOT dll MATCHES "^[A-Za-z0-9_.-]+\\.[dD][lL][lL]$")
  message(FATAL_ERROR "${IMPORT_LIBRARY} is not the import library of one DLL: dlltool names \"${dll}\"")
endif()

# Its functions: the thunks, defined in the text section.
run("list the symbols of ${IMPORT_LIBRARY}" ${NM} --defined-only ${IMPORT_LIBRARY})
string(REGEX MATCHALL "[0-9a-fA-F]+ T [^\n]+" thunks "${out}")
set(exports)
foreach(thunk ${thunks})
  string(REGEX REPLACE "^[0-9a-fA-F]+ T " "" symbol "${thunk}")
  if(symbol MATCHES "^_([A-Za-z_][A-Za-z0-9_]*(@[0-9]+)?)$")
    list(APPEND exports "${CMAKE_MATCH_1}")
  elseif(NOT symbol MATCHES "^@")
    # Fastcall ("@Name@8") thunks have no underscore and no caller of ours.
    message(FATAL_ERROR "${IMPORT_LIBRARY}: cannot tell the exported name of the thunk ${symbol}")
  endif()
endforeach()
list(REMOVE_DUPLICATES exports)
list(LENGTH exports count)
if(count EQUAL 0)
  message(FATAL_ERROR "${IMPORT_LIBRARY} has no function thunks: is it an import library?")
endif()
list(JOIN exports "\n  " lines)
file(WRITE ${work}/${name}.def "LIBRARY ${dll}\nEXPORTS\n  ${lines}\n")

# Made in a folder of its own: dlltool names its members and internal
# symbols after the output file and keeps temporary files beside it.
run("make the delay-import library of ${dll}"
    ${DLLTOOL} --input-def ${name}.def --dllname ${dll} --kill-at --output-delaylib ${output_name})

# GNU ld drops the code section of an import library member when nothing
# refers to the member's function symbol by name, taking it for the jump
# thunk that __declspec(dllimport) callers do not need (they call through
# the __imp_ slot). In a delay-import member that code is what the slot
# points to until the first call, so dropped it leaves the slot 0 and the
# first call jumps there. ld takes only sections flagged as code for
# thunks: moved to a section of data flags that the linker script still
# places in .text, the code stays.
run("keep the delay-load thunks of ${dll}"
    ${OBJCOPY} "--rename-section" ".text=.text$delay,contents,alloc,load,readonly,data" ${output_name})
run("list the sections of ${output_name}" ${OBJDUMP} -h ${output_name})
if(out MATCHES "CODE")
  message(FATAL_ERROR "${output_name} still has a section flagged as code, which ld would drop:\n${out}")
endif()
# Every function has its thunk, and its import slot that callers use.
run("list the symbols of ${output_name}" ${NM} --defined-only ${output_name})
set(missing)
foreach(export ${exports})
  # Names hold letters, digits, "_" and "@" only: no character special to a regex.
  if(NOT out MATCHES "\n[0-9a-fA-F]+ [A-Z] _${export}\n" OR NOT out MATCHES "\n[0-9a-fA-F]+ I __imp__${export}\n")
    list(APPEND missing ${export})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${output_name} lacks the delay-load thunks of ${missing}")
endif()

file(RENAME ${work}/${output_name} ${OUTPUT})
file(REMOVE_RECURSE ${work})
