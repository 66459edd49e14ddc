/*
 * Checks how window states are saved to a JSON file, read back and placed on the screens at hand.
 * The reading tests look at which optional parts read_window_states fills in, since unusable input
 * shows as something absent, not as an error. Size needs both its numbers and position both of its
 * own, so one bad number drops its pair and leaves the other pair alone. The last test needs no
 * file: it gives placed_on_screen saved corners and lists of screens.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "local/whole_file.h"
#include "support/planted_links.h"
#include "support/temp_dir.h"

namespace zc::shell {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A saved state past the bound counts as none, however well formed.
TEST(window_state, AFilePastTheBoundCountsAsEmpty) {
  test::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  // The outer object lacks its closing brace, so the padding goes inside it and the file stays
  // valid JSON of exactly `size` bytes: the record, size - record.size() - 1 spaces and one brace.
  const std::string record = R"({"main":{"width":1100,"height":700})";
  for (std::uint64_t size : {kMaxLocalFileBytes, kMaxLocalFileBytes + 1}) {
    {
      // The block ends the stream's life, so every byte is written out before the size is asked.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << record << std::string(size - record.size() - 1, ' ') << '}';
    }
    ASSERT_EQ(std::filesystem::file_size(file), size);
    EXPECT_EQ(read_window_states(file, kSavedStateFlags).count("main"),
              size <= kMaxLocalFileBytes ? 1u : 0u)
        << size;
  }
}

TEST(window_state, RoundTripsTheSavedParts) {
  test::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  WindowStates states;
  states["main"] =
      WindowState{WindowState::Size{1100, 700}, WindowState::Position{40, 30}, true, false};
  ASSERT_TRUE(write_window_states(file, states, kSavedStateFlags));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".window-state.json.tmp"));

  WindowStates back = read_window_states(file, kSavedStateFlags);
  ASSERT_EQ(back.count("main"), 1u);
  const WindowState& main = back["main"];
  ASSERT_TRUE(main.size && main.position && main.maximized && main.fullscreen);
  EXPECT_EQ(main.size->width, 1100);
  EXPECT_EQ(main.size->height, 700);
  EXPECT_EQ(main.position->x, 40);
  EXPECT_EQ(main.position->y, 30);
  EXPECT_TRUE(*main.maximized);
  EXPECT_FALSE(*main.fullscreen);
}

TEST(window_state, FlagsSelectWhatIsWrittenAndRestored) {
  test::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  std::ofstream(file) << R"({"main":{"width":900,"height":650,"x":5,"y":6,"maximized":true,)"
                         R"("fullscreen":true,"visible":true,"decorated":true}})";
  struct Case {
    unsigned flags;
    bool size, position, maximized, fullscreen;
  };
  // A part that is not asked for stays absent though the file holds it. The last row asks for
  // flags that fill none of the four parts.
  const Case cases[] = {
      {kSavedStateFlags, true, true, true, true},
      {kStateSize, true, false, false, false},
      {kStatePosition | kStateMaximized, false, true, true, false},
      {kStateVisible | kStateDecorations, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    // The map is a temporary, so the state is copied out of it; indexing makes an empty state
    // where there is no record.
    WindowState s = read_window_states(file, c.flags)["main"];
    EXPECT_EQ(s.size.has_value(), c.size);
    EXPECT_EQ(s.position.has_value(), c.position);
    EXPECT_EQ(s.maximized.has_value(), c.maximized);
    EXPECT_EQ(s.fullscreen.has_value(), c.fullscreen);
  }
  // Visibility is never written back.
  WindowStates states = read_window_states(file, kSavedStateFlags);
  ASSERT_TRUE(write_window_states(file, states, kSavedStateFlags));
  EXPECT_EQ(read(file).find("visible"), std::string::npos);
  EXPECT_EQ(read(file).find("decorated"), std::string::npos);
}

TEST(window_state, DamagedOrMissingFilesCountAsEmpty) {
  test::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  EXPECT_TRUE(read_window_states(file, kSavedStateFlags).empty());
  // Well formed and with a usable size, so only the 600 nested arrays can make it count as empty.
  const std::string too_deep = R"({"main":{"width":800,"height":600,"x":)" + std::string(600, '[') +
                               std::string(600, ']') + "}}";
  const std::string damaged[] = {"{not json", "[1,2]", "\"text\"", too_deep};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text);
    std::ofstream(file, std::ios::trunc) << text;
    EXPECT_TRUE(read_window_states(file, kSavedStateFlags).empty());
  }
  // This file parses, so what is wrong counts part by part: "main" stays but has no size, position
  // or maximized, as 1.5 spoils the position although y is good. The entry "x" goes altogether
  // because it is no object.
  std::ofstream(file, std::ios::trunc)
      << R"({"main":{"width":-3,"height":"big","x":1.5,"y":2,"maximized":"yes"},"x":7})";
  WindowStates states = read_window_states(file, kSavedStateFlags);
  EXPECT_EQ(states.count("x"), 0u);
  ASSERT_EQ(states.count("main"), 1u);
  EXPECT_FALSE(states["main"].size);
  EXPECT_FALSE(states["main"].position);
  EXPECT_FALSE(states["main"].maximized);
}

TEST(window_state, NumbersOutOfRangeCountAsUnreadable) {
  test::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  // Cut to 32 bits, the width 4294968296 would become 1000 (less 4294967296) and the x of
  // -4294967286 would become 10, both believable, so the range has to be checked before narrowing.
  // The last row holds the limits of a 32-bit int, which still count.
  struct Case {
    const char* record;
    bool size, position;
  } cases[] = {
      {R"({"width":4294968296,"height":600,"x":10,"y":20})", false, true},
      {R"({"width":800,"height":2147483648,"x":10,"y":20})", false, true},
      {R"({"width":18446744073709551615,"height":600,"x":10,"y":20})", false, true},
      {R"({"width":800,"height":600,"x":-4294967286,"y":20})", true, false},
      {R"({"width":800,"height":600,"x":10,"y":-2147483649})", true, false},
      {R"({"width":2147483647,"height":600,"x":-2147483648,"y":2147483647})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    std::ofstream(file, std::ios::trunc) << R"({"main":)" << c.record << "}";
    WindowState state = read_window_states(file, kSavedStateFlags)["main"];
    EXPECT_EQ(state.size.has_value(), c.size);
    EXPECT_EQ(state.position.has_value(), c.position);
  }
}

TEST(window_state, AFifoCountsAsEmptyWithoutWaitingForAWriter) {
  test::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO for reading can block until a writer comes, so the read runs on its own thread
  // while this one keeps the time.
  auto read = std::async(std::launch::async,
                         [&file] { return read_window_states(file, kSavedStateFlags); });
  bool answered = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // This has to come before the ASSERT: leaving the test destroys the future, which waits for its
  // thread. O_NONBLOCK keeps this open from blocking when no reader is there.
  if (!answered) {
    // Releases a read held in open() so that the test can end.
    close(open(file.c_str(), O_WRONLY | O_NONBLOCK));
  }
  ASSERT_TRUE(answered) << "the read waited for a writer of the FIFO";
  EXPECT_TRUE(read.get().empty());
}

TEST(window_state, WriteFailsWhereTheFolderIsMissing) {
  test::TempDir dir;
  EXPECT_FALSE(
      write_window_states(dir.path() / "missing" / kWindowStateFile, {}, kSavedStateFlags));
}

// A link planted at the temporary name is replaced, not written through.
TEST(window_state, ALinkAtTheTemporaryNameIsLeftAlone) {
  test::TempDir dir;
  auto file = dir.path() / kWindowStateFile;
  // Grows with each call of the lambda, so a matching width shows that this write, not an earlier
  // one, was read back.
  int width = 100;
  test::expect_links_left_alone(dir.path() / ".window-state.json.tmp", [&] {
    WindowStates states;
    states["main"] = WindowState{WindowState::Size{++width, 700}, std::nullopt, false, false};
    ASSERT_TRUE(write_window_states(file, states, kSavedStateFlags));
    WindowStates back = read_window_states(file, kSavedStateFlags);
    ASSERT_TRUE(back["main"].size);
    EXPECT_EQ(back["main"].size->width, width);
  });
}

// A restored window keeps its place while its title bar is on a screen; otherwise it moves the
// least it must onto the nearest screen, whole where it fits.
TEST(window_state, ARestoredWindowHasItsTitleBarOnAScreen) {
  const std::vector<ScreenArea> one = {{0, 0, 1600, 1000}};
  const std::vector<ScreenArea> two = {{0, 0, 1600, 1000}, {1600, 0, 1280, 1024}};
  const WindowState::Size size{1100, 700};
  // A window that is off to the bottom right ends flush with the screen's edges: at 1600 - 1100 =
  // 500 and 1000 - 700 = 300 on the first, at 1600 + 1280 - 1100 = 1780 and 1024 - 700 = 324 on
  // the second. With 100 pixels of its width on the screen it keeps its place, with 50 it moves.
  // Without screens the saved place comes back as it was.
  struct Case {
    const char* what;
    std::vector<ScreenArea> screens;
    WindowState::Position saved;
    WindowState::Size size;
    int x, y;
  } cases[] = {
      {"on the screen", one, {40, 30}, size, 40, 30},
      {"far off at the top left", one, {-5000, -5000}, size, 0, 0},
      {"far off at the bottom right", one, {5000, 5000}, size, 500, 300},
      {"partly off, title bar reachable", one, {1500, 900}, size, 1500, 900},
      {"title bar above the screen", one, {100, -10}, size, 100, 0},
      {"title bar below the screen", one, {100, 990}, size, 100, 300},
      {"too little of the title bar", one, {1550, 100}, size, 500, 100},
      {"larger than the screen", one, {-5000, -5000}, {2000, 1200}, 0, 0},
      {"on the second screen", two, {2000, 900}, size, 2000, 900},
      {"off beyond the second screen", two, {5000, 5000}, size, 1780, 324},
      {"between the screens, above", two, {1200, -500}, size, 500, 0},
      {"no screens known", {}, {-5000, -5000}, size, -5000, -5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WindowState::Position placed = placed_on_screen(c.saved, c.size, c.screens);
    EXPECT_EQ(placed.x, c.x);
    EXPECT_EQ(placed.y, c.y);
  }
}

}  // namespace
}  // namespace zc::shell
