/* libkvxsim-preload.so: makes two device paths of a process tree behave as the nodes of a Linux
 * optical drive (the sr block node and its sg generic node) whose commands go to the simulated
 * drive a `kvxdisc sim run` process holds, over the Unix socket it names in KVXSIM_RUN_SOCKET.
 *
 * Each open() of a node connects a socket of its own and hands that socket's descriptor to the
 * program, so close, dup, fork and poll act on a real descriptor; everything else a program does
 * with the node (stat, ioctl, read, write, lseek) is answered here from a table of the open
 * nodes. A node takes one command at a time (its own lock, so that the other descriptors of
 * the program are never held up by a slow command); the drive orders the commands of all nodes.
 *
 * Plain C with no dependency beyond libc, so it can be loaded into any dynamically linked
 * program. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/scsi.h>
#include <scsi/scsi_ioctl.h>
#include <scsi/sg.h>

#include "kvxsim/RunProtocol.h"

#define EXPORT __attribute__((visibility("default")))

/* Device numbers the nodes claim: sr is block major 11, sg character major 21. */
#define SR_MAJOR 11
#define SG_MAJOR 21
#define NODE_MINOR 0
#define SG_VERSION 30536 /* what a current kernel's sg driver reports */
#define SECTOR 2048
/* Each node's socket is bound to an abstract name that tells its kind, so that a program started
 * by exec (growisofs runs helpers that way) finds the nodes it inherited. */
#define NODE_NAME_PREFIX "kvxsim-node-"

enum node_kind { NODE_SR, NODE_SG };

struct node {
  int fd;             /* -1: free slot */
  pthread_mutex_t io; /* one command at a time on a node; the table's lock is not held meanwhile */
  enum node_kind kind;
  int flags; /* open flags (O_ACCMODE part) */
  int64_t position;
  int reserved_size;
  int timeout;
  int force_pack_id;
  int command_q;
  int keep_orphan;
  int next_cmd_len;
  /* The memory shared with the drive's end, for the data of commands that fit (NULL: the data
   * goes through the socket, as for nodes inherited across exec). */
  unsigned char* shared;
  size_t shared_size;
  /* The read end of a pipe the drive's end answers those commands through (-1: the socket): a
   * pipe's write and wake-up cost about half a socket's. The
   * descriptor is this library's, not the program's: a program that closes it or puts another
   * file in its place only sends the node's answers back to the socket. */
  int answers;
  /* An answer the old or the v3 write()/read() interface holds until read(). */
  unsigned char* pending;
  size_t pending_length;
  int pending_is_v3;
  int have_pending;
};

#define MAX_NODES 256
static struct node nodes[MAX_NODES];
static int open_nodes; /* quick test for descriptors that are not nodes */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static char socket_path[108];
static char sr_path[PATH_MAX];
static char sg_path[PATH_MAX];
static int enabled;

static int (*real_open)(const char*, int, ...);
static int (*real_openat)(int, const char*, int, ...);
static int (*real_close)(int);
static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_pread)(int, void*, size_t, off_t);
static off_t (*real_lseek)(int, off_t, int);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_dup)(int);
static int (*real_dup2)(int, int);
static int (*real_dup3)(int, int, int);
static int (*real_fcntl)(int, int, ...);
static int (*real_access)(const char*, int);
static int (*real_faccessat)(int, const char*, int, int);
static int (*real_stat)(const char*, struct stat*);
static int (*real_lstat)(const char*, struct stat*);
static int (*real_fstat)(int, struct stat*);
static int (*real_fstatat)(int, const char*, struct stat*, int);
static int (*real_xstat)(int, const char*, struct stat*);
static int (*real_lxstat)(int, const char*, struct stat*);
static int (*real_fxstat)(int, int, struct stat*);
static int (*real_fxstatat)(int, int, const char*, struct stat*, int);
static int (*real_statx)(int, const char*, int, unsigned, struct statx*);
static char* (*real_realpath)(const char*, char*);

static void* next(const char* name) { return dlsym(RTLD_NEXT, name); }
static struct node* add(int fd, enum node_kind kind, int flags);
static void adopt_inherited(void);

static void init_once(void) {
  real_open = next("open");
  real_openat = next("openat");
  real_close = next("close");
  real_read = next("read");
  real_write = next("write");
  real_pread = next("pread");
  real_lseek = next("lseek");
  real_ioctl = next("ioctl");
  real_dup = next("dup");
  real_dup2 = next("dup2");
  real_dup3 = next("dup3");
  real_fcntl = next("fcntl");
  real_access = next("access");
  real_faccessat = next("faccessat");
  real_stat = next("stat");
  real_lstat = next("lstat");
  real_fstat = next("fstat");
  real_fstatat = next("fstatat");
  real_xstat = next("__xstat");
  real_lxstat = next("__lxstat");
  real_fxstat = next("__fxstat");
  real_fxstatat = next("__fxstatat");
  real_statx = next("statx");
  real_realpath = next("realpath");
  for (int i = 0; i < MAX_NODES; ++i) nodes[i].fd = -1;
  const char* s = getenv("KVXSIM_RUN_SOCKET");
  const char* dev = getenv("KVXSIM_RUN_DEV");
  const char* sg = getenv("KVXSIM_RUN_SG");
  if (s == NULL || strlen(s) >= sizeof socket_path) return;
  strcpy(socket_path, s);
  if (dev != NULL && strlen(dev) < sizeof sr_path) strcpy(sr_path, dev);
  if (sg != NULL && strlen(sg) < sizeof sg_path) strcpy(sg_path, sg);
  enabled = 1;
  adopt_inherited();
}

/* Nodes a program got from the one that started it (inherited across exec). */
static void adopt_inherited(void) {
  long limit = sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > 4096) limit = 4096;
  const size_t prefix = strlen(NODE_NAME_PREFIX);
  for (int fd = 0; fd < limit; ++fd) {
    struct sockaddr_un a;
    socklen_t length = sizeof a;
    memset(&a, 0, sizeof a);
    if (getsockname(fd, (struct sockaddr*)&a, &length) != 0 || a.sun_family != AF_UNIX) continue;
    if (length < offsetof(struct sockaddr_un, sun_path) + 1 + prefix + 2 || a.sun_path[0] != '\0')
      continue;
    const char* name = a.sun_path + 1;
    if (strncmp(name, NODE_NAME_PREFIX, prefix) != 0) continue;
    if (strncmp(name + prefix, "sr", 2) == 0)
      add(fd, NODE_SR, O_RDWR);
    else if (strncmp(name + prefix, "sg", 2) == 0)
      add(fd, NODE_SG, O_RDWR);
  }
}

/* Another library's constructor may call in before this one's has run. */
static pthread_once_t once = PTHREAD_ONCE_INIT;
__attribute__((constructor)) static void init(void) { pthread_once(&once, init_once); }
#define READY()                    \
  do {                             \
    if (real_open == NULL) init(); \
  } while (0)

/* Which node a path names: 0 sr, 1 sg, -1 neither. */
static int path_kind(const char* path) {
  if (!enabled || path == NULL) return -1;
  if (sr_path[0] != '\0' && strcmp(path, sr_path) == 0) return NODE_SR;
  if (sg_path[0] != '\0' && strcmp(path, sg_path) == 0) return NODE_SG;
  return -1;
}

static struct node* find(int fd) {
  if (open_nodes == 0 || fd < 0) return NULL;
  for (int i = 0; i < MAX_NODES; ++i) {
    if (nodes[i].fd == fd) return &nodes[i];
  }
  return NULL;
}

static struct node* add(int fd, enum node_kind kind, int flags) {
  for (int i = 0; i < MAX_NODES; ++i) {
    if (nodes[i].fd == -1) {
      memset(&nodes[i], 0, sizeof nodes[i]);
      nodes[i].fd = fd;
      nodes[i].kind = kind;
      nodes[i].flags = flags;
      nodes[i].reserved_size = 32768;
      nodes[i].timeout = 60 * 100; /* sg counts in jiffies of 10 ms as user space sees them */
      nodes[i].answers = -1;
      pthread_mutex_init(&nodes[i].io, NULL);
      ++open_nodes;
      return &nodes[i];
    }
  }
  return NULL;
}

/* The node of fd, its io lock held; NULL when fd is no node. */
static struct node* acquire(int fd) {
  if (open_nodes == 0) return NULL;
  pthread_mutex_lock(&lock);
  struct node* n = find(fd);
  if (n != NULL) pthread_mutex_lock(&n->io);
  pthread_mutex_unlock(&lock);
  return n;
}
static void release(struct node* n) { pthread_mutex_unlock(&n->io); }

static void drop(struct node* n) {
  if (n->shared != NULL) munmap(n->shared, n->shared_size);
  n->shared = NULL;
  if (n->answers >= 0) real_close(n->answers);
  n->answers = -1;
  free(n->pending);
  n->pending = NULL;
  n->fd = -1;
  --open_nodes;
}

static void fake_stat(enum node_kind kind, struct stat* st) {
  memset(st, 0, sizeof *st);
  st->st_dev = makedev(0, 5);
  st->st_ino = kind == NODE_SR ? 0x6b767831 : 0x6b767832;
  st->st_mode = (kind == NODE_SR ? S_IFBLK : S_IFCHR) | 0660;
  st->st_nlink = 1;
  st->st_uid = 0;
  st->st_gid = 24; /* the cdrom group of Debian-like systems */
  st->st_rdev = makedev(kind == NODE_SR ? SR_MAJOR : SG_MAJOR, NODE_MINOR);
  st->st_blksize = 4096;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  st->st_atim = st->st_mtim = st->st_ctim = now;
}

/* ------------------------------------------------------------------------------------------ */
/* Talking to the drive */

static int write_all(int fd, const void* data, size_t length) {
  const unsigned char* p = data;
  while (length > 0) {
    ssize_t k = send(fd, p, length, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        poll(&pfd, 1, -1);
        continue;
      }
      return -1;
    }
    p += k;
    length -= (size_t)k;
  }
  return 0;
}

static int read_all(int fd, void* data, size_t length) {
  unsigned char* p = data;
  while (length > 0) {
    ssize_t k = recv(fd, p, length, 0);
    if (k == 0) {
      errno = EIO;
      return -1;
    }
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        struct pollfd pfd = {fd, POLLIN, 0};
        poll(&pfd, 1, -1);
        continue;
      }
      return -1;
    }
    p += k;
    length -= (size_t)k;
  }
  return 0;
}

static int read_pipe(int fd, void* data, size_t length) {
  unsigned char* p = data;
  while (length > 0) {
    ssize_t k = real_read(fd, p, length);
    if (k == 0) {
      errno = EIO;
      return -1;
    }
    if (k < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    p += k;
    length -= (size_t)k;
  }
  return 0;
}

static int exchange(struct node* n, const unsigned char* cdb, int cdb_length, int direction,
                    void* data, uint32_t length, struct KvxSimRunAnswer* answer, int cpu);

/* One command. direction: 0 out, 1 in, 2 none. Returns 0 with the answer filled, or -1 with
 * errno when the drive could not be reached. Called with the node's io lock held.
 *
 * While the thread waits for the answer it is held on the CPU it sent the command from, where the
 * drive's end runs the command too (it follows the CPU a request names). The two wait on each
 * other, so on one CPU each wake-up hands it over at once; otherwise the scheduler wakes each on
 * some idle CPU, tens of microseconds each way (an idle virtual CPU sleeps in its host), which for
 * a program reading 26 sectors a command is more than the drive's own time. The thread's own set
 * of CPUs is back before the call returns. */
static int transact(struct node* n, const unsigned char* cdb, int cdb_length, int direction,
                    void* data, uint32_t length, struct KvxSimRunAnswer* answer) {
  const int cpu = sched_getcpu();
  cpu_set_t own, one;
  int held = 0;
  if (cpu >= 0 && cpu < CPU_SETSIZE && sched_getaffinity(0, sizeof own, &own) == 0 &&
      CPU_COUNT(&own) > 1) {
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    held = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  int r = exchange(n, cdb, cdb_length, direction, data, length, answer, cpu);
  if (held) {
    int e = errno;
    sched_setaffinity(0, sizeof own, &own);
    errno = e;
  }
  return r;
}

static int exchange(struct node* n, const unsigned char* cdb, int cdb_length, int direction,
                    void* data, uint32_t length, struct KvxSimRunAnswer* answer, int cpu) {
  if (cdb_length < 1 || cdb_length > 16) {
    errno = EINVAL;
    return -1;
  }
  if (length > KVXSIM_RUN_MAX_DATA) {
    errno = ENOMEM;
    return -1;
  }
  if (direction == 2) length = 0;
  struct KvxSimRunRequest request;
  memset(&request, 0, sizeof request);
  request.magic = KVXSIM_RUN_MAGIC;
  request.cdbLength = (uint8_t)cdb_length;
  request.direction = (uint8_t)direction;
  request.dataLength = length;
  memcpy(request.cdb, cdb, (size_t)cdb_length);
  request.cpu = cpu;
  const int shared = n->shared != NULL && length > 0 && length <= n->shared_size;
  if (shared) {
    request.flags = KVXSIM_RUN_SHARED;
    if (direction == 0) memcpy(n->shared, data, length);
  }
  /* The answer comes through the pipe unless data follows it on the socket. */
  if (n->answers >= 0 && (shared || direction != 1 || length == 0))
    request.flags |= KVXSIM_RUN_ANSWER_PIPE;
  const int from_pipe = (request.flags & KVXSIM_RUN_ANSWER_PIPE) != 0;
  if (write_all(n->fd, &request, sizeof request) != 0) return -1;
  if (!shared && direction == 0 && length > 0 && write_all(n->fd, data, length) != 0) return -1;
  if ((from_pipe ? read_pipe(n->answers, answer, sizeof *answer)
                 : read_all(n->fd, answer, sizeof *answer)) != 0)
    return -1;
  if (answer->magic != KVXSIM_RUN_MAGIC || (direction == 1 && answer->transferred > length)) {
    errno = EIO;
    return -1;
  }
  if (direction == 1 && answer->transferred > 0) {
    if (shared) {
      memcpy(data, n->shared, answer->transferred);
    } else if (read_all(n->fd, data, answer->transferred) != 0) {
      return -1;
    }
  }
  return 0;
}

static int command_in(struct node* n, const unsigned char* cdb, int cdb_length, void* data,
                      uint32_t length, struct KvxSimRunAnswer* answer) {
  return transact(n, cdb, cdb_length, 1, data, length, answer);
}

static int good(const struct KvxSimRunAnswer* a) {
  return a->scsiStatus == 0 && a->hostStatus == 0;
}
static uint8_t sense_key(const struct KvxSimRunAnswer* a) {
  return a->senseLength ? (a->sense[2] & 0x0F) : 0;
}
static uint8_t asc(const struct KvxSimRunAnswer* a) { return a->senseLength ? a->sense[12] : 0; }
static uint8_t ascq(const struct KvxSimRunAnswer* a) { return a->senseLength ? a->sense[13] : 0; }

/* A command the kernel's driver would send for an ioctl: a failed one is EIO, as from sr. */
static int simple(struct node* n, const unsigned char* cdb, int cdb_length, int direction,
                  void* data, uint32_t length) {
  struct KvxSimRunAnswer a;
  if (transact(n, cdb, cdb_length, direction, data, length, &a) != 0) return -1;
  if (!good(&a)) {
    errno = sense_key(&a) == 2 && asc(&a) == 0x3A ? ENOMEDIUM : EIO;
    return -1;
  }
  return 0;
}

static uint32_t be32(const unsigned char* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* ------------------------------------------------------------------------------------------ */
/* SG_IO (sg v3) and the write()/read() interfaces */

static int sg_direction(int dxfer_direction, unsigned length) {
  if (length == 0) return 2;
  switch (dxfer_direction) {
    case SG_DXFER_TO_DEV: return 0;
    case SG_DXFER_FROM_DEV:
    case SG_DXFER_TO_FROM_DEV: return 1;
    default: return 2;
  }
}

static int do_sg_io(struct node* n, struct sg_io_hdr* h) {
  if (h->interface_id != 'S') {
    errno = ENOSYS;
    return -1;
  }
  if (h->cmd_len < 6 || h->cmd_len > 16 || h->cmdp == NULL) {
    errno = EINVAL;
    return -1;
  }
  unsigned char cdb[16];
  memcpy(cdb, h->cmdp, h->cmd_len);
  int direction = sg_direction(h->dxfer_direction, h->dxfer_len);
  unsigned length = direction == 2 ? 0 : h->dxfer_len;
  unsigned char* buffer = h->dxferp;
  unsigned char* gathered = NULL;
  if (h->iovec_count > 0 && length > 0) {
    /* Scatter-gather: the data moves through one buffer, gathered before and scattered after. */
    gathered = malloc(length);
    if (gathered == NULL) {
      errno = ENOMEM;
      return -1;
    }
    if (direction == 0) {
      const struct sg_iovec* v = h->dxferp;
      size_t at = 0;
      for (unsigned i = 0; i < h->iovec_count && at < length; ++i) {
        size_t k = v[i].iov_len < length - at ? v[i].iov_len : length - at;
        memcpy(gathered + at, v[i].iov_base, k);
        at += k;
      }
    }
    buffer = gathered;
  }
  if (direction == 1 && h->dxfer_direction == SG_DXFER_TO_FROM_DEV && buffer == h->dxferp) {
    /* Sent to the drive as an input transfer; the buffer's old contents stay where none arrive. */
  }
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  struct KvxSimRunAnswer a;
  int rc = transact(n, cdb, h->cmd_len, direction, buffer, length, &a);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  if (rc != 0) {
    free(gathered);
    return -1;
  }
  if (gathered != NULL) {
    if (direction == 1) {
      const struct sg_iovec* v = h->dxferp;
      size_t at = 0;
      for (unsigned i = 0; i < h->iovec_count && at < a.transferred; ++i) {
        size_t k = v[i].iov_len < a.transferred - at ? v[i].iov_len : a.transferred - at;
        memcpy(v[i].iov_base, gathered + at, k);
        at += k;
      }
    }
    free(gathered);
  }
  h->status = a.scsiStatus;
  h->masked_status = (a.scsiStatus >> 1) & 0x7F;
  h->msg_status = 0;
  h->host_status = a.hostStatus == 0 ? 0 : 0x07; /* DID_ERROR for what the drive's bus failed */
  h->driver_status = 0;
  h->sb_len_wr = 0;
  if (a.scsiStatus == 2 && a.senseLength > 0 && h->sbp != NULL && h->mx_sb_len > 0) {
    unsigned k = a.senseLength < h->mx_sb_len ? a.senseLength : h->mx_sb_len;
    memcpy(h->sbp, a.sense, k);
    h->sb_len_wr = (unsigned char)k;
    h->driver_status = 0x08; /* DRIVER_SENSE */
  }
  h->resid = (int)(length - (direction == 0 ? (a.transferred < length ? a.transferred : length)
                                            : a.transferred));
  if (direction == 0 && good(&a)) h->resid = 0;
  long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  h->duration = (unsigned)ms;
  h->info =
      (h->status != 0 || h->host_status != 0 || h->driver_status != 0) ? SG_INFO_CHECK : SG_INFO_OK;
  return 0;
}

/* The length of a CDB by its group code, as the sg driver takes it for the old interface. */
static int cdb_length_of(unsigned char opcode) {
  switch (opcode >> 5) {
    case 0: return 6;
    case 1:
    case 2: return 10;
    case 4: return 16;
    case 5: return 12;
    default: return 12;
  }
}

/* write() on an sg node: an sg v3 header (interface id 'S') or the old sg_header protocol. */
static ssize_t sg_write(struct node* n, const void* buf, size_t count) {
  if (count >= sizeof(struct sg_io_hdr) && *(const int*)buf == 'S') {
    struct sg_io_hdr h;
    memcpy(&h, buf, sizeof h);
    if (do_sg_io(n, &h) != 0) return -1;
    free(n->pending);
    n->pending = malloc(sizeof h);
    if (n->pending == NULL) {
      errno = ENOMEM;
      return -1;
    }
    memcpy(n->pending, &h, sizeof h);
    n->pending_length = sizeof h;
    n->pending_is_v3 = 1;
    n->have_pending = 1;
    return (ssize_t)count;
  }
  if (count < sizeof(struct sg_header) + 6) {
    errno = EIO;
    return -1;
  }
  struct sg_header in;
  memcpy(&in, buf, sizeof in);
  const unsigned char* cdb = (const unsigned char*)buf + sizeof in;
  int cdb_length = n->next_cmd_len > 0 ? n->next_cmd_len : cdb_length_of(cdb[0]);
  n->next_cmd_len = 0;
  if (in.twelve_byte && (cdb[0] >> 5) >= 6) cdb_length = 12;
  if (count < sizeof in + (size_t)cdb_length) {
    errno = EIO;
    return -1;
  }
  size_t out_length = count - sizeof in - (size_t)cdb_length;
  size_t in_length = in.reply_len > (int)sizeof in ? (size_t)in.reply_len - sizeof in : 0;
  int direction = out_length > 0 ? 0 : in_length > 0 ? 1 : 2;
  size_t reply_size = sizeof in + (direction == 1 ? in_length : 0);
  unsigned char* reply = calloc(1, reply_size);
  if (reply == NULL) {
    errno = ENOMEM;
    return -1;
  }
  struct KvxSimRunAnswer a;
  void* data = direction == 0 ? (void*)(cdb + cdb_length) : reply + sizeof in;
  if (transact(n, cdb, cdb_length, direction, data,
               (uint32_t)(direction == 0 ? out_length : in_length), &a) != 0) {
    free(reply);
    return -1;
  }
  struct sg_header out = in;
  out.pack_len = in.pack_len;
  out.reply_len = (int)(sizeof in + (direction == 1 ? a.transferred : 0));
  out.result = 0;
  out.target_status = (a.scsiStatus >> 1) & 0x1F;
  out.host_status = a.hostStatus == 0 ? 0 : 0x07;
  out.driver_status = a.scsiStatus == 2 ? 0x08 : 0;
  memset(out.sense_buffer, 0, sizeof out.sense_buffer);
  if (a.scsiStatus == 2) memcpy(out.sense_buffer, a.sense, sizeof out.sense_buffer);
  memcpy(reply, &out, sizeof out);
  free(n->pending);
  n->pending = reply;
  n->pending_length = reply_size;
  n->pending_is_v3 = 0;
  n->have_pending = 1;
  return (ssize_t)count;
}

static ssize_t sg_read(struct node* n, void* buf, size_t count) {
  if (!n->have_pending) {
    errno = EAGAIN;
    return -1;
  }
  size_t k = n->pending_length < count ? n->pending_length : count;
  if (!n->pending_is_v3 && k >= sizeof(struct sg_header)) {
    /* Less room than the reply asked for: the data is cut to what fits. */
    struct sg_header h;
    memcpy(&h, n->pending, sizeof h);
    if ((size_t)h.reply_len > k) h.reply_len = (int)k;
    memcpy(n->pending, &h, sizeof h);
  }
  memcpy(buf, n->pending, k);
  free(n->pending);
  n->pending = NULL;
  n->have_pending = 0;
  return n->pending_is_v3 ? (ssize_t)sizeof(struct sg_io_hdr) : (ssize_t)k;
}

/* ------------------------------------------------------------------------------------------ */
/* The sr node's block interface: 2048-byte sectors by READ(10) */

static int64_t capacity_bytes(struct node* n) {
  unsigned char cdb[10] = {0x25};
  unsigned char data[8];
  struct KvxSimRunAnswer a;
  if (command_in(n, cdb, 10, data, sizeof data, &a) != 0) return -1;
  if (!good(&a)) {
    errno = sense_key(&a) == 2 ? ENOMEDIUM : EIO;
    return -1;
  }
  return ((int64_t)be32(data) + 1) * SECTOR;
}

static ssize_t block_read(struct node* n, void* buf, size_t count, int64_t offset) {
  if (offset < 0) {
    errno = EINVAL;
    return -1;
  }
  int64_t size = capacity_bytes(n);
  if (size < 0) return -1;
  if (offset >= size || count == 0) return 0;
  if ((int64_t)count > size - offset) count = (size_t)(size - offset);
  size_t done = 0;
  unsigned char* chunk = NULL;
  while (done < count) {
    int64_t at = offset + (int64_t)done;
    uint32_t lba = (uint32_t)(at / SECTOR);
    size_t skip = (size_t)(at % SECTOR);
    size_t want = count - done;
    uint32_t sectors = (uint32_t)((skip + want + SECTOR - 1) / SECTOR);
    if (sectors > 32) sectors = 32; /* 64 KiB a command, the request size of the block layer */
    if (chunk == NULL && (chunk = malloc(32 * SECTOR)) == NULL) {
      errno = ENOMEM;
      return -1;
    }
    unsigned char cdb[10] = {0x28,
                             0,
                             (unsigned char)(lba >> 24),
                             (unsigned char)(lba >> 16),
                             (unsigned char)(lba >> 8),
                             (unsigned char)lba,
                             0,
                             0,
                             (unsigned char)sectors,
                             0};
    struct KvxSimRunAnswer a;
    if (command_in(n, cdb, 10, chunk, sectors * SECTOR, &a) != 0) {
      free(chunk);
      return done > 0 ? (ssize_t)done : -1;
    }
    if (!good(&a)) {
      free(chunk);
      if (done > 0) return (ssize_t)done;
      errno = EIO;
      return -1;
    }
    size_t k = sectors * SECTOR - skip;
    if (k > want) k = want;
    memcpy((unsigned char*)buf + done, chunk + skip, k);
    done += k;
  }
  free(chunk);
  return (ssize_t)done;
}

/* ------------------------------------------------------------------------------------------ */
/* ioctls */

static int drive_status(struct node* n) {
  for (int tries = 0; tries < 3; ++tries) {
    unsigned char cdb[6] = {0x00};
    struct KvxSimRunAnswer a;
    if (transact(n, cdb, 6, 2, NULL, 0, &a) != 0) return -1;
    if (good(&a)) return CDS_DISC_OK;
    if (sense_key(&a) == 6) continue; /* a unit attention is answered once */
    if (sense_key(&a) == 2 && asc(&a) == 0x3A) return ascq(&a) == 2 ? CDS_TRAY_OPEN : CDS_NO_DISC;
    return CDS_DRIVE_NOT_READY;
  }
  return CDS_DRIVE_NOT_READY;
}

static int read_toc(struct node* n, int format, int msf, int track, unsigned char* data,
                    unsigned length) {
  unsigned char cdb[10] = {0x43,
                           (unsigned char)(msf ? 2 : 0),
                           (unsigned char)format,
                           0,
                           0,
                           0,
                           (unsigned char)track,
                           (unsigned char)(length >> 8),
                           (unsigned char)length,
                           0};
  return simple(n, cdb, 10, 1, data, length);
}

static int disc_status(struct node* n) {
  int s = drive_status(n);
  if (s != CDS_DISC_OK) return s;
  unsigned char toc[804];
  if (read_toc(n, 0, 0, 1, toc, sizeof toc) != 0) return CDS_NO_INFO;
  unsigned length = ((unsigned)toc[0] << 8 | toc[1]) + 2;
  int audio = 0, data = 0;
  for (unsigned at = 4; at + 8 <= length && at + 8 <= sizeof toc; at += 8) {
    if (toc[at + 2] == 0xAA) continue;
    if (toc[at + 1] & 0x04)
      ++data;
    else
      ++audio;
  }
  if (audio > 0 && data == 0) return CDS_AUDIO;
  if (audio > 0) return CDS_MIXED;
  /* A data disc: mode 2 (XA) when the disc's session format says so. */
  unsigned char info[34];
  unsigned char cdb[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, sizeof info, 0};
  if (simple(n, cdb, 10, 1, info, sizeof info) == 0 && info[8] == 0x20) return CDS_XA_2_1;
  return CDS_DATA_1;
}

static void set_addr(union cdrom_addr* addr, int format, uint32_t lba_or_msf, int is_msf_input) {
  (void)is_msf_input;
  if (format == CDROM_MSF) {
    int64_t l = (int32_t)lba_or_msf + 150;
    addr->msf.minute = (unsigned char)(l / (60 * 75));
    addr->msf.second = (unsigned char)(l / 75 % 60);
    addr->msf.frame = (unsigned char)(l % 75);
  } else {
    addr->lba = (int)lba_or_msf;
  }
}

static int64_t addr_lba(const union cdrom_addr* addr, int format) {
  if (format == CDROM_MSF)
    return ((int64_t)addr->msf.minute * 60 + addr->msf.second) * 75 + addr->msf.frame - 150;
  return addr->lba;
}

static int read_cd(struct node* n, int64_t lba, uint32_t count, unsigned char sector_type,
                   unsigned char flags, void* data, uint32_t length) {
  uint32_t l = (uint32_t)lba;
  unsigned char cdb[12] = {0xBE,
                           sector_type,
                           (unsigned char)(l >> 24),
                           (unsigned char)(l >> 16),
                           (unsigned char)(l >> 8),
                           (unsigned char)l,
                           (unsigned char)(count >> 16),
                           (unsigned char)(count >> 8),
                           (unsigned char)count,
                           flags,
                           0,
                           0};
  return simple(n, cdb, 12, 1, data, length);
}

static int capability(struct node* n) {
  unsigned char cdb[10] = {0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0x01, 0x00, 0};
  unsigned char page[256];
  memset(page, 0, sizeof page);
  int caps = CDC_CLOSE_TRAY | CDC_OPEN_TRAY | CDC_LOCK | CDC_SELECT_SPEED | CDC_MULTI_SESSION |
             CDC_MCN | CDC_MEDIA_CHANGED | CDC_RESET | CDC_DRIVE_STATUS | CDC_GENERIC_PACKET;
  if (simple(n, cdb, 10, 1, page, sizeof page) != 0) return caps;
  unsigned at = 8 + ((unsigned)page[6] << 8 | page[7]);
  if (at + 8 > sizeof page) return caps;
  const unsigned char* p = page + at;
  if (p[4] & 0x01) caps |= CDC_PLAY_AUDIO;
  if (p[3] & 0x01) caps |= CDC_CD_R;
  if (p[3] & 0x02) caps |= CDC_CD_RW;
  if (p[2] & 0x08) caps |= CDC_DVD;
  if (p[3] & 0x10) caps |= CDC_DVD_R;
  if (p[3] & 0x20) caps |= CDC_DVD_RAM;
  return caps;
}

static int dvd_read_struct(struct node* n, dvd_struct* s) {
  unsigned char data[4 + 2048];
  memset(data, 0, sizeof data);
  unsigned char layer = 0, format = s->type, agid = 0;
  switch (s->type) {
    case DVD_STRUCT_PHYSICAL: layer = s->physical.layer_num; break;
    case DVD_STRUCT_COPYRIGHT: layer = s->copyright.layer_num; break;
    case DVD_STRUCT_DISCKEY: agid = s->disckey.agid; break;
    case DVD_STRUCT_BCA:
    case DVD_STRUCT_MANUFACT: break;
    default: errno = EINVAL; return -1;
  }
  unsigned length = s->type == DVD_STRUCT_PHYSICAL    ? 4 + 17
                    : s->type == DVD_STRUCT_COPYRIGHT ? 8
                                                      : 4 + 2048;
  if (s->type == DVD_STRUCT_BCA) length = 4 + 188;
  unsigned char cdb[12] = {0xAD,
                           0,
                           0,
                           0,
                           0,
                           0,
                           layer,
                           format,
                           (unsigned char)(length >> 8),
                           (unsigned char)length,
                           (unsigned char)(agid << 6),
                           0};
  if (simple(n, cdb, 12, 1, data, length) != 0) return -1;
  switch (s->type) {
    case DVD_STRUCT_PHYSICAL: {
      struct dvd_layer* l = &s->physical.layer[layer & 3];
      const unsigned char* b = data + 4;
      memset(l, 0, sizeof *l);
      l->book_type = b[0] >> 4;
      l->book_version = b[0] & 15;
      l->disc_size = b[1] >> 4;
      l->min_rate = b[1] & 15;
      l->layer_type = b[2] & 15;
      l->track_path = (b[2] >> 4) & 1;
      l->nlayers = (b[2] >> 5) & 3;
      l->track_density = b[3] & 15;
      l->linear_density = b[3] >> 4;
      l->bca = b[16] >> 7;
      l->start_sector = be32(b + 4);
      l->end_sector = be32(b + 8);
      l->end_sector_l0 = be32(b + 12);
      return 0;
    }
    case DVD_STRUCT_COPYRIGHT:
      s->copyright.cpst = data[4];
      s->copyright.rmi = data[5];
      return 0;
    case DVD_STRUCT_DISCKEY: memcpy(s->disckey.value, data + 4, sizeof s->disckey.value); return 0;
    case DVD_STRUCT_BCA: {
      unsigned k = ((unsigned)data[0] << 8 | data[1]);
      k = k >= 2 ? k - 2 : 0;
      if (k > sizeof s->bca.value) k = sizeof s->bca.value;
      s->bca.len = (int)k;
      memcpy(s->bca.value, data + 4, k);
      return 0;
    }
    case DVD_STRUCT_MANUFACT: {
      unsigned k = ((unsigned)data[0] << 8 | data[1]);
      k = k >= 2 ? k - 2 : 0;
      if (k > sizeof s->manufact.value) k = sizeof s->manufact.value;
      s->manufact.len = (int)k;
      memcpy(s->manufact.value, data + 4, k);
      return 0;
    }
  }
  return 0;
}

static int send_packet(struct node* n, struct cdrom_generic_command* c) {
  int direction = c->buflen == 0                        ? 2
                  : c->data_direction == CGC_DATA_WRITE ? 0
                  : c->data_direction == CGC_DATA_NONE  ? 2
                                                        : 1;
  struct KvxSimRunAnswer a;
  if (transact(n, c->cmd, CDROM_PACKET_SIZE, direction, c->buffer, c->buflen, &a) != 0) return -1;
  c->stat = a.scsiStatus;
  if (c->sense != NULL && a.senseLength > 0) {
    memset(c->sense, 0, sizeof *c->sense);
    memcpy(c->sense, a.sense, a.senseLength < sizeof *c->sense ? a.senseLength : sizeof *c->sense);
  }
  if (!good(&a)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

static int node_ioctl(struct node* n, unsigned long request, void* arg) {
  switch (request) {
    case SG_IO: return do_sg_io(n, arg);
    case SG_GET_VERSION_NUM: *(int*)arg = SG_VERSION; return 0;
    case SG_GET_SCSI_ID: {
      struct sg_scsi_id* id = arg;
      memset(id, 0, sizeof *id);
      id->scsi_type = TYPE_ROM;
      id->h_cmd_per_lun = 1;
      id->d_queue_depth = 1;
      return 0;
    }
    case SCSI_IOCTL_GET_IDLUN: {
      int* v = arg; /* dev_id: target | lun << 8 | channel << 16 | host << 24; then a host id */
      v[0] = 0;
      v[1] = 0;
      return 0;
    }
    case SCSI_IOCTL_GET_BUS_NUMBER: *(int*)arg = 0; return 0;
    case SCSI_IOCTL_PROBE_HOST: {
      /* In: the buffer's length as an int; out: the host adapter's name. */
      unsigned length = *(unsigned*)arg;
      const char name[] = "kvxsim";
      if (length > 0) {
        size_t k = length - 1 < sizeof name - 1 ? length - 1 : sizeof name - 1;
        memcpy(arg, name, k);
        ((char*)arg)[k] = '\0';
      }
      return 1;
    }
    case SCSI_IOCTL_SEND_COMMAND: {
      /* The old interface: in length, out length, then CDB and data; sense comes back in place. */
      unsigned* lengths = arg;
      unsigned in_len = lengths[0], out_len = lengths[1];
      unsigned char* cmd = (unsigned char*)arg + 8;
      int cdb_length = cdb_length_of(cmd[0]);
      int direction = in_len > 0 ? 0 : out_len > 0 ? 1 : 2;
      struct KvxSimRunAnswer a;
      if (transact(n, cmd, cdb_length, direction, direction == 0 ? cmd + cdb_length : cmd,
                   direction == 0 ? in_len : out_len, &a) != 0)
        return -1;
      if (a.scsiStatus == 2) memcpy(cmd, a.sense, a.senseLength);
      return a.scsiStatus == 0 ? 0 : (int)(a.scsiStatus | 0x08 << 24);
    }
    case SG_EMULATED_HOST: *(int*)arg = 0; return 0;
    case SG_GET_RESERVED_SIZE: *(int*)arg = n->reserved_size; return 0;
    case SG_SET_RESERVED_SIZE: {
      int v = *(int*)arg;
      if (v < 0) {
        errno = EINVAL;
        return -1;
      }
      n->reserved_size = v > 1048576 ? 1048576 : v;
      return 0;
    }
    case SG_GET_SG_TABLESIZE: *(int*)arg = 128; return 0;
    case SG_SET_TIMEOUT: n->timeout = *(int*)arg; return 0;
    case SG_GET_TIMEOUT: return n->timeout;
    case SG_SET_COMMAND_Q: n->command_q = *(int*)arg; return 0;
    case SG_GET_COMMAND_Q: *(int*)arg = n->command_q; return 0;
    case SG_SET_FORCE_PACK_ID: n->force_pack_id = *(int*)arg; return 0;
    case SG_GET_PACK_ID: *(int*)arg = n->have_pending ? 0 : -1; return 0;
    case SG_GET_NUM_WAITING: *(int*)arg = n->have_pending; return 0;
    case SG_SET_KEEP_ORPHAN: n->keep_orphan = *(int*)arg; return 0;
    case SG_GET_KEEP_ORPHAN: *(int*)arg = n->keep_orphan; return 0;
    case SG_GET_LOW_DMA: *(int*)arg = 0; return 0;
    case SG_SET_DEBUG: return 0;
    case SG_NEXT_CMD_LEN: n->next_cmd_len = *(int*)arg; return 0;
    case SG_SCSI_RESET: return 0;
    case SG_GET_REQUEST_TABLE: memset(arg, 0, sizeof(sg_req_info_t) * SG_MAX_QUEUE); return 0;
    case SG_SET_FORCE_LOW_DMA: return 0;
    default: break;
  }
  if (n->kind == NODE_SG) {
    errno = EINVAL;
    return -1;
  }
  /* The sr node's block and CD-ROM ioctls. */
  switch (request) {
    case BLKSSZGET:
    case BLKBSZGET: *(int*)arg = SECTOR; return 0;
    case BLKGETSIZE64: {
      int64_t size = capacity_bytes(n);
      if (size < 0) return -1;
      *(uint64_t*)arg = (uint64_t)size;
      return 0;
    }
    case BLKGETSIZE: {
      int64_t size = capacity_bytes(n);
      if (size < 0) return -1;
      *(unsigned long*)arg = (unsigned long)(size / 512);
      return 0;
    }
    case BLKRAGET: *(long*)arg = 256; return 0;
    case BLKROGET: *(int*)arg = 1; return 0;
    case BLKFLSBUF: return 0;
    case CDROM_DRIVE_STATUS: return drive_status(n);
    case CDROM_DISC_STATUS: return disc_status(n);
    case CDROM_GET_CAPABILITY: return capability(n);
    case CDROM_MEDIA_CHANGED: {
      unsigned char cdb[6] = {0x00};
      struct KvxSimRunAnswer a;
      if (transact(n, cdb, 6, 2, NULL, 0, &a) != 0) return -1;
      return sense_key(&a) == 6 && asc(&a) == 0x28 ? 1 : 0;
    }
    case CDROM_CHANGER_NSLOTS: return 1;
    case CDROMRESET: return 0;
    case CDROM_SET_OPTIONS:
    case CDROM_CLEAR_OPTIONS: return 0;
    case CDROM_DEBUG: return 0;
    case CDROMEJECT_SW: return 0;
    case CDROMEJECT:
    case CDROMCLOSETRAY:
    case CDROMSTART:
    case CDROMSTOP: {
      unsigned char start = request == CDROMCLOSETRAY || request == CDROMSTART;
      unsigned char loej = request == CDROMEJECT || request == CDROMCLOSETRAY;
      if (request == CDROMEJECT) {
        unsigned char allow[6] = {0x1E, 0, 0, 0, 0, 0};
        simple(n, allow, 6, 2, NULL, 0);
      }
      unsigned char cdb[6] = {0x1B, 0, 0, 0, (unsigned char)(loej << 1 | start), 0};
      return simple(n, cdb, 6, 2, NULL, 0);
    }
    case CDROM_LOCKDOOR: {
      unsigned char cdb[6] = {0x1E, 0, 0, 0, (unsigned char)((uintptr_t)arg ? 1 : 0), 0};
      return simple(n, cdb, 6, 2, NULL, 0);
    }
    case CDROM_SELECT_SPEED: {
      unsigned long x = (unsigned long)(uintptr_t)arg;
      unsigned speed = x == 0 ? 0xFFFF : (unsigned)(x * 177);
      unsigned char cdb[12] = {0xBB, 0,   (unsigned char)(speed >> 8), (unsigned char)speed,
                               0xFF, 0xFF};
      return simple(n, cdb, 12, 2, NULL, 0);
    }
    case CDROMREADTOCHDR: {
      struct cdrom_tochdr* h = arg;
      unsigned char d[4];
      if (read_toc(n, 0, 0, 0, d, 4) != 0) return -1;
      h->cdth_trk0 = d[2];
      h->cdth_trk1 = d[3];
      return 0;
    }
    case CDROMREADTOCENTRY: {
      struct cdrom_tocentry* e = arg;
      unsigned char d[12];
      int track = e->cdte_track == CDROM_LEADOUT ? 0xAA : e->cdte_track;
      if (read_toc(n, 0, 0, track, d, sizeof d) != 0) return -1;
      if (d[6] != track) {
        errno = EIO;
        return -1;
      }
      e->cdte_adr = d[5] >> 4;
      e->cdte_ctrl = d[5] & 15;
      set_addr(&e->cdte_addr, e->cdte_format, be32(d + 8), 0);
      e->cdte_datamode = (e->cdte_ctrl & 4) ? 1 : 0;
      return 0;
    }
    case CDROMMULTISESSION: {
      struct cdrom_multisession* m = arg;
      unsigned char d[12];
      if (read_toc(n, 1, 0, 0, d, sizeof d) != 0) return -1;
      int format = m->addr_format;
      m->xa_flag = d[3] > 1 ? 1 : 0;
      set_addr(&m->addr, format, d[3] > 1 ? be32(d + 8) : 0, 0);
      return 0;
    }
    case CDROMREADRAW:
    case CDROMREADMODE1:
    case CDROMREADMODE2: {
      /* The buffer holds a struct cdrom_msf on the way in. */
      struct cdrom_msf* msf = arg;
      int64_t lba =
          ((int64_t)msf->cdmsf_min0 * 60 + msf->cdmsf_sec0) * 75 + msf->cdmsf_frame0 - 150;
      if (request == CDROMREADRAW) return read_cd(n, lba, 1, 0, 0xF8, arg, CD_FRAMESIZE_RAW);
      if (request == CDROMREADMODE1) return read_cd(n, lba, 1, 2 << 2, 0x10, arg, CD_FRAMESIZE);
      return read_cd(n, lba, 1, 0, 0x58, arg, CD_FRAMESIZE_RAW0);
    }
    case CDROMREADAUDIO: {
      struct cdrom_read_audio* r = arg;
      if (r->nframes < 1 || r->nframes > CD_FRAMES) {
        errno = EINVAL;
        return -1;
      }
      int64_t lba = addr_lba(&r->addr, r->addr_format);
      return read_cd(n, lba, (uint32_t)r->nframes, 1 << 2, 0x10, r->buf,
                     (uint32_t)r->nframes * CD_FRAMESIZE_RAW);
    }
    case CDROMSUBCHNL: {
      struct cdrom_subchnl* s = arg;
      unsigned char d[16];
      unsigned char cdb[10] = {
          0x42, (unsigned char)(s->cdsc_format == CDROM_MSF ? 2 : 0), 0x40, 1, 0, 0, 0, 0, 16, 0};
      if (simple(n, cdb, 10, 1, d, sizeof d) != 0) return -1;
      s->cdsc_audiostatus = d[1];
      s->cdsc_adr = d[5] >> 4;
      s->cdsc_ctrl = d[5] & 15;
      s->cdsc_trk = d[6];
      s->cdsc_ind = d[7];
      if (s->cdsc_format == CDROM_MSF) {
        s->cdsc_absaddr.msf.minute = d[9];
        s->cdsc_absaddr.msf.second = d[10];
        s->cdsc_absaddr.msf.frame = d[11];
        s->cdsc_reladdr.msf.minute = d[13];
        s->cdsc_reladdr.msf.second = d[14];
        s->cdsc_reladdr.msf.frame = d[15];
      } else {
        s->cdsc_absaddr.lba = (int)be32(d + 8);
        s->cdsc_reladdr.lba = (int)be32(d + 12);
      }
      return 0;
    }
    case CDROM_GET_MCN: {
      struct cdrom_mcn* m = arg;
      unsigned char d[24];
      unsigned char cdb[10] = {0x42, 0, 0x40, 2, 0, 0, 0, 0, 24, 0};
      if (simple(n, cdb, 10, 1, d, sizeof d) != 0) return -1;
      memset(m->medium_catalog_number, 0, sizeof m->medium_catalog_number);
      if (d[8] & 0x80) memcpy(m->medium_catalog_number, d + 9, 13);
      return 0;
    }
    case CDROM_SEND_PACKET: return send_packet(n, arg);
    case DVD_READ_STRUCT: return dvd_read_struct(n, arg);
    case CDROM_LAST_WRITTEN:
    case CDROM_NEXT_WRITABLE: {
      /* READ TRACK INFORMATION of the last track (or the invisible one for the next address). */
      unsigned char info[34];
      unsigned char dcb[10] = {0x51, 0, 0, 0, 0, 0, 0, 0, sizeof info, 0};
      if (simple(n, dcb, 10, 1, info, sizeof info) != 0) return -1;
      unsigned last = (unsigned)info[11] << 8 | info[6];
      unsigned char tcb[10] = {0x52, 1, 0,  0, (unsigned char)(last >> 8), (unsigned char)last,
                               0,    0, 36, 0};
      unsigned char t[36];
      memset(t, 0, sizeof t);
      if (simple(n, tcb, 10, 1, t, sizeof t) != 0) return -1;
      long value;
      if (request == CDROM_NEXT_WRITABLE) {
        if (!(t[7] & 1)) {
          errno = EINVAL;
          return -1;
        }
        value = (long)be32(t + 12);
      } else {
        value = (long)be32(t + 8) + (long)be32(t + 24) - 1;
      }
      *(long*)arg = value;
      return 0;
    }
    default: break;
  }
  errno = ENOTTY;
  return -1;
}

/* ------------------------------------------------------------------------------------------ */
/* The interposed calls */

static int connect_drive(enum node_kind kind, int flags) {
  int s = socket(AF_UNIX, SOCK_STREAM | ((flags & O_CLOEXEC) ? SOCK_CLOEXEC : 0), 0);
  if (s < 0) return -1;
  static unsigned serial;
  struct sockaddr_un self;
  memset(&self, 0, sizeof self);
  self.sun_family = AF_UNIX;
  int n = snprintf(self.sun_path + 1, sizeof self.sun_path - 1, NODE_NAME_PREFIX "%s-%d-%u",
                   kind == NODE_SR ? "sr" : "sg", (int)getpid(), ++serial);
  if (bind(s, (struct sockaddr*)&self,
           (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)n)) != 0) {
    int e = errno;
    real_close(s);
    errno = e;
    return -1;
  }
  struct sockaddr_un a;
  memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  strcpy(a.sun_path, socket_path);
  if (connect(s, (struct sockaddr*)&a, sizeof a) != 0) {
    int e = errno;
    real_close(s);
    errno = e == ENOENT || e == ECONNREFUSED ? ENXIO : e;
    return -1;
  }
  return s;
}

/* Offers the drive's end a memory file for the data, and a pipe for the answers (both its ends:
 * the drive's end keeps a reader of its own, so that no answer to a program gone can raise
 * SIGPIPE there); without them the socket carries both. */
#define SHARED_SIZE (4u << 20)
static void share_memory(struct node* n) {
  int m = memfd_create("kvxsim-node", MFD_CLOEXEC);
  if (m < 0) return;
  void* p = MAP_FAILED;
  if (ftruncate(m, SHARED_SIZE) == 0)
    p = mmap(NULL, SHARED_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, m, 0);
  if (p == MAP_FAILED) {
    real_close(m);
    return;
  }
  int pipe_ends[2] = {-1, -1};
  if (pipe2(pipe_ends, O_CLOEXEC) != 0) pipe_ends[0] = pipe_ends[1] = -1;
  const int sent[3] = {m, pipe_ends[1], pipe_ends[0]};
  const size_t count = pipe_ends[0] >= 0 ? 3 : 1;
  struct KvxSimRunRequest hello;
  memset(&hello, 0, sizeof hello);
  hello.magic = KVXSIM_RUN_HELLO;
  hello.dataLength = SHARED_SIZE;
  struct iovec v = {&hello, sizeof hello};
  union {
    struct cmsghdr h;
    char room[CMSG_SPACE(3 * sizeof(int))];
  } control;
  memset(&control, 0, sizeof control);
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &v;
  msg.msg_iovlen = 1;
  msg.msg_control = control.room;
  msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(count * sizeof(int));
  memcpy(CMSG_DATA(c), sent, count * sizeof(int));
  ssize_t k = sendmsg(n->fd, &msg, MSG_NOSIGNAL);
  real_close(m);
  if (pipe_ends[1] >= 0) real_close(pipe_ends[1]);
  if (k == (ssize_t)sizeof hello) {
    n->shared = p;
    n->shared_size = SHARED_SIZE;
    n->answers = pipe_ends[0];
  } else {
    munmap(p, SHARED_SIZE);
    if (pipe_ends[0] >= 0) real_close(pipe_ends[0]);
  }
}

/* The node whose answer pipe is fd, if any: a program's own close or dup2 onto that number takes
 * the pipe from the node, whose answers then come through the socket. */
static void release_answers(int fd) { /* the table's lock held */
  if (open_nodes == 0 || fd < 0) return;
  for (int i = 0; i < MAX_NODES; ++i) {
    if (nodes[i].fd != -1 && nodes[i].answers == fd) {
      pthread_mutex_lock(&nodes[i].io);
      nodes[i].answers = -1;
      pthread_mutex_unlock(&nodes[i].io);
    }
  }
}

static int open_node(enum node_kind kind, int flags) {
  pthread_mutex_lock(&lock);
  int fd = connect_drive(kind, flags);
  struct node* n = fd >= 0 ? add(fd, kind, flags & O_ACCMODE) : NULL;
  if (fd >= 0 && n == NULL) {
    real_close(fd);
    fd = -1;
    errno = EMFILE;
  }
  if (n != NULL) share_memory(n);
  pthread_mutex_unlock(&lock);
  return fd;
}

static int mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, int) : 0;
}

EXPORT int open(const char* path, int flags, ...) {
  READY();
  va_list ap;
  va_start(ap, flags);
  int mode = mode_arg(flags, ap);
  va_end(ap);
  int kind = path_kind(path);
  if (kind >= 0) return open_node((enum node_kind)kind, flags);
  return real_open(path, flags, mode);
}
EXPORT int open64(const char* path, int flags, ...) {
  READY();
  va_list ap;
  va_start(ap, flags);
  int mode = mode_arg(flags, ap);
  va_end(ap);
  int kind = path_kind(path);
  if (kind >= 0) return open_node((enum node_kind)kind, flags);
  return real_open(path, flags | O_LARGEFILE, mode);
}
EXPORT int __open_2(const char* path, int flags) {
  READY();
  return open(path, flags);
}
EXPORT int __open64_2(const char* path, int flags) {
  READY();
  return open64(path, flags);
}
EXPORT int openat(int dir, const char* path, int flags, ...) {
  READY();
  va_list ap;
  va_start(ap, flags);
  int mode = mode_arg(flags, ap);
  va_end(ap);
  int kind = path_kind(path);
  if (kind >= 0) return open_node((enum node_kind)kind, flags);
  return real_openat(dir, path, flags, mode);
}
EXPORT int openat64(int dir, const char* path, int flags, ...) {
  READY();
  va_list ap;
  va_start(ap, flags);
  int mode = mode_arg(flags, ap);
  va_end(ap);
  int kind = path_kind(path);
  if (kind >= 0) return open_node((enum node_kind)kind, flags);
  return real_openat(dir, path, flags | O_LARGEFILE, mode);
}
EXPORT int __openat_2(int dir, const char* path, int flags) {
  READY();
  return openat(dir, path, flags);
}
EXPORT int __openat64_2(int dir, const char* path, int flags) {
  READY();
  return openat64(dir, path, flags);
}

EXPORT int close(int fd) {
  READY();
  if (open_nodes > 0) {
    pthread_mutex_lock(&lock);
    struct node* n = find(fd);
    if (n != NULL) {
      pthread_mutex_lock(&n->io); /* a command of another thread ends first */
      drop(n);
      pthread_mutex_unlock(&n->io);
    }
    release_answers(fd);
    pthread_mutex_unlock(&lock);
  }
  return real_close(fd);
}

/* close_range and closefrom: the nodes in the range are closed, and an answer pipe in it is taken
 * from its node (as by close). With CLOSE_RANGE_CLOEXEC nothing closes here, and the pipes are
 * close-on-exec already. */
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
static void forget_range(unsigned first, unsigned last) {
  if (open_nodes == 0) return;
  pthread_mutex_lock(&lock);
  for (int i = 0; i < MAX_NODES; ++i) {
    struct node* n = &nodes[i];
    const int node_in = n->fd != -1 && (unsigned)n->fd >= first && (unsigned)n->fd <= last;
    const int pipe_in = n->fd != -1 && n->answers >= 0 && (unsigned)n->answers >= first &&
                        (unsigned)n->answers <= last;
    if (!node_in && !pipe_in) continue;
    pthread_mutex_lock(&n->io); /* a command of another thread ends first */
    if (node_in) {
      drop(n);
    } else {
      n->answers = -1;
    }
    pthread_mutex_unlock(&n->io);
  }
  pthread_mutex_unlock(&lock);
}
static int close_range_call(unsigned first, unsigned last, int flags) {
#ifdef SYS_close_range
  return (int)syscall(SYS_close_range, first, last, flags);
#else
  errno = ENOSYS;
  return -1;
#endif
}
EXPORT int close_range(unsigned first, unsigned last, int flags) {
  READY();
  if (first <= last && !(flags & CLOSE_RANGE_CLOEXEC)) forget_range(first, last);
  return close_range_call(first, last, flags);
}
EXPORT void closefrom(int lowfd) {
  READY();
  forget_range((unsigned)lowfd, ~0U);
  void (*f)(int) = next("closefrom");
  if (f != NULL) f(lowfd);
}

/* A duplicate is a node of its own over the same connection (the drive does not tell them
 * apart; the sg driver keeps one answer queue per open, which a duplicate shares). */
static int copy_node(int from, int to) {
  if (to < 0) return to;
  pthread_mutex_lock(&lock);
  struct node* old = find(to);
  if (old != NULL && to != from) drop(old);
  if (to != from) release_answers(to);
  struct node* n = find(from);
  if (n != NULL && to != from) {
    struct node copy = *n;
    struct node* m = add(to, n->kind, n->flags);
    if (m != NULL) {
      copy.fd = to;
      copy.pending = NULL;
      copy.shared = NULL; /* the original's mapping: its data goes through the socket */
      copy.shared_size = 0;
      copy.answers = -1;
      copy.have_pending = 0;
      *m = copy;
      pthread_mutex_init(&m->io, NULL);
    }
  }
  pthread_mutex_unlock(&lock);
  return to;
}
EXPORT int dup(int fd) {
  READY();
  return copy_node(fd, real_dup(fd));
}
EXPORT int dup2(int fd, int to) {
  READY();
  return copy_node(fd, real_dup2(fd, to));
}
EXPORT int dup3(int fd, int to, int flags) {
  READY();
  return copy_node(fd, real_dup3(fd, to, flags));
}
EXPORT int fcntl(int fd, int cmd, ...) {
  READY();
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int r = real_fcntl(fd, cmd, arg);
  if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && r >= 0) copy_node(fd, r);
  return r;
}
EXPORT int fcntl64(int fd, int cmd, ...) {
  READY();
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return fcntl(fd, cmd, arg);
}

EXPORT ssize_t read(int fd, void* buf, size_t count) {
  READY();
  if (open_nodes == 0) return real_read(fd, buf, count);
  struct node* n = acquire(fd);
  if (n == NULL) {
    return real_read(fd, buf, count);
  }
  ssize_t r;
  if (n->kind == NODE_SG) {
    r = sg_read(n, buf, count);
  } else {
    r = block_read(n, buf, count, n->position);
    if (r > 0) n->position += r;
  }
  release(n);
  return r;
}

EXPORT ssize_t write(int fd, const void* buf, size_t count) {
  READY();
  if (open_nodes == 0) return real_write(fd, buf, count);
  struct node* n = acquire(fd);
  if (n == NULL) {
    return real_write(fd, buf, count);
  }
  ssize_t r;
  if (n->kind == NODE_SG) {
    r = sg_write(n, buf, count);
  } else {
    /* Block writes (DVD-RAM and the like through the block layer) are not offered. */
    errno = EROFS;
    r = -1;
  }
  release(n);
  return r;
}

static ssize_t node_pread(int fd, void* buf, size_t count, off_t offset, int* handled) {
  *handled = 0;
  struct node* n = acquire(fd);
  ssize_t r = 0;
  if (n != NULL) {
    *handled = 1;
    if (n->kind == NODE_SG) {
      errno = ESPIPE;
      r = -1;
    } else {
      r = block_read(n, buf, count, offset);
    }
    release(n);
  }
  return r;
}
EXPORT ssize_t pread(int fd, void* buf, size_t count, off_t offset) {
  READY();
  int handled;
  ssize_t r = node_pread(fd, buf, count, offset, &handled);
  return handled ? r : real_pread(fd, buf, count, offset);
}
EXPORT ssize_t pread64(int fd, void* buf, size_t count, off_t offset) {
  READY();
  return pread(fd, buf, count, offset);
}

EXPORT off_t lseek(int fd, off_t offset, int whence) {
  READY();
  if (open_nodes == 0) return real_lseek(fd, offset, whence);
  struct node* n = acquire(fd);
  if (n == NULL) {
    return real_lseek(fd, offset, whence);
  }
  off_t r = -1;
  if (n->kind == NODE_SG) {
    errno = ESPIPE;
  } else {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? n->position : -1;
    if (whence == SEEK_END) base = capacity_bytes(n);
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) {
      errno = EINVAL;
    } else if (base >= 0 && base + offset >= 0) {
      n->position = base + offset;
      r = (off_t)n->position;
    } else if (base >= 0) {
      errno = EINVAL;
    }
  }
  release(n);
  return r;
}
EXPORT off_t lseek64(int fd, off_t offset, int whence) {
  READY();
  return lseek(fd, offset, whence);
}

EXPORT int ioctl(int fd, unsigned long request, ...) {
  READY();
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if (open_nodes == 0) return real_ioctl(fd, request, arg);
  struct node* n = acquire(fd);
  if (n == NULL) {
    return real_ioctl(fd, request, arg);
  }
  int r = node_ioctl(n, request, arg);
  release(n);
  return r;
}

EXPORT int access(const char* path, int mode) {
  READY();
  if (path_kind(path) >= 0) return 0;
  return real_access(path, mode);
}
EXPORT int euidaccess(const char* path, int mode) {
  READY();
  if (path_kind(path) >= 0) return 0;
  int (*f)(const char*, int) = next("euidaccess");
  return f(path, mode);
}
EXPORT int eaccess(const char* path, int mode) {
  READY();
  return euidaccess(path, mode);
}
EXPORT int faccessat(int dir, const char* path, int mode, int flags) {
  READY();
  if (path_kind(path) >= 0) return 0;
  return real_faccessat(dir, path, mode, flags);
}

static int path_stat(const char* path, struct stat* st) {
  int kind = path_kind(path);
  if (kind < 0) return 0;
  fake_stat((enum node_kind)kind, st);
  return 1;
}
static int fd_stat(int fd, struct stat* st) {
  if (open_nodes == 0) return 0;
  pthread_mutex_lock(&lock);
  struct node* n = find(fd);
  if (n != NULL) fake_stat(n->kind, st);
  pthread_mutex_unlock(&lock);
  return n != NULL;
}

EXPORT int stat(const char* path, struct stat* st) {
  READY();
  return path_stat(path, st) ? 0 : real_stat(path, st);
}
EXPORT int lstat(const char* path, struct stat* st) {
  READY();
  return path_stat(path, st) ? 0 : real_lstat(path, st);
}
EXPORT int fstat(int fd, struct stat* st) {
  READY();
  return fd_stat(fd, st) ? 0 : real_fstat(fd, st);
}
EXPORT int fstatat(int dir, const char* path, struct stat* st, int flags) {
  READY();
  if ((flags & AT_EMPTY_PATH) && path[0] == '\0' && fd_stat(dir, st)) return 0;
  return path_stat(path, st) ? 0 : real_fstatat(dir, path, st, flags);
}
EXPORT int stat64(const char* path, struct stat64* st) {
  READY();
  return stat(path, (struct stat*)st);
}
EXPORT int lstat64(const char* path, struct stat64* st) {
  READY();
  return lstat(path, (struct stat*)st);
}
EXPORT int fstat64(int fd, struct stat64* st) {
  READY();
  return fstat(fd, (struct stat*)st);
}
EXPORT int fstatat64(int dir, const char* path, struct stat64* st, int flags) {
  READY();
  return fstatat(dir, path, (struct stat*)st, flags);
}
/* Programs built against a C library before 2.33 call these. */
EXPORT int __xstat(int ver, const char* path, struct stat* st) {
  READY();
  return path_stat(path, st) ? 0 : real_xstat(ver, path, st);
}
EXPORT int __lxstat(int ver, const char* path, struct stat* st) {
  READY();
  return path_stat(path, st) ? 0 : real_lxstat(ver, path, st);
}
EXPORT int __fxstat(int ver, int fd, struct stat* st) {
  READY();
  return fd_stat(fd, st) ? 0 : real_fxstat(ver, fd, st);
}
EXPORT int __fxstatat(int ver, int dir, const char* path, struct stat* st, int flags) {
  READY();
  return path_stat(path, st) ? 0 : real_fxstatat(ver, dir, path, st, flags);
}
EXPORT int __xstat64(int ver, const char* path, struct stat* st) {
  READY();
  return __xstat(ver, path, st);
}
EXPORT int __lxstat64(int ver, const char* path, struct stat* st) {
  READY();
  return __lxstat(ver, path, st);
}
EXPORT int __fxstat64(int ver, int fd, struct stat* st) {
  READY();
  return __fxstat(ver, fd, st);
}
EXPORT int __fxstatat64(int ver, int dir, const char* path, struct stat* st, int flags) {
  READY();
  return __fxstatat(ver, dir, path, st, flags);
}

EXPORT int statx(int dir, const char* path, int flags, unsigned mask, struct statx* sx) {
  READY();
  struct stat st;
  int known = 0;
  if ((flags & AT_EMPTY_PATH) && path[0] == '\0') known = fd_stat(dir, &st);
  if (!known) known = path_stat(path, &st);
  if (!known) return real_statx(dir, path, flags, mask, sx);
  memset(sx, 0, sizeof *sx);
  sx->stx_mask = STATX_BASIC_STATS;
  sx->stx_blksize = (uint32_t)st.st_blksize;
  sx->stx_nlink = (uint32_t)st.st_nlink;
  sx->stx_uid = st.st_uid;
  sx->stx_gid = st.st_gid;
  sx->stx_mode = (uint16_t)st.st_mode;
  sx->stx_ino = st.st_ino;
  sx->stx_rdev_major = major(st.st_rdev);
  sx->stx_rdev_minor = minor(st.st_rdev);
  sx->stx_dev_major = major(st.st_dev);
  sx->stx_dev_minor = minor(st.st_dev);
  sx->stx_atime.tv_sec = sx->stx_mtime.tv_sec = sx->stx_ctime.tv_sec = st.st_mtim.tv_sec;
  return 0;
}

/* The nodes are their own real path (no symbolic link leads elsewhere). */
EXPORT char* realpath(const char* path, char* resolved) {
  READY();
  if (path_kind(path) >= 0) {
    if (resolved == NULL) return strdup(path);
    strcpy(resolved, path);
    return resolved;
  }
  return real_realpath(path, resolved);
}
EXPORT char* canonicalize_file_name(const char* path) {
  READY();
  return realpath(path, NULL);
}
