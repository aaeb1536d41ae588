// The first program in a command's sandbox: it sets the run's limits, tells the app that the sandbox has
// started, runs the shell and sends the shell's wait status. The sandbox tool itself exits with 1 when it
// cannot set the sandbox up and with 128 + n when its command was ended by signal n, so its own status
// cannot tell these apart.
//
// Usage: reporter <fd> <processes> <data bytes> <program> [<argument>...]. Sets RLIMIT_NPROC and
// RLIMIT_DATA (0: left as they are), writes "S" to <fd> before the program starts, then "W" and the
// program's wait status (an int in the machine's byte order) once it has ended, and exits as the program
// did (128 + n for signal n). The program does not inherit <fd>, and the reporter is not dumpable: the
// program cannot reach <fd> through /proc, nor trace the reporter to write in its place.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

static int write_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    bytes += n;
    size -= (size_t)n;
  }
  return 0;
}

// A whole decimal number, or -1.
static long long number(const char* text) {
  char* end = NULL;
  errno = 0;
  const long long n = strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || n < 0) return -1;
  return n;
}

static int limit(int resource, long long value) {
  if (value == 0) return 0;
  const struct rlimit l = {(rlim_t)value, (rlim_t)value};
  return setrlimit(resource, &l);
}

int main(int argc, char** argv) {
  if (argc < 5) return 125;
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 125;
  const long long fd = number(argv[1]), processes = number(argv[2]), data = number(argv[3]);
  if (fd < 3 || fd > 1000 || processes < 0 || data < 0) return 125;
  if (fcntl((int)fd, F_SETFD, FD_CLOEXEC) != 0) return 125;
  if (limit(RLIMIT_NPROC, processes) != 0 || limit(RLIMIT_DATA, data) != 0) return 125;
  if (write_all((int)fd, "S", 1) != 0) return 125;

  const pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    execv(argv[4], argv + 4);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR) return 125;
  char message[1 + sizeof status];
  message[0] = 'W';
  memcpy(message + 1, &status, sizeof status);
  (void)write_all((int)fd, message, sizeof message);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}
