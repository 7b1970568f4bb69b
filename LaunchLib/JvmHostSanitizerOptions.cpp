// Sanitizer defaults of a process that hosts a Java VM (the launcher, the VM
// test host), linked into those executables in MORV_SANITIZE builds only
// (ASAN_OPTIONS in the environment still wins, key by key):
//  - detect_leaks=0: the VM is never torn down by design, its allocations
//    live until the process ends, and the leak check at exit cannot walk
//    the threads of a VM that still runs;
//  - handle_segv=0, handle_sigbus=0: the VM causes these faults on purpose
//    (safepoint polls, implicit null checks, stack banging) and handles them
//    itself; AddressSanitizer must not take them for crashes.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:handle_segv=0:handle_sigbus=0";
}
