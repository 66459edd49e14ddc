#include "bench_home.h"

#include <cstdlib>

#include "local/init_log.h"

namespace zc::bench {

BenchHome::BenchHome() {
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    setenv(name, (home_.path() / name).c_str(), 1);
  }
  unsetenv("TAURI_APP_WORK_DIR");
  helpers_.emplace();
  init_logging(helpers_->work_dir().string());
}

}  // namespace zc::bench
