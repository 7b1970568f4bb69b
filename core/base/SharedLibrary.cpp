/*
 * Wraps dlopen and dlsym so that a failure comes back as a Status carrying the loader's own
 * message; Open stores the handle in which Find later looks symbols up.
 */
#include "SharedLibrary.h"

#include <dlfcn.h>

namespace {

std::string loaderError() {
  const char* error = dlerror();
  return error ? error : "unknown error";
}

}  // namespace

Status SharedLibrary::Open(const std::string& soname, SharedLibrary& library) {
  // Never closed (see the header): RTLD_NODELETE says so to the loader too.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) return Status::Failure("cannot load " + soname + ": " + loaderError());
  library.handle_ = handle;
  library.soname_ = soname;
  return Status::Ok();
}

Status SharedLibrary::Find(const char* name, void*& address) const {
  if (!handle_) return Status::Failure(std::string("no library is loaded to find ") + name + " in");
  // Clears any error left by an earlier call, so that the text read after a failed lookup belongs
  // to this one.
  dlerror();
  address = dlsym(handle_, name);
  if (!address) return Status::Failure("cannot find " + std::string(name) + " in " + soname_ + ": " + loaderError());
  return Status::Ok();
}
