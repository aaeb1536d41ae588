/*
 * Shows file choosers and a two-button question dialog without blocking, and hands each answer to
 * a callback. Every dialog shown gets a heap Open that holds a reference to the dialog, its
 * completion callback and its "response" handler. The Open stays listed in the shared set open_
 * until it is answered. A response handler takes ownership of the Open, removes it from the set
 * and disconnects it, then lets the dialog go before calling the callback. The destructor destroys
 * and frees whatever is still listed, so each Open is freed by either its handler or the
 * destructor.
 */
#include "framework/gtk/dialogs.h"

#include <gtk/gtk.h>

#include "framework/gtk/gobject_ptr.h"
#include "framework/gtk/window.h"

namespace framework::gtk {

// One dialog on screen and the answer it owes. Registered with its GtkDialogs until answered.
struct GtkDialogs::Open {
  // Weak, so an Open does not keep the set alive; forget() does nothing once the set is gone.
  std::weak_ptr<std::set<Open*>> registry;
  GObjectPtr<GObject> dialog;  // a GtkFileChooserNative or a GtkMessageDialog
  // Chooses how the destructor closes the dialog: gtk_native_dialog_destroy for a chooser,
  // gtk_widget_destroy for a message dialog.
  bool native = false;
  SignalHandlers signals;  // "response", carrying this
  // Only the callback that matches the dialog's kind is set; the other stays empty.
  std::function<void(std::optional<std::string>)> path_done;
  std::function<void(bool)> alert_done;

  void forget() {
    if (auto set = registry.lock()) set->erase(this);
  }
};

namespace {

using Open = GtkDialogs::Open;

// A null parent gives a dialog with no transient parent.
GtkWindow* parent_of(const WindowPtr& parent) {
  return parent ? native_window(*parent) : nullptr;
}

void on_path_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // The Open was allocated by show_chooser and passed as signal data; wrapping it here frees it
  // when the handler returns.
  std::unique_ptr<Open> open(static_cast<Open*>(data));
  open->forget();
  // Stays nullopt for a cancel or a close, and when GTK returns no local file name.
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autofree gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (file) path = file;
  }
  open->signals.disconnect_all();
  auto done = std::move(open->path_done);
  // GTK goes on using the dialog after the signal: drop the reference once it is done.
  unref_when_idle(std::move(open->dialog));
  // The callback runs last, after the Open has left the registry and its handler is disconnected,
  // so it may open another dialog or destroy the GtkDialogs without reaching this one.
  done(std::move(path));
}

// Shows a chooser; takes over its reference.
void show_chooser(const std::shared_ptr<std::set<Open*>>& registry, GtkFileChooserNative* chooser,
                  std::function<void(std::optional<std::string>)> done) {
  // Modal over the transient parent that local_chooser set.
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* open = new Open{.registry = registry,
                        .dialog = GObjectPtr<GObject>::adopt(G_OBJECT(chooser)),
                        .native = true,
                        .signals = {},
                        .path_done = std::move(done),
                        .alert_done = {}};
  // The Open is the handler's data. From here on it belongs to on_path_response, or to the
  // destructor if no response comes.
  open->signals.connect(chooser, "response", G_CALLBACK(on_path_response), open);
  registry->insert(open);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void on_alert_response(GtkDialog* dialog, gint response, gpointer data) {
  // Takes ownership of the Open that confirm passed as signal data.
  std::unique_ptr<Open> open(static_cast<Open*>(data));
  open->forget();
  open->signals.disconnect_all();
  auto done = std::move(open->alert_done);
  // The Open still holds its own reference, so the object stays valid until the unique_ptr drops
  // it at return.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Only the ok button answers true; the cancel button, closing the window or any other response
  // answers false.
  done(response == GTK_RESPONSE_ACCEPT);
}

// A chooser over `parent` that shows local files only and may make folders; "_Cancel" declines.
GtkFileChooserNative* local_chooser(const std::string& title, const WindowPtr& parent,
                                    GtkFileChooserAction action, const char* accept) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), parent_of(parent), action, accept, "_Cancel");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_create_folders(files, TRUE);
  gtk_file_chooser_set_local_only(files, TRUE);
  return chooser;
}

}  // namespace

GtkDialogs::~GtkDialogs() {
  // Moving the set out leaves open_ empty and walks a local copy while the dialogs are destroyed.
  auto open = std::move(*open_);
  for (Open* o : open) {
    // Disconnected first so that no response handler runs for this dialog; its answer is never
    // given.
    o->signals.disconnect_all();
    if (o->native) {
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(o->dialog.get()));
    } else {
      gtk_widget_destroy(GTK_WIDGET(o->dialog.get()));
    }
    // Frees the Open, and through its GObjectPtr drops the reference to the dialog.
    delete o;
  }
}

void GtkDialogs::pick_folder(const FolderPick& pick, const WindowPtr& parent,
                             std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser =
      local_chooser(pick.title, parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Open");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(files, FALSE);
  if (pick.start_folder) gtk_file_chooser_set_current_folder(files, pick.start_folder->c_str());
  show_chooser(open_, chooser, std::move(done));
}

void GtkDialogs::pick_save_path(const SavePick& pick, const WindowPtr& parent,
                                std::function<void(std::optional<std::string>)> done) {
  GtkFileChooserNative* chooser = local_chooser(pick.title, parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
  GtkFileChooser* files = GTK_FILE_CHOOSER(chooser);
  // GTK asks the user before accepting a path that names an existing file.
  gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
  if (pick.folder) gtk_file_chooser_set_current_folder(files, pick.folder->c_str());
  gtk_file_chooser_set_current_name(files, pick.suggested_name.c_str());
  show_chooser(open_, chooser, std::move(done));
}

void GtkDialogs::confirm(const Alert& alert, const WindowPtr& parent, std::function<void(bool)> done) {
  GtkWidget* dialog = gtk_message_dialog_new(parent_of(parent), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", alert.title.c_str());
  // An empty message adds no secondary text, so only the title shows.
  if (!alert.message.empty())
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), alert.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), alert.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
  // Pressing Enter gives the ok button's response.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // GTK owns the window until it is destroyed; the answer keeps a reference of its own.
  auto* open = new Open{.registry = open_,
                        .dialog = GObjectPtr<GObject>::ref(G_OBJECT(dialog)),
                        .native = false,
                        .signals = {},
                        .path_done = {},
                        .alert_done = std::move(done)};
  open->signals.connect(dialog, "response", G_CALLBACK(on_alert_response), open);
  open_->insert(open);
  gtk_widget_show_all(dialog);
}

}  // namespace framework::gtk
