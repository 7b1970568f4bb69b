// A shared library that the launcher loads when it first needs it, rather
// than the dynamic linker at process start. libcurl and libarchive bring
// some thirty libraries with them; loaded before main, they hold up both the
// toolkit's start and the VM's. Loaded on first use, libcurl's load runs on
// the warm start's thread while the toolkit starts, and libarchive's only
// when a runtime is unpacked.
//
// A library stays loaded until the process ends: its functions may be in
// use on any thread at any time.
#pragma once

#include "Status.h"

#include <string>

class SharedLibrary {
 public:
  SharedLibrary() = default;

  // Loads the library `soname` ("libcurl.so.4") with every symbol bound
  // now. A failure names the library and says why (the loader's message).
  static Status Open(const std::string& soname, SharedLibrary& library);

  // Points `function` at the library's symbol `name`. A failure names it.
  template <typename Function>
  Status Resolve(const char* name, Function*& function) const {
    void* address = nullptr;
    if (Status found = Find(name, address); !found) return found;
    function = reinterpret_cast<Function*>(address);
    return Status::Ok();
  }

 private:
  Status Find(const char* name, void*& address) const;

  void* handle_ = nullptr;
  std::string soname_;
};

// A library's table of functions, each named once: in the struct, write
// MORV_LIBRARY_TABLE(LIST), where LIST(FUNCTION) calls FUNCTION(NAME) for
// every function the program uses and MORV_LIBRARY_PREFIX is defined as the
// library's prefix (curl_, archive_). Each NAME becomes a member pointing to
// the function PREFIX##NAME with the library's own prototype, and forEach
// hands visit("PREFIX##NAME", member) each of them, for loadLibrary.
#define MORV_LIBRARY_PASTE(prefix, name) prefix##name
#define MORV_LIBRARY_SYMBOL(prefix, name) MORV_LIBRARY_PASTE(prefix, name)
#define MORV_LIBRARY_QUOTE(symbol) #symbol
#define MORV_LIBRARY_NAME(symbol) MORV_LIBRARY_QUOTE(symbol)
#define MORV_LIBRARY_POINTER(name) decltype(&::MORV_LIBRARY_SYMBOL(MORV_LIBRARY_PREFIX, name)) name = nullptr;
#define MORV_LIBRARY_VISIT(name) visit(MORV_LIBRARY_NAME(MORV_LIBRARY_SYMBOL(MORV_LIBRARY_PREFIX, name)), name);
#define MORV_LIBRARY_TABLE(LIST) \
  LIST(MORV_LIBRARY_POINTER)     \
  template <typename Visit>      \
  void forEach(Visit&& visit) {  \
    LIST(MORV_LIBRARY_VISIT)     \
  }

// The functions of a library loaded on first use, and how loading it went.
template <typename Functions>
struct LoadedLibrary {
  Functions functions;  // valid only when status is Ok
  Status status;        // the failure names what is missing
};

// Opens `soname` and points every function of the table at its symbol.
// Call it where a static is initialised, so that the library is loaded once
// per process, by the first caller on any thread (the others wait), and the
// outcome is kept.
template <typename Functions>
LoadedLibrary<Functions> loadLibrary(const std::string& soname) {
  LoadedLibrary<Functions> loaded;
  SharedLibrary library;
  loaded.status = SharedLibrary::Open(soname, library);
  loaded.functions.forEach([&](const char* name, auto& function) {
    if (loaded.status) loaded.status = library.Resolve(name, function);
  });
  return loaded;
}
