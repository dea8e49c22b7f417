# Every install rule of the project, by component:
#   runtime    libquorsdf.so.1, the example configuration, the library's documents
#   dev        quorsdf.h, libquorsdf.so, pkg-config file, CMake package quorsdf::quorsdf,
#              the C API guide and examples/first.c
#   tools      quorsdf-tool, its manual page and document
#   simulator  quorsim and its document
#   engine     the OpenSSL engine zpq2071, libzpq2071compat and its headers
# An installed tree is relocatable: programs find our libraries relative to
# themselves, and the pkg-config file and CMake package relative to their own
# place, so `cmake --install --prefix ANY`, DESTDIR and cpack all work.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorsdf)
set(QUOR_ENGINES_DIR ${CMAKE_INSTALL_LIBDIR}/engines-3)

# $ORIGIN-relative search paths, so an installed program runs without
# LD_LIBRARY_PATH or ldconfig wherever the tree was installed.
file(RELATIVE_PATH _quor_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH _quor_engines_to_lib ${CMAKE_INSTALL_PREFIX}/${QUOR_ENGINES_DIR} ${CMAKE_INSTALL_FULL_LIBDIR})
string(REGEX REPLACE "/$" "" _quor_engines_to_lib "${_quor_engines_to_lib}")
set_target_properties(quorsdf-tool PROPERTIES INSTALL_RPATH "$ORIGIN/${_quor_bin_to_lib}")
set_target_properties(zpq2071 PROPERTIES INSTALL_RPATH "$ORIGIN/${_quor_engines_to_lib}")

# ---- runtime and dev: the library ----
install(TARGETS quorsdf EXPORT quorsdfTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES include/quorsdf.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(FILES examples/first.c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev)
install(DIRECTORY docs/c-api DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
install(FILES examples/quorConfig.ini DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)
install(FILES docs/configuration.md docs/interop.md docs/sdf.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT runtime)

# find_package(quorsdf) -> quorsdf::quorsdf
install(EXPORT quorsdfTargets NAMESPACE quorsdf:: DESTINATION ${QUOR_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(cmake/quorsdfConfig.cmake.in ${PROJECT_BINARY_DIR}/quorsdfConfig.cmake
                              INSTALL_DESTINATION ${QUOR_CMAKE_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorsdfConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorsdfConfig.cmake ${PROJECT_BINARY_DIR}/quorsdfConfigVersion.cmake
        DESTINATION ${QUOR_CMAKE_PACKAGE_DIR} COMPONENT dev)

# pkg-config --cflags --libs quorsdf; the prefix is found from the file's own place.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUOR_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
else()
  file(RELATIVE_PATH _quor_pc_to_prefix ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" _quor_pc_to_prefix "${_quor_pc_to_prefix}")
  set(QUOR_PC_PREFIX "\${pcfiledir}/${_quor_pc_to_prefix}")
endif()
configure_file(cmake/quorsdf.pc.in ${PROJECT_BINARY_DIR}/quorsdf.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorsdf.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# ---- tools ----
install(TARGETS quorsdf-tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES docs/tool.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tools)
# The manual page is made from the tool's own help texts, so it cannot drift
# from them.
if(NOT CMAKE_CROSSCOMPILING)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/quorsdf-tool.1
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:quorsdf-tool> -DOUT=${PROJECT_BINARY_DIR}/quorsdf-tool.1
            -DVERSION=${PROJECT_VERSION} -DDOCDIR=${CMAKE_INSTALL_DOCDIR}
            -P ${PROJECT_SOURCE_DIR}/cmake/ToolManPage.cmake
    DEPENDS quorsdf-tool quorsdf ${PROJECT_SOURCE_DIR}/cmake/ToolManPage.cmake
    COMMENT "Writing the manual page of quorsdf-tool"
    VERBATIM)
  add_custom_target(quorsdf_tool_man ALL DEPENDS ${PROJECT_BINARY_DIR}/quorsdf-tool.1)
  install(FILES ${PROJECT_BINARY_DIR}/quorsdf-tool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
endif()

# ---- simulator ----
install(TARGETS quorsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulator)
install(FILES docs/simulator.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT simulator)

# ---- engine ----
install(TARGETS zpq2071compat LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT engine)
install(TARGETS zpq2071 LIBRARY DESTINATION ${QUOR_ENGINES_DIR} COMPONENT engine)
install(DIRECTORY engine/compat/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT engine)
install(FILES docs/engine.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT engine)
