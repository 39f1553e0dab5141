# How the tests of one executable become CTest entries, and in what order
# `ctest -j` starts them.
#
# An executable's tests are one entry, named after its folder, unless some of
# its suites are long: those become entries of their own (`area.Suite`), or one
# entry per test (`area.Suite.Test`), so that `ctest -j` runs them beside the
# rest and no one entry holds the run up. Whatever no entry names (a test
# declared over several lines, a parameterised one) still runs, in the entry
# named after the folder, which excludes only what the other entries run.
#
#   tmbr_add_test_entries(AREA name EXECUTABLE target SOURCES files...
#                         [EVERY_SUITE] [SUITES suite...] [EACH_TEST suite...])
#
# EVERY_SUITE gives each suite the sources declare an entry of its own; SUITES
# names those that get one; EACH_TEST names those whose tests get one each.
function(tmbr_add_test_entries)
  cmake_parse_arguments(entries "EVERY_SUITE" "AREA;EXECUTABLE" "SOURCES;SUITES;EACH_TEST" ${ARGN})
  set(suites ${entries_SUITES})
  set(tests "")
  foreach(source ${entries_SOURCES})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(STRINGS ${source} lines REGEX "^TEST(_F|_P)?\\([A-Za-z0-9_]+, *[A-Za-z0-9_]+\\)")
    foreach(line ${lines})
      string(REGEX REPLACE "^TEST(_F|_P|)\\(([A-Za-z0-9_]+), *([A-Za-z0-9_]+)\\).*" "\\1;\\2;\\3" name "${line}")
      list(GET name 0 kind)
      list(GET name 1 suite)
      list(GET name 2 test)
      if(suite IN_LIST entries_EACH_TEST AND NOT kind STREQUAL "_P")
        if(NOT test MATCHES "^DISABLED_")
          list(APPEND tests "${suite}.${test}")
        endif()
      elseif(entries_EVERY_SUITE)
        list(APPEND suites ${suite})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(REMOVE_DUPLICATES tests)
  set(taken "")
  foreach(suite ${suites})
    # (A parameterised suite's tests are named "Instance/Suite.Test/N".)
    tmbr_add_test_entry(${entries_AREA}.${suite} ${entries_EXECUTABLE} "${suite}.*:*/${suite}.*")
    list(APPEND taken "${suite}.*" "*/${suite}.*")
  endforeach()
  foreach(test ${tests})
    tmbr_add_test_entry(${entries_AREA}.${test} ${entries_EXECUTABLE} "${test}")
    list(APPEND taken "${test}")
  endforeach()
  list(JOIN taken ":" taken)
  if(taken)
    set(taken "-${taken}")
  else()
    set(taken "*")
  endif()
  tmbr_add_test_entry(${entries_AREA} ${entries_EXECUTABLE} "${taken}")
endfunction()

function(tmbr_add_test_entry name executable filter)
  add_test(NAME ${name} COMMAND ${executable} --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT 900)
endfunction()

# A fresh tree has no timings of its own, and `ctest -j` would start its
# entries in the order they were declared: an entry of two minutes met at the
# end keeps the run going on one core while the others idle. The entries of
# the calling folder are given the seconds cmake/test-costs.txt holds for them
# (a two-core run's, as scripts/test-entry-times writes them), so the longest
# start first; once CTest has timings of its own, it uses those.
# (The file also holds each entry's CPU seconds, for the measurements.)
function(tmbr_give_tests_their_costs)
  get_property(costs GLOBAL PROPERTY TMBR_TEST_COSTS)
  get_property(costs_read GLOBAL PROPERTY TMBR_TEST_COSTS_READ)
  if(NOT costs_read)
    set(costs_file ${PROJECT_SOURCE_DIR}/cmake/test-costs.txt)
    set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${costs_file})
    file(STRINGS ${costs_file} costs REGEX "^[^# ]+ [0-9.]+ [0-9.]+$")
    set_property(GLOBAL PROPERTY TMBR_TEST_COSTS "${costs}")
    set_property(GLOBAL PROPERTY TMBR_TEST_COSTS_READ ON)
  endif()
  get_property(folder_tests DIRECTORY PROPERTY TESTS)
  foreach(line ${costs})
    string(REPLACE " " ";" line "${line}")
    list(GET line 0 test_name)
    if(test_name IN_LIST folder_tests)
      list(GET line 1 seconds)
      set_tests_properties(${test_name} PROPERTIES COST ${seconds})
    endif()
  endforeach()
endfunction()
