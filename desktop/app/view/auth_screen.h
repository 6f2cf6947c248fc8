#pragma once
// The sign-in screen: e-mail and password (with an e-mail code for a new
// device) or a one-time code made in the account portal. It shows the session
// state and calls its operations; the shell replaces it once signed in.

#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "desktop/app/brand/brand.h"
#include "desktop/app/data/providers/auth_notifier.h"
#include "desktop/app/view/ticker.h"

class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace tarvo::app {

// Opens an address in the desktop's browser; false when nothing opened it.
using UrlLauncher = std::function<bool(const QUrl&)>;

// Field checks: the error text, none when valid.
std::optional<QString> _validateEmail(const QString& text);
std::optional<QString> _validateRequired(const QString& text);
std::optional<QString> _validateEightDigitCode(const QString& text);
std::optional<QString> _validateSixDigitCode(const QString& text);
// The first character, "•••" and the rest from the "@" on.
QString _maskedEmail(const QString& email);

class AuthScreen : public brand::BrandBackground {
 public:
  enum class LoginMode { email, websiteCode };

  AuthScreen(AuthNotifier& auth, UrlLauncher launcher, TickerFactory tickers = QtTickers(),
             QWidget* parent = nullptr);
  ~AuthScreen() override;

  // The column's side margin for a screen width.
  static int ColumnMargin(int width);

  // The reactions to a new session state (previous: none at the first).
  void applyState(const AuthState* previous, const AuthState& next);

  LoginMode mode() const { return mode_; }
  bool obscurePassword() const { return obscure_password_; }
  int resendCooldown() const { return resend_cooldown_; }
  bool cooldownTicking() const { return cooldown_->active(); }
  bool inCodeStep() const { return state_.transactionId.has_value(); }
  QWidget* column() const { return column_; }

  void _selectMode(LoginMode mode);
  void _submitEmail();
  void _submitSiteCode();
  void _submitEmailCode();
  void _resendEmailCode();
  void _startResendCooldown(int seconds);

 private:
  struct Field {
    QLineEdit* edit = nullptr;
    QLabel* error = nullptr;
  };
  Field MakeField(QWidget* parent, QVBoxLayout* into, const QString& label, const char* id);
  void DigitsOnly(QLineEdit* edit, int max);
  bool Validate(Field& f, const std::optional<QString>& error);
  void DropFocus();
  void OpenUrl(const QUrl& url, const QString& failure);
  void Render();

  AuthNotifier& auth_;
  UrlLauncher launcher_;
  std::unique_ptr<Ticker> cooldown_;
  AuthState state_;
  LoginMode mode_ = LoginMode::email;
  bool obscure_password_ = true;
  int resend_cooldown_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  QScrollArea* scroll_;
  QWidget* page_;
  QVBoxLayout* page_layout_;
  QWidget* column_;
  QLabel* headline_;
  QLabel* subtitle_;
  QStackedWidget* panes_;
  // Login options.
  QPushButton* seg_email_;
  QPushButton* seg_code_;
  QWidget* email_form_;
  QWidget* site_form_;
  Field email_, password_, site_code_;
  QAction* eye_;
  QPushButton* forgot_;
  brand::BrandGradientButton* email_submit_;
  brand::BrandGradientButton* site_submit_;
  brand::AuthFeedback* options_feedback_;
  QPushButton* open_site_;
  QLabel* site_note_;
  // The e-mail code step.
  QLabel* code_text_;
  Field email_code_;
  brand::AuthFeedback* code_feedback_;
  brand::BrandGradientButton* code_submit_;
  QPushButton* resend_;
  QPushButton* change_;
};

}  // namespace tarvo::app
