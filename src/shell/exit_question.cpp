#include "shell/exit_question.h"

#include "shell/gcallback.h"

namespace zc::shell {

ExitQuestion::ExitQuestion(GtkWindow* parent, std::function<void()> on_yes)
    : parent_(parent), on_yes_(std::move(on_yes)) {}

ExitQuestion::~ExitQuestion() {
  if (dialog_ != nullptr) {
    gtk_widget_destroy(dialog_);
  }
}

void ExitQuestion::ask(std::optional<ExitQuestionText> text, Responder respond) {
  if (text) {
    text_ = std::move(*text);
  }
  if (respond) {
    waiting_.push_back(std::move(respond));
  }
  if (dialog_ != nullptr) {
    gtk_window_present(GTK_WINDOW(dialog_));
    return;
  }
  dialog_ = gtk_message_dialog_new(parent_, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_YES_NO,
                                   "%s", text_.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog_), text_.title.c_str());
  g_signal_connect(dialog_, "response", as_callback(+[](GtkDialog*, gint response, gpointer data) {
                     static_cast<ExitQuestion*>(data)->answered(response == GTK_RESPONSE_YES);
                   }),
                   this);
  gtk_widget_show(dialog_);
}

void ExitQuestion::answered(bool yes) {
  gtk_widget_destroy(dialog_);
  dialog_ = nullptr;
  for (Responder& respond : std::exchange(waiting_, {})) {
    respond(true, yes);
  }
  if (yes) {
    on_yes_();
  }
}

}  // namespace zc::shell
