# The wire records' schema (TallyRecords.thrift) compiled by the Thrift
# compiler at build time into the build tree: C++ into the target
# analytics_records_thrift (namespace tally_records), Python into
# <build>/analytics/records/gen-py for the tests' independent checker.
find_program(TOVARAN_THRIFT_COMPILER thrift REQUIRED)
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)

set(schema ${CMAKE_CURRENT_LIST_DIR}/TallyRecords.thrift)
set(TOVARAN_ANALYTICS_RECORDS_GEN ${CMAKE_CURRENT_BINARY_DIR}/records)
set(TOVARAN_ANALYTICS_RECORDS_GEN_PY ${TOVARAN_ANALYTICS_RECORDS_GEN}/gen-py CACHE INTERNAL
    "The wire records' generated Python package folder")
set(gen_cpp ${TOVARAN_ANALYTICS_RECORDS_GEN}/gen-cpp/TallyRecords_types.cpp
            ${TOVARAN_ANALYTICS_RECORDS_GEN}/gen-cpp/TallyRecords_types.h)
set(gen_py ${TOVARAN_ANALYTICS_RECORDS_GEN}/gen-py/tally_records/ttypes.py)
add_custom_command(
  OUTPUT ${gen_cpp} ${gen_py}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOVARAN_ANALYTICS_RECORDS_GEN}
  COMMAND ${TOVARAN_THRIFT_COMPILER} --gen cpp --gen py -o ${TOVARAN_ANALYTICS_RECORDS_GEN} ${schema}
  DEPENDS ${schema}
  COMMENT "Compiling the analytics wire records' schema"
  VERBATIM)
add_custom_target(analytics_records_thrift_py DEPENDS ${gen_py})
add_library(analytics_records_thrift STATIC ${gen_cpp})
# The generated code is the compiler's, not ours: its warnings are not ours either.
target_compile_options(analytics_records_thrift PRIVATE -w)
target_include_directories(analytics_records_thrift PUBLIC ${TOVARAN_ANALYTICS_RECORDS_GEN}/gen-cpp)
target_link_libraries(analytics_records_thrift PUBLIC PkgConfig::THRIFT)
add_dependencies(analytics_records_thrift analytics_records_thrift_py)
