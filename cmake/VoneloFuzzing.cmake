# Fuzz targets, each an LLVMFuzzerTestOneInput in one file, with a short bounded run in the suite.
#
#   vonelo_add_fuzzer(NAME TARGET_SOURCE file.cpp
#                     CLANG_SOURCES sources...   compiled with the target under clang
#                     CLANG_INCLUDES dirs...     include folders for that build
#                     CLANG_LINK flags...        e.g. -lcrypto
#                     LIBS libs...               what the target links in the normal build
#                     CORPUS dir MAX_LEN n)
#
# Where clang links libFuzzer with ASan and UBSan (clang's runtimes come in libclang-rt-*-dev, which clang
# only recommends, so this is checked by linking, not assumed), the target is built with clang beside the main
# build and run by libFuzzer. Elsewhere the same target is linked with the normal build into a bounded random
# driver (tests/fuzz/random_driver.cpp): the corpus, then seeded random inputs and mutations of it. DRIVER_ONLY
# targets always take the driver: code that uses std::expected does not build with Debian's clang 14 against
# g++ 12's library.

find_program(VONELO_CLANGXX NAMES clang++ clang++-14)
if(VONELO_CLANGXX AND NOT VONELO_FUZZER_LINKS)
  set(probe_dir "${CMAKE_BINARY_DIR}/fuzzer-probe")
  file(MAKE_DIRECTORY "${probe_dir}")
  file(WRITE "${probe_dir}/probe.cpp"
    "#include <cstddef>\n#include <cstdint>\n"
    "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
  execute_process(
    COMMAND "${VONELO_CLANGXX}" -fsanitize=fuzzer,address,undefined "${probe_dir}/probe.cpp" -o "${probe_dir}/probe"
    RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_VARIABLE probe_error)
  if(probe_result EQUAL 0)
    set(VONELO_FUZZER_LINKS ON CACHE INTERNAL "clang links libFuzzer with ASan and UBSan")
  else()
    message(STATUS "clang cannot link libFuzzer here (is libclang-rt-dev installed?); fuzz targets run under the random driver")
  endif()
endif()

find_package(nlohmann_json 3 REQUIRED)

function(vonelo_add_fuzzer name)
  cmake_parse_arguments(F "DRIVER_ONLY" "TARGET_SOURCE;CORPUS;MAX_LEN" "CLANG_SOURCES;CLANG_INCLUDES;CLANG_LINK;LIBS"
    ${ARGN})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 4096)
  endif()
  file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus")
  # In a sanitizer tree the driver runs instrumented like everything else there.
  if(VONELO_CLANGXX AND VONELO_FUZZER_LINKS AND NOT F_DRIVER_ONLY AND NOT VONELO_SANITIZE)
    set(binary "${CMAKE_CURRENT_BINARY_DIR}/libfuzzer/${name}")
    file(MAKE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/libfuzzer")
    set(includes)
    foreach(dir ${F_CLANG_INCLUDES})
      list(APPEND includes -I "${dir}")
    endforeach()
    add_custom_command(OUTPUT "${binary}"
      COMMAND "${VONELO_CLANGXX}" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined ${includes}
              "${F_TARGET_SOURCE}" ${F_CLANG_SOURCES} ${F_CLANG_LINK} -o "${binary}"
      DEPENDS "${F_TARGET_SOURCE}" ${F_CLANG_SOURCES}
      IMPLICIT_DEPENDS CXX "${F_TARGET_SOURCE}"
      COMMENT "Building the ${name} fuzzer with clang"
      VERBATIM)
    add_custom_target(${name} ALL DEPENDS "${binary}")
    # New inputs go to the first folder, which lives in the build tree.
    add_test(NAME ${name}.BoundedRun
      COMMAND "${binary}" -runs=60000 -max_total_time=60 -max_len=${F_MAX_LEN} -seed=1
              "${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus" "${F_CORPUS}")
  else()
    add_executable(${name} "${F_TARGET_SOURCE}" "${CMAKE_SOURCE_DIR}/tests/fuzz/random_driver.cpp")
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    add_test(NAME ${name}.BoundedRun COMMAND ${name} --runs 20000 --max-len ${F_MAX_LEN} --seed 1 "${F_CORPUS}")
  endif()
  set_tests_properties(${name}.BoundedRun PROPERTIES TIMEOUT 300)
endfunction()
