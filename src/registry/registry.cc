// The stand-in registry on a Linux file system: a key is a directory, a
// value a file replaced atomically by rename. Layout and value format are in
// docs/registry.md.
#include "registry/registry.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>  // renameat
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "registry/names.h"

#ifndef TURBOMODE_REGISTRY_ROOT
#error "TURBOMODE_REGISTRY_ROOT must name the default registry root (the build sets it)"
#endif

namespace {

constexpr char kHiveDirectory[] = "HKEY_LOCAL_MACHINE";
constexpr char kValueMagic[4] = {'R', 'E', 'G', 'V'};
constexpr size_t kValueHeader = 12;  // magic, type, data length
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The open key: turbomode holds one at a time. Its handle is the open's
// number, counted up at every open, so a closed handle, or one made up, is
// never taken for a later open's (until 2^31 opens have wrapped the count).
struct OpenKey {
  int fd = -1;  // the key's directory; -1 when no key is open
  uint32_t generation = 0;
};
OpenKey g_key;

// The one place where interrupted system calls are retried.
template <typename Call>
auto RetryOnEintr(Call call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Maps errno to the registry's error codes, of which the store looks only
// at zero against non-zero: "no such key" and "refused" are told apart, as
// the tests check; anything else is ERROR_GEN_FAILURE. Never ERROR_SUCCESS.
LONG ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:       // a file where the root or the root key should be
    case ELOOP:         // the root a loop of links
    case ENAMETOOLONG:  // the root's path
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:  // an immutable key
    case EROFS:
    case EISDIR:  // a directory where the value's file should be
      return ERROR_ACCESS_DENIED;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Runs an open that never hands out descriptors 0 to 2: with a standard
// stream closed, the console's output must not land in the registry tree's files.
// A file the open created is removed before its low descriptor is given
// up, so that the open made again creates it anew instead of finding it.
template <typename Open>
int OpenAboveStandardStreams(Open open_call, int directory = -1, const char* created = nullptr) {
  for (;;) {
    int fd = RetryOnEintr(open_call);
    if (fd < 0 || fd > STDERR_FILENO) return fd;
    if (created != nullptr) unlinkat(directory, created, 0);
    close(fd);
    if (open("/dev/null", O_RDWR) < 0) return -1;  // fills the low slot
  }
}

int OpenAt(int directory, const char* name, int flags, mode_t mode = 0) {
  // With O_CREAT | O_EXCL, a descriptor means this open created the file.
  bool creates = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
  return OpenAboveStandardStreams([&] { return openat(directory, name, flags, mode); }, directory,
                                  creates ? name : nullptr);
}

// Releases fd. Linux releases the descriptor even when close reports EINTR,
// so that is no failure and close is never retried.
// Returns 0, or -1 with errno set for any other error.
int CloseDescriptor(int fd) { return close(fd) == 0 || errno == EINTR ? 0 : -1; }

void CloseQuietly(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

const char* RegistryRoot() {
  const char* root = secure_getenv("REGISTRY_ROOT");
  return root != nullptr && root[0] != '\0' ? root : TURBOMODE_REGISTRY_ROOT;
}

// Opens the registry root, which may itself be a symbolic link; nothing
// below it is followed.
int OpenRoot() { return OpenAt(AT_FDCWD, RegistryRoot(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

// Looks in the directory for an entry whose name equals entry but for case
// and copies its spelling to found. Directories are wanted for keys, other
// entries for values. Returns false, with errno set, if there is none.
bool FindSpelling(int directory, const char* entry, bool want_directory, char* found) {
  int fd = OpenAt(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    CloseQuietly(fd);
    return false;
  }
  bool matched = false;
  errno = 0;  // readdir reports its errors only through errno
  while (const dirent* d = readdir(dir)) {
    if (!SameEntryName(d->d_name, entry)) continue;
    bool is_directory = d->d_type == DT_DIR;
    if (d->d_type == DT_UNKNOWN) {  // some file systems leave the type out
      struct stat st;
      if (RetryOnEintr([&] { return fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
        if (errno != ENOENT) break;  // an entry of unknown type might be the one
        errno = 0;                   // gone since it was read: no match
        continue;
      }
      is_directory = S_ISDIR(st.st_mode);
    }
    errno = 0;
    if (is_directory != want_directory) continue;
    memcpy(found, d->d_name, strlen(d->d_name) + 1);
    matched = true;
    break;
  }
  int error = matched ? 0 : errno != 0 ? errno : ENOENT;
  closedir(dir);
  errno = error;
  return matched;
}

// Opens the subkey [name, name + length) of the key open as parent.
int OpenSubkey(int parent, const char* name, size_t length) {
  char entry[kEntryNameBuffer];
  if (!EncodeKeyName(name, length, entry)) {
    errno = ENOENT;  // no key can have that name
    return -1;
  }
  // The exact spelling first: a lookup scans the directory only on a miss.
  // An entry of that spelling that is no directory (a file, a link) is no
  // key either, and a directory spelled otherwise may still be.
  int fd = OpenAt(parent, entry, kDirectoryFlags);
  if (fd >= 0 || (errno != ENOENT && errno != ENOTDIR)) return fd;
  char spelling[kEntryNameBuffer];
  if (!FindSpelling(parent, entry, true, spelling)) return -1;
  return OpenAt(parent, spelling, kDirectoryFlags);
}

// Splits the first name off a key path ("A\\B\\C"): sets *length to the
// length of the name at path and returns the path after it. Returns null for
// a path that ends in '\\', whose last name is empty, which no key has.
const char* SplitName(const char* path, size_t* length) {
  const char* end = strchr(path, '\\');
  if (end == nullptr) {
    *length = strlen(path);
    return path + *length;
  }
  *length = static_cast<size_t>(end - path);
  return end[1] != '\0' ? end + 1 : nullptr;
}

// Opens the key path (names between '\\') below the root key's directory
// in root, each name spelled exactly as given, in one call that follows no
// link and cannot leave root. Fails, with errno set, where that is not
// possible: ENOENT for a name that is absent in this spelling or cannot be a
// key's, ENAMETOOLONG for a path too long for one call, ENOSYS or EPERM
// where the system has no openat2 or refuses it.
int OpenExactPath(int root, const char* path) {
  char joined[4096];
  size_t used = sizeof kHiveDirectory - 1;
  memcpy(joined, kHiveDirectory, used);
  while (*path != '\0') {
    size_t length;
    const char* rest = SplitName(path, &length);
    char entry[kEntryNameBuffer];
    if (rest == nullptr || !EncodeKeyName(path, length, entry)) {
      errno = ENOENT;
      return -1;
    }
    size_t entry_length = strlen(entry);
    if (used + 1 + entry_length >= sizeof joined) {
      errno = ENAMETOOLONG;
      return -1;
    }
    joined[used++] = '/';
    memcpy(joined + used, entry, entry_length);
    used += entry_length;
    path = rest;
  }
  joined[used] = '\0';
  open_how how = {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
  return OpenAboveStandardStreams(
      [&] { return static_cast<int>(syscall(SYS_openat2, root, joined, &how, sizeof how)); });
}

// Opens the key path below the root key's directory in root one name at a
// time, each name matched without regard to case (the root key's own name
// excepted), each step one directory entry opened without following links.
int WalkPath(int root, const char* path) {
  int fd = OpenAt(root, kHiveDirectory, kDirectoryFlags);
  while (fd >= 0 && *path != '\0') {  // a failed step may leave path null
    size_t length;
    const char* rest = SplitName(path, &length);
    int next = -1;
    if (rest != nullptr) {
      next = OpenSubkey(fd, path, length);
    } else {
      errno = ENOENT;
    }
    CloseQuietly(fd);
    fd = next;
    path = rest;
  }
  return fd;
}

// Opens the key path below the root key in root (not closed). The exact
// spelling is tried first, in one call; the walk, which matches names
// whatever their case, runs only when that misses.
int OpenKeyPath(int root, const char* path) {
  int fd = OpenExactPath(root, path);
  if (fd >= 0 || errno == EACCES) return fd;
  return WalkPath(root, path);
}

// The open key's descriptor if key is its handle, otherwise -1.
int FindKey(HKEY key) { return g_key.fd >= 0 && reinterpret_cast<uintptr_t>(key) == g_key.generation ? g_key.fd : -1; }

void PutLittleEndian(DWORD value, BYTE* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

bool WriteAll(int fd, const BYTE* data, size_t length) {
  while (length > 0) {
    ssize_t written = RetryOnEintr([&] { return write(fd, data, length); });
    if (written < 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

// Makes a file's data durable.
int SyncData(int fd) {
  return RetryOnEintr([&] { return fdatasync(fd); });
}

// Names a temporary file ".tmp.<pid>.<stamp>". Temporary names start with
// '.', which no key or value entry does.
void TemporaryName(unsigned long pid, unsigned long long stamp, char* out) {
  char digits[24];
  char* p = out;
  memcpy(p, ".tmp.", 5);
  p += 5;
  unsigned long long numbers[2] = {pid, stamp};
  for (int n = 0; n < 2; ++n) {
    int count = 0;
    unsigned long long v = numbers[n];
    do {
      digits[count++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (count > 0) *p++ = digits[--count];
    *p++ = n == 0 ? '.' : '\0';
  }
}

// Gives the new value file fd the permissions of its key, whatever the
// caller's umask: readable by those who may read the key's directory, in the
// directory's group, and writable by its owner alone. Where the group cannot
// be the directory's, the file is not readable by its group.
// Returns 0, or -1 with errno set.
int SetValueMode(int directory, int fd) {
  struct stat key;
  if (RetryOnEintr([&] { return fstat(directory, &key); }) != 0) return -1;
  mode_t mode = S_IWUSR | (key.st_mode & (S_IRUSR | S_IRGRP | S_IROTH));
  // A set-group-ID directory already gave the file its group.
  if ((key.st_mode & S_ISGID) == 0 && getegid() != key.st_gid &&
      RetryOnEintr([&] { return fchown(fd, static_cast<uid_t>(-1), key.st_gid); }) != 0) {
    mode &= ~static_cast<mode_t>(S_IRGRP);
  }
  return RetryOnEintr([&] { return fchmod(fd, mode); });
}

// Writes header and data to a new temporary file in the key's directory and
// syncs it. Returns true with the file's name in tmp, or false with errno
// set and, where the directory allows removing it, nothing left behind.
bool WriteTemporary(int directory, const BYTE* header, const BYTE* data, DWORD length, char* tmp) {
  // The stamp is the real-time clock in nanoseconds, read without a system
  // call (vDSO): a pid repeats across pid namespaces and after a reboot, and
  // leftovers of killed runs stay, but their stamps are past. A name that
  // exists all the same is another run's or a leftover: take a new reading,
  // later than the last. Created unreadable; SetValueMode opens it up as far
  // as the key allows.
  unsigned long pid = static_cast<unsigned long>(getpid());
  unsigned long long stamp = 0;
  int fd = -1;
  // Each attempt skips one existing name; the bound only keeps a broken file
  // system from holding the run for ever.
  for (unsigned attempt = 0; attempt < (1u << 20) && fd < 0; ++attempt) {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long reading =
        static_cast<unsigned long long>(now.tv_sec) * 1000000000u + static_cast<unsigned long long>(now.tv_nsec);
    stamp = reading > stamp ? reading : stamp + 1;
    TemporaryName(pid, stamp, tmp);
    fd = OpenAt(directory, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IWUSR);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = SetValueMode(directory, fd) == 0;
  BYTE small[512];
  if (length <= sizeof small - kValueHeader) {  // one write for the usual value
    memcpy(small, header, kValueHeader);
    if (length > 0) memcpy(small + kValueHeader, data, length);
    ok = ok && WriteAll(fd, small, kValueHeader + length);
  } else {
    ok = ok && WriteAll(fd, header, kValueHeader) && WriteAll(fd, data, length);
  }
  ok = ok && SyncData(fd) == 0;
  if (ok) {
    ok = CloseDescriptor(fd) == 0;
  } else {
    CloseQuietly(fd);
  }
  if (!ok) {
    int saved = errno;
    unlinkat(directory, tmp, 0);
    errno = saved;
  }
  return ok;
}

}  // namespace

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult) {
  (void)ulOptions;
  if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
  *phkResult = nullptr;
  if (hKey != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  if (samDesired != KEY_SET_VALUE) return ERROR_ACCESS_DENIED;  // the one access granted
  if (g_key.fd >= 0) return ERROR_TOO_MANY_OPEN_FILES;

  int root = OpenRoot();
  if (root < 0) return ErrorFromErrno(errno);
  int fd = OpenKeyPath(root, lpSubKey != nullptr ? lpSubKey : "");
  CloseQuietly(root);
  if (fd < 0) return ErrorFromErrno(errno);
  if (RetryOnEintr([&] { return faccessat(fd, ".", W_OK | X_OK, AT_EACCESS); }) != 0) {
    LONG error = ErrorFromErrno(errno);
    CloseQuietly(fd);
    return error;
  }
  g_key.fd = fd;
  g_key.generation = (g_key.generation + 1) & 0x7fffffffu;  // never HKEY_LOCAL_MACHINE's
  if (g_key.generation == 0) g_key.generation = 1;          // never null
  *phkResult = reinterpret_cast<HKEY>(static_cast<uintptr_t>(g_key.generation));
  return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData, DWORD cbData) {
  (void)Reserved;
  int key = FindKey(hKey);
  if (key < 0) return ERROR_INVALID_HANDLE;
  if (lpData == nullptr && cbData > 0) return ERROR_INVALID_PARAMETER;

  char target[kEntryNameBuffer];
  if (!EncodeValueName(lpValueName != nullptr ? lpValueName : "", target)) {
    return ERROR_INVALID_PARAMETER;
  }
  // Replace the value under the spelling it already has, if any.
  struct stat st;
  if (RetryOnEintr([&] { return fstatat(key, target, &st, AT_SYMLINK_NOFOLLOW); }) != 0) {
    if (errno != ENOENT) return ErrorFromErrno(errno);
    char spelling[kEntryNameBuffer];
    if (FindSpelling(key, target, false, spelling)) {
      memcpy(target, spelling, strlen(spelling) + 1);
    } else if (errno != ENOENT) {
      return ErrorFromErrno(errno);
    }
  }

  BYTE header[kValueHeader];
  memcpy(header, kValueMagic, 4);
  PutLittleEndian(dwType, header + 4);
  PutLittleEndian(cbData, header + 8);
  char tmp[48];
  if (!WriteTemporary(key, header, lpData, cbData, tmp)) return ErrorFromErrno(errno);
  if (RetryOnEintr([&] { return renameat(key, tmp, key, target); }) != 0) {
    LONG error = ErrorFromErrno(errno);
    unlinkat(key, tmp, 0);
    return error;
  }
  return ERROR_SUCCESS;
}

LONG RegFlushKey(HKEY hKey) {
  int key = FindKey(hKey);
  if (key < 0) return ERROR_INVALID_HANDLE;
  // Values were synced before their rename; this makes the renames durable.
  if (RetryOnEintr([&] { return fsync(key); }) != 0) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY hKey) {
  int key = FindKey(hKey);
  if (key < 0) return ERROR_INVALID_HANDLE;
  g_key.fd = -1;
  if (CloseDescriptor(key) != 0) return ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}
