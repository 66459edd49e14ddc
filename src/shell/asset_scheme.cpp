#include "shell/asset_scheme.h"

#include <fmt/format.h>

#include "base/log.h"
#include "shell/mime_type.h"

namespace zc::shell {
namespace {

constexpr std::string_view kLogTarget = "zephyr_cast::asset_scheme";

void finish(WebKitURISchemeRequest* request, GBytes* bytes, int status, const char* reason,
            const char* type) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  // The media type alone; parameters such as the charset are not part of it here.
  std::string_view media(type);
  media = media.substr(0, media.find(';'));
  webkit_uri_scheme_response_set_content_type(response, std::string(media).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  AssetTable table = *static_cast<const AssetTable*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") {
    path = "/index.html";
  }
  const EmbeddedAsset* asset = find_asset(table, path);
  if (asset == nullptr) {
    GBytes* empty = g_bytes_new(nullptr, 0);
    finish(request, empty, 404, "Not Found", "text/plain");
    g_bytes_unref(empty);
    return;
  }
  auto content = decompress_asset(*asset);
  if (!content) {
    LOG_ERROR("{}", content.error());
    GBytes* empty = g_bytes_new(nullptr, 0);
    finish(request, empty, 500, "Internal Server Error", "text/plain");
    g_bytes_unref(empty);
    return;
  }
  auto* owned = new std::string(std::move(content).value());
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  std::string type(mime_type_for(path));
  finish(request, bytes, 200, "OK", type.c_str());
  g_bytes_unref(bytes);
}

}  // namespace

std::string page_url(std::string_view file) {
  return fmt::format("{}/{}", kPageOrigin, file);
}

bool is_page_url(std::string_view url) {
  return url.size() > kPageOrigin.size() && url.substr(0, kPageOrigin.size()) == kPageOrigin &&
         url[kPageOrigin.size()] == '/';
}

void register_asset_scheme(WebKitWebContext* context, AssetTable table) {
  auto* kept = new AssetTable(table);  // lives as long as the context
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), serve, kept,
                                         [](gpointer t) { delete static_cast<AssetTable*>(t); });
}

}  // namespace zc::shell
