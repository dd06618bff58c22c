/* C entry points of the simulated drive: the ASPI for Win32 pair (exported by libkvxsim.so and
 * by its wnaspi32.so forwarder) and the route of "sim:<name>" device values. Usable from C. */
#ifndef KVXSIM_ASPI_H
#define KVXSIM_ASPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* Exported by MinGW's linker with every other global of the DLL (see Export.h), under their plain
 * names: C calling convention, no @n decoration, as an ASPI layer exports them. */
#define KVXSIM_EXPORT
#define KVXSIM_CALL __cdecl
#else
#define KVXSIM_EXPORT __attribute__((visibility("default")))
#define KVXSIM_CALL
#endif

/* Request status values (byte 1 of every request). */
#define KVXSIM_SS_PENDING 0x00
#define KVXSIM_SS_COMP 0x01
#define KVXSIM_SS_ERR 0x04
#define KVXSIM_SS_INVALID_CMD 0x80
#define KVXSIM_SS_INVALID_HA 0x81
#define KVXSIM_SS_NO_DEVICE 0x82
#define KVXSIM_SS_NO_ADAPTERS 0xE8

/* Bits 8..15: status (01h with the adapter count in bits 0..7, or E8h). */
KVXSIM_EXPORT uint32_t KVXSIM_CALL GetASPI32SupportInfo(void);
/* Execute (code 2), reset device (code 4), get/set time-outs (code 8), in the records of the
 * build's architecture: 108, 72 and 16 bytes on x64; 80, 64 and 14 on x86. Returns the request
 * status; 0 when it completes later through its event. */
KVXSIM_EXPORT uint32_t KVXSIM_CALL SendASPI32Command(void* request);

/* The same two under names that cannot clash with the forwarder's own exports. */
KVXSIM_EXPORT uint32_t KVXSIM_CALL KvxSimGetSupportInfo(void);
KVXSIM_EXPORT uint32_t KVXSIM_CALL KvxSimSendCommand(void* request);

/* One command to the drive attached under name. direction: 0 out, 1 in, 2 none. Fills the SCSI
 * status and up to 32 bytes of fixed-format sense. Returns 1 when the drive exists and the
 * command ran, 0 when there is no drive of that name. */
KVXSIM_EXPORT int KvxSimPassThrough(const char* name, const uint8_t* cdb, uint8_t cdbLength,
                                    int direction, void* data, uint32_t dataLength,
                                    uint8_t* scsiStatus, uint8_t* sense32);

#ifdef __cplusplus
}
#endif

#endif
