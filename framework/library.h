// Shared libraries opened on first use instead of at start. The libraries that only the updater or the
// microphone need bring dozens of others with them (TLS, LDAP, sound file codecs); linked into the
// executable, the dynamic loader maps and binds them all before main, and every symbol lookup at start walks
// past them. Any thread.
#pragma once

#include <cstring>

#include "framework/result.h"

namespace framework {

// One opened library; it stays loaded until the process ends.
class Library {
 public:
  // dlopen(3) of a library by its file name ("libcurl.so.4"). Fails with the loader's text.
  static Result<Library> open(const char* file_name);

  // The address of a symbol. Fails with the loader's text.
  Result<void*> symbol(const char* name) const;

  // Points `function` (a pointer to function) at the library's function of that name.
  template <class F>
  Result<void> find(F& function, const char* name) const {
    static_assert(sizeof(F) == sizeof(void*));
    void* address = TRY(symbol(name));
    std::memcpy(&function, &address, sizeof function);
    return {};
  }

 private:
  explicit Library(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace framework
