#pragma once
// The window's exit question: a native Yes/No box whose Yes ends the program through the shell,
// whatever has become of the page that asked meanwhile. One question at a time: asking while it
// is open brings it to the front, and every asker hears the one answer.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "dispatcher.h"

namespace zc::shell {

struct ExitQuestionText {
  std::string title;
  std::string message;
};

class ExitQuestion {
 public:
  ExitQuestion(GtkWindow* parent, std::function<void()> on_yes);
  ~ExitQuestion();
  ExitQuestion(const ExitQuestion&) = delete;
  ExitQuestion& operator=(const ExitQuestion&) = delete;

  // Asks with `text`, kept for the questions after it, or with the last texts given (English
  // ones before any); `respond`, when set, hears true for Yes.
  void ask(std::optional<ExitQuestionText> text, Responder respond);
  bool is_open() const { return dialog_ != nullptr; }

 private:
  void answered(bool yes);

  GtkWindow* parent_;
  std::function<void()> on_yes_;
  ExitQuestionText text_{"Confirm", "Are you sure you want to exit the application?"};
  GtkWidget* dialog_ = nullptr;
  std::vector<Responder> waiting_;
};

}  // namespace zc::shell
