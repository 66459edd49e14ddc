// A FUSE file system that passes every request through to a folder, and whose requests can be
// held, as those of a network folder whose server stopped answering:
// `held_fuse MOUNT_POINT BACKING_DIR` mounts in the foreground, for root and every user, a
// read-write view of BACKING_DIR. Commands on standard input, one a line:
//   hold        every request from then on waits until the release;
//   hold flush  only the requests of a close (flush) and of fsync wait;
//   release     the waiting requests go on, later ones answer at once.
// The end of standard input releases too. Each command is answered on standard output with
// "ok COMMAND" once it holds; a request that starts to wait tells "held OP PATH" there ("held OP
// FROM TO" for rename and link). Ends on SIGTERM, answering the waiting requests with ENOTCONN,
// and unmounts.

#define _GNU_SOURCE
#define FUSE_USE_VERSION 312

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

static int backing = -1;  // the backing folder, which every path is resolved below

enum hold_mode { HOLD_NONE, HOLD_ALL, HOLD_FLUSH };

// What waits and until when; a release counts up `releases`, which frees the waiting requests.
static pthread_mutex_t hold_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t hold_changed = PTHREAD_COND_INITIALIZER;
static enum hold_mode hold_mode = HOLD_NONE;
static unsigned long releases;
static int ending;

static pthread_mutex_t tell_lock = PTHREAD_MUTEX_INITIALIZER;

// Written by the termination handler, read by the command thread.
static int ending_pipe[2] = {-1, -1};
static struct sigaction library_handlers[3];
static const int ending_signals[3] = {SIGTERM, SIGINT, SIGHUP};

// Prints one line of the words given; a null word ends them.
static void tell(const char* first, const char* second, const char* third, const char* fourth) {
  pthread_mutex_lock(&tell_lock);
  const char* words[] = {second, third, fourth};
  fputs(first, stdout);
  for (int i = 0; i < 3 && words[i]; ++i) {
    printf(" %s", words[i]);
  }
  putchar('\n');
  fflush(stdout);
  pthread_mutex_unlock(&tell_lock);
}

// Waits while requests of its kind are held. Answers 0 to go on, or -ENOTCONN when the file
// system ends while the request waits.
static int wait_if_held(const char* op, const char* path, const char* other_path, int flushes) {
  pthread_mutex_lock(&hold_lock);
  int held = hold_mode == HOLD_ALL || (hold_mode == HOLD_FLUSH && flushes);
  unsigned long seen = releases;
  pthread_mutex_unlock(&hold_lock);
  if (!held) {
    return 0;
  }
  tell("held", op, path ? path : "(unlinked)", other_path);
  pthread_mutex_lock(&hold_lock);
  while (releases == seen) {
    pthread_cond_wait(&hold_changed, &hold_lock);
  }
  int answer = ending ? -ENOTCONN : 0;
  pthread_mutex_unlock(&hold_lock);
  return answer;
}

static void set_hold(enum hold_mode mode, int release, int end) {
  pthread_mutex_lock(&hold_lock);
  hold_mode = mode;
  if (release) {
    ++releases;
    pthread_cond_broadcast(&hold_changed);
  }
  if (end) {
    ending = 1;
  }
  pthread_mutex_unlock(&hold_lock);
}

static void run_command(const char* line) {
  if (strcmp(line, "hold") == 0) {
    set_hold(HOLD_ALL, 0, 0);
  } else if (strcmp(line, "hold flush") == 0) {
    set_hold(HOLD_FLUSH, 0, 0);
  } else if (strcmp(line, "release") == 0) {
    set_hold(HOLD_NONE, 1, 0);
  } else {
    fprintf(stderr, "held_fuse: unknown command: %s\n", line);
    return;
  }
  tell("ok", line, NULL, NULL);
}

// Reads the commands until the end of standard input, which releases, then waits for the end of
// the file system.
static void* read_commands(void* unused) {
  (void)unused;
  struct pollfd watched[2] = {{.fd = ending_pipe[0], .events = POLLIN},
                              {.fd = STDIN_FILENO, .events = POLLIN}};
  char line[256];
  size_t used = 0;
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (watched[0].revents) {
      break;
    }
    if (!watched[1].revents) {
      continue;
    }
    ssize_t got = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      set_hold(HOLD_NONE, 1, 0);
      watched[1].fd = -1;
      continue;
    }
    used += (size_t)got;
    char* start = line;
    char* end;
    while ((end = memchr(start, '\n', used - (size_t)(start - line))) != NULL) {
      *end = '\0';
      run_command(start);
      start = end + 1;
    }
    used -= (size_t)(start - line);
    memmove(line, start, used);
    if (used == sizeof line - 1) {
      fprintf(stderr, "held_fuse: command too long\n");
      used = 0;
    }
  }
  set_hold(HOLD_NONE, 1, 1);
  return NULL;
}

// Tells the command thread, then lets the library end its loop.
static void on_ending_signal(int signal, siginfo_t* info, void* context) {
  int saved = errno;
  (void)!write(ending_pipe[1], "x", 1);
  errno = saved;
  for (int i = 0; i < 3; ++i) {
    if (ending_signals[i] != signal) {
      continue;
    }
    const struct sigaction* library = &library_handlers[i];
    if (library->sa_flags & SA_SIGINFO) {
      library->sa_sigaction(signal, info, context);
    } else if (library->sa_handler != SIG_DFL && library->sa_handler != SIG_IGN) {
      library->sa_handler(signal);
    }
  }
}

// The path of a request relative to the backing folder.
static const char* below(const char* path) {
  while (*path == '/') {
    ++path;
  }
  return *path ? path : ".";
}

// Gives a new entry to the user who made it, as a local file system does.
static int own_by_caller(const char* relative) {
  if (geteuid() != 0) {
    return 0;
  }
  struct fuse_context* caller = fuse_get_context();
  if (fchownat(backing, relative, caller->uid, caller->gid, AT_SYMLINK_NOFOLLOW) < 0) {
    return -errno;
  }
  return 0;
}

static int answer(int result) {
  return result < 0 ? -errno : 0;
}

static void* start(struct fuse_conn_info* connection, struct fuse_config* config) {
  (void)connection;
  // Every request reaches this file system, none is answered from the kernel's caches, and an
  // unlinked file that is still open goes at once, as the backing folder keeps it.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->use_ino = 1;
  config->hard_remove = 1;
  return NULL;
}

static int get_attributes(const char* path, struct stat* out, struct fuse_file_info* file) {
  int held = wait_if_held("getattr", path, NULL, 0);
  if (held) {
    return held;
  }
  if (file) {
    return answer(fstat((int)file->fh, out));
  }
  return answer(fstatat(backing, below(path), out, AT_SYMLINK_NOFOLLOW));
}

static int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info* file, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  int held = wait_if_held("readdir", path, NULL, 0);
  if (held) {
    return held;
  }
  int fd = openat(backing, below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  DIR* folder = fdopendir(fd);
  if (!folder) {
    int error = errno;
    close(fd);
    return -error;
  }
  struct dirent* entry;
  errno = 0;
  while ((entry = readdir(folder)) != NULL) {
    struct stat kind = {.st_ino = entry->d_ino, .st_mode = (mode_t)DTTOIF(entry->d_type)};
    if (fill(buffer, entry->d_name, &kind, 0, 0)) {
      break;
    }
  }
  int error = errno;
  closedir(folder);
  return -error;
}

static int make_folder(const char* path, mode_t mode) {
  int held = wait_if_held("mkdir", path, NULL, 0);
  if (held) {
    return held;
  }
  if (mkdirat(backing, below(path), mode) < 0) {
    return -errno;
  }
  return own_by_caller(below(path));
}

static int remove_file(const char* path) {
  int held = wait_if_held("unlink", path, NULL, 0);
  return held ? held : answer(unlinkat(backing, below(path), 0));
}

static int remove_folder(const char* path) {
  int held = wait_if_held("rmdir", path, NULL, 0);
  return held ? held : answer(unlinkat(backing, below(path), AT_REMOVEDIR));
}

static int rename_entry(const char* from, const char* to, unsigned int flags) {
  int held = wait_if_held("rename", from, to, 0);
  return held ? held : answer(renameat2(backing, below(from), backing, below(to), flags));
}

static int make_link(const char* from, const char* to) {
  int held = wait_if_held("link", from, to, 0);
  return held ? held : answer(linkat(backing, below(from), backing, below(to), 0));
}

static int make_symlink(const char* target, const char* path) {
  int held = wait_if_held("symlink", path, NULL, 0);
  if (held) {
    return held;
  }
  if (symlinkat(target, backing, below(path)) < 0) {
    return -errno;
  }
  return own_by_caller(below(path));
}

static int read_link(const char* path, char* buffer, size_t size) {
  int held = wait_if_held("readlink", path, NULL, 0);
  if (held) {
    return held;
  }
  ssize_t length = readlinkat(backing, below(path), buffer, size - 1);
  if (length < 0) {
    return -errno;
  }
  buffer[length] = '\0';
  return 0;
}

static int change_mode(const char* path, mode_t mode, struct fuse_file_info* file) {
  int held = wait_if_held("chmod", path, NULL, 0);
  if (held) {
    return held;
  }
  if (file) {
    return answer(fchmod((int)file->fh, mode));
  }
  return answer(fchmodat(backing, below(path), mode, 0));
}

static int change_owner(const char* path, uid_t uid, gid_t gid, struct fuse_file_info* file) {
  int held = wait_if_held("chown", path, NULL, 0);
  if (held) {
    return held;
  }
  if (file) {
    return answer(fchown((int)file->fh, uid, gid));
  }
  return answer(fchownat(backing, below(path), uid, gid, AT_SYMLINK_NOFOLLOW));
}

static int truncate_file(const char* path, off_t size, struct fuse_file_info* file) {
  int held = wait_if_held("truncate", path, NULL, 0);
  if (held) {
    return held;
  }
  if (file) {
    return answer(ftruncate((int)file->fh, size));
  }
  int fd = openat(backing, below(path), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  int result = answer(ftruncate(fd, size));
  close(fd);
  return result;
}

static int open_file(const char* path, struct fuse_file_info* file) {
  int held = wait_if_held("open", path, NULL, 0);
  if (held) {
    return held;
  }
  int fd = openat(backing, below(path), file->flags | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  file->fh = (uint64_t)fd;
  return 0;
}

static int create_file(const char* path, mode_t mode, struct fuse_file_info* file) {
  int held = wait_if_held("create", path, NULL, 0);
  if (held) {
    return held;
  }
  int fd = openat(backing, below(path), file->flags | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) {
    return -errno;
  }
  int owned = own_by_caller(below(path));
  if (owned) {
    close(fd);
    return owned;
  }
  file->fh = (uint64_t)fd;
  return 0;
}

static int read_file(const char* path, char* buffer, size_t size, off_t offset,
                     struct fuse_file_info* file) {
  int held = wait_if_held("read", path, NULL, 0);
  if (held) {
    return held;
  }
  ssize_t got = pread((int)file->fh, buffer, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int write_file(const char* path, const char* buffer, size_t size, off_t offset,
                      struct fuse_file_info* file) {
  int held = wait_if_held("write", path, NULL, 0);
  if (held) {
    return held;
  }
  ssize_t put = pwrite((int)file->fh, buffer, size, offset);
  return put < 0 ? -errno : (int)put;
}

static int file_system_state(const char* path, struct statvfs* out) {
  int held = wait_if_held("statfs", path, NULL, 0);
  return held ? held : answer(fstatvfs(backing, out));
}

// A close: a duplicate of the file's descriptor is closed, so that the backing file system
// sees the close of every copy, as it would without this one between.
static int flush_file(const char* path, struct fuse_file_info* file) {
  int held = wait_if_held("flush", path, NULL, 1);
  if (held) {
    return held;
  }
  int copy = dup((int)file->fh);
  if (copy < 0) {
    return -errno;
  }
  return answer(close(copy));
}

static int release_file(const char* path, struct fuse_file_info* file) {
  wait_if_held("release", path, NULL, 0);
  close((int)file->fh);
  return 0;
}

static int sync_file(const char* path, int data_only, struct fuse_file_info* file) {
  int held = wait_if_held("fsync", path, NULL, 1);
  if (held) {
    return held;
  }
  return answer(data_only ? fdatasync((int)file->fh) : fsync((int)file->fh));
}

static int sync_folder(const char* path, int data_only, struct fuse_file_info* file) {
  (void)file;
  int held = wait_if_held("fsyncdir", path, NULL, 1);
  if (held) {
    return held;
  }
  int fd = openat(backing, below(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return -errno;
  }
  int result = answer(data_only ? fdatasync(fd) : fsync(fd));
  close(fd);
  return result;
}

static int set_times(const char* path, const struct timespec times[2],
                     struct fuse_file_info* file) {
  int held = wait_if_held("utimens", path, NULL, 0);
  if (held) {
    return held;
  }
  if (file) {
    return answer(futimens((int)file->fh, times));
  }
  return answer(utimensat(backing, below(path), times, AT_SYMLINK_NOFOLLOW));
}

static const struct fuse_operations operations = {
    .init = start,
    .getattr = get_attributes,
    .readdir = read_folder,
    .mkdir = make_folder,
    .unlink = remove_file,
    .rmdir = remove_folder,
    .rename = rename_entry,
    .link = make_link,
    .symlink = make_symlink,
    .readlink = read_link,
    .chmod = change_mode,
    .chown = change_owner,
    .truncate = truncate_file,
    .open = open_file,
    .create = create_file,
    .read = read_file,
    .write = write_file,
    .statfs = file_system_state,
    .flush = flush_file,
    .release = release_file,
    .fsync = sync_file,
    .fsyncdir = sync_folder,
    .utimens = set_times,
};

int main(int argc, char* argv[]) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MOUNT_POINT BACKING_DIR\n", argv[0]);
    return 2;
  }
  // The file system ends with the process that started it.
  pid_t parent = getppid();
  if (prctl(PR_SET_PDEATHSIG, SIGTERM) < 0 || getppid() != parent) {
    return 1;
  }
  backing = open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (backing < 0) {
    fprintf(stderr, "held_fuse: %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  // The modes asked for reach the backing folder as the kernel gave them, masked by the
  // caller's umask only.
  umask(0);
  if (pipe2(ending_pipe, O_CLOEXEC) < 0) {
    perror("held_fuse: pipe");
    return 1;
  }
  // The command thread never takes the termination signals, so that they always reach a thread
  // of the library's loop.
  sigset_t ending_set;
  sigemptyset(&ending_set);
  for (int i = 0; i < 3; ++i) {
    sigaddset(&ending_set, ending_signals[i]);
  }
  pthread_sigmask(SIG_BLOCK, &ending_set, NULL);
  pthread_t commands;
  if (pthread_create(&commands, NULL, read_commands, NULL) != 0) {
    fprintf(stderr, "held_fuse: cannot start the command thread\n");
    return 1;
  }
  pthread_sigmask(SIG_UNBLOCK, &ending_set, NULL);
  // Root lets every user in; the kernel checks the modes the backing folder gives.
  char* options = geteuid() == 0
                      ? "fsname=held_fuse,subtype=held_fuse,default_permissions,allow_other"
                      : "fsname=held_fuse,subtype=held_fuse,default_permissions";
  char* fuse_argv[] = {argv[0], "-o", options, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  struct fuse* fuse = fuse_new(&args, &operations, sizeof operations, NULL);
  fuse_opt_free_args(&args);
  if (!fuse) {
    return 1;
  }
  int result = 1;
  struct fuse_session* session = fuse_get_session(fuse);
  if (fuse_mount(fuse, argv[1]) == 0) {
    if (fuse_set_signal_handlers(session) == 0) {
      struct sigaction ours = {.sa_sigaction = on_ending_signal, .sa_flags = SA_SIGINFO};
      sigemptyset(&ours.sa_mask);
      for (int i = 0; i < 3; ++i) {
        sigaction(ending_signals[i], &ours, &library_handlers[i]);
      }
      // Every waiting request holds a thread: far more may wait than the library's default.
      struct fuse_loop_config* loop = fuse_loop_cfg_create();
      fuse_loop_cfg_set_max_threads(loop, 256);
      result = fuse_loop_mt(fuse, loop) != 0;
      fuse_loop_cfg_destroy(loop);
      fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fuse);
  }
  fuse_destroy(fuse);
  return result;
}
