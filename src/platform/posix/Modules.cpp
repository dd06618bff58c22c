/*
 * Finds and loads shared libraries by Windows-style or plain names. ModuleCandidates turns a name
 * into an ordered list, and LoadModule returns the first entry that dlopen accepts. Bare names are
 * tried around the program and around the library holding this code before the loader's own
 * search; a name with a slash is tried only as given, plus a .so form for a .dll.
 */
#include "platform/Modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <string>

#ifndef KVX_MODULES_FROM_BIN
#define KVX_MODULES_FROM_BIN "../lib/kvxdisc"
#endif

namespace platform {
namespace {

constexpr const char kModulesFromPrograms[] = KVX_MODULES_FROM_BIN;

std::string FolderOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string ExecutableFolder() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = 0;
  return FolderOf(buf);
}

// The address of ModuleCandidates lets dladdr name the binary this code was linked into. A name
// without a slash tells no folder, and ModuleCandidates then leaves these places out.
std::string LibraryFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&ModuleCandidates), &info) == 0 || !info.dli_fname)
    return {};
  std::string file = info.dli_fname;
  if (file.find('/') == std::string::npos) return {};
  return FolderOf(file);
}

// The suffix must be given in lower case, as only the characters of s are folded.
bool EndsWithNoCase(const std::string& s, const char* suffix) {
  std::string suf = suffix;
  if (s.size() < suf.size()) return false;
  for (size_t i = 0; i < suf.size(); ++i) {
    char a = s[s.size() - suf.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
    if (a != suf[i]) return false;
  }
  return true;
}

std::string Stem(const std::string& name) {
  if (EndsWithNoCase(name, ".dll")) return name.substr(0, name.size() - 4);
  if (EndsWithNoCase(name, ".so")) return name.substr(0, name.size() - 3);
  return name;
}

void AddUnique(std::vector<std::string>& v, const std::string& s) {
  for (const auto& e : v)
    if (e == s) return;
  v.push_back(s);
}

}  // namespace

std::vector<std::string> ModuleCandidates(const char* name) {
  std::vector<std::string> out;
  if (!name || !*name) return out;
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  const bool dll = EndsWithNoCase(n, ".dll");
  if (n.find('/') != std::string::npos) {
    AddUnique(out, n);
    if (dll) AddUnique(out, Stem(n) + ".so");
    return out;
  }
  // For "Foo.DLL" the forms are Foo.DLL, Foo.so and libFoo.so, tried in that order within each
  // folder.
  std::vector<std::string> forms{n};
  if (dll) forms.push_back(Stem(n) + ".so");
  forms.push_back("lib" + Stem(n) + ".so");
  // Beside the program, then in the installed module folder seen from the program's folder
  // (bin/ -> lib/kvxdisc/) and from the library's own (lib/ -> lib/kvxdisc/).
  const std::string program = ExecutableFolder();
  const std::string library = LibraryFolder();
  std::vector<std::string> folders;
  if (!program.empty()) {
    folders.push_back(program);
    folders.push_back(program + "/" + kModulesFromPrograms);
  }
  if (!library.empty()) {
    folders.push_back(library);
    folders.push_back(library + "/kvxdisc");
  }
  for (const std::string& folder : folders) {
    for (const auto& f : forms) AddUnique(out, folder + "/" + f);
  }
  // Last, the loader's own search (bare names).
  for (const auto& f : forms) AddUnique(out, f);
  return out;
}

ModuleHandle LoadModule(const char* name) {
  for (const std::string& candidate : ModuleCandidates(name)) {
    // Paths that do not exist are skipped without a dlopen; a bare name has no path to test and
    // goes straight to the loader.
    if (candidate.find('/') != std::string::npos && ::access(candidate.c_str(), F_OK) != 0) continue;
    // RTLD_NOW makes a library with unresolved functions fail here, so the next candidate gets its
    // turn.
    if (void* h = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return nullptr;
}

void* FindSymbol(ModuleHandle module, const char* symbol) {
  if (!module) return nullptr;
  return ::dlsym(module, symbol);
}

void FreeModule(ModuleHandle module) {
  if (module) ::dlclose(module);
}

}  // namespace platform
