#include "shell/mime_type.h"

#include <gtest/gtest.h>

namespace zc::shell {
namespace {

TEST(mime_type, ByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-BC46o3XQ.js", "text/javascript; charset=utf-8"},
      {"/assets/index-DOLdAEDo.css", "text/css; charset=utf-8"},
      {"/assets/app-icon-olNJ0IBl.png", "image/png"},
      {"/favicon.svg", "image/svg+xml"},
      {"/fonts/fa-solid.woff2", "font/woff2"},
      {"/home/u/My Clip.MP4", "video/mp4"},
      {"/v/a.webm", "video/webm"},
      {"/v/a.mkv", "video/x-matroska"},
      {"/v/a.mov", "video/quicktime"},
      {"/v/a.avi", "video/x-msvideo"},
      {"/v/a.flv", "video/x-flv"},
      {"/m/a.mp3", "audio/mpeg"},
      {"/m/a.Flac", "audio/flac"},
      {"/w/logo.JPEG", "image/jpeg"},
      {"/a.b/noext", "application/octet-stream"},
      {"/a/.hidden", "application/octet-stream"},
      {"/a/file.unknown", "application/octet-stream"},
      {"/a/trailing.", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mime_type_for(c.path), c.type);
  }
}

}  // namespace
}  // namespace zc::shell
