#pragma once
// The settings section: restarting Steam games after a proxy start, the
// user's own executables, and the local proxy's address with its copy button.
// It stores nothing: every change goes to the dashboard state by a callback
// and comes back as an input.

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <functional>

#include "desktop/app/view/dashboard/dashboard_inputs.h"
#include "desktop/app/view/pieces.h"

namespace tarvo::app {

inline constexpr const char* kLocalProxyAddress = "127.0.0.1:20808";

// Puts text on the clipboard and answers whether the platform took it.
using ClipboardWriter = std::function<void(const QString& text, std::function<void(bool ok)> done)>;
// The system clipboard: the text is set and read back; a clipboard that is
// missing or does not hold the text afterwards is a failure.
ClipboardWriter SystemClipboard();

class SettingsSection : public QScrollArea {
 public:
  // messages: where the copy's outcome is shown (the dashboard, which lives
  // as long as the signed-in view does).
  SettingsSection(QWidget* messages, ClipboardWriter clipboard, QWidget* parent = nullptr);

  void setInputs(const DashboardInputs& in, const DashboardCallbacks& callbacks);
  // Copies the address; the outcome goes to the bottom of the window while the
  // messages widget still exists.
  void _copyProxyAddress();

  QAbstractButton* autoRestart() const { return auto_restart_; }
  QPushButton* filesButton() const { return files_; }
  QLabel* noFiles() const { return no_files_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* copyButton() const { return copy_; }
  dash::Notice* notice() const { return notice_; }
  QDialog* listDialog() const { return list_dialog_; }

 private:
  DashboardInputs in_;
  DashboardCallbacks callbacks_;
  QPointer<QWidget> messages_;
  ClipboardWriter clipboard_;
  QAbstractButton* auto_restart_;
  QPushButton* files_;
  QLabel* no_files_;
  QPushButton* add_;
  QPushButton* copy_;
  dash::Notice* notice_;
  QPointer<QDialog> list_dialog_;
};

}  // namespace tarvo::app
