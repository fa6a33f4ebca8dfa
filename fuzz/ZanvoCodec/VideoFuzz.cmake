# The video decoder over a stream of packets; seeds in fuzz/corpus/video_decoder.
pellimor_add_fuzzer(video_decoder SOURCES VideoDecoderFuzzer.cpp LIBS ZanvoCodec)
