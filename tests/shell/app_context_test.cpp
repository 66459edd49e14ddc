#include "shell/app_context.h"

#include <gtest/gtest.h>

namespace zc::shell {
namespace {

TEST(app_context, CompiledConfiguration) {
  AppContext context = build_app_context(embedded_asset_table());
  EXPECT_EQ(context.product_name, "ZephyrCast");
  EXPECT_EQ(context.version, ZC_APP_VERSION);
  EXPECT_EQ(context.version, "1.7.2");
  EXPECT_EQ(context.identifier, "com.quandrell.zephyr-cast");
  EXPECT_EQ(context.asset_scope, std::vector<std::string>{"**"});
  ASSERT_EQ(context.windows.size(), 1u);
  const WindowConfig* main = find_window(context, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(main->create);
  EXPECT_FALSE(main->visible);
  EXPECT_FALSE(main->decorations);
  EXPECT_TRUE(main->maximized);
  EXPECT_TRUE(main->resizable);
  EXPECT_EQ(main->url, "index.html");
  EXPECT_EQ(main->title, "Zephyr Cast");
  EXPECT_EQ(main->width, 1024);
  EXPECT_EQ(main->height, 768);
  EXPECT_EQ(main->min_width, 960);
  EXPECT_EQ(main->min_height, 600);
  EXPECT_EQ(find_window(context, "Main"), nullptr);
  const auto& endpoints = context.updater.at("endpoints");
  ASSERT_EQ(endpoints.size(), 1u);
  std::string endpoint = endpoints[0].get<std::string>();
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_NE(endpoint.find("/front-api/check_update?app=zephyrcast"), std::string::npos);
  EXPECT_EQ(context.updater.at("pubkey").get<std::string>().size(), 152u);
}

TEST(app_context, ConstantsThatDoNotParseStopTheBuild) {
  std::string good(app_config_text());
  struct Case {
    const char* what;
    std::string config;
  };
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const Case cases[] = {
      {"version", with("\"version\": \"1.7.2\"", "\"version\": \"1.7\"")},
      {"version text", with("\"version\": \"1.7.2\"", "\"version\": \"v1.7.2\"")},
      {"window without label", with("\"label\": \"main\",", "")},
      {"not json", good.substr(0, good.size() / 2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_ANY_THROW(read_app_context(c.config, capabilities_text(), {}));
  }
}

}  // namespace
}  // namespace zc::shell
