/*
 * Opens a shared library with dlopen and looks up its exported functions by name, turning each
 * loader failure into an OsError that carries dlerror's text.
 */
#include <dlfcn.h>

#include "platform/platform.h"

namespace quillfeed::platform {

namespace {

std::string loader_error() {
  const char* text = dlerror();
  return text ? text : "unknown error";
}

}  // namespace

SharedLibrary::SharedLibrary(const char* name)
    : handle_(dlopen(name, RTLD_NOW | RTLD_LOCAL)), name_(name) {
  if (!handle_) throw OsError("cannot load " + name_ + ": " + loader_error(), 0);
}

void* SharedLibrary::function(const char* symbol) const {
  // Clears any earlier loader error, so the text reported belongs to this lookup.
  dlerror();
  void* address = dlsym(handle_, symbol);
  if (!address)
    throw OsError("cannot find " + std::string(symbol) + " in " + name_ + ": " + loader_error(), 0);
  return address;
}

}  // namespace quillfeed::platform
