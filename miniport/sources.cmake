# The miniport's sources, for the static library the host links and for the
# driver images (miniport/image), which may be configured on their own.
file(GLOB MINIPORT_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_LIST_DIR}/frame/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elements/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/motion/*.cpp
  ${CMAKE_CURRENT_LIST_DIR}/errors/*.cpp)
