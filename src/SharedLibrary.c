/* The shared library has no code of its own: it is the core, linked whole, with only the symbols
   of the C API visible. This unit is its one source, and it is C on purpose: the public header
   must compile as C for the hosts that include it. */
#include "kvxdisc/kvxdisc.h"

typedef uint32_t(KVX_CALL* KvxReadFn)(uint8_t, uint8_t, uint8_t, char, const char*, const char*,
                                      uint32_t, uint32_t, uint32_t*, uint32_t*, uint32_t, uint32_t*,
                                      intptr_t);
/* The export's C signature is the one a host declares for it. */
__attribute__((unused)) static const KvxReadFn kvxReadSignature = ReadCDImage;
