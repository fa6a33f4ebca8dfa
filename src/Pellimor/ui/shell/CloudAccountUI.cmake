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
