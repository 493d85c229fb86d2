/* The floor for the benchmark: the durable atomic replace of one value file
 * and nothing else, as a hand-written C program would do it.
 * Usage: floor KEY_DIRECTORY
 * It stores FAST; the value file's bytes and name are the tests' own
 * (facts.h, made from tests/data/facts.sh by bench/run.sh). */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "facts.h"

int main(int argc, char** argv) {
  static const char value[] = TURBOMODE_VALUE_FILE_FAST;
  if (argc != 2) return 2;
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 1;
  int fd = openat(dir, ".tmp.floor", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, value, sizeof value - 1) != sizeof value - 1 || fdatasync(fd) != 0 || close(fd) != 0) {
    return 1;
  }
  if (renameat(dir, ".tmp.floor", dir, TURBOMODE_TREE_VALUE_FILE) != 0 || fsync(dir) != 0) return 1;
  return close(dir) != 0;
}
