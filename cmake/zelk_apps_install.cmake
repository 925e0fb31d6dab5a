# What `cmake --install <build> [--prefix P]` puts in place: the shared library with its
# SONAME links, the public headers under include/zelk_apps/, zelk-scan, a pkg-config file and
# a CMake package. Nothing internal: no archive, no internal header, no test program.
include(CMakePackageConfigHelpers)

set(ZELK_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelk_apps)

install(TARGETS zelk_apps EXPORT zelk_appsTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# Read at install time: a header added to include/ is installed without a change here.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zelk_apps
    FILES_MATCHING PATTERN "*.h")

if(TARGET zelk-scan)
    # Found beside the installed library from any prefix, without LD_LIBRARY_PATH.
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        set(zelk_scan_rpath "${CMAKE_INSTALL_LIBDIR}")
    else()
        file(RELATIVE_PATH zelk_bin_to_lib /prefix/${CMAKE_INSTALL_BINDIR}
            /prefix/${CMAKE_INSTALL_LIBDIR})
        set(zelk_scan_rpath "$ORIGIN/${zelk_bin_to_lib}")
    endif()
    set_target_properties(zelk-scan PROPERTIES INSTALL_RPATH "${zelk_scan_rpath}")
    install(TARGETS zelk-scan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# pkg-config: written at install time, for the prefix the install was given. PCRE is inside
# the library and ICU and OpenSSL are its own dependencies: no Requires.
install(CODE "
    set(ZELK_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/cmake/zelk_apps.pc.in\")
    set(ZELK_PC_VERSION \"${PROJECT_VERSION}\")
    set(ZELK_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(ZELK_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/zelk_apps_pc.cmake\")")

# CMake: find_package(zelk_apps CONFIG) gives zelk_apps::zelk_apps.
install(EXPORT zelk_appsTargets NAMESPACE zelk_apps:: DESTINATION ${ZELK_CMAKE_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelk_appsConfig.cmake.in
    ${PROJECT_BINARY_DIR}/zelk_appsConfig.cmake INSTALL_DESTINATION ${ZELK_CMAKE_PACKAGE_DIR})
# Same major, same SONAME: a newer minor serves a program built for an older one.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelk_appsConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelk_appsConfig.cmake
    ${PROJECT_BINARY_DIR}/zelk_appsConfigVersion.cmake DESTINATION ${ZELK_CMAKE_PACKAGE_DIR})
