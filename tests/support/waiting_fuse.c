// A FUSE file system whose requests wait, as those of a network folder whose server stopped
// answering: `waiting_fuse MOUNT_POINT SLOW_SECONDS` mounts in the foreground a root folder
// that holds two folders:
//   slow   the first request about it is answered after SLOW_SECONDS, the later ones at once;
//   stuck  every request about it waits until the release.
// The release is the end of standard input; the root answers at once. Each request about a
// folder is told on standard output ("asked slow", "answered slow", "asked stuck"), so that a
// test sees what the program under test looked at. Ends on SIGTERM, unmounting.

#define FUSE_USE_VERSION 31

#include <errno.h>
#include <fuse.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int slow_ms;
static int slow_answered;
static pthread_mutex_t slow_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t tell_lock = PTHREAD_MUTEX_INITIALIZER;

static void tell(const char* what, const char* name) {
  pthread_mutex_lock(&tell_lock);
  printf("%s %s\n", what, name);
  fflush(stdout);
  pthread_mutex_unlock(&tell_lock);
}

// Waits `ms` milliseconds, or without bound when negative, unless released before.
static void wait_unless_released(int ms) {
  struct pollfd in = {.fd = STDIN_FILENO, .events = POLLIN};
  while (poll(&in, 1, ms) < 0 && errno == EINTR) {
  }
}

// Answers whether `path` is one of the folders, after the wait its requests have.
static int folder_answers(const char* path) {
  if (strcmp(path, "/") == 0) {
    return 1;
  }
  if (strncmp(path, "/slow", 5) == 0 && (path[5] == '\0' || path[5] == '/')) {
    pthread_mutex_lock(&slow_lock);
    if (!slow_answered) {
      tell("asked", "slow");
      wait_unless_released(slow_ms);
      slow_answered = 1;
      tell("answered", "slow");
    }
    pthread_mutex_unlock(&slow_lock);
    return path[5] == '\0';
  }
  if (strncmp(path, "/stuck", 6) == 0 && (path[6] == '\0' || path[6] == '/')) {
    tell("asked", "stuck");
    wait_unless_released(-1);
    return path[6] == '\0';
  }
  return 0;
}

static int get_attributes(const char* path, struct stat* out, struct fuse_file_info* file) {
  (void)file;
  memset(out, 0, sizeof *out);
  if (!folder_answers(path)) {
    return -ENOENT;
  }
  out->st_mode = S_IFDIR | 0755;
  out->st_nlink = 2;
  return 0;
}

static int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info* file, enum fuse_readdir_flags flags) {
  (void)offset;
  (void)file;
  (void)flags;
  if (!folder_answers(path)) {
    return -ENOENT;
  }
  fill(buffer, ".", NULL, 0, 0);
  fill(buffer, "..", NULL, 0, 0);
  if (strcmp(path, "/") == 0) {
    fill(buffer, "slow", NULL, 0, 0);
    fill(buffer, "stuck", NULL, 0, 0);
  }
  return 0;
}

static const struct fuse_operations operations = {
    .getattr = get_attributes,
    .readdir = read_folder,
};

int main(int argc, char* argv[]) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s MOUNT_POINT SLOW_SECONDS\n", argv[0]);
    return 2;
  }
  slow_ms = atoi(argv[2]) * 1000;
  char* fuse_args[] = {argv[0], "-f", argv[1], NULL};
  return fuse_main(3, fuse_args, &operations, NULL);
}
