// Libraries below Qt keep a few allocations for the life of the process
// (fontconfig's caches; Mesa's and LLVM's compiler state, X and EGL
// connections); the leak checker is told to ignore those libraries' own
// allocations, and nothing else, in the widget tests.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:swrast_dri.so\n"
         "leak:libgallium\n"
         "leak:libLLVM\n"
         "leak:libGLX_mesa.so\n"
         "leak:libEGL_mesa.so\n"
         "leak:libglapi.so\n"
         "leak:libxcb\n"
         "leak:libX11.so\n"
         "leak:libdbus-1.so\n";
}
