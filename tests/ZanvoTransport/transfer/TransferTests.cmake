# File transfer end to end: the viewer session against the real host listener
# and its file-transfer service over loopback TLS, against a scripted hostile
# host, and the viewer's download assembly on real files.
set(transfer_tests ${CMAKE_CURRENT_SOURCE_DIR}/transfer)
set(viewer_tests ${CMAKE_CURRENT_SOURCE_DIR}/viewer)
pellimor_add_test(ZanvoFileTransferTests
  SOURCES
    ${viewer_tests}/ViewerTestHost.cpp
    ${viewer_tests}/ClientSessionTestSupport.cpp
    ${transfer_tests}/TransferTestSupport.cpp
    ${transfer_tests}/ClientDownloadAssemblerTest.cpp
    ${transfer_tests}/FileTransferEndToEndTest.cpp
    ${transfer_tests}/HostileTransferPeerTest.cpp
    ${transfer_tests}/FileTransferEdgesTest.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/TestIdentities.cpp
  LIBS ZanvoTransport)
target_include_directories(ZanvoFileTransferTests PRIVATE ${transfer_tests} ${viewer_tests} ${CMAKE_CURRENT_SOURCE_DIR})
