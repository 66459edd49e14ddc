#pragma once
// Links to another file planted at a name that the program writes, for tests that the program
// never writes through such a link.

#include <filesystem>
#include <functional>

namespace zc::test {

enum class PlantedLinks { all, symbolic };

// For each way of planting a link at `at` (a symbolic link to another file, a symbolic link to
// where another file would be made, and unless `kinds` is `symbolic` a hard link to another
// file), runs `write` and EXPECTs that the other file stays as it was or is not made. The link
// and whatever `write` left at `at` are removed between the ways.
void expect_links_left_alone(const std::filesystem::path& at, const std::function<void()>& write,
                             PlantedLinks kinds = PlantedLinks::all);

}  // namespace zc::test
