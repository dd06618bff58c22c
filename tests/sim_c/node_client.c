/* Run under `kvxdisc sim run DISC.json -- node_client ISO`: holds the device paths of the run
 * against what a Linux optical drive's nodes answer. ISO is the file of the disc's one track,
 * read here as the reference for block reads. Knows nothing of the simulator: only the calls a
 * disc program makes. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>

static int failures;
static cpu_set_t initial_cpus; /* the thread's CPUs before any command */

#define CHECK(cond, ...)                                         \
  do {                                                           \
    if (!(cond)) {                                               \
      ++failures;                                                \
      fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #cond); \
      fprintf(stderr, __VA_ARGS__);                              \
      fprintf(stderr, "\n");                                     \
    }                                                            \
  } while (0)

static int sg_io(int fd, const unsigned char* cdb, int cdb_length, int direction, void* data,
                 unsigned length, unsigned char* sense, struct sg_io_hdr* out) {
  struct sg_io_hdr h;
  memset(&h, 0, sizeof h);
  h.interface_id = 'S';
  h.cmd_len = (unsigned char)cdb_length;
  h.cmdp = (unsigned char*)cdb;
  h.dxfer_direction = direction;
  h.dxferp = data;
  h.dxfer_len = length;
  h.sbp = sense;
  h.mx_sb_len = 32;
  h.timeout = 10000;
  int r = ioctl(fd, SG_IO, &h);
  if (out != NULL) *out = h;
  return r;
}

static void node_stat(const char* sr, const char* sg) {
  struct stat st;
  CHECK(stat(sr, &st) == 0, "stat %s: %s", sr, strerror(errno));
  CHECK(S_ISBLK(st.st_mode) && major(st.st_rdev) == 11, "sr node: mode %o, major %u", st.st_mode,
        major(st.st_rdev));
  CHECK(stat(sg, &st) == 0, "stat %s", sg);
  CHECK(S_ISCHR(st.st_mode) && major(st.st_rdev) == 21, "sg node: mode %o, major %u", st.st_mode,
        major(st.st_rdev));
  CHECK(access(sr, R_OK | W_OK) == 0, "access %s", sr);
  struct statx sx;
  CHECK(statx(AT_FDCWD, sr, 0, STATX_BASIC_STATS, &sx) == 0 && S_ISBLK(sx.stx_mode) &&
            sx.stx_rdev_major == 11,
        "statx of the sr node");
  CHECK(stat("/dev/kvxsim-no-such-node", &st) != 0 && errno == ENOENT, "other paths stay real");
}

static void generic_node(const char* sg) {
  int fd = open(sg, O_RDWR | O_NONBLOCK);
  CHECK(fd >= 0, "open %s: %s", sg, strerror(errno));
  if (fd < 0) return;
  struct stat st;
  CHECK(fstat(fd, &st) == 0 && S_ISCHR(st.st_mode), "fstat of the sg node");
  int v = 0;
  CHECK(ioctl(fd, SG_GET_VERSION_NUM, &v) == 0 && v >= 30000, "SG_GET_VERSION_NUM %d", v);
  struct sg_scsi_id id;
  memset(&id, 0xFF, sizeof id);
  CHECK(ioctl(fd, SG_GET_SCSI_ID, &id) == 0 && id.scsi_type == TYPE_ROM, "SG_GET_SCSI_ID type %d",
        id.scsi_type);
  int idlun[2] = {-1, -1};
  CHECK(ioctl(fd, SCSI_IOCTL_GET_IDLUN, idlun) == 0 && idlun[0] == 0, "SCSI_IOCTL_GET_IDLUN");
  v = -1;
  CHECK(ioctl(fd, SG_EMULATED_HOST, &v) == 0 && v == 0, "SG_EMULATED_HOST");
  v = 65536;
  CHECK(ioctl(fd, SG_SET_RESERVED_SIZE, &v) == 0, "SG_SET_RESERVED_SIZE");
  v = 0;
  CHECK(ioctl(fd, SG_GET_RESERVED_SIZE, &v) == 0 && v == 65536, "SG_GET_RESERVED_SIZE %d", v);
  CHECK(ioctl(fd, BLKGETSIZE64, &v) != 0, "no block ioctls on the sg node");

  /* SG_IO round trip: INQUIRY into two iovecs. */
  unsigned char inquiry[6] = {0x12, 0, 0, 0, 36, 0};
  unsigned char a[8], b[28], sense[32];
  struct sg_iovec iov[2] = {{a, sizeof a}, {b, sizeof b}};
  struct sg_io_hdr h;
  memset(&h, 0, sizeof h);
  h.interface_id = 'S';
  h.cmd_len = 6;
  h.cmdp = inquiry;
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.iovec_count = 2;
  h.dxferp = iov;
  h.dxfer_len = 36;
  h.sbp = sense;
  h.mx_sb_len = sizeof sense;
  CHECK(ioctl(fd, SG_IO, &h) == 0 && h.status == 0 && h.resid == 0, "SG_IO INQUIRY with iovecs");
  CHECK((a[0] & 0x1F) == 5 && memcmp(b, "KVXSIM", 6) == 0, "INQUIRY data across the iovecs");

  /* A refused command: CHECK CONDITION with its sense. */
  unsigned char bad[10] = {0xFE};
  memset(sense, 0, sizeof sense);
  CHECK(sg_io(fd, bad, 10, SG_DXFER_NONE, NULL, 0, sense, &h) == 0, "SG_IO of an unknown opcode");
  CHECK(h.status == 2 && h.masked_status == CHECK_CONDITION && (h.driver_status & 0x08) &&
            h.sb_len_wr >= 14 && (sense[2] & 0x0F) == 5 && sense[12] == 0x20 &&
            (h.info & SG_INFO_CHECK),
        "status %d, sense %x/%x", h.status, sense[2] & 0x0F, sense[12]);

  /* The old interface: sg_header, CDB, then read() for the answer. */
  unsigned char request[sizeof(struct sg_header) + 6];
  memset(request, 0, sizeof request);
  struct sg_header* hdr = (struct sg_header*)request;
  hdr->reply_len = (int)(sizeof(struct sg_header) + 36);
  hdr->pack_id = 7;
  memcpy(request + sizeof(struct sg_header), inquiry, 6);
  CHECK(write(fd, request, sizeof request) == (ssize_t)sizeof request, "old sg write");
  unsigned char reply[sizeof(struct sg_header) + 36];
  memset(reply, 0, sizeof reply);
  ssize_t k = read(fd, reply, sizeof reply);
  const struct sg_header* rh = (const struct sg_header*)reply;
  CHECK(k == (ssize_t)sizeof reply && rh->pack_id == 7 && rh->target_status == 0 &&
            memcmp(reply + sizeof(struct sg_header) + 8, "KVXSIM", 6) == 0,
        "old sg read: %zd bytes", k);
  CHECK(read(fd, reply, sizeof reply) < 0 && errno == EAGAIN, "nothing more to read");

  /* sg v3 through write() and read(). */
  unsigned char cap[8];
  unsigned char readcap[10] = {0x25};
  memset(&h, 0, sizeof h);
  h.interface_id = 'S';
  h.cmd_len = 10;
  h.cmdp = readcap;
  h.dxfer_direction = SG_DXFER_FROM_DEV;
  h.dxferp = cap;
  h.dxfer_len = 8;
  h.sbp = sense;
  h.mx_sb_len = sizeof sense;
  h.pack_id = 42;
  CHECK(write(fd, &h, sizeof h) == (ssize_t)sizeof h, "sg v3 write");
  struct sg_io_hdr back;
  memset(&back, 0, sizeof back);
  CHECK(read(fd, &back, sizeof back) == (ssize_t)sizeof back && back.pack_id == 42 &&
            back.status == 0,
        "sg v3 read");
  CHECK(((unsigned)cap[6] << 8 | cap[7]) == 2048, "READ CAPACITY block length");
  int dup_fd = dup(fd);
  CHECK(dup_fd >= 0 && ioctl(dup_fd, SG_GET_VERSION_NUM, &v) == 0, "a duplicate is the node too");
  close(dup_fd);
  close(fd);
}

static void block_node(const char* sr, const char* iso) {
  int fd = open(sr, O_RDONLY | O_NONBLOCK);
  CHECK(fd >= 0, "open %s: %s", sr, strerror(errno));
  if (fd < 0) return;
  FILE* f = fopen(iso, "rb");
  CHECK(f != NULL, "open %s", iso);
  if (f == NULL) return;
  fseek(f, 0, SEEK_END);
  long size = ftell(f);
  uint64_t bytes = 0;
  CHECK(ioctl(fd, BLKGETSIZE64, &bytes) == 0 && bytes == (uint64_t)size,
        "BLKGETSIZE64 %llu, file %ld", (unsigned long long)bytes, size);
  int ssz = 0;
  CHECK(ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz == 2048, "BLKSSZGET");
  CHECK(lseek(fd, 0, SEEK_END) == size, "lseek to the end");

  /* Sector 16 (the volume descriptor), with read after lseek and with pread; an unaligned
   * piece across two sectors. */
  unsigned char want[3 * 2048], got[3 * 2048];
  fseek(f, 16 * 2048, SEEK_SET);
  CHECK(fread(want, 1, sizeof want, f) == sizeof want, "reading the ISO");
  CHECK(lseek(fd, 16 * 2048, SEEK_SET) == 16 * 2048, "lseek");
  CHECK(read(fd, got, 2048) == 2048 && memcmp(got, want, 2048) == 0, "read of sector 16");
  CHECK(lseek(fd, 0, SEEK_CUR) == 17 * 2048, "the position moves on");
  CHECK(pread(fd, got, 3000, 16 * 2048 + 1000) == 3000 && memcmp(got, want + 1000, 3000) == 0,
        "unaligned pread");
  CHECK(pread(fd, got, 2048, size) == 0, "end of the medium");
  fclose(f);

  /* The CD-ROM ioctls. */
  CHECK(ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK, "CDROM_DRIVE_STATUS");
  int caps = ioctl(fd, CDROM_GET_CAPABILITY, 0);
  CHECK(caps > 0 && (caps & CDC_DVD) && (caps & CDC_GENERIC_PACKET), "CDROM_GET_CAPABILITY %x",
        caps);
  struct cdrom_tochdr toc;
  CHECK(ioctl(fd, CDROMREADTOCHDR, &toc) == 0 && toc.cdth_trk0 == 1 && toc.cdth_trk1 == 1,
        "CDROMREADTOCHDR");
  struct cdrom_tocentry e;
  memset(&e, 0, sizeof e);
  e.cdte_track = CDROM_LEADOUT;
  e.cdte_format = CDROM_LBA;
  CHECK(ioctl(fd, CDROMREADTOCENTRY, &e) == 0 && e.cdte_addr.lba == size / 2048, "lead-out at %d",
        e.cdte_addr.lba);
  dvd_struct s;
  memset(&s, 0, sizeof s);
  s.type = DVD_STRUCT_PHYSICAL;
  CHECK(ioctl(fd, DVD_READ_STRUCT, &s) == 0 && s.physical.layer[0].book_type == 0 &&
            s.physical.layer[0].start_sector == 0x30000 &&
            s.physical.layer[0].end_sector == 0x30000 + (unsigned)(size / 2048) - 1,
        "DVD_READ_STRUCT physical");
  struct cdrom_generic_command cgc;
  unsigned char inq[36];
  struct request_sense rs;
  memset(&cgc, 0, sizeof cgc);
  cgc.cmd[0] = 0x12;
  cgc.cmd[4] = 36;
  cgc.buffer = inq;
  cgc.buflen = 36;
  cgc.sense = &rs;
  cgc.data_direction = CGC_DATA_READ;
  CHECK(ioctl(fd, CDROM_SEND_PACKET, &cgc) == 0 && memcmp(inq + 8, "KVXSIM", 6) == 0,
        "CDROM_SEND_PACKET");

  /* A child sees the same drive: it opens the tray, the parent finds it open. */
  pid_t pid = fork();
  if (pid == 0) {
    int c = open(sr, O_RDONLY | O_NONBLOCK);
    _exit(c >= 0 && ioctl(c, CDROMEJECT, 0) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the child's eject");
  CHECK(ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_TRAY_OPEN,
        "the tray is open for the parent too");
  CHECK(read(fd, got, 2048) < 0, "no reading with the tray open");
  CHECK(ioctl(fd, CDROMCLOSETRAY, 0) == 0 &&
            ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT) == CDS_DISC_OK,
        "closing the tray");
  close(fd);
}

/* A program that puts files at descriptor numbers it did not open itself, or closes them all (as
 * a daemon does, by close or close_range), keeps a node that reads; a node close_range closes is
 * gone. */
static void foreign_descriptors(const char* sr, const char* iso) {
  int fd = open(sr, O_RDONLY | O_NONBLOCK);
  int file = open(iso, O_RDONLY);
  CHECK(fd >= 0 && file >= 0, "open %s and %s", sr, iso);
  if (fd < 0 || file < 0) return;
  unsigned char want[2048], got[2048];
  CHECK(pread(file, want, sizeof want, 16 * 2048) == (ssize_t)sizeof want, "reading the ISO");
  /* The thread waits for the drive on one CPU; its own set of CPUs is back afterwards (all the
   * commands above included). */
  cpu_set_t after;
  CHECK(pread(fd, got, sizeof got, 16 * 2048) == (ssize_t)sizeof got &&
            sched_getaffinity(0, sizeof after, &after) == 0 && CPU_EQUAL(&initial_cpus, &after),
        "the thread's CPUs after the commands (%d at the start, %d now)", CPU_COUNT(&initial_cpus),
        CPU_COUNT(&after));
  for (int i = 3; i < 64; ++i) {
    if (i != fd && i != file) dup2(file, i);
  }
  CHECK(pread(fd, got, sizeof got, 16 * 2048) == (ssize_t)sizeof got &&
            memcmp(got, want, sizeof got) == 0,
        "a read after files took the other descriptors");
  for (int i = 3; i < 64; ++i) {
    if (i != fd) close(i);
  }
  CHECK(pread(fd, got, sizeof got, 16 * 2048) == (ssize_t)sizeof got &&
            memcmp(got, want, sizeof got) == 0,
        "a read after the other descriptors were closed");
  close(fd);
  fd = open(sr, O_RDONLY | O_NONBLOCK);
  CHECK(fd >= 0, "open %s again", sr);
  if (fd < 0) return;
  close_range(3, (unsigned)fd - 1, 0);
  close_range((unsigned)fd + 1, ~0U, 0);
  CHECK(pread(fd, got, sizeof got, 16 * 2048) == (ssize_t)sizeof got &&
            memcmp(got, want, sizeof got) == 0,
        "a read after close_range of the descriptors around the node");
  /* A node closed by close_range is gone: a file that takes its number reads as that file. */
  close_range((unsigned)fd, (unsigned)fd, 0);
  int again = -1;
  for (int i = 3; i <= fd && again != fd; ++i) again = open(iso, O_RDONLY);
  CHECK(again == fd && pread(again, got, sizeof got, 16 * 2048) == (ssize_t)sizeof got &&
            memcmp(got, want, sizeof got) == 0,
        "a file in the place of a node closed by close_range");
  close_range(3, ~0U, 0);
}

int main(int argc, char** argv) {
  const char* sr = getenv("KVXSIM_RUN_DEV");
  const char* sg = getenv("KVXSIM_RUN_SG");
  if (argc != 4 || sr == NULL || sg == NULL || strcmp(argv[1], sr) != 0 ||
      strcmp(argv[2], sg) != 0) {
    fprintf(stderr, "usage: kvxdisc sim run DISC.json -- node_client {dev} {sg} ISO\n");
    return 2;
  }
  if (sched_getaffinity(0, sizeof initial_cpus, &initial_cpus) != 0) CPU_ZERO(&initial_cpus);
  node_stat(sr, sg);
  generic_node(sg);
  block_node(sr, argv[3]);
  foreign_descriptors(sr, argv[3]);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
