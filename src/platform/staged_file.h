#pragma once
// A file written under a hidden, unique name beside its target and renamed over the target
// once complete. The target is never opened: a symbolic link standing there is replaced, not
// followed, and until the rename the target stays as it was. The staged name begins with as much
// of the target's name as fits within the system's name limit and ends with the target's
// extension, by which programs such as ffmpeg choose a file's format.

#include <filesystem>
#include <string_view>

#include "base/result.h"
#include "platform/writer_lock.h"

namespace zc::platform {

// Removes the staged files of `target` whose writers have gone (a process
// killed while it wrote one); files still being written stay.
void remove_abandoned_staged_files(const std::filesystem::path& target);
// The same for the staged files in `folder`, whatever their targets. The error, the system's
// description, when the folder could not be listed to its end or an abandoned staged file in it
// could not be removed (e.g. "Read-only file system").
Status remove_abandoned_staged_files_in(const std::filesystem::path& folder);

// Whether a writer holds a staged file of `target`: the target's name is taken, though the
// target is not there yet.
bool staged_file_being_written(const std::filesystem::path& target);

// How StagedFile::sync makes the data durable: fsync, unless a test has put a recorder of the
// calls in its place. Answers 0 or -1 with errno set, as fsync does.
using SyncStep = int (*)(int fd);
// Answers the step it replaces.
SyncStep set_sync_step(SyncStep step);

// How StagedFile::place_as_new_target gives the file a name where none is, as the file system
// answers: renameat2 with RENAME_NOREPLACE; where the flag is missing, link; where links are
// missing too, an exclusive create that claims the name and a rename over the claim. These
// are the system's calls unless a test has put stand-ins for a file system in their place; each
// answers as its call does (the claim a descriptor), -1 with errno set on failure.
struct NewNameSteps {
  int (*rename_no_replace)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*claim)(const char* name);
  int (*rename)(const char* from, const char* to);
};
// The system's calls.
extern const NewNameSteps kSystemNewNameSteps;
// Answers the steps it replaces; `steps` must outlive its use.
const NewNameSteps* set_new_name_steps(const NewNameSteps* steps);

class StagedFile {
 public:
  // A new empty file in the folder of `target`, after the target's abandoned
  // staged files have been removed; the error is the operating system's
  // description, e.g. "No such file or directory".
  static Result<StagedFile> create(const std::filesystem::path& target);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  // Removes the staged file unless it has taken the target's place.
  ~StagedFile();

  // The staged file's own name.
  const std::filesystem::path& path() const { return path_; }

  // Each answers 0 on success, else the errno of the failure.
  int write(std::string_view data);
  // Gives the staged file the permission bits of `file`.
  int copy_mode_from(const std::filesystem::path& file);
  // Flushes the data to the disk; also what others wrote to the file by its name.
  int sync();
  // Whether the file holds what was written to it, also by others through its name, on the
  // disk: still at its name, a regular file that is not empty, whose first and last blocks read
  // back, synced through this file's own descriptor, open since before anything was written, so
  // that a write-back error that the system reports once per descriptor is seen. The error is
  // the reason, e.g. "the file is empty" or the operating system's description.
  Status check_written() const;
  // Renames the file over the target, closes it and syncs the folder, so that the new name is
  // on the disk too; a failure of that last sync is answered with the file already in place.
  int replace_target();
  // The same where no target is there; EEXIST when one is, which then stays as it was.
  int place_as_new_target();

 private:
  // Marks the file placed at the target, closes it and syncs the folder.
  int placed();
  StagedFile(std::filesystem::path target, std::filesystem::path path, int fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}
  void close_fd();

  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool placed_ = false;
};

}  // namespace zc::platform
