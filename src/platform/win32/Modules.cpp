#include "platform/Modules.h"

#include "platform/win32/Win32.h"

namespace platform {

// The system loader's own search (the program's folder first) is the search.
std::vector<std::string> ModuleCandidates(const char* name) {
  if (name == nullptr || *name == 0) return {};
  return {std::string(name)};
}

ModuleHandle LoadModule(const char* name) {
  if (name == nullptr || *name == 0) return nullptr;
  return ::LoadLibraryA(name);
}

void* FindSymbol(ModuleHandle module, const char* symbol) {
  if (module == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), symbol));
}

void FreeModule(ModuleHandle module) {
  if (module != nullptr) ::FreeLibrary(static_cast<HMODULE>(module));
}

}  // namespace platform
