# What `cmake --install` puts under the prefix: the component libraries, the headers, the CMake
# package (find_package(NorvoPush)), the pkg-config files, and the docs. The tools and the
# extension bundle add their own rules (tools/norvo-push/, notification-service-extension/).

# One export set per component, so that the package loads only what was asked for.
foreach(component IN ITEMS Core Keychain Runtime)
  install(TARGETS NorvoPush${component} EXPORT NorvoPush${component}Targets
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(EXPORT NorvoPush${component}Targets NAMESPACE NorvoPush::
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/NorvoPush)
endforeach()
install(TARGETS NorvoPush EXPORT NorvoPushTargets)
install(EXPORT NorvoPushTargets NAMESPACE NorvoPush:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/NorvoPush)

install(DIRECTORY platform/include/ push-library/include/ ${PROJECT_BINARY_DIR}/include/
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

configure_package_config_file(cmake/NorvoPushConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/NorvoPushConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/NorvoPush)
# 0.x: a new minor version may break the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/NorvoPushConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/NorvoPushConfig.cmake
              ${PROJECT_BINARY_DIR}/NorvoPushConfigVersion.cmake
              cmake/NorvoPushFindPlist.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/NorvoPush)

# pkg-config: norvo-push (everything) and norvo-push-core (what a sealing server needs).
# Boost ships no pkg-config files, so its libraries are named directly. Static archives need
# every dependency on the link line; shared libraries only what their headers expose.
# The prefix is relative to the .pc file, so an installed tree can be moved.
file(RELATIVE_PATH NORVO_PC_PREFIX_FROM_PCFILEDIR "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig"
     "${CMAKE_INSTALL_PREFIX}")
if(BUILD_SHARED_LIBS)
  set(NORVO_PC_CORE_LIBS "-lboost_json\nLibs.private: -lboost_url")
  set(NORVO_PC_REQUIRES
      "Requires: norvo-push-core = ${PROJECT_VERSION}\nRequires.private: sqlite3, libplist-2.0")
else()
  set(NORVO_PC_CORE_LIBS "-lboost_json -lboost_url")
  set(NORVO_PC_REQUIRES "Requires: norvo-push-core = ${PROJECT_VERSION}, sqlite3, libplist-2.0")
endif()
foreach(pc IN ITEMS norvo-push norvo-push-core)
  configure_file(cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES tools/norvo-push/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME norvo-push.md)
