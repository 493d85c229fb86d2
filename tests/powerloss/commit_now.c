/* For the power-loss test: makes the file system commit now, as it does on
 * its own every few seconds, and write nothing that commit would not.
 *   ext4:  a journal commit (in data=ordered, with the data of the blocks
 *          already allocated; delayed-allocation data stays in memory);
 *   XFS:   a log force;
 *   btrfs: a transaction commit (without flushoncommit, no file data).
 * Neither ext4 nor XFS has a call for a bare commit, so a file of our own
 * outside the registry tree is changed and fsynced: its change sits in the running
 * transaction (ext4) or the current log checkpoint (XFS), which therefore
 * goes out whole, with everything else in it. btrfs would put that fsync in
 * its log tree instead; there, a transaction commit is asked for directly.
 * Usage: commit_now MOUNT_POINT */
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifndef XFS_SUPER_MAGIC
#define XFS_SUPER_MAGIC 0x58465342
#endif

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int dir = open(argv[1], O_RDONLY | O_DIRECTORY);
  struct statfs fs;
  if (dir < 0 || fstatfs(dir, &fs) != 0) return perror(argv[1]), 1;
  if (fs.f_type == BTRFS_SUPER_MAGIC) {
    uint64_t transid = 0;
    if (ioctl(dir, BTRFS_IOC_START_SYNC, &transid) != 0 || ioctl(dir, BTRFS_IOC_WAIT_SYNC, &transid) != 0) {
      return perror("btrfs transaction commit"), 1;
    }
    return 0;
  }
  if (fs.f_type != EXT4_SUPER_MAGIC && fs.f_type != XFS_SUPER_MAGIC) {
    fprintf(stderr, "%s: not ext4, XFS or btrfs\n", argv[1]);
    return 1;
  }
  int fd = openat(dir, ".commit-now", O_RDONLY | O_CREAT, 0600);
  struct stat st;
  /* The mode flips on every call, so that there is always a change to log. */
  if (fd < 0 || fstat(fd, &st) != 0 || fchmod(fd, (st.st_mode & 0777) ^ 0040) != 0 || fsync(fd) != 0) {
    return perror("commit through .commit-now"), 1;
  }
  return 0;
}
