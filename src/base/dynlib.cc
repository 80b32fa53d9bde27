/*
 * Wraps dlopen and dlsym: Open binds every symbol at load, keeps them local and fails with
 * dlerror's reason, while Lookup returns dlsym's raw pointer.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace zelto {

Result<DynamicLibrary> DynamicLibrary::Open(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    return Fail(Error::New(std::string("load ") + soname + ": " + (why ? why : "unknown")));
  }
  return DynamicLibrary(h, soname);
}

void* DynamicLibrary::Lookup(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace zelto
