#include "shell/capabilities.h"

#include <fnmatch.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace zc::shell {
namespace {

using nlohmann::json;

// States of the automaton for one position of the text; a scope's patterns need few.
constexpr std::size_t kDfaWorkspace = 1024;

std::vector<std::string> text_list(const json& value) {
  return value.get<std::vector<std::string>>();
}

bool glob_matches(const std::string& pattern, const std::string& text) {
  return fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

std::string expand_app_data(std::string pattern, const std::string& app_data_dir) {
  constexpr std::string_view kVariable = "$APPDATA";
  for (auto at = pattern.find(kVariable); at != std::string::npos;
       at = pattern.find(kVariable, at + app_data_dir.size())) {
    pattern.replace(at, kVariable.size(), app_data_dir);
  }
  return pattern;
}

bool any_glob(const std::vector<std::string>& patterns, const std::string& path,
              const std::string& app_data_dir) {
  for (const std::string& pattern : patterns) {
    if (glob_matches(expand_app_data(pattern, app_data_dir), path)) {
      return true;
    }
  }
  return false;
}

// Whether `pattern` matches the whole of `text`, or none when it cannot be told within the
// bounds. The automaton reads the text once and follows every way through the pattern side by
// side in a fixed workspace, so its work grows with the text's length alone and no stack grows
// with it; a pattern that it cannot run, or that needs more states at once than the workspace
// holds, is not told.
std::optional<bool> whole_match(const std::string& pattern, const std::string& text) {
  pcre2_compile_context* compile = pcre2_compile_context_create(nullptr);
  pcre2_set_newline(compile, PCRE2_NEWLINE_ANY);  // "." stops at every line end
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                    PCRE2_UTF | PCRE2_ANCHORED | PCRE2_ENDANCHORED, &error, &offset, compile);
  pcre2_compile_context_free(compile);
  if (code == nullptr) {
    return std::nullopt;
  }
  pcre2_match_data* match = pcre2_match_data_create(1, nullptr);
  std::vector<int> workspace(kDfaWorkspace);
  int found = pcre2_dfa_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0,
                              match, nullptr, workspace.data(), workspace.size());
  pcre2_match_data_free(match);
  pcre2_code_free(code);
  if (found == PCRE2_ERROR_NOMATCH) {
    return false;
  }
  return found >= 0 ? std::optional<bool>(true) : std::nullopt;
}

// Whether one of the patterns matches the whole text; a pattern that cannot be told counts as
// `untold`.
bool any_regex(const std::vector<std::string>& patterns, const std::string& text, bool untold) {
  for (const std::string& pattern : patterns) {
    if (whole_match(pattern, text).value_or(untold)) {
      return true;
    }
  }
  return false;
}

}  // namespace

Capabilities read_capabilities(const json& doc) {
  Capabilities caps;
  caps.windows = text_list(doc.at("windows"));
  caps.local = doc.at("local").get<bool>();
  for (const auto& [name, scope] : doc.at("scopes").items()) {
    caps.scopes[name] = Scope{text_list(scope.at("allow")), text_list(scope.at("deny"))};
  }
  const json& sets = doc.at("scopeSets");
  for (const std::string& entry : text_list(doc.at("permissions"))) {
    auto set = sets.find(entry);
    if (set == sets.end()) {
      caps.operations.insert(entry);
      continue;
    }
    // A scope set widens the scope it names; granting it twice changes nothing.
    Scope& scope = caps.scopes[set->at("scope").get<std::string>()];
    for (std::string pattern : text_list(set->at("allow"))) {
      if (std::find(scope.allow.begin(), scope.allow.end(), pattern) == scope.allow.end()) {
        scope.allow.push_back(std::move(pattern));
      }
    }
  }
  if (caps.windows.empty()) {
    throw std::invalid_argument("the capability applies to no window");
  }
  return caps;
}

bool is_granted(const Capabilities& caps, const Caller& caller, std::string_view operation) {
  if (!caller.local_origin || !caps.local) {
    return false;
  }
  if (caps.operations.find(std::string(operation)) == caps.operations.end()) {
    return false;
  }
  std::string label(caller.window);
  for (const std::string& pattern : caps.windows) {
    if (glob_matches(pattern, label)) {
      return true;
    }
  }
  return false;
}

const Scope* scope_for(const Capabilities& caps, std::string_view operation) {
  if (auto own = caps.scopes.find(operation); own != caps.scopes.end()) {
    return &own->second;
  }
  auto dot = operation.find('.');
  if (auto service = caps.scopes.find(operation.substr(0, dot)); service != caps.scopes.end()) {
    return &service->second;
  }
  return nullptr;
}

bool path_in_scope(const Scope& scope, const std::string& path, const std::string& app_data_dir) {
  // ".." segments must not lead out of a narrower scope.
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  return any_glob(scope.allow, normal, app_data_dir) && !any_glob(scope.deny, normal, app_data_dir);
}

bool url_in_scope(const Scope& scope, const std::string& url) {
  return url.size() <= kMaxUrlBytes && any_regex(scope.allow, url, false) &&
         !any_regex(scope.deny, url, true);
}

}  // namespace zc::shell
