pellimor_add_test(ZanvoCodecVideoTests
  SOURCES
    VideoTestFrames.cpp
    VideoFFmpegLayerTest.cpp
  LIBS ZanvoCodec)
