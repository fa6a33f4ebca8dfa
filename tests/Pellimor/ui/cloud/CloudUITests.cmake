pellimor_add_test(PellimorCloudStateTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AccountDeletionStateTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AccountMenuStateTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CloudDeviceListStateTest.cpp
  LIBS PellimorCloudState)
