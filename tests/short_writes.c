/* Preloaded into a run of turbomode by the tests: every write writes at most
 * SHORT_WRITE_BYTES bytes and returns short, as writes to network and FUSE
 * file systems may; a writer must go on from where each one stopped. */
#define _GNU_SOURCE
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SHORT_WRITE_BYTES
#error "SHORT_WRITE_BYTES must give the most bytes one write writes"
#endif

static size_t Shortened(size_t length) { return length < SHORT_WRITE_BYTES ? length : SHORT_WRITE_BYTES; }

ssize_t write(int fd, const void* data, size_t length) { return syscall(SYS_write, fd, data, Shortened(length)); }

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
  return syscall(SYS_pwrite64, fd, data, Shortened(length), offset);
}

ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset) { return pwrite(fd, data, length, offset); }
