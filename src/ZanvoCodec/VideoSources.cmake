# The video encoder and decoder and the libavcodec layer under them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale)

set(ZANVO_CODEC_VIDEO_SOURCES
  FFmpegNALUnits.cpp
  FFmpegVideoFormatDescription.cpp
  FFmpegVideoStatus.cpp
  FFmpegPictureConverter.cpp
  FFmpegVideoCompressionSession.cpp
  FFmpegVideoDecompressionSession.cpp
  VideoAsyncOutputGate.cpp
  VideoToolboxDecoder.cpp
  VideoToolboxEncoder.cpp
)
set(ZANVO_CODEC_VIDEO_LIBS PkgConfig::FFMPEG)
