#pragma once
// What the page may call of the shell's own services: the grants compiled from
// config/capabilities.json, and the scopes that some services check their argument against.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zc::shell {

struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Capabilities {
  std::vector<std::string> windows;  // window label patterns the grants apply to
  bool local = false;                // whether the locally served page may call
  std::set<std::string> operations;  // "window.show", "fs.read_dir", ...
  // By operation ("opener.open_url") or by service ("fs"); an operation's own scope wins.
  std::map<std::string, Scope, std::less<>> scopes;
};

// Who is calling: the label of the window and whether the page is our own local page.
struct Caller {
  std::string_view window;
  bool local_origin = false;
};

// Reads the grants; throws nlohmann::json::exception or std::invalid_argument on data that
// does not fit (the data is compiled in, so this is a build fault).
Capabilities read_capabilities(const nlohmann::json& doc);

bool is_granted(const Capabilities& caps, const Caller& caller, std::string_view operation);

// The scope of an operation, or null when it has none.
const Scope* scope_for(const Capabilities& caps, std::string_view operation);

// Whether an absolute path lies in a scope of glob patterns ("**" matches every path);
// "$APPDATA" in a pattern stands for the application-data folder. Deny patterns win.
bool path_in_scope(const Scope& scope, const std::string& path, const std::string& app_data_dir);

// The longest address that is matched at all, in bytes: a handler receives the address on
// its command line, which Windows bounds at 32,767 characters.
inline constexpr std::size_t kMaxUrlBytes = 32767;

// Whether an address of at most kMaxUrlBytes matches one of a scope's regular expressions
// whole and none of its denials.
bool url_in_scope(const Scope& scope, const std::string& url);

}  // namespace zc::shell
