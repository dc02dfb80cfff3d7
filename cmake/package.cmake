# The pip build (scikit-build-core): the emulated and, when it can be built
# here, the sm90 flavour as sub-builds of this source tree against the torch
# of the Python that runs pip, then the Python package with both modules.
#
# sm90 is built when a CUDA toolkit is found whose major version is torch's
# CUDA major; otherwise only the emulated module, with the CUDA headers it
# needs from PyPI wheels when there is no toolkit.
# CMAKE_DISABLE_FIND_PACKAGE_CUDAToolkit=ON ignores any toolkit.
include(ExternalProject)

if(NOT Python_EXECUTABLE)
  message(FATAL_ERROR "Python_EXECUTABLE is not set (build the package with pip)")
endif()
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import torch; print(torch.__version__); print(torch.version.cuda or '')"
  OUTPUT_VARIABLE _torch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "torch is not importable with ${Python_EXECUTABLE}: install torch first, then "
    "`pip install --no-build-isolation .`")
endif()
string(REPLACE "\n" ";" _torch "${_torch}")
list(GET _torch 0 _torch_version)
list(LENGTH _torch _n)
set(_torch_cuda "")
if(_n GREATER 1)
  list(GET _torch 1 _torch_cuda)
endif()

set(_flavours emulated)
if(NOT _torch_cuda)
  message(STATUS "velmar: torch ${_torch_version} has no CUDA; building the emulated backend only")
elseif(CMAKE_DISABLE_FIND_PACKAGE_CUDAToolkit)
  message(STATUS "velmar: CUDA toolkit disabled; building the emulated backend only")
else()
  find_package(CUDAToolkit)
  string(REGEX MATCH "^[0-9]+" _torch_cuda_major "${_torch_cuda}")
  if(NOT CUDAToolkit_FOUND OR NOT CUDAToolkit_NVCC_EXECUTABLE)
    message(STATUS "velmar: no CUDA toolkit found; building the emulated backend only")
  elseif(NOT CUDAToolkit_VERSION_MAJOR STREQUAL _torch_cuda_major)
    message(WARNING "velmar: torch ${_torch_version} is built with CUDA ${_torch_cuda}, the toolkit at "
      "${CUDAToolkit_NVCC_EXECUTABLE} is CUDA ${CUDAToolkit_VERSION}; building the emulated backend only "
      "(set CUDACXX or CUDAToolkit_ROOT to a CUDA ${_torch_cuda_major} toolkit for the sm90 backend)")
  else()
    message(STATUS "velmar: torch ${_torch_version} (CUDA ${_torch_cuda}), nvcc ${CUDAToolkit_VERSION}: "
      "building the sm90 and emulated backends")
    list(APPEND _flavours sm90)
  endif()
endif()

# VELMAR_FLAVOUR_TREES=DIR builds in the trees DIR/emulated and DIR/sm90 of
# `make build` (configured as it configures them, modules in the source
# tree) instead of fresh ones, so a wheel made right after `make build`
# compiles nothing again (CI does this).
set(VELMAR_FLAVOUR_TREES "" CACHE PATH "Existing flavour build trees to build the package in (make's build/)")

set(_module _velmar_ks7izefym4ha2.abi3.so)
foreach(_flavour IN LISTS _flavours)
  set(_args -DVELMAR_FLAVOUR=${_flavour} -DPython_EXECUTABLE=${Python_EXECUTABLE})
  set(_generator)
  if(VELMAR_FLAVOUR_TREES)
    set(_tree ${VELMAR_FLAVOUR_TREES}/${_flavour})
    set(_module_dir ${CMAKE_SOURCE_DIR}/python/velmar/_backends/${_flavour})
    if(EXISTS ${_tree}/CMakeCache.txt)
      file(STRINGS ${_tree}/CMakeCache.txt _g REGEX "^CMAKE_GENERATOR:INTERNAL=")
      string(REPLACE "CMAKE_GENERATOR:INTERNAL=" "" _g "${_g}")
      set(_generator CMAKE_GENERATOR "${_g}")
    elseif(_flavour STREQUAL "sm90")
      list(APPEND _args -DCMAKE_CUDA_COMPILER=${CUDAToolkit_NVCC_EXECUTABLE})
    endif()
  else()
    set(_tree ${CMAKE_BINARY_DIR}/${_flavour})
    set(_module_dir ${_tree}/module)
    # Boost.Context linked statically: the wheel needs no Boost where it is
    # installed.
    list(APPEND _args -DCMAKE_BUILD_TYPE=Release -DVELMAR_MODULE_DIR=${_module_dir} -DBoost_USE_STATIC_LIBS=ON)
    if(_flavour STREQUAL "sm90")
      list(APPEND _args -DCMAKE_CUDA_COMPILER=${CUDAToolkit_NVCC_EXECUTABLE})
    elseif(CMAKE_DISABLE_FIND_PACKAGE_CUDAToolkit OR NOT CUDAToolkit_FOUND)
      list(APPEND _args -DCMAKE_DISABLE_FIND_PACKAGE_CUDAToolkit=ON)
    endif()
  endif()
  ExternalProject_Add(velmar_${_flavour}
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${_tree}
    ${_generator}
    CMAKE_ARGS ${_args}
    BUILD_COMMAND ${CMAKE_COMMAND} --build <BINARY_DIR> --target velmar_${_flavour}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  install(FILES ${_module_dir}/${_module} DESTINATION velmar/_backends/${_flavour})
endforeach()

install(DIRECTORY ${CMAKE_SOURCE_DIR}/python/velmar DESTINATION .
  PATTERN _backends EXCLUDE
  PATTERN __pycache__ EXCLUDE)
