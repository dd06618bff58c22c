/* The ASPI module a program loads by name ("wnaspi32.dll" maps to wnaspi32.so beside it).
 * It holds no state: every request goes on to libkvxsim.so, where the drives live, so a test
 * that built drives through the C++ API and the library that loaded this module see the same
 * drives. */
#include "kvxsim/Aspi.h"

KVXSIM_EXPORT uint32_t KVXSIM_CALL GetASPI32SupportInfo(void) { return KvxSimGetSupportInfo(); }

KVXSIM_EXPORT uint32_t KVXSIM_CALL SendASPI32Command(void* request) { return KvxSimSendCommand(request); }
