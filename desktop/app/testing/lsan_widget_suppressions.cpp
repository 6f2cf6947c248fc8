// Leak checking for the widget tests: besides OpenSSL's own allocations that
// its exit handler frees after the check (see lsan_suppressions.cpp), the font
// and desktop-bus libraries keep process-lifetime caches; none are ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libcrypto.so\nleak:libssl.so\nleak:libfontconfig.so\nleak:libdbus-1.so\n";
}
