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
  VideoToolboxDecoder.cpp
)
# The encoder awaits its output; the fuzz build (clang 14) cannot compile the
# coroutine runtime and fuzzes only the decoder.
if(NOT PELLIMOR_FUZZ)
  list(APPEND ZANVO_CODEC_VIDEO_SOURCES VideoAsyncOutputGate.cpp VideoToolboxEncoder.cpp)
endif()
# The colour conversion loops rely on the vectoriser.
set_source_files_properties(FFmpegPictureConverter.cpp PROPERTIES
  COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
# ZanvoSupport: the logger, and the tasks of the encoder's output wait.
set(ZANVO_CODEC_VIDEO_LIBS ZanvoSupport PkgConfig::FFMPEG)
