// Leak checking for the UI's tests: OpenSSL's own allocations reached through
// Qt's TLS backend (its per-thread error queues and connection state that a
// connection pool still holds when the process ends) are freed by OpenSSL's
// exit handler, after the leak check has run; they are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\nleak:libssl.so\n"; }
