# How the extension's executable links.
#
# The extension starts once per push, under the platform's memory limit, while a person waits
# for what it shows. Linked against shared libraries it maps ten files, applies tens of
# thousands of relocations and pulls in whole pages of code it never runs. With
# NORVO_EXTENSION_STATIC it links OpenSSL, SQLite, Boost and the C++ runtime from their static
# archives instead, drops the sections nothing reaches and packs its relative relocations.
# libplist (shipped without an archive) and the C library stay shared.
#
# Sanitizer builds link as usual: their runtimes expect the shared C++ runtime. So does any
# build where a library of ours is not a static archive (a shared one would carry its own
# copy of OpenSSL beside the executable's).

if(NORVO_SANITIZE)
  set(norvo_extension_static_default OFF)
else()
  set(norvo_extension_static_default ON)
endif()
option(NORVO_EXTENSION_STATIC
       "Link the extension's executable against static archives, unused code dropped"
       ${norvo_extension_static_default})

include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" NORVO_LINKER_PACKS_RELOCATIONS)

# The static archive beside a shared library file, or nothing when there is none.
function(norvo_static_archive_for library_file out)
  set(${out} "" PARENT_SCOPE)
  if(library_file MATCHES "^(.*/)?lib([^/]+)\\.so(\\.[0-9.]+)?$")
    set(archive "${CMAKE_MATCH_1}lib${CMAKE_MATCH_2}.a")
    if(EXISTS "${archive}")
      set(${out} "${archive}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

# The file an imported library target stands for, whichever configuration it was imported for.
function(norvo_imported_file target out)
  set(${out} "" PARENT_SCOPE)
  foreach(property IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_NOCONFIG
                   IMPORTED_LOCATION_RELWITHDEBINFO IMPORTED_LOCATION_DEBUG)
    get_target_property(file ${target} ${property})
    if(file)
      set(${out} "${file}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# Walks what `item` links, depth first, and appends to `norvo_link_items` (in the caller's
# scope, dependencies last) what the executable links instead: our archives by file, third-party
# libraries by their static archive where one exists, as they are otherwise. Sets
# `norvo_link_refused` to the reason when an item cannot be linked this way.
function(norvo_collect_static item)
  # Generator expressions the library targets use: keep the link part, drop the install part.
  while(item MATCHES "^\\$<(LINK_ONLY|BUILD_INTERFACE):(.*)>$")
    set(item "${CMAKE_MATCH_2}")
  endwhile()
  if(item MATCHES "^\\$<INSTALL_INTERFACE:")
    return()
  elseif(item MATCHES "^\\$<")
    set(norvo_link_refused "an expression the walk does not know: ${item}" PARENT_SCOPE)
    return()
  endif()
  if(item IN_LIST norvo_link_seen)
    return()
  endif()
  list(APPEND norvo_link_seen "${item}")
  set(norvo_link_seen "${norvo_link_seen}" PARENT_SCOPE)

  set(kept "${item}")
  set(children "")
  if(TARGET ${item})
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      set(item ${aliased})
    endif()
    get_target_property(type ${item} TYPE)
    get_target_property(imported ${item} IMPORTED)
    get_target_property(children ${item} INTERFACE_LINK_LIBRARIES)
    if(NOT children)
      set(children "")
    endif()
    if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
      set(kept "$<TARGET_FILE:${item}>")
      set_property(GLOBAL APPEND PROPERTY NORVO_EXTENSION_ARCHIVE_TARGETS ${item})
    elseif(NOT imported AND type STREQUAL "INTERFACE_LIBRARY")
      set(kept "")  # usage only (warnings and the like); what it links is walked below
    elseif(NOT imported)
      set(norvo_link_refused "${item} is a ${type}, not a static archive" PARENT_SCOPE)
      return()
    elseif(type STREQUAL "INTERFACE_LIBRARY")
      set(kept "")
    else()
      norvo_imported_file(${item} file)
      norvo_static_archive_for("${file}" archive)
      if(archive)
        set(kept "${archive}")
      endif()
    endif()
  else()
    norvo_static_archive_for("${item}" archive)
    if(archive)
      set(kept "${archive}")
    endif()
  endif()

  foreach(child IN LISTS children)
    norvo_collect_static("${child}")
    if(norvo_link_refused)
      set(norvo_link_refused "${norvo_link_refused}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(norvo_link_seen "${norvo_link_seen}" PARENT_SCOPE)
  # Prepended after its children (a reversed post-order): whatever an item needs ends up after
  # it on the link line, as archives want.
  if(kept)
    list(PREPEND norvo_link_items "${kept}")
  endif()
  set(norvo_link_items "${norvo_link_items}" PARENT_SCOPE)
endfunction()

# norvo_link_extension(executable library): links `executable` against `library`, statically
# when NORVO_EXTENSION_STATIC is on and the libraries allow it.
function(norvo_link_extension executable library)
  if(NOT NORVO_EXTENSION_STATIC)
    target_link_libraries(${executable} PRIVATE ${library})
    return()
  endif()
  set(norvo_link_items "")
  set(norvo_link_seen "")
  set(norvo_link_refused "")
  set_property(GLOBAL PROPERTY NORVO_EXTENSION_ARCHIVE_TARGETS "")
  norvo_collect_static(${library})
  if(norvo_link_refused)
    message(STATUS "Extension links shared libraries: ${norvo_link_refused}")
    target_link_libraries(${executable} PRIVATE ${library})
    return()
  endif()
  get_property(archive_targets GLOBAL PROPERTY NORVO_EXTENSION_ARCHIVE_TARGETS)
  add_dependencies(${executable} ${archive_targets})
  find_package(Threads REQUIRED)
  target_link_libraries(${executable} PRIVATE ${norvo_link_items} Threads::Threads
                                              ${CMAKE_DL_LIBS})
  norvo_lean_link_options(${executable})
  target_link_options(${executable} PRIVATE
                      "-Wl,-Map=${CMAKE_CURRENT_BINARY_DIR}/${executable}.map")
  set_property(GLOBAL PROPERTY NORVO_EXTENSION_LINKED_STATIC ON)
  message(STATUS "Extension links static archives: ${norvo_link_items}")
endfunction()

# The link options of a lean executable, for the extension and for the programs measured beside
# it (the trivial echo of the benchmarks), so that their figures compare work, not linking.
function(norvo_lean_link_options executable)
  target_link_options(${executable} PRIVATE -static-libstdc++ -static-libgcc -Wl,--gc-sections)
  if(NORVO_LINKER_PACKS_RELOCATIONS)
    # One word per run of relative relocations instead of 24 bytes each: far less to read.
    target_link_options(${executable} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
endfunction()

# The link map (which archive member each byte of the executable came from) is written beside
# the build files; bench/startup.py reads it to say what holds the extension's memory.
