# The host's file-transfer service and the flow-control primitives both roles
# use to pace transfers. Folder listings sort names with ICU collation.
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
set(ZANVO_TRANSPORT_FILES_SOURCES
  files/FileTransferError.cpp
  files/SharedFolderRoot.cpp
  files/ListingCursor.cpp
  files/NaturalNameOrder.cpp
  files/DirectoryListing.cpp
  files/FileDigest.cpp
  files/FileTransferService.cpp
  files/FileTransferUploads.cpp
  files/FileTransferDownloads.cpp
  files/FileTransferCreditWindow.cpp
  files/OverlappedChunkSender.cpp
  files/BoundedFileInbox.cpp
  files/FileUploadReader.cpp
  files/FileTransferProgress.cpp
  files/DownloadFileName.cpp
  files/ClientDownloadAssembler.cpp)
set(ZANVO_TRANSPORT_FILES_LIBS ICU::uc ICU::i18n)
