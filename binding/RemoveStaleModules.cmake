# Removes from a module folder every file of the extension's name that this
# build did not make: a module of another name (an older build's, with or
# without the interpreter's tag, or another interpreter's) would otherwise
# stand beside the new one, and the interpreter would import whichever of
# them it prefers.
#   cmake -DMODULE_DIR=<folder> -DMODULE_FILE=<file name of the new module> -P RemoveStaleModules.cmake
# The linker's program database beside a module built by MSVC
# (_PyNimboWrapper.pdb) is the new module's own and stays.
if(NOT MODULE_DIR OR NOT MODULE_FILE)
  message(FATAL_ERROR "RemoveStaleModules.cmake needs MODULE_DIR and MODULE_FILE")
endif()
file(GLOB nimbo_found LIST_DIRECTORIES false RELATIVE "${MODULE_DIR}" "${MODULE_DIR}/_PyNimboWrapper*")
foreach(name IN LISTS nimbo_found)
  if(NOT name STREQUAL MODULE_FILE AND NOT name STREQUAL "_PyNimboWrapper.pdb")
    message(STATUS "Removing ${MODULE_DIR}/${name}: not the module this build made (${MODULE_FILE})")
    file(REMOVE "${MODULE_DIR}/${name}")
  endif()
endforeach()
