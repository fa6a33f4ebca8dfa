# The file-transfer service and flow control, on real temporary folders.
set(files_tests ${CMAKE_CURRENT_SOURCE_DIR}/files)
pellimor_add_test(ZanvoTransportFileTests
  SOURCES ${files_tests}/SharedFolderRootTest.cpp ${files_tests}/DirectoryListingTest.cpp
          ${files_tests}/FileUploadTest.cpp ${files_tests}/FileDownloadTest.cpp ${files_tests}/FlowControlTest.cpp
          ${files_tests}/OverlappedChunkSenderTest.cpp
  LIBS ZanvoTransport)
target_include_directories(ZanvoTransportFileTests PRIVATE ${files_tests})
