#pragma once
// The folders that renders stage their outputs in, on a record in the work folder, so that a
// start removes what renders cut off by the end of an earlier run left in any of them, in the
// folders the user chose as well as in the default one. The record is
// "{work_dir}/data/output_folders.json": a JSON array of the folders' paths, the most recently
// used first, each once, at most kMaxOutputFolders; the user's alone (0600). One process-wide
// lock orders its reads and writes.

#include <cstddef>
#include <filesystem>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "platform/mount_table.h"

namespace zc {

inline constexpr std::size_t kMaxOutputFolders = 16;

// The record's path in `work_dir`.
std::filesystem::path output_folders_path(const std::filesystem::path& work_dir);

// Puts `folder` first on the record by its real path, its links resolved, before a render
// stages its output there, so that the mount table names the file system that holds it; the
// oldest beyond kMaxOutputFolders go. A folder that cannot be resolved is not recorded: the
// render cannot stage its output there either. The record is not written when `folder` leads
// it already, and its folder is not created. A failure is logged as a warning: the render goes
// on without it.
void record_output_folder(const std::filesystem::path& work_dir,
                          const std::filesystem::path& folder);

// The recorded folders, the most recent first; none when the record is missing, unreadable,
// larger than kMaxLocalFileBytes or not a JSON array of texts.
std::vector<std::filesystem::path> recorded_output_folders(const std::filesystem::path& work_dir);

// For a start: posts on `pool` a sweep of each recorded folder, each folder a task of its own,
// so that one slow to answer holds back no other. A sweep reaches its folder one name at a
// time, links too, each looked at only once `mounts` tells that it lies on a local file system
// (platform::reach_local_folder): a look at a network or FUSE folder may wait on its server
// without bound, and another computer may be writing into it. So a folder on another file
// system, or reached only through one, is never touched and stays on the record, for the
// renders into it to sweep. A sweep removes the abandoned staged files in its folder, as a
// render's sweep does, and takes the folder off the record once they are all gone or when the
// folder is; when the system does not tell its state (a loop of links) or a staged file cannot
// be removed (a read-only mount), that is logged as a warning and the folder is kept for the
// next start. A record that is not an absolute normal path is dropped from the record, logged.
void post_output_folder_sweeps(const std::filesystem::path& work_dir,
                               const platform::MountTable& mounts, boost::asio::thread_pool& pool);

}  // namespace zc
