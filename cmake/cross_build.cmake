# A build of this project for another system or processor: a whole build
# with a toolchain file, in `directory` below the build directory, made
# again with each build of the native one.  Being a build of its own, it
# makes its package with `cpack` there.  It is a build of the project's
# own, static and with the files of its .deb, as the developer's build that
# makes it.
include_guard(GLOBAL)
include(ExternalProject)

function(vantrel_cross_build name toolchain directory binary)
  ExternalProject_Add(${name}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/${directory}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/toolchains/${toolchain}.cmake
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DVANTREL_WERROR=${VANTREL_WERROR}
      -DVANTREL_DEVELOPER=ON
      -DBUILD_TESTING=OFF
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${CMAKE_BINARY_DIR}/${directory}/${binary}
    INSTALL_COMMAND "")
endfunction()
