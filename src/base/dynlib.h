// Shared libraries loaded on first use: a large library (and everything it
// pulls in) costs nothing to the commands that never need it.
#pragma once

#include <string>

#include "base/error.h"

namespace zelto {

// A library opened by its soname, never closed; its entry points are looked
// up with Symbol(). Errors read "load <soname>: <reason>".
class DynamicLibrary {
 public:
  [[nodiscard]] static Result<DynamicLibrary> Open(const char* soname);

  // Sets *fn to the entry point `name`; an error when the library lacks it.
  template <typename F>
  Error Symbol(const char* name, F** fn) const {
    *fn = reinterpret_cast<F*>(Lookup(name));
    if (*fn == nullptr) return Error::New(std::string("load ") + soname_ + ": no symbol " + name);
    return Error();
  }

 private:
  DynamicLibrary(void* handle, const char* soname) : handle_(handle), soname_(soname) {}
  void* Lookup(const char* name) const;
  void* handle_;
  const char* soname_;
};

}  // namespace zelto
