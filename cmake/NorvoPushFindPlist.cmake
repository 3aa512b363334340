# norvo_push_find_plist(): finds libplist-2.0 through pkg-config as the imported target
# PkgConfig::NorvoPush_libplist and sets NorvoPush_libplist_FOUND. Used by this project's build
# and by the installed package alike. Everything it leaves behind carries the NorvoPush_ prefix,
# so a project that looks for libplist itself keeps its own PLIST_* variables and targets, and
# it never fails: the caller decides what a missing libplist means.
function(norvo_push_find_plist)
  if(TARGET PkgConfig::NorvoPush_libplist)
    set(NorvoPush_libplist_FOUND TRUE PARENT_SCOPE)
    return()
  endif()
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_check_modules(NorvoPush_libplist QUIET IMPORTED_TARGET libplist-2.0)
  endif()
  if(TARGET PkgConfig::NorvoPush_libplist)
    set(NorvoPush_libplist_FOUND TRUE PARENT_SCOPE)
  else()
    set(NorvoPush_libplist_FOUND FALSE PARENT_SCOPE)
  endif()
endfunction()
