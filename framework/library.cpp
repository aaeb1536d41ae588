/*
 * Opens shared libraries with dlopen and looks up their symbols, turning each failure into an
 * Error carrying the loader's message.
 */
#include "framework/library.h"

#include <dlfcn.h>

namespace framework {

namespace {
Error loader_error(const char* what) {
  const char* text = dlerror();
  return Error(std::string(what) + ": " + (text ? text : "unknown error"));
}
}  // namespace

Result<Library> Library::open(const char* file_name) {
  // RTLD_NOW binds every symbol at open, so a missing one fails here; RTLD_LOCAL keeps them out of
  // other libraries' lookups.
  void* handle = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail(loader_error("cannot load a library"));
  return Library(handle);
}

Result<void*> Library::symbol(const char* name) const {
  // Clears any earlier error so loader_error reports this lookup's.
  dlerror();
  void* address = dlsym(handle_, name);
  if (!address) return fail(loader_error("cannot find a library function"));
  return address;
}

}  // namespace framework
