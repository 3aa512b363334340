# Runs as a CTest script: install into a scratch prefix, check what was installed, and build
# small applications against it, through find_package (whole package, Core alone, without
# libplist) and through pkg-config; then add the source tree to a project as a subdirectory.
# Inputs: BINARY_DIR SOURCE_DIR CONSUMER_DIR WORK_DIR CXX VERSION
file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
  endif()
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
endfunction()
function(expect text pattern what)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: expected '${pattern}' in:\n${text}")
  endif()
endfunction()

# ---- Install, and what an installed tree must hold -------------------------------------------
run(${CMAKE_COMMAND} --install "${BINARY_DIR}" --prefix "${prefix}")
set(bundle "${prefix}/lib/norvo/NorvoMacNotificationService.appex/Contents")
foreach(path IN ITEMS
        bin/norvo-push bin/norvo-notify share/systemd/user/norvo-notify.service
        lib/norvo/NorvoMacNotificationService.appex/Contents/Info.plist
        lib/norvo/NorvoMacNotificationService.appex/Contents/MacOS/NorvoMacNotificationService
        share/man/man1/norvo-push.1 share/man/man1/NorvoMacNotificationService.1
        share/bash-completion/completions/norvo-push share/bash-completion/completions/norvo-notify
        share/man/man1/norvo-notify.1
        share/doc/NorvoPush/LICENSE share/doc/NorvoPush/README.md
        include/norvo/push.hpp include/norvo/push/version.hpp
        lib/cmake/NorvoPush/NorvoPushConfig.cmake
        lib/pkgconfig/norvo-push.pc lib/pkgconfig/norvo-push-core.pc)
  if(NOT EXISTS "${prefix}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()

run("${prefix}/bin/norvo-push" --version)
expect("${out}" "^norvo-push ${VERSION}\n$" "norvo-push --version")
run("${bundle}/MacOS/NorvoMacNotificationService" --version)
expect("${out}" "^NorvoMacNotificationService ${VERSION}\n$" "extension --version")
# The installed bundle runs from its place: it finds its Info.plist and answers a payload.
file(WRITE "${WORK_DIR}/payload.jsonl" "{\"aps\":{\"alert\":{\"title\":\"Hi\",\"body\":\"there\"}}}\n")
set(ENV{NORVO_KEYCHAIN} "${WORK_DIR}/keychain.db")
run("${bundle}/MacOS/NorvoMacNotificationService" INPUT_FILE "${WORK_DIR}/payload.jsonl")
expect("${out}" "\"title\":\"Hi\"" "the installed extension's answer")

foreach(page IN ITEMS norvo-push NorvoMacNotificationService)
  run(man -P cat -l "${prefix}/share/man/man1/${page}.1")
  expect("${out}" "NAME.*${page}.*SYNOPSIS" "man -l ${page}.1")
endforeach()
# norvo-push's page: its own description only (not the first line of --help again), and its
# examples verbatim, a command a line.
run(man -P cat -l "${prefix}/share/man/man1/norvo-push.1")
if(out MATCHES "Device keys, sealing")
  message(FATAL_ERROR "man -l norvo-push.1: the description of --help repeated:\n${out}")
endif()
expect("${out}" "EXAMPLES\n +\\$ export NORVO_KEYCHAIN=[^\n]*\n +\\$ norvo-push device add "
       "man -l norvo-push.1 examples")

# The completion, as bash calls it on a tab: commands, each option once (the command's own and
# the global ones), the origins of the saved devices, the action identifiers.
set(ENV{PATH} "${prefix}/bin:$ENV{PATH}")
run("${prefix}/bin/norvo-push" device add --origin https://chat.example.com --key-id k1
    --generate --key-file "${WORK_DIR}/k1.key")
set(completion "${prefix}/share/bash-completion/completions/norvo-push")
# (A script file: semicolons would split a CMake argument.)
file(WRITE "${WORK_DIR}/complete.sh" "source '${completion}'
COMP_WORDS=(norvo-push dev) COMP_CWORD=1
_norvo_push
echo \"\${COMPREPLY[*]}\"
COMP_WORDS=(norvo-push device add --key-) COMP_CWORD=3
_norvo_push
echo \"\${COMPREPLY[*]}\"
COMP_WORDS=(norvo-push device list --) COMP_CWORD=3
_norvo_push
echo \"\${COMPREPLY[*]}\"
COMP_LINE='norvo-push device show ' COMP_POINT=23
_norvo_push
echo \"\${COMPREPLY[*]}\"
COMP_LINE='norvo-push action --identifier norvo.re' COMP_POINT=40
_norvo_push
echo \"\${COMPREPLY[*]}\"
unset COMP_LINE COMP_POINT
COMP_WORDS=(norvo-push --store sec) COMP_CWORD=2
_norvo_push
echo \"\${COMPREPLY[*]}\"
COMP_WORDS=(norvo-push device migrate --to '') COMP_CWORD=4
_norvo_push
echo \"\${COMPREPLY[*]}\"
")
run(bash "${WORK_DIR}/complete.sh")
string(CONCAT completions "^device\n(--key-id --key-file|--key-file --key-id)\n"
       "--help --show-key --unlock --key-id --keychain --access-group --store\n"
       "https://chat.example.com\nnorvo.reply\nsecret-service\nkeychain secret-service\n$")
expect("${out}" "${completions}" "completion")

# ---- find_package ------------------------------------------------------------------------------
# Everything, through NorvoPush::NorvoPush.
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/full" -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_MODE=full)
run(${CMAKE_COMMAND} --build "${WORK_DIR}/full")
run("${WORK_DIR}/full/consumer" "${WORK_DIR}/full-keychain.db")
expect("${out}" "^ok ${VERSION}" "the full consumer")

# The examples of the README, built and run the same way.
run(${CMAKE_COMMAND} -S "${EXAMPLES_DIR}" -B "${WORK_DIR}/examples" -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix})
run(${CMAKE_COMMAND} --build "${WORK_DIR}/examples")
run("${WORK_DIR}/examples/server_seal")
run("${WORK_DIR}/examples/app_open")

# Core alone: neither SQLite nor libplist on its link line or among its libraries.
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/core" -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_MODE=core)
message(STATUS "${out}")
run(${CMAKE_COMMAND} --build "${WORK_DIR}/core")
run("${WORK_DIR}/core/consumer_core")
expect("${out}" "^ok ${VERSION}" "the Core consumer")
run(ninja -C "${WORK_DIR}/core" -t commands consumer_core)
string(REGEX MATCH "[^\n]* -o consumer_core [^\n]*" link_line "${out}")
expect("${link_line}" "norvo-push-core" "the Core consumer's link line")
if(link_line MATCHES "sqlite|plist|norvo-push-keychain|norvo-push-runtime")
  message(FATAL_ERROR "the Core consumer links more than Core: ${link_line}")
endif()
run(ldd "${WORK_DIR}/core/consumer_core")
if(out MATCHES "sqlite|plist")
  message(FATAL_ERROR "the Core consumer loads SQLite or libplist:\n${out}")
endif()
message(STATUS "Core consumer link line: ${link_line}")

# Without libplist: its pkg-config file cannot be found, as on a system without libplist-dev.
file(MAKE_DIRECTORY "${WORK_DIR}/no-pkgconfig")
set(saved_libdir "$ENV{PKG_CONFIG_LIBDIR}")
set(ENV{PKG_CONFIG_LIBDIR} "${WORK_DIR}/no-pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
run(${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/quiet" -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_MODE=quiet)
expect("${out}" "without libplist: Runtime needs libplist" "the QUIET consumer")
execute_process(COMMAND ${CMAKE_COMMAND} -S "${CONSUMER_DIR}" -B "${WORK_DIR}/required" -G Ninja
                -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCONSUMER_MODE=required
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(result EQUAL 0)
  message(FATAL_ERROR "find_package(NorvoPush REQUIRED) passed without libplist")
endif()
expect("${err}" "Runtime needs libplist" "the REQUIRED consumer's error")
set(ENV{PKG_CONFIG_LIBDIR} "${saved_libdir}")
if(saved_libdir STREQUAL "")
  unset(ENV{PKG_CONFIG_LIBDIR})
endif()

# ---- pkg-config ----------------------------------------------------------------------------------
set(ENV{PKG_CONFIG_PATH} "${prefix}/lib/pkgconfig")
run(pkg-config --cflags --libs norvo-push-core)
if(out MATCHES "std=|sqlite|plist")
  message(FATAL_ERROR "pkg-config norvo-push-core: ${out}")
endif()
separate_arguments(flags UNIX_COMMAND "${out}")
run(${CXX} -std=c++23 "${CONSUMER_DIR}/main_core.cpp" ${flags} -o "${WORK_DIR}/core-pc")
run("${WORK_DIR}/core-pc")
run(pkg-config --cflags --libs norvo-push)
separate_arguments(flags UNIX_COMMAND "${out}")
run(${CXX} -std=c++23 "${CONSUMER_DIR}/main.cpp" ${flags} -o "${WORK_DIR}/full-pc")
run("${WORK_DIR}/full-pc" "${WORK_DIR}/pc-keychain.db")

# ---- As a subdirectory: the libraries, and no tests, tools or install rules ---------------------
file(WRITE "${WORK_DIR}/parent-src/CMakeLists.txt" "
cmake_minimum_required(VERSION 3.25)
project(Parent LANGUAGES CXX)
enable_testing()
add_subdirectory(\"${SOURCE_DIR}\" norvo)
add_executable(parent \"${CONSUMER_DIR}/main_core.cpp\")
target_link_libraries(parent PRIVATE NorvoPush::Core)
")
run(${CMAKE_COMMAND} -S "${WORK_DIR}/parent-src" -B "${WORK_DIR}/parent" -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX})
run(ctest --test-dir "${WORK_DIR}/parent" -N)
expect("${out}" "Total Tests: 0" "tests of the parent project")
run(ninja -C "${WORK_DIR}/parent" -t targets all)
if(out MATCHES "_test[: ]|norvo-push[: ]|NorvoMacNotificationService[: ]|gtest")
  message(FATAL_ERROR "the subdirectory build has tests or tools:\n${out}")
endif()
expect("${out}" "norvo-push-core" "the subdirectory build's Core library")
