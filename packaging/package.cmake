# The Debian packages: CPack's DEB generator over what cmake --install
# writes, one package a component, as Debian splits a library and its
# users. scripts/package.sh configures a tree with -DKELTO_DEBIAN_PACKAGE=ON
# -DCMAKE_INSTALL_PREFIX=/usr and runs cpack in it.
#   kelto-runtime  runtime      libKXSupport, the module, the files library and
#                               the stand-ins, private under <libdir>/kelto
#   kelto          tool         the kelto command, its man page and completion
#   kelto-dev      dev          headers, the CMake package, the pkg-config
#                               files, the library examples
#   python3-kelto  python       the Python package
set(KELTO_MAINTAINER "The kelto developers <kelto@kelto.invalid>")
set(kelto_packages runtime kelto-runtime tool kelto dev kelto-dev)
if(KELTO_INSTALL_PYTHONDIR)
  list(APPEND kelto_packages python python3-kelto)
endif()
# The library examples of the README (docs/examples), for application
# developers: with the headers, in kelto-dev's documentation folder.
if(KELTO_DEBIAN_PACKAGE)
  set(kelto_examples_dir ${CMAKE_INSTALL_DATADIR}/doc/kelto-dev/examples)
else()
  set(kelto_examples_dir ${CMAKE_INSTALL_DATADIR}/doc/kelto/examples)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/default_look.c
              ${PROJECT_SOURCE_DIR}/docs/examples/default_look.cpp
        DESTINATION ${kelto_examples_dir} COMPONENT dev)
if(KELTO_DEBIAN_PACKAGE)
  # Debian's documentation files in each package's folder: the licence as
  # copyright, a changelog in Debian's format, the project's own changelog
  # beside it; compressed as Debian keeps them (gzip -9n, no name or time
  # inside).
  execute_process(COMMAND date -u -R -d "${KELTO_RELEASE_DATE} 12:00"
                  OUTPUT_VARIABLE kelto_release_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  set(kelto_docs ${CMAKE_BINARY_DIR}/packaging)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${kelto_docs}/changelog @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${kelto_docs}/CHANGELOG.md COPYONLY)
  foreach(doc changelog CHANGELOG.md)
    execute_process(COMMAND gzip -9 -n -f ${kelto_docs}/${doc} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set(kelto_rest ${kelto_packages})
  while(kelto_rest)
    list(POP_FRONT kelto_rest component package)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${kelto_docs}/changelog.gz
                  ${kelto_docs}/CHANGELOG.md.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
            COMPONENT ${component})
  endwhile()
  # What lintian reports that is so by design, each with its reason. The
  # paths hold the libdir, so the file is written for this one.
  file(READ ${CMAKE_CURRENT_LIST_DIR}/lintian-overrides kelto_overrides)
  string(REPLACE "usr/lib/x86_64-linux-gnu/" "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/"
                 kelto_overrides "${kelto_overrides}")
  string(REPLACE "[/" "[" kelto_overrides "${kelto_overrides}")
  file(WRITE ${kelto_docs}/kelto-runtime ${kelto_overrides})
  install(FILES ${kelto_docs}/kelto-runtime DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
          COMPONENT runtime)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kelto COMPONENT tool)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelto)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The kelto developers")
set(CPACK_PACKAGE_CONTACT ${KELTO_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(kelto_rest ${kelto_packages})
set(CPACK_COMPONENTS_ALL)
while(kelto_rest)
  list(POP_FRONT kelto_rest component package)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(CPACK_DEBIAN_${upper}_FILE_NAME DEB-DEFAULT) # <package>_<version>_<arch>.deb
endwhile()
set(kelto_same "(= ${PROJECT_VERSION})")
set(kelto_about
    "kelto applies a local tone mapping with a saturation gain to photographs
(PNG, JPEG, PAM, PPM): each region is stretched between its local dark and
bright levels, which the tool measures in the photograph itself.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "local tone mapping of photographs: the runtime and the module
${kelto_about}

This package holds the compute module, the host runtime libKXSupport (C++
and C APIs) and the files library (the tool's readers and writers with
their metadata), in a private folder.")
set(CPACK_DEBIAN_TOOL_DESCRIPTION
    "local tone mapping of photographs: the kelto command
${kelto_about}

This package holds the kelto command, its man page and its bash completion.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "local tone mapping of photographs: headers for applications
${kelto_about}

This package holds the headers of the runtime and the files library, the
CMake package (find_package(kelto)), the pkg-config files kelto and
kelto-files, and the library examples.")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
    "local tone mapping of photographs: the Python package
${kelto_about}

This package holds the Python 3 package kelto: the effect on numpy arrays,
photographs read and written with their metadata, and batches on a Dask
cluster (kelto.distributed).")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The C and C++ libraries, libpng and libjpeg from the binaries' needs; the
# private folder holds the libraries the module names and the runtime the
# tool names, which come with kelto-runtime.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(kelto_staged ${CMAKE_BINARY_DIR}/_CPack_Packages/Linux/DEB/kelto-${PROJECT_VERSION}-Linux)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${kelto_staged}/runtime/${KELTO_INSTALL_RUNTIMEDIR})
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "kelto-runtime ${kelto_same}")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "kelto-runtime ${kelto_same}")
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "kelto-runtime ${kelto_same}, python3:any, python3-numpy")
# kelto.distributed runs batches on a Dask cluster.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS python3-distributed)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "kelto, python3-kelto")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The Python package's byte code: compiled on install, removed before the
# package is (python3 also writes it on import when it may).
if(KELTO_INSTALL_PYTHONDIR)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/postinst
                                                ${CMAKE_CURRENT_LIST_DIR}/prerm)
endif()
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip.cmake)
include(CPack)
