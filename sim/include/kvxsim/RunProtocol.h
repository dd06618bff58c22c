/* What `kvxdisc sim run` and the preload library (libkvxsim-preload.so) say to each other over
 * the run's Unix socket: one request, one answer, in the host's byte order (both ends are on the
 * same machine). Usable from C. */
#ifndef KVXSIM_RUN_PROTOCOL_H
#define KVXSIM_RUN_PROTOCOL_H

#include <stdint.h>

#define KVXSIM_RUN_MAGIC 0x4B565852u /* "KVXR" */
/* The first message of a connection may be a hello (a request with this magic and no CDB) that
 * carries, as SCM_RIGHTS, a memory file of dataLength bytes both ends map, and may carry after it
 * the write and the read end of a pipe: requests flagged KVXSIM_RUN_SHARED then move their data
 * through the memory instead of the socket, and the answers of those flagged
 * KVXSIM_RUN_ANSWER_PIPE come through the pipe (never with data after them). */
#define KVXSIM_RUN_HELLO 0x4B565848u /* "KVXH" */
#define KVXSIM_RUN_SHARED 0x0001u
#define KVXSIM_RUN_ANSWER_PIPE 0x0002u
/* Larger transfers are refused by the preload (ENOMEM) before anything is sent. */
#define KVXSIM_RUN_MAX_DATA (64u << 20)

/* Followed by dataLength bytes when direction is 0 (to the drive). */
struct KvxSimRunRequest {
  uint32_t magic;
  uint8_t cdbLength; /* 6..16 */
  uint8_t direction; /* 0 out, 1 in, 2 none */
  uint16_t flags;    /* KVXSIM_RUN_SHARED, KVXSIM_RUN_ANSWER_PIPE */
  uint32_t dataLength;
  uint8_t cdb[16];
  int32_t cpu; /* the CPU the program's thread sent this from (-1: not known) */
};

/* Followed by `transferred` bytes when the request's direction was 1 (from the drive) and its
 * data did not go through the shared memory. On the socket, or on the answer pipe. */
struct KvxSimRunAnswer {
  uint32_t magic;
  uint8_t scsiStatus;
  uint8_t hostStatus;
  uint8_t senseLength; /* 18 when scsiStatus is 2 (fixed format), else 0 */
  uint8_t reserved;
  uint32_t transferred;
  uint32_t micros; /* how long the drive took */
  uint8_t sense[32];
};

#endif
