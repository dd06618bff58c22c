// Run-time loading of modules such as "wnaspi32.dll".
//
// POSIX: a name without a slash is looked for as given, then with ".dll" replaced by ".so", then
// as "lib<name>.so", each in the executable's folder, the installed module folder seen from it
// (../lib/kvxdisc), then libkvxdisc's folder and its kvxdisc/ subfolder, then the loader's
// default search. A name with a slash is a path (".dll" -> ".so" also tried).
#pragma once

#include <string>
#include <vector>

namespace platform {

using ModuleHandle = void*;

ModuleHandle LoadModule(const char* name);
void* FindSymbol(ModuleHandle module, const char* symbol);
void FreeModule(ModuleHandle module);

// The candidate host paths LoadModule tries, in order (exposed for tests and diagnostics).
std::vector<std::string> ModuleCandidates(const char* name);

}  // namespace platform
