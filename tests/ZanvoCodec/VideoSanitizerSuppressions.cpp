// libx265 3.5 keeps a few small per-encoder allocations of its frame filter
// past x265_encoder_close; the leak checker is told to ignore that library's
// own allocations (and nothing else) in the video tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
