/* Stand-ins for a tenant's long-running software, one static program that
 * acts by the name it is run under (symbolic links in the image):
 *
 *   asterisk          holds the number of UDP sockets given in /etc/qsc/ports
 *   norvad            idles
 *   memhog MIB        puts MIB MiB of its own memory into swap, then idles
 *
 * Each detaches from its caller (new session, standard streams on /dev/null)
 * so that a command run through "lxc exec" returns at once; memhog returns
 * only once its memory is in swap, so the caller can measure right away. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void writePid(const char *path) {
  FILE *f = fopen(path, "w");
  if (f) {
    fprintf(f, "%d\n", (int)getpid());
    fclose(f);
  }
}

/* Forks; the parent waits for the child's one-byte report and exits with it. */
static int detach(void) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    char status = 1;
    close(fds[1]);
    if (read(fds[0], &status, 1) != 1) status = 1;
    _exit(status);
  }
  close(fds[0]);
  setsid();
  int null = open("/dev/null", O_RDWR);
  if (null >= 0) {
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (null > 2) close(null);
  }
  return fds[1];
}

static void report(int fd, char status) {
  if (write(fd, &status, 1) != 1) _exit(1);
  close(fd);
}

static long readNumber(const char *path, long fallback) {
  FILE *f = fopen(path, "r");
  if (!f) return fallback;
  long v = fallback;
  if (fscanf(f, "%ld", &v) != 1) v = fallback;
  fclose(f);
  return v;
}

static long vmSwapKiB(void) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "VmSwap: %ld", &kib) == 1) break;
  fclose(f);
  return kib;
}

static void idle(void) {
  for (;;) pause();
}

static int asterisk(void) {
  long ports = readNumber("/etc/qsc/ports", 0);
  int fd = detach();
  if (fd < 0) return 1;
  for (long i = 0; i < ports; i++) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = 0, .sin_addr.s_addr = htonl(INADDR_ANY)};
    if (s < 0 || bind(s, (struct sockaddr *)&a, sizeof a) != 0) {
      report(fd, 1);
      return 1;
    }
  }
  writePid("/run/asterisk.pid");
  report(fd, 0);
  idle();
  return 0;
}

static int norvad(void) {
  int fd = detach();
  if (fd < 0) return 1;
  writePid("/run/norvad.pid");
  report(fd, 0);
  idle();
  return 0;
}

static double monotonicSeconds(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Why the pages did not all reach swap, for the caller to show. */
static void explain(long got, long want, int requests, int err) {
  FILE *f = fopen("/run/memhog.why", "w");
  if (!f) return;
  fprintf(f, "VmSwap %ld of %ld KiB after %d page-out requests%s%s\n", got, want, requests, err ? ": " : "",
          err ? strerror(err) : "");
  fclose(f);
}

static int memhog(long mib) {
  if (mib <= 0) return 2;
  int fd = detach();
  if (fd < 0) return 1;
  unlink("/run/memhog.why");
  /* Kept on one CPU, so that the pages it faults in wait in that CPU's
   * batches, which each page-out request drains first. */
  cpu_set_t one;
  CPU_ZERO(&one);
  int cpu = sched_getcpu();
  if (cpu >= 0) {
    CPU_SET(cpu, &one);
    sched_setaffinity(0, sizeof one, &one);
  }
  size_t size = (size_t)mib << 20;
  char *p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    report(fd, 1);
    return 1;
  }
  /* No two pages alike (a counter in each), so that none is merged or left
   * unbacked. */
  for (size_t i = 0; i < size; i += 4096) {
    memset(p + i, (int)(i >> 12) | 1, 4096);
    memcpy(p + i, &i, sizeof i);
  }
  /* Reclaim asks the kernel to swap the pages out now, without pressure on
   * the container's memory, so that the figure stays put afterwards. On a
   * busy machine some pages take several requests: asked again until a
   * deadline, which only bounds the wait. */
  long want = mib * 1024;
  double deadline = monotonicSeconds() + 20;
  int requests = 0, err = 0;
  while (vmSwapKiB() < want && monotonicSeconds() < deadline) {
    requests++;
    if (madvise(p, size, MADV_PAGEOUT) != 0) {
      err = errno;
      break;
    }
    usleep(20000);
  }
  long got = vmSwapKiB();
  if (got < want) {
    explain(got, want, requests, err);
    report(fd, 3);
    return 3;
  }
  writePid("/run/memhog.pid");
  report(fd, 0);
  idle();
  return 0;
}

int main(int argc, char **argv) {
  signal(SIGPIPE, SIG_IGN);
  const char *name = basename(argv[0]);
  if (strcmp(name, "asterisk") == 0) return asterisk();
  if (strcmp(name, "norvad") == 0) return norvad();
  if (strcmp(name, "memhog") == 0 && argc == 2) return memhog(strtol(argv[1], NULL, 10));
  fprintf(stderr, "usage: asterisk | norvad | memhog MIB\n");
  return 2;
}
