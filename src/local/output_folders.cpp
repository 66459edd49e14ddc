/*
 * Keeps a JSON list of the folders that received render outputs and uses it at a start to clear
 * out abandoned staged files. record_output_folder moves a folder to the front of the list;
 * post_output_folder_sweeps later reads the list and hands each folder to the pool, where a
 * finished sweep takes its folder off again. Changes to the record are a read, an edit in memory
 * and a replacement of the whole file, made under one lock.
 */
#include "local/output_folders.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include <boost/asio/post.hpp>

#include "base/json_text.h"
#include "base/log.h"
#include "base/window_thread.h"
#include "local/whole_file.h"
#include "platform/local_folder.h"
#include "platform/staged_file.h"

namespace zc {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "zephyr_cast";

using Folders = std::vector<fs::path>;

// Held across the whole read, edit and write of the record; without it, two sweeps ending together
// could each write back the folder that the other took off. Not recursive, so read_folders and
// write_folders leave the locking to their callers.
std::mutex g_record_lock;

Folders read_folders(const fs::path& record) {
  auto bytes = read_whole_file(record);
  if (!bytes) {
    return {};
  }
  auto parsed = parse_json_document(*bytes, DuplicateKeys::last_wins);
  if (!parsed || !parsed->is_array()) {
    return {};
  }
  Folders folders;
  for (const json& entry : *parsed) {
    if (!entry.is_string()) {
      // One entry that is not a text voids the whole list, the entries already collected included.
      return {};
    }
    folders.emplace_back(entry.get<std::string>());
  }
  return folders;
}

Status write_folders(const fs::path& record, const Folders& folders) {
  json list = json::array();
  for (const fs::path& folder : folders) {
    list.push_back(folder.string());
  }
  std::string text;
  try {
    text = list.dump();
  } catch (const json::exception& e) {  // a path that is not UTF-8
    return error_text(e.what());
  }
  return replace_json_file(record, text, MissingFolder::fail, NewFileMode::private_file);
}

// Takes `done` off the record, which renders may have changed meanwhile. By the texts: a record
// that is not normal names no other.
void forget_folder(const fs::path& work_dir, const fs::path& done) {
  std::lock_guard lock(g_record_lock);
  fs::path record = output_folders_path(work_dir);
  Folders folders = read_folders(record);
  if (std::erase_if(folders, [&done](const fs::path& folder) {
        return folder.native() == done.native();
      }) == 0) {
    return;
  }
  if (Status written = write_folders(record, folders); !written) {
    LOG_WARN("Cannot update {}: {}", record.string(), written.error());
  }
}

// Runs as a pool task. Returning early keeps the folder on the record for a later start; reaching
// the end takes it off.
void sweep_output_folder(const fs::path& work_dir, const platform::MountTable& mounts,
                         const fs::path& folder) {
  expect_off_window_thread("The sweep of an output folder");
  using Reach = platform::LocalFolder::Reach;
  platform::LocalFolder reached = platform::reach_local_folder(mounts, folder);
  switch (reached.reach) {
    case Reach::not_local:
      return;
    case Reach::unknown:
      LOG_WARN("Cannot look for staged outputs in {}: {}", folder.string(), reached.error);
      return;
    case Reach::no_folder:
      // With no folder there is nothing left to remove, so the entry goes as after a successful
      // sweep.
      break;
    case Reach::folder:
      if (Status removed = platform::remove_abandoned_staged_files_in(reached.real); !removed) {
        LOG_WARN("Cannot remove the staged outputs left in {}: {}", folder.string(),
                 removed.error());
        return;
      }
      break;
  }
  forget_folder(work_dir, folder);
}

}  // namespace

fs::path output_folders_path(const fs::path& work_dir) {
  return work_dir / "data" / "output_folders.json";
}

void record_output_folder(const fs::path& work_dir, const fs::path& given) {
  std::error_code error;
  // Resolved before the lock is taken, so a slow file system does not hold up other users of the
  // record.
  fs::path folder = fs::canonical(given, error);
  if (error) {
    LOG_WARN("Cannot record the output folder {}: {}", given.string(), error.message());
    return;
  }
  std::lock_guard lock(g_record_lock);
  fs::path record = output_folders_path(work_dir);
  Folders folders = read_folders(record);
  if (!folders.empty() && folders.front() == folder) {
    return;
  }
  // Erasing before inserting moves a known folder instead of listing it twice: A, B, C with C used
  // again becomes C, A, B.
  std::erase(folders, folder);
  folders.insert(folders.begin(), folder);
  // The min keeps resize from padding a short list with empty paths; a 17th folder pushes out the
  // last one.
  folders.resize(std::min(folders.size(), kMaxOutputFolders));
  if (Status written = write_folders(record, folders); !written) {
    LOG_WARN("Cannot record the output folder {} in {}: {}", folder.string(), record.string(),
             written.error());
  }
}

Folders recorded_output_folders(const fs::path& work_dir) {
  std::lock_guard lock(g_record_lock);
  return read_folders(output_folders_path(work_dir));
}

void post_output_folder_sweeps(const fs::path& work_dir, const platform::MountTable& mounts,
                               boost::asio::thread_pool& pool) {
  // The tasks may outlive the caller's table, so they share ownership of one copy.
  auto shared = std::make_shared<const platform::MountTable>(mounts);
  // The loop walks a copy read under a lock that is already released, so forget_folder can take
  // the lock and rewrite the record meanwhile.
  for (const fs::path& folder : recorded_output_folders(work_dir)) {
    if (!platform::is_absolute_normal(folder)) {
      LOG_WARN("Dropping \"{}\" from the output folders: not an absolute normal path",
               folder.string());
      forget_folder(work_dir, folder);
      continue;
    }
    boost::asio::post(
        pool, [work_dir, shared, folder] { sweep_output_folder(work_dir, *shared, folder); });
  }
}

}  // namespace zc
