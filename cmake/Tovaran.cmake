# Project-wide compile settings and helper functions.

add_compile_options(-Wall -Wextra)

if(TOVARAN_FUZZ)
  # Fuzz builds instrument every target for coverage and memory errors.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g -O1)
  add_link_options(-fsanitize=address,undefined)
elseif(TOVARAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

# The platform stand-in's layers, lowest first (platform/<layer>/, target
# platform_<layer>), and the subsystems between it and the shell, in build
# order: each is a folder, a library target and a test label of the same name,
# and adding one is one line here. HeronOpenApi_IOS and OtterApi are the two
# folders of one subsystem (the Otter SDK and its sign-in half).
set(TOVARAN_PLATFORM_LAYERS
  platform_core platform_files platform_threads platform_net
  platform_device platform_graphics platform_ui platform_web)
set(TOVARAN_SUBSYSTEMS
  http
  pigeon
  HeronOpenApi_IOS
  OtterApi
  FinchSDK
  analytics)

# tovaran_library(NAME DIR [LIBS ...] [PRIVATE ...] [EXCLUDE file ...]): one
# library made of every source in DIR (and its sub-folders), with the repository
# root on the include path so headers are included as "subsystem/Header.h".
# LIBS are linked PUBLIC, PRIVATE ones only into the library itself.
function(tovaran_library name dir)
  cmake_parse_arguments(ARG "" "" "LIBS;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${dir}/${excluded})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  if(ARG_PRIVATE)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE})
  endif()
endfunction()

# tovaran_tests(LABEL DIR LIBS...): one test program per source file in DIR,
# each registered in CTest with LABEL.
function(tovaran_tests label dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  foreach(src ${srcs})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${label}_${stem})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE ${ARGN} test_support GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${exe}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${label}
      ENVIRONMENT "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1;UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1;TOVARAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()
