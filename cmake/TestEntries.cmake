# CTest's entries for one test program: one entry per test suite, named as the
# suite, which runs its cases in a child process, or each in a child of its
# own (--suite, tests/support/main/TestMain.cpp). Included by CTest itself
# (tovaran_tests writes a script per program that sets these and includes
# this), so the cases are read off the program as it is built:
#   program      the test program
#   label        its entries' label
#   environment  the cases' environment (a list)
#   case_timeout each case's time limit, in seconds
#   directory    the cases' working folder
#   suites_file  where the entries are kept between runs
# Sets <program's name>_TESTS to the entries' names. The entries are made again
# when the program, this file or the script including it is newer than them.
get_filename_component(name "${program}" NAME)
if(NOT EXISTS "${program}")
  # As CTest's own discovery does: an entry that fails, without a label.
  add_test("${name}_NOT_BUILT" "${name}_NOT_BUILT")
  return()
endif()
if(NOT EXISTS "${suites_file}" OR "${program}" IS_NEWER_THAN "${suites_file}"
   OR "${CMAKE_CURRENT_LIST_FILE}" IS_NEWER_THAN "${suites_file}"
   OR "${CMAKE_PARENT_LIST_FILE}" IS_NEWER_THAN "${suites_file}")
  execute_process(COMMAND "${program}" --gtest_list_tests
                  WORKING_DIRECTORY "${directory}"
                  OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} --gtest_list_tests failed (${result}):\n${listed}${errors}")
  endif()
  # "Suite." lines, each followed by its "  Case" lines; a parameter's value
  # follows a name as "  # ...", and is dropped (it may hold any character).
  string(REGEX REPLACE "  #[^\n]*" "" listed "${listed}")
  string(REGEX MATCHALL "[^\n]+" lines "${listed}")
  set(suites "")
  set(suite "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      set(cases_of_${suite} 0)
      if(NOT suite MATCHES "^DISABLED_")
        list(APPEND suites "${suite}")
      endif()
    elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
      if(NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
        math(EXPR cases_of_${suite} "${cases_of_${suite}} + 1")
      endif()
    endif()
  endforeach()
  set(entries "set(${name}_TESTS \"\")\n")
  foreach(suite IN LISTS suites)
    if(cases_of_${suite} EQUAL 0)
      continue()
    endif()
    # The program bounds each case; the entry's own limit only stops a
    # program that hangs between them.
    math(EXPR limit "${cases_of_${suite}} * ${case_timeout} + 60")
    string(APPEND entries
           "add_test([==[${suite}]==] [==[${program}]==] [==[--suite=${suite}]==] --case-timeout=${case_timeout})\n"
           "set_tests_properties([==[${suite}]==] PROPERTIES LABELS ${label} WORKING_DIRECTORY [==[${directory}]==]\n"
           "  ENVIRONMENT [==[${environment}]==] TIMEOUT ${limit} COST ${cases_of_${suite}})\n"
           "list(APPEND ${name}_TESTS [==[${suite}]==])\n")
  endforeach()
  file(WRITE "${suites_file}" "${entries}")
endif()
include("${suites_file}")
