#include "shell/capabilities.h"

#include <gtest/gtest.h>

#include "shell/app_context.h"
#include "shell/page_services.h"

namespace zc::shell {
namespace {

const Capabilities& compiled() {
  static const Capabilities caps = read_capabilities(nlohmann::json::parse(capabilities_text()));
  return caps;
}

TEST(capabilities, GrantsByOperationWindowAndOrigin) {
  struct Case {
    const char* cmd;
    const char* window;
    bool local;
    bool granted;
  };
  const Case cases[] = {
      // what the page uses
      {"shell:window.show", "main", true, true},
      {"shell:window.minimize", "main", true, true},
      {"shell:window.toggle_maximize", "main", true, true},
      {"shell:window.is_maximized", "main", true, true},
      {"shell:window.start_dragging", "main", true, true},
      {"shell:window.set_background_color", "main", true, true},
      {"shell:window.set_theme", "main", true, true},
      {"shell:event.emit", "main", true, true},
      {"shell:process.exit", "main", true, true},
      {"shell:process.ask_exit", "main", true, true},
      {"shell:dialog.open", "main", true, true},
      {"shell:dialog.message", "main", true, true},
      {"shell:menu.popup", "main", true, true},
      {"shell:clipboard.read_text", "main", true, true},
      {"shell:clipboard.write_text", "main", true, true},
      {"shell:path.app_data_dir", "main", true, true},
      {"shell:fs.read_dir", "main", true, true},
      {"shell:fs.copy_file", "main", true, true},
      {"shell:fs.remove", "main", true, true},
      {"shell:fs.mkdir", "main", true, true},
      {"shell:fs.exists", "main", true, true},
      {"shell:opener.open_url", "main", true, true},
      {"shell:app.version", "main", true, true},
      // granted as data although nothing offers it
      {"shell:tray.new", "main", true, true},
      // never granted
      {"shell:window.set_size", "main", true, false},
      {"shell:window.set_position", "main", true, false},
      {"shell:window.set_title", "main", true, false},
      {"shell:window.set_decorations", "main", true, false},
      {"shell:window.set_fullscreen", "main", true, false},
      {"shell:window.set_always_on_top", "main", true, false},
      {"shell:fs.scope.app", "main", true, false},  // a scope set, not an operation
      {"shell:Window.show", "main", true, false},
      // from elsewhere
      {"shell:window.show", "other", true, false},
      {"shell:window.show", "main2", true, false},
      {"shell:window.show", "main", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    SCOPED_TRACE(c.window);
    EXPECT_EQ(is_granted(compiled(), Caller{c.window, c.local}, grant_for(c.cmd)), c.granted);
  }
}

TEST(capabilities, CompiledGrantsCount167OperationsAndTheScopeSets) {
  EXPECT_EQ(compiled().operations.size(), 167u);
  const Scope* fs = scope_for(compiled(), "fs.copy_file");
  ASSERT_NE(fs, nullptr);
  EXPECT_EQ(fs->allow, (std::vector<std::string>{"**", "**/*", "/**/*", "$APPDATA", "$APPDATA/*",
                                                 "$APPDATA/**"}));
}

TEST(capabilities, FileSystemScopeCoversEveryPath) {
  const Scope* fs = scope_for(compiled(), "fs.read_dir");
  ASSERT_NE(fs, nullptr);
  for (const char* path : {"/", "/etc/passwd", "/media/usb/My Videos/a b.mp4", "/home/u/.x"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(path_in_scope(*fs, path, "/home/u/.local/share/app"));
  }
}

TEST(capabilities, NarrowPathScopes) {
  const Scope scope{{"$APPDATA/**", "/media/*.mp4"}, {"$APPDATA/secret*"}};
  struct Case {
    const char* path;
    bool allowed;
  };
  const Case cases[] = {
      {"/data/app/tmp/a.mp4", true},       {"/data/app/secret.json", false},
      {"/data/app/../other/a.mp4", false}, {"/data/app/tmp/../../other", false},
      {"/media/clip.mp4", true},           {"/media/clip.mkv", false},
      {"/data/application/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_in_scope(scope, c.path, "/data/app"), c.allowed);
  }
}

TEST(capabilities, OpenRuleTakesWebMailAndPhoneAddressesOnly) {
  const Scope* opener = scope_for(compiled(), "opener.open_url");
  ASSERT_NE(opener, nullptr);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://zephyrcast.app/download", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:123456", true},
      {"https://", false},
      {"https://x", false},
      {"file:///etc/passwd", false},
      {"/home/u/video.mp4", false},
      {"zc://localhost/index.html", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/file", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_in_scope(*opener, c.url), c.allowed);
  }
  // A line break ends what the rule's "." takes; a text that is not UTF-8 is no address.
  for (const char* broken : {"https://a\nb", "https://a\rb", "https://ab\n",
                             "https://a\xff"
                             "b"}) {
    SCOPED_TRACE(broken);
    EXPECT_FALSE(url_in_scope(*opener, broken));
  }
  const Scope* run = scope_for(compiled(), "opener.execute");
  ASSERT_NE(run, nullptr);
  EXPECT_FALSE(url_in_scope(*run, "https://example.com"));
}

TEST(capabilities, LongAddressesAreMatchedToTheBoundAndRefusedBeyondIt) {
  const Scope* opener = scope_for(compiled(), "opener.open_url");
  ASSERT_NE(opener, nullptr);
  const std::string web = "https://zephyrcast.app/";
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {web + std::string(kMaxUrlBytes - web.size(), 'a'), true},
      {web + std::string(kMaxUrlBytes - web.size() + 1, 'a'), false},
      {web + std::string(100'000, 'a'), false},
      {web + std::string(1 << 20, 'a'), false},
      // A rule that backtracks over the whole text before it fails: refused just the same.
      {"https://" + std::string(kMaxUrlBytes - 9, 'a') + "\n", false},
      {"https://" + std::string(kMaxUrlBytes - 8, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.size());
    EXPECT_EQ(url_in_scope(*opener, c.url), c.allowed);
  }
}

TEST(capabilities, AnAddressThatARuleCannotTellIsRefused) {
  // A rule whose ways through a long text outgrow the matcher's bound, as an allowance and as a
  // denial; and a rule that cannot be read.
  const std::string wide = R"(^(https?://\w+).+)";
  const std::string long_url = "https://" + std::string(4000, 'a');
  struct Case {
    Scope scope;
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {{{wide}, {}}, "https://example.com", true},
      {{{wide}, {}}, long_url, false},
      {{{".*"}, {wide}}, "https://example.com", false},
      {{{".*"}, {wide}}, long_url, false},
      {{{".*"}, {wide}}, "mailto:x", true},
      {{{"(unclosed"}, {}}, "https://example.com", false},
      {{{".*"}, {"(unclosed"}}, "https://example.com", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 40));
    EXPECT_EQ(url_in_scope(c.scope, c.url), c.allowed);
  }
}

}  // namespace
}  // namespace zc::shell
