pellimor_add_test(PellimorCloudStateTests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AccountDeletionStateTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AccountMenuStateTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CloudDeviceListStateTest.cpp
  LIBS PellimorCloudState)

# The widgets under the offscreen platform, bound to the real account model
# over the local account service double, the real viewer model and the host
# controller over its scripted parts. Screenshots go to screenshots/.
find_package(Qt6 REQUIRED COMPONENTS Test)
pellimor_add_test(PellimorCloudUITests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/AccountDeletionDialogTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/AccountMenuEntriesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CloudDeviceListViewTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CloudUITestRig.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../../models/account/FakeWebAuth.cpp
    ${CMAKE_CURRENT_LIST_DIR}/../QtSanitizerSuppressions.cpp
  LIBS PellimorCloudUI pellimor_relay_double Qt6::Test)
target_include_directories(PellimorCloudUITests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/.. ${CMAKE_CURRENT_LIST_DIR}/../..)
