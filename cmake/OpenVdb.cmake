# OpenVDB for the benchmarks (a point rasterisation to compare with) and the demo host
# (density volumes): the target mpm_openvdb when the library, its headers and Imath are
# there. Found by hand: Debian's OpenVDB CMake module pulls in more than these need.
if(NOT TARGET mpm_openvdb)
  find_library(MPM_OPENVDB_LIBRARY openvdb)
  find_path(MPM_OPENVDB_INCLUDE openvdb/openvdb.h)
  find_library(MPM_IMATH_LIBRARY NAMES Imath-3_1 Imath)
  if(MPM_OPENVDB_LIBRARY AND MPM_OPENVDB_INCLUDE AND MPM_IMATH_LIBRARY)
    add_library(mpm_openvdb INTERFACE)
    target_include_directories(mpm_openvdb SYSTEM INTERFACE ${MPM_OPENVDB_INCLUDE})
    target_link_libraries(mpm_openvdb INTERFACE ${MPM_OPENVDB_LIBRARY} ${MPM_IMATH_LIBRARY})
  endif()
endif()
