/* A plain C program that drives the sample discs through nothing but the ASPI request records,
 * as an ASPI client written from the ASPI for Win32 layout would: it loads the module by path,
 * fills 108-byte execute records (8-byte pointers), waits on its event when a request pends,
 * and reads status, host adapter status, target status and sense from the record.
 *
 * usage: aspi_client <wnaspi32.so> <dvd-rom iso or -> */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef uint32_t (*SupportFn)(void);
typedef uint32_t (*SendFn)(void*);

struct Event {
  void (*set)(struct Event* self);
  int signalled;
};

static void EventSet(struct Event* e) { __atomic_store_n(&e->signalled, 1, __ATOMIC_RELEASE); }

static SendFn send_command;
static int failures;

#define CHECK(cond, ...)                                        \
  do {                                                          \
    if (!(cond)) {                                              \
      ++failures;                                               \
      fprintf(stderr, "FAIL line %d: %s: ", __LINE__, #cond);   \
      fprintf(stderr, __VA_ARGS__);                             \
      fputc('\n', stderr);                                      \
    }                                                           \
  } while (0)

static void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
static uint32_t Be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
static uint16_t Be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
static uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

struct Outcome {
  uint8_t status, hostStatus, targetStatus, key, asc, ascq;
  int pended;
};

static void WaitFor(struct Event* e) {
  struct timespec pause = {0, 1000000};
  for (int i = 0; i < 10000 && !__atomic_load_n(&e->signalled, __ATOMIC_ACQUIRE); ++i) nanosleep(&pause, NULL);
}

#define DIR_IN 0x08
#define DIR_OUT 0x10

static struct Outcome Exec(uint8_t ha, uint8_t target, const uint8_t* cdb, uint8_t cdbLength,
                           uint8_t direction, void* buffer, uint32_t length) {
  uint8_t srb[108];
  struct Event event = {EventSet, 0};
  struct Outcome out;
  memset(srb, 0, sizeof srb);
  memset(&out, 0, sizeof out);
  srb[0] = 2;                       /* execute SCSI command */
  srb[2] = ha;
  srb[3] = (uint8_t)(direction | 0x40); /* notify by event */
  srb[8] = target;
  Put32(srb + 12, length);
  Put64(srb + 16, (uint64_t)(uintptr_t)buffer);
  srb[24] = 14;
  srb[25] = cdbLength;
  Put64(srb + 28, (uint64_t)(uintptr_t)&event);
  memcpy(srb + 60, cdb, cdbLength);
  uint32_t status = send_command(srb);
  if (status == 0) {
    out.pended = 1;
    WaitFor(&event);
  }
  CHECK(__atomic_load_n(&event.signalled, __ATOMIC_ACQUIRE), "completion event not signalled");
  out.status = srb[1];
  out.hostStatus = srb[26];
  out.targetStatus = srb[27];
  out.key = srb[76 + 2] & 0x0F;
  out.asc = srb[76 + 12];
  out.ascq = srb[76 + 13];
  return out;
}

/* CRC-32 of ECMA-130's EDC, bit by bit (x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, reflected). */
static uint32_t Edc(const uint8_t* p, size_t n) {
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0xD8018001u : 0);
  }
  return crc;
}

static uint8_t buf[65536];

/* A 10-byte CDB: byte 1, bytes 2..5 as one big-endian number, byte 6, allocation in 7..8. */
static struct Outcome Cdb10(uint8_t ha, uint8_t target, uint8_t opcode, uint8_t b1, uint32_t b2to5,
                            uint8_t b6, uint16_t allocation) {
  uint8_t cdb[10] = {opcode, b1, (uint8_t)(b2to5 >> 24), (uint8_t)(b2to5 >> 16), (uint8_t)(b2to5 >> 8),
                     (uint8_t)b2to5, b6, (uint8_t)(allocation >> 8), (uint8_t)allocation, 0};
  memset(buf, 0, sizeof buf);
  return Exec(ha, target, cdb, 10, DIR_IN, buf, sizeof buf);
}

static struct Outcome ReadCd(uint8_t ha, uint8_t target, uint32_t lba, uint8_t sub) {
  uint8_t cdb[12] = {0xBE, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba,
                     0, 0, 1, 0xF8, sub, 0};
  memset(buf, 0, sizeof buf);
  return Exec(ha, target, cdb, 12, DIR_IN, buf, 2448);
}

static uint16_t CurrentProfile(uint8_t ha, uint8_t target) {
  struct Outcome o = Cdb10(ha, target, 0x46, 0x02, 0, 0, 2048);
  CHECK(o.status == 1, "GET CONFIGURATION failed");
  return Be16(buf + 6);
}

static void PressedCd(void) {
  const uint8_t ha = 0, t = 0;
  uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  memset(buf, 0, sizeof buf);
  struct Outcome o = Exec(ha, t, inquiry, 6, DIR_IN, buf, 36);
  CHECK(o.status == 1 && buf[0] == 0x05 && memcmp(buf + 16, "CD-ROM 52X", 10) == 0, "INQUIRY");
  CHECK(CurrentProfile(ha, t) == 0x08, "CD-ROM profile");

  o = Cdb10(ha, t, 0x43, 0, 0, 1, 2048); /* TOC, LBA form */
  CHECK(o.status == 1, "READ TOC format 0");
  CHECK(buf[2] == 1 && buf[3] == 3, "tracks %u..%u", buf[2], buf[3]);
  CHECK(buf[5] == 0x10 && Be32(buf + 8) == 0, "track 1: %02x %u", buf[5], Be32(buf + 8));
  CHECK(buf[13] == 0x10 && Be32(buf + 16) == 4500, "track 2 at %u", Be32(buf + 16));
  /* session 2 starts after 6750 lead-out + 4500 lead-in + 150 pregap */
  CHECK(buf[21] == 0x14 && Be32(buf + 24) == 7500 + 11400, "track 3: %02x at %u", buf[21], Be32(buf + 24));
  CHECK(buf[30] == 0xAA && Be32(buf + 32) == 18900 + 6000, "lead-out at %u", Be32(buf + 32));

  o = Cdb10(ha, t, 0x43, 0, 0x02000000u, 1, 2048); /* full TOC */
  CHECK(o.status == 1, "READ TOC format 2");
  {
    unsigned length = Be16(buf), sessions = 0, a2[3] = {0, 0, 0};
    CHECK((length - 2) % 11 == 0, "full TOC length %u", length);
    for (unsigned at = 4; at + 11 <= length + 2; at += 11) {
      const uint8_t* d = buf + at;
      if (d[3] == 0xA2) {
        ++sessions;
        if (d[0] == 2) a2[0] = d[8], a2[1] = d[9], a2[2] = d[10];
      }
      if (d[3] == 0xA0 && d[0] == 2) CHECK(d[8] == 3 && d[9] == 0x20, "session 2 A0: %u %02x", d[8], d[9]);
    }
    CHECK(sessions == 2, "A2 points: %u", sessions);
    /* lead-out of session 2 at LBA 24900 = 05:34:00 */
    CHECK(a2[0] == 5 && a2[1] == 34 && a2[2] == 0, "session 2 lead-out %u:%u:%u", a2[0], a2[1], a2[2]);
  }

  o = Cdb10(ha, t, 0x51, 0, 0, 0, 2048);
  CHECK(o.status == 1 && (buf[2] & 3) == 2 && buf[4] == 2 && buf[8] == 0x20, "disc information");

  o = ReadCd(ha, t, 18900, 0);
  CHECK(o.status == 1, "READ CD of the data track");
  CHECK(buf[0] == 0 && buf[1] == 0xFF && buf[10] == 0xFF && buf[11] == 0, "sync");
  CHECK(buf[12] == 0x04 && buf[13] == 0x14 && buf[14] == 0x00 && buf[15] == 2, "header %02x %02x %02x %02x",
        buf[12], buf[13], buf[14], buf[15]);
  CHECK(Le32(buf + 2072) == Edc(buf + 16, 2056), "form 1 EDC");

  o = ReadCd(ha, t, 100, 1); /* audio with raw P-W */
  CHECK(o.status == 1, "READ CD with sub-channel");
  {
    uint8_t q[12];
    memset(q, 0, sizeof q);
    for (int i = 0; i < 96; ++i)
      if (buf[2352 + i] & 0x40) q[i / 8] |= (uint8_t)(0x80 >> (i % 8));
    CHECK(q[0] == 0x01 && q[1] == 0x01 && q[2] == 0x01, "Q control/track/index %02x %02x %02x", q[0], q[1], q[2]);
    CHECK(q[3] == 0 && q[4] == 0x01 && q[5] == 0x25, "Q relative time");
    CHECK(q[7] == 0 && q[8] == 0x03 && q[9] == 0x25, "Q absolute time");
  }

  uint8_t read10[10] = {0x28, 0, 0, 0, 0, 100, 0, 0, 1, 0};
  o = Exec(ha, t, read10, 10, DIR_IN, buf, 2048);
  CHECK(o.status == 4 && o.targetStatus == 2 && o.key == 5 && o.asc == 0x64, "READ(10) of audio: %u %u/%02x",
        o.status, o.key, o.asc);
  o = Cdb10(ha, t, 0x43, 0, 0x04000000u, 0, 2048);
  CHECK(o.status == 4 && o.key == 5 && o.asc == 0x24, "no ATIP on a pressed disc");
}

static void BlankCdR(void) {
  const uint8_t ha = 0, t = 1;
  CHECK(CurrentProfile(ha, t) == 0x09, "CD-R profile");
  struct Outcome o = Cdb10(ha, t, 0x51, 0, 0, 0, 2048);
  CHECK(o.status == 1 && (buf[2] & 0x13) == 0 && buf[4] == 1 && buf[5] == 1 && buf[6] == 1, "blank disc information");
  o = Cdb10(ha, t, 0x52, 1, 0xFF, 0, 2048);
  CHECK(o.status == 1, "track information of the invisible track");
  CHECK((buf[6] & 0x40) && (buf[7] & 1) && Be32(buf + 12) == 0 && Be32(buf + 16) == 359849,
        "blank %02x nwa_v %02x nwa %u free %u", buf[6], buf[7], Be32(buf + 12), Be32(buf + 16));
  o = Cdb10(ha, t, 0x43, 0, 0x04000000u, 0, 2048);
  CHECK(o.status == 1 && buf[12] == 79 && buf[13] == 59 && buf[14] == 74, "ATIP lead-out %u:%u:%u", buf[12], buf[13],
        buf[14]);
  o = Cdb10(ha, t, 0x43, 0, 0, 1, 2048);
  CHECK(o.status == 4 && o.key == 5 && o.asc == 0x24, "no TOC on a blank disc");
  uint8_t capacity[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  o = Exec(ha, t, capacity, 10, DIR_IN, buf, 8);
  CHECK(o.status == 1 && Be32(buf) == 0 && Be32(buf + 4) == 2048, "capacity of a blank disc");

  uint8_t reset[72];
  struct Event event = {EventSet, 0};
  memset(reset, 0, sizeof reset);
  reset[0] = 4;
  reset[2] = ha;
  reset[3] = 0x50;
  reset[8] = t;
  Put64(reset + 24, (uint64_t)(uintptr_t)&event);
  uint32_t status = send_command(reset);
  if (status == 0) WaitFor(&event);
  CHECK(reset[1] == 1 && event.signalled, "reset device");
}

static void DvdRom(const char* iso) {
  const uint8_t ha = 1, t = 0;
  FILE* f = fopen(iso, "rb");
  CHECK(f != NULL, "open %s", iso);
  if (f == NULL) return;
  fseek(f, 0, SEEK_END);
  const long size = ftell(f);
  fclose(f);
  CHECK(CurrentProfile(ha, t) == 0x10, "DVD-ROM profile");
  uint8_t capacity[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  memset(buf, 0, sizeof buf);
  struct Outcome o = Exec(ha, t, capacity, 10, DIR_IN, buf, 8);
  CHECK(o.pended, "the asynchronous drive completes later");
  CHECK(o.status == 1 && Be32(buf) + 1 == (uint32_t)(size / 2048), "capacity %u for %ld bytes", Be32(buf) + 1, size);
  uint8_t read10[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 1, 0};
  memset(buf, 0, sizeof buf);
  o = Exec(ha, t, read10, 10, DIR_IN, buf, 2048);
  CHECK(o.status == 1 && buf[0] == 1 && memcmp(buf + 1, "CD001", 5) == 0, "primary volume descriptor");
  CHECK(memcmp(buf + 40, "KVXSIM_TEST", 11) == 0, "volume label");
  o = ReadCd(ha, t, 16, 0);
  CHECK(o.status == 4 && o.key == 5 && o.asc == 0x64, "no READ CD on a DVD");
}

static void BlankDvdPlusR(void) {
  const uint8_t ha = 1, t = 1;
  CHECK(CurrentProfile(ha, t) == 0x1B, "DVD+R profile");
  struct Outcome o = Cdb10(ha, t, 0x51, 0, 0, 0, 2048);
  CHECK(o.status == 1 && (buf[2] & 3) == 0, "blank DVD+R");
  o = Cdb10(ha, t, 0x52, 1, 0xFF, 0, 2048);
  CHECK(o.status == 1 && (buf[7] & 1) && Be32(buf + 12) == 0 && Be32(buf + 16) == 2295104, "free %u",
        Be32(buf + 16));
  o = Cdb10(ha, t, 0x5A, 0, 0x2A000000u, 0, 1024);
  CHECK(o.status == 1 && Be16(buf + 6) == 0 && (buf[8] & 0x3F) == 0x2A, "page 2Ah right after the header");
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <wnaspi32.so> <iso or ->\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW);
  if (module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  SupportFn support = (SupportFn)dlsym(module, "GetASPI32SupportInfo");
  send_command = (SendFn)dlsym(module, "SendASPI32Command");
  if (support == NULL || send_command == NULL) {
    fprintf(stderr, "entry points missing\n");
    return 1;
  }
  const uint32_t info = support();
  CHECK(((info >> 8) & 0xFF) == 1 && (info & 0xFF) == 2, "support info %08x", info);

  PressedCd();
  BlankCdR();
  if (strcmp(argv[2], "-") != 0) {
    DvdRom(argv[2]);
  } else {
    printf("xorriso missing: DVD-ROM sample not checked\n");
  }
  BlankDvdPlusR();

  uint8_t tur[6] = {0, 0, 0, 0, 0, 0};
  uint8_t srb[108];
  memset(srb, 0, sizeof srb);
  srb[0] = 2, srb[2] = 0, srb[8] = 5, srb[25] = 6;
  memcpy(srb + 60, tur, 6);
  CHECK(send_command(srb) == 0x82 && srb[1] == 0x82, "no device at 0:5");

  uint8_t timeout[16];
  memset(timeout, 0, sizeof timeout);
  timeout[0] = 8, timeout[2] = 0, timeout[3] = 0x10, timeout[8] = 0xFF, timeout[9] = 0xFF;
  Put32(timeout + 12, 240);
  CHECK(send_command(timeout) == 1, "set time-out");
  memset(timeout + 12, 0, 4);
  timeout[3] = 0x08, timeout[8] = 0;
  CHECK(send_command(timeout) == 1 && Le32(timeout + 12) == 240, "get time-out %u", Le32(timeout + 12));

  dlclose(module);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
