# video_codec_bench: H.264 and HEVC encode and decode at 1080p and 2160p on the
# desktop frames (PELLIMOR_FRAMES, default tests/data/frames) and on full-screen
# motion, then the same frames through the ffmpeg command-line tool.
pellimor_add_benchmark(video_codec_bench SOURCES VideoBench.cpp VideoBenchFrames.cpp
  LIBS ZanvoCodec pellimor_frame_loader)
