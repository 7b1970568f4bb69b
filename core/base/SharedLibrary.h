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
