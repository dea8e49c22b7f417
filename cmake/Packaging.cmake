# Debian packages, one per install component (cmake/Install.cmake), for
# /usr:   cd build/default && cpack -G DEB    (scripts/package.sh lists them)
#   libquorsdf1      the shared library, example configuration, library documents
#   libquorsdf-dev   header, pkg-config file, CMake package
#   quorsdf-tools    quorsdf-tool and its manual page
#   quorsim          the device simulator
#   zpq2071-engine   the OpenSSL engine and libzpq2071compat with its headers
# Dependencies on system libraries (libssl3, libstdc++6, ...) are found by
# dpkg-shlibdeps; those between our packages are written here.
set(CPACK_PACKAGE_NAME quorsdf)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quorsdf maintainers <maintainers@quorsdf.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev tools simulator engine)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# libquorsdf.so.1 is in another of these packages: found in the build tree.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(_quor_lib_dep "libquorsdf1 (= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libquorsdf1)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "client library for networked hardware security modules\n"
    "libquorsdf carries out the GM/T 0018 SDF functions and the vendor Quor_\n"
    "host commands on networked devices, over TCP or TLS, with connection pools,\n"
    "failover and a rotating log. This package holds the shared library.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquorsdf-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${_quor_lib_dep})
string(CONCAT CPACK_DEBIAN_DEV_DESCRIPTION
    "client library for networked hardware security modules - development files\n"
    "The header quorsdf.h, the pkg-config file quorsdf.pc and the CMake package\n"
    "quorsdf (find_package(quorsdf), target quorsdf::quorsdf).")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME quorsdf-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS ${_quor_lib_dep})
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
    "command-line tool for networked hardware security modules\n"
    "quorsdf-tool: device information, random bytes, digests, encryption, MACs,\n"
    "device files, key slots, signatures, host checks, per-host figures and\n"
    "benchmarks through libquorsdf.")

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME quorsim)
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION devel)
string(CONCAT CPACK_DEBIAN_SIMULATOR_DESCRIPTION
    "simulator of a networked hardware security module\n"
    "quorsim answers the device wire protocol, computing with OpenSSL, with a\n"
    "persistent key store and fault injection, for tests and demonstrations.")

set(CPACK_DEBIAN_ENGINE_PACKAGE_NAME zpq2071-engine)
set(CPACK_DEBIAN_ENGINE_PACKAGE_DEPENDS ${_quor_lib_dep})
string(CONCAT CPACK_DEBIAN_ENGINE_DESCRIPTION
    "OpenSSL engine for networked hardware security modules\n"
    "zpq2071 carries RSA, SM2, SM4, random numbers and key management of OpenSSL\n"
    "programs to the devices through libquorsdf; libzpq2071compat holds the\n"
    "pieces of the GM extensions that OpenSSL 3.0 lacks.")

include(CPack)
