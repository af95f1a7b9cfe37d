# The Debian package: CPack's DEB generator over what cmake --install
# writes, with the files a Debian package has. scripts/package.sh configures
# a tree with -DKELTO_DEBIAN_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr and runs
# cpack in it.
set(KELTO_MAINTAINER "The kelto developers <kelto@kelto.invalid>")
set(kelto_docdir ${CMAKE_INSTALL_DATADIR}/doc/kelto)
# The library examples of the README (docs/examples), for application
# developers: installed with the headers.
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/default_look.c
              ${PROJECT_SOURCE_DIR}/docs/examples/default_look.cpp
        DESTINATION ${kelto_docdir}/examples)
if(KELTO_DEBIAN_PACKAGE)
  # Debian's documentation files: the licence as copyright, a changelog in
  # Debian's format, the project's own changelog beside it; compressed as
  # Debian keeps them (gzip -9n, no name or time inside).
  execute_process(COMMAND date -u -R -d "${KELTO_RELEASE_DATE} 12:00"
                  OUTPUT_VARIABLE kelto_release_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(kelto_docs ${CMAKE_BINARY_DIR}/packaging)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${kelto_docs}/changelog @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${kelto_docs}/CHANGELOG.md COPYONLY)
  foreach(doc changelog CHANGELOG.md)
    execute_process(COMMAND gzip -9 -n -f ${kelto_docs}/${doc} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${kelto_docs}/changelog.gz
                ${kelto_docs}/CHANGELOG.md.gz DESTINATION ${kelto_docdir})
  # What lintian reports that is so by design, each with its reason. The
  # paths hold the libdir, so the file is written for this one.
  file(READ ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides kelto_overrides)
  string(REPLACE "usr/lib/x86_64-linux-gnu/" "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/"
                 kelto_overrides "${kelto_overrides}")
  string(REPLACE "[/" "[" kelto_overrides "${kelto_overrides}")
  file(WRITE ${kelto_docs}/kelto ${kelto_overrides})
  install(FILES ${kelto_docs}/kelto DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${kelto_docdir})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The kelto developers")
set(CPACK_PACKAGE_CONTACT ${KELTO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local tone mapping of photographs, with its runtime")
# The long description, under the summary line (CPack indents it).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "kelto applies a local tone mapping with a saturation gain to photographs
(PNG, JPEG, PAM, PPM): each region is stretched between its local dark and
bright levels, which the tool measures in the photograph itself.

The package holds the kelto command, the compute module and the host
runtime libKXSupport (C++ and C APIs, with a CMake package and a
pkg-config file for applications; the runtime and the module live in a
private folder), the man page, the bash completion and the Python package
kelto.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # kelto_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C and C++ libraries, libpng and libjpeg from the binaries' needs; the
# private folder holds the libraries the module names, which come with the
# package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/kelto-${PROJECT_VERSION}-Linux/${KELTO_INSTALL_RUNTIMEDIR})
# The Python package wants python3 and numpy; the tool and the runtime do
# not, so they are recommended.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3, python3-numpy")
# kelto.distributed runs batches on a Dask cluster.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS python3-distributed)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The Python package's byte code: compiled on install, removed before the
# package is (python3 also writes it on import when it may).
if(KELTO_INSTALL_PYTHONDIR)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst
                                         ${CMAKE_CURRENT_LIST_DIR}/prerm)
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip.cmake)
include(CPack)
