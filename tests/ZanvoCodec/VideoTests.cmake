pellimor_add_test(ZanvoCodecVideoTests
  SOURCES
    VideoTestFrames.cpp
    VideoSanitizerSuppressions.cpp
    VideoFFmpegLayerTest.cpp
    VideoAsyncOutputGateTest.cpp
    VideoToolboxEncoderTest.cpp
    VideoToolboxDecoderTest.cpp
    VideoRoundTripTest.cpp
    VideoDecoderSeedsTest.cpp
  LIBS ZanvoCodec)
