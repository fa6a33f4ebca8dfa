# The account screens of the Devices tab: the cloud device list with its
# sign-in panel, the account deletion dialog and the account entries of the
# Options menu. Their rules are pure functions (PellimorCloudState, no Qt);
# the widgets (PellimorCloudUI) render them and forward clicks to the models.
add_library(PellimorCloudState STATIC
  ${CMAKE_CURRENT_LIST_DIR}/state/AccountDeletionState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state/AccountMenuState.cpp
  ${CMAKE_CURRENT_LIST_DIR}/state/CloudDeviceListState.cpp
)
target_link_libraries(PellimorCloudState PUBLIC pellimor_options PellimorAccount)

find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_library(PellimorCloudUI STATIC
  ${CMAKE_CURRENT_LIST_DIR}/AccountDeletionDialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AccountMenuEntries.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CloudAccountActions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CloudDeviceListView.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CloudUIWidgets.cpp
)
set_target_properties(PellimorCloudUI PROPERTIES AUTOMOC ON)
target_link_libraries(PellimorCloudUI PUBLIC PellimorCloudState PellimorAccount PellimorViewer PellimorHost PellimorSymbols Qt6::Widgets)
target_compile_definitions(PellimorCloudUI PUBLIC QT_NO_KEYWORDS QT_NO_CAST_FROM_ASCII QT_NO_FOREACH)
