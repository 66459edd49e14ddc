#include "platform/staged_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "platform/fd_write.h"
#include "platform/process.h"
#include "platform/unique_dir.h"
#include "platform/unique_fd.h"

namespace zc::platform {
namespace {

constexpr std::size_t kNameMax = NAME_MAX;
constexpr std::string_view kPart = ".part";
constexpr std::size_t kRandomDigits = 16;
// The longest extension a staged name repeats; a longer one is left out.
constexpr std::size_t kMaxExtension = 16;
// "." + kept name + "." + random digits + ".part", then the extension
constexpr std::size_t kAddedBytes = 2 + kRandomDigits + kPart.size();

// ".part" and the target's extension.
std::string staged_suffix(const std::filesystem::path& target) {
  std::string extension = target.extension().string();
  return std::string(kPart) + (extension.size() <= kMaxExtension ? extension : "");
}

// As much of the target's name as leaves room for the rest of a staged name, cut before a UTF-8
// continuation byte so that a character is never split.
std::string kept_name(const std::filesystem::path& target) {
  std::string name = target.filename().string();
  std::size_t room = kNameMax - kAddedBytes - (staged_suffix(target).size() - kPart.size());
  if (name.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
      --cut;
    }
    name.resize(cut);
  }
  return name;
}

bool is_random_digits(std::string_view digits) {
  return digits.size() == kRandomDigits &&
         digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether `name` is a staged name made for a target whose kept name is `kept` and whose staged
// names end with `suffix`.
bool is_staged_name(std::string_view name, std::string_view kept, std::string_view suffix) {
  std::string_view prefix = name.substr(0, kept.size() + 2);
  if (name.size() != kept.size() + kAddedBytes - kPart.size() + suffix.size() ||
      !prefix.starts_with('.') || prefix.substr(1, kept.size()) != kept || prefix.back() != '.' ||
      !name.ends_with(suffix)) {
    return false;
  }
  return is_random_digits(name.substr(kept.size() + 2, kRandomDigits));
}

// Whether `name` is a staged name made for any target: "." + kept name + "." + random digits
// + ".part", then nothing or the extension that a staged name repeats.
bool is_any_staged_name(std::string_view name) {
  // "." + at least one byte of the kept name + "." + the digits + ".part"
  auto staged_stem = [](std::string_view stem) {
    if (!stem.ends_with(kPart)) {
      return false;
    }
    stem.remove_suffix(kPart.size());
    return stem.size() >= kRandomDigits + 3 && stem.starts_with('.') &&
           stem[stem.size() - kRandomDigits - 1] == '.' &&
           is_random_digits(stem.substr(stem.size() - kRandomDigits));
  };
  std::size_t extension = name.rfind('.');
  return staged_stem(name) ||
         (extension != std::string_view::npos && name.size() - extension <= kMaxExtension &&
          staged_stem(name.substr(0, extension)));
}

std::atomic<SyncStep> sync_step{&::fsync};

int rename_no_replace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}
int claim_name(const char* name) {
  return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}
std::atomic<const NewNameSteps*> new_name_steps{&kSystemNewNameSteps};

// Whether `name` still holds the empty file open at `claim`: nobody has put another file in its
// place or written to it.
bool still_own_claim(const char* name, int claim) {
  struct stat info {};
  return still_named(AT_FDCWD, name, claim) && ::fstat(claim, &info) == 0 && info.st_size == 0;
}

// Renames `from` over an empty file of its own that claims the free name `to`, as long as the
// claim is still that file; EEXIST when a file is at `to` or took the claim's place. Only the
// moment between the last check and the rename is left open, which no call closes on a file
// system without the rename flag and links. A claim that is not used is removed.
int rename_over_own_claim(const NewNameSteps& steps, const char* from, const char* to) {
  UniqueFd claim(steps.claim(to));
  if (claim.get() < 0) {
    return errno;
  }
  if (!still_own_claim(to, claim.get())) {
    return EEXIST;
  }
  if (steps.rename(from, to) == 0) {
    return 0;
  }
  int error = errno;
  if (still_own_claim(to, claim.get())) {
    ::unlink(to);
  }
  return error;
}

// Hands each entry of `folder` whose name `staged` accepts to `visit`, until `visit` answers
// true; answers whether it did. The error is the system's description of what kept the folder
// from being listed to its end.
template <class StagedName, class Visit>
Result<bool> any_staged(const std::filesystem::path& folder, StagedName staged, Visit visit) {
  UniqueDir dir(::opendir(folder.empty() ? "." : folder.c_str()));
  if (!dir) {
    return error_text(os_error_text(errno));
  }
  while (true) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      return errno == 0 ? Result<bool>(false) : error_text(os_error_text(errno));
    }
    if (staged(std::string_view(entry->d_name)) && visit(::dirfd(dir.get()), entry->d_name)) {
      return true;
    }
  }
}

// Removes the abandoned staged files of `folder` whose names `staged` accepts; the error when
// the folder could not be listed to its end or one of them could not be removed.
template <class StagedName>
Status remove_abandoned(const std::filesystem::path& folder, StagedName staged) {
  int refused = 0;
  Result<bool> listed = any_staged(folder, staged, [&refused](int dir_fd, const char* name) {
    int error = remove_if_abandoned(dir_fd, name);
    refused = refused != 0 ? refused : error;
    return false;
  });
  if (!listed) {
    return std::move(listed).take_error();
  }
  return refused == 0 ? ok_status() : error_text(os_error_text(refused));
}

// Accepts the staged names of `target`.
auto staged_names_of(const std::filesystem::path& target) {
  return [kept = kept_name(target), suffix = staged_suffix(target)](std::string_view name) {
    return is_staged_name(name, kept, suffix);
  };
}

}  // namespace

constexpr NewNameSteps kSystemNewNameSteps{&rename_no_replace, &::link, &claim_name, &::rename};

void remove_abandoned_staged_files(const std::filesystem::path& target) {
  // What stays is removed by the next sweep of the folder.
  (void)remove_abandoned(target.parent_path(), staged_names_of(target));
}

bool staged_file_being_written(const std::filesystem::path& target) {
  Result<bool> held = any_staged(target.parent_path(), staged_names_of(target), held_by_writer);
  return held && *held;
}

Status remove_abandoned_staged_files_in(const std::filesystem::path& folder) {
  return remove_abandoned(folder, is_any_staged_name);
}

SyncStep set_sync_step(SyncStep step) {
  return sync_step.exchange(step);
}

const NewNameSteps* set_new_name_steps(const NewNameSteps* steps) {
  return new_name_steps.exchange(steps);
}

Result<StagedFile> StagedFile::create(const std::filesystem::path& target) {
  remove_abandoned_staged_files(target);
  std::random_device seed;
  std::mt19937_64 draw(seed());
  std::string kept = kept_name(target);
  std::string suffix = staged_suffix(target);
  int error = EEXIST;
  for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
    auto path =
        target.parent_path() / fmt::format(".{}.{:0{}x}{}", kept, draw(), kRandomDigits, suffix);
    // 0666 so that the finished file gets the modes the umask allows, as a new
    // file would.
    // Readable too, to check what others wrote through its name.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      error = errno;
      continue;
    }
    if (hold_new_file(AT_FDCWD, path.c_str(), fd)) {
      return StagedFile(target, std::move(path), fd);
    }
    ::close(fd);
    error = EEXIST;  // taken by a sweep before it was locked: draw another name
  }
  return error_text(os_error_text(error));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      path_(std::move(other.path_)),
      fd_(other.fd_),
      placed_(other.placed_) {
  other.fd_ = -1;
  other.placed_ = true;
}

StagedFile::~StagedFile() {
  // Removed before its lock goes with the descriptor.
  if (!placed_) {
    ::unlink(path_.c_str());
  }
  close_fd();
}

void StagedFile::close_fd() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int StagedFile::write(std::string_view data) {
  return write_all(fd_, data);
}

int StagedFile::copy_mode_from(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    return errno;
  }
  return ::fchmod(fd_, info.st_mode & 07777) == 0 ? 0 : errno;
}

int StagedFile::sync() {
  return sync_step.load()(fd_) == 0 ? 0 : errno;
}

Status StagedFile::check_written() const {
  struct stat named {};
  struct stat info {};
  if (::lstat(path_.c_str(), &named) != 0 || ::fstat(fd_, &info) != 0) {
    return error_text(os_error_text(errno));
  }
  // What another program put at the name in its place is not what this descriptor holds.
  if (named.st_dev != info.st_dev || named.st_ino != info.st_ino) {
    return error_text("the file was replaced");
  }
  if (!S_ISREG(info.st_mode)) {
    return error_text("not a regular file");
  }
  if (info.st_size == 0) {
    return error_text("the file is empty");
  }
  std::array<char, 4096> block;
  const off_t last = std::max<off_t>(0, info.st_size - static_cast<off_t>(block.size()));
  for (off_t offset : {off_t{0}, last}) {
    ssize_t n = 0;
    do {
      n = ::pread(fd_, block.data(), block.size(), offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      return error_text(os_error_text(errno));
    }
    if (n == 0) {
      return error_text("the file is shorter than it says");
    }
  }
  if (sync_step.load()(fd_) != 0) {
    return error_text(os_error_text(errno));
  }
  return ok_status();
}

int StagedFile::replace_target() {
  if (::rename(path_.c_str(), target_.c_str()) != 0) {
    return errno;
  }
  return placed();
}

int StagedFile::place_as_new_target() {
  const NewNameSteps& steps = *new_name_steps.load();
  if (steps.rename_no_replace(path_.c_str(), target_.c_str()) == 0) {
    return placed();
  }
  if (errno != EINVAL) {
    return errno;
  }
  // A file system without the flag: a second name, which is never made over an existing one.
  if (steps.link(path_.c_str(), target_.c_str()) == 0) {
    ::unlink(path_.c_str());
    return placed();
  }
  if (errno == EEXIST) {
    return EEXIST;
  }
  // Nor links (FAT through FUSE, sshfs, a desktop's network folders): the name is claimed.
  int error = rename_over_own_claim(steps, path_.c_str(), target_.c_str());
  return error != 0 ? error : placed();
}

int StagedFile::placed() {
  placed_ = true;
  close_fd();
  std::filesystem::path folder = target_.parent_path();
  int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) {
    return errno;
  }
  // Some file systems cannot sync a folder (EINVAL); they keep its names by other means.
  int error = sync_step.load()(dir) == 0 || errno == EINVAL ? 0 : errno;
  ::close(dir);
  return error;
}

}  // namespace zc::platform
