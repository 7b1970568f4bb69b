// Sanitizer defaults of a process that hosts a Java VM (the launcher, the VM
// test host), linked into those executables in MORV_SANITIZE builds only
// (ASAN_OPTIONS in the environment still wins, key by key).
//
// detect_leaks=0: the VM is never torn down by design, its allocations live
// until the process ends, and the leak check at exit cannot walk the
// threads of a VM that still runs (every VM test fails with it on).
//
// AddressSanitizer's SIGSEGV and SIGBUS handlers stay on: the VM causes
// these faults on purpose (safepoint polls, implicit null checks, stack
// banging), but it installs its own handlers over the ones it finds and
// passes on, through its signal chaining, only the faults it does not own.
// So the sanitizer still reports a real crash in native code, and the VM
// tests pass with handle_segv=1 as with handle_segv=0.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
