#pragma once
// A signal handler from a captureless lambda: as_callback(+[](GtkWidget*, gpointer) {...}).
// Unlike G_CALLBACK it is no macro, so commas inside the lambda need no extra parentheses.

#include <glib-object.h>

namespace zc::shell {

template <class F>
GCallback as_callback(F* function) {
  return reinterpret_cast<GCallback>(function);
}

}  // namespace zc::shell
