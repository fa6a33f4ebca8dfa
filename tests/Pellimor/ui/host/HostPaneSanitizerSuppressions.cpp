// The libraries below Qt keep a few allocations for the life of the process
// (fontconfig's caches, X connections), and libx265 keeps its encoder's
// tables: the leak checker ignores those libraries' own allocations, and
// nothing else, in the host pane's end-to-end tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libxcb\n"
         "leak:libX11.so\n"
         "leak:libdbus-1.so\n"
         "leak:libx265.so\n";
}
