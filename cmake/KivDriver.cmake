# The driver's folders are OBJECT libraries that go into one shared library,
# libkiv_driver.z.so, and into one static library, kiv_core, for tests.
set_property(GLOBAL PROPERTY KIV_DRIVER_OBJECTS "")

# kiv_add_object(<name> <sources...> [USES <libraries...>]): one folder of the driver. USES names
# the only libraries the folder may build against: the folders below it (platform < utils <
# msgparser < channels < engine < clients < driver) and the third-party libraries it reads.
function(kiv_add_object name)
  cmake_parse_arguments(O "" "" "USES" ${ARGN})
  add_library(${name} OBJECT ${O_UNPARSED_ARGUMENTS})
  kiv_target_flags(${name})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${O_USES})
  set_property(GLOBAL APPEND PROPERTY KIV_DRIVER_OBJECTS ${name})
endfunction()

function(kiv_finish_driver)
  get_property(objs GLOBAL PROPERTY KIV_DRIVER_OBJECTS)
  set(objfiles "")
  foreach(o ${objs})
    list(APPEND objfiles $<TARGET_OBJECTS:${o}>)
  endforeach()
  add_library(kiv_core STATIC ${objfiles})
  target_include_directories(kiv_core PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(kiv_core PUBLIC kiv_platform Threads::Threads SQLite::SQLite3
                        PkgConfig::ZSTD PkgConfig::TINYXML2 ${CMAKE_DL_LIBS})
  if(TARGET kiv_stub)
    target_link_libraries(kiv_core PUBLIC kiv_stub)
  endif()

  add_library(kiv_driver SHARED ${objfiles})
  set_target_properties(kiv_driver PROPERTIES OUTPUT_NAME "kiv_driver.z" PREFIX "lib" SUFFIX ".so")
  target_link_libraries(kiv_driver PRIVATE kiv_platform Threads::Threads SQLite::SQLite3
                        PkgConfig::ZSTD PkgConfig::TINYXML2 ${CMAKE_DL_LIBS})
  if(TARGET kiv_stub)
    target_link_libraries(kiv_driver PRIVATE kiv_stub)
  endif()
  # Only the driver entry and the embedding hook leave the library.
  set(map ${CMAKE_SOURCE_DIR}/cmake/kiv_driver.map)
  target_link_options(kiv_driver PRIVATE -Wl,--version-script=${map})
  # The driver's threads may outlive an unload: its code and data stay mapped.
  target_link_options(kiv_driver PRIVATE -Wl,-z,nodelete)
  if(NOT KIV_SANITIZE AND NOT KIV_FUZZ)
    # Sanitizer runtimes live in the executable, so only plain builds can insist on this.
    target_link_options(kiv_driver PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET kiv_driver APPEND PROPERTY LINK_DEPENDS ${map})
  install(TARGETS kiv_driver LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
endfunction()
