# The simulated kernel's sources, for every build that links it (the
# top-level project and the standalone benchmark build).
set(TARV_SIM_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/sim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fault.cpp
  ${CMAKE_CURRENT_LIST_DIR}/context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/events.cpp
  ${CMAKE_CURRENT_LIST_DIR}/format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usermem.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/chrdev.cpp
  ${CMAKE_CURRENT_LIST_DIR}/proc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slab.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conntrack.cpp)
set(TARV_SIM_INCLUDE_DIRS ${CMAKE_CURRENT_LIST_DIR})
