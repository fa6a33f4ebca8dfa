# The viewer's session: client session and frame decode worker.
list(APPEND ZANVO_TRANSPORT_VIEWER_SOURCES
  viewer/ClientFrameDecodeWorker.cpp
  viewer/ZanvoClientSession.cpp
  viewer/ZanvoClientSessionRun.cpp
  viewer/ZanvoClientSessionConnect.cpp
  viewer/ZanvoClientSessionFileTransfers.cpp
  viewer/ZanvoClientSessionRoads.cpp)
