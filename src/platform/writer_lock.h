#pragma once
// A file that is being written is held under an exclusive lock by its writer until it is put in
// place or dropped. A sweep for leftovers removes only a file that it can lock itself, so that
// what a live writer holds stays, whichever machine or process namespace the writer runs in.

namespace zc::platform {

// How files are locked: flock, unless a test has put a stand-in for a file system that gives no
// locks in its place. Answers 0 or -1 with errno set, as flock does.
using LockStep = int (*)(int fd, int operation);
// Answers the step it replaces.
LockStep set_lock_step(LockStep step);

// Locks the file just created as `name` in the folder `dir` (AT_FDCWD: `name` is a path) and
// open at `fd`. True when the writer holds it, also where the file system gives no locks at
// all (no sweep gets one there either); false when a sweep removed it between its creation and
// the lock, and the caller should create another.
bool hold_new_file(int dir, const char* name, int fd);

// Whether `name` in `dir` (AT_FDCWD: `name` is a path) still names the file open at `fd`, not
// another put in its place; a link there is not followed.
bool still_named(int dir, const char* name, int fd);

// Removes `name` in `dir` when it is a regular file that nobody holds locked. Answers 0, or the
// errno of a removal that failed (e.g. EROFS): the file is still there.
int remove_if_abandoned(int dir, const char* name);

// Whether a writer holds `name` in `dir`: a regular file whose lock is taken. Where the file
// system gives no locks, such a file counts as held.
bool held_by_writer(int dir, const char* name);

}  // namespace zc::platform
