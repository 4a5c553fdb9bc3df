// Runs a command that ends with its parent: the benchmark runner starts every
// server through it, so a runner that is killed leaves no server behind.
//
//   guard <command> [args...]
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: guard <command> [args...]\n");
    return 2;
  }
  // The death signal survives exec; checking the parent afterwards closes the
  // window in which it might already have gone.
  pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) return 1;
  execvp(argv[1], argv + 1);
  perror("guard: execvp");
  return 127;
}
