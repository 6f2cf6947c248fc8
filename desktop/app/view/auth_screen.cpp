/*
 * Shows the sign-in screen as two panes, one with the login options (email form or site code form)
 * and one for the emailed code. Input is checked locally, then handed to auth_; the outcome of a
 * login comes back not through its completion callback but through the listener, which runs
 * applyState and then Render. What is visible follows from state_, mode_, obscure_password_ and
 * resend_cooldown_, so code that changes one of them must end in Render. The countdown for sending
 * the code again runs on cooldown_, apart from the auth state.
 */
#include "desktop/app/view/auth_screen.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "desktop/app/data/services/auth_api.h"

namespace tarvo::app {

using brand::Glyph;

std::optional<QString> _validateEmail(const QString& text) {
  static const QRegularExpression shape(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
  const QString t = text.trimmed();
  if (t.isEmpty()) return QStringLiteral("Введите email.");
  if (t.size() > 254 || !shape.match(t).hasMatch()) return QStringLiteral("Проверьте формат email.");
  return std::nullopt;
}

// Does not trim, unlike the other checks: a password made of spaces counts as filled in.
std::optional<QString> _validateRequired(const QString& text) {
  if (text.isEmpty()) return QStringLiteral("Заполните это поле.");
  return std::nullopt;
}

// The pattern is anchored at both ends: " 12345678 " passes after trimming, "1234567" and "1234
// 5678" do not. DigitsOnly already filters typing, but a code that is too short is caught here.
std::optional<QString> _validateEightDigitCode(const QString& text) {
  static const QRegularExpression eight(QStringLiteral("^\\d{8}$"));
  if (!eight.match(text.trimmed()).hasMatch()) return QStringLiteral("Введите восемь цифр с сайта.");
  return std::nullopt;
}

std::optional<QString> _validateSixDigitCode(const QString& text) {
  static const QRegularExpression six(QStringLiteral("^\\d{6}$"));
  if (!six.match(text.trimmed()).hasMatch()) return QStringLiteral("Введите код из письма — 6 цифр.");
  return std::nullopt;
}

QString _maskedEmail(const QString& email) {
  const qsizetype at = email.indexOf(QLatin1Char('@'), 1);
  if (email.isEmpty() || at < 1 || at == email.size() - 1) return email;
  return email.left(1) + QStringLiteral("•••") + email.mid(at);
}

// From 640 up the margins leave the column its 460: at 640 they are (640 - 460) / 2 = 90 each, at
// 1000 they are 270. At 639 the margin drops to 20.
int AuthScreen::ColumnMargin(int width) { return width >= 640 ? (width - 460) / 2 : 20; }

namespace {

QString PortalHost() { return QUrl(QString::fromStdString(accountPortalUri())).host(); }

// Reports its own width after the base class has handled the resize, which saves the screen an
// event filter on the page.
class ResizeAware : public QWidget {
 public:
  explicit ResizeAware(std::function<void(int)> on_width) : on_width_(std::move(on_width)) {}

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    on_width_(width());
  }

 private:
  std::function<void(int)> on_width_;
};

QFont LargeDigits() {
  QFont f = brand::Font(18, 700, 4);
  return f;
}

}  // namespace

// Builds both panes completely before it listens to auth_ or applies the first state, because
// Render touches widgets of both. An empty ticker factory falls back to a QtTicker.
AuthScreen::AuthScreen(AuthNotifier& auth, UrlLauncher launcher, TickerFactory tickers, QWidget* parent)
    : brand::BrandBackground(parent),
      auth_(auth),
      launcher_(std::move(launcher)),
      cooldown_(tickers ? tickers() : std::make_unique<QtTicker>()),
      state_(auth.state()) {
  setObjectName(QStringLiteral("auth-screen"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The keyboard moves between the controls, not onto the page itself.
  scroll_->setFocusPolicy(Qt::NoFocus);
  outer->addWidget(scroll_);
  // The margins follow the scrollable page's own width.
  page_ = new ResizeAware([this](int width) {
    // page_layout_ is looked up when the callback runs, not captured, so it may be assigned
    // further down; it has to be there before the first resize event arrives.
    const int m = ColumnMargin(width);
    page_layout_->setContentsMargins(m, 40, m, 40);
  });
  page_->setAttribute(Qt::WA_TranslucentBackground);
  scroll_->setWidget(page_);
  scroll_->viewport()->setAutoFillBackground(false);
  page_layout_ = new QVBoxLayout(page_);
  page_layout_->setContentsMargins(20, 40, 20, 40);
  column_ = new QWidget(page_);
  column_->setObjectName(QStringLiteral("auth-column"));
  column_->setMaximumWidth(460);
  page_layout_->addWidget(column_);
  page_layout_->addStretch();
  auto* col = new QVBoxLayout(column_);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(10);

  col->addWidget(new brand::BrandLogo(142, 42, column_));
  col->addSpacing(14);
  col->addWidget(new brand::EyebrowLabel(QStringLiteral("ВХОД В TARVO"), Glyph::kLock, column_));
  headline_ = brand::Text(QString(), "headlineSmall", 22, 800, column_);
  col->addWidget(headline_);
  subtitle_ = brand::Text(QString(), "bodyMedium", 11, 400, column_);
  col->addWidget(subtitle_);
  col->addSpacing(10);

  auto* card = new brand::GlassCard(column_, 22);
  col->addWidget(card);
  // The order of the addWidget calls is a contract with Render: the options are index 0, the code
  // step is index 1.
  panes_ = new QStackedWidget(card);
  card->content()->addWidget(panes_);

  // Login options.
  auto* options = new QWidget(panes_);
  auto* ol = new QVBoxLayout(options);
  ol->setContentsMargins(0, 0, 0, 0);
  ol->setSpacing(12);
  ol->addWidget(brand::Text(QStringLiteral("Выберите способ входа"), "titleMedium", 13, 700, options));
  auto* segments = new QWidget(options);
  auto* sl = new QHBoxLayout(segments);
  sl->setContentsMargins(0, 0, 0, 0);
  sl->setSpacing(0);
  seg_email_ = brand::RoleButton(QStringLiteral("По email"), "segment", segments);
  seg_code_ = brand::RoleButton(QStringLiteral("Код с сайта"), "segment", segments);
  seg_email_->setObjectName(QStringLiteral("auth-mode-email"));
  seg_code_->setObjectName(QStringLiteral("auth-mode-site-code"));
  for (auto* b : {seg_email_, seg_code_}) {
    b->setCheckable(true);
    sl->addWidget(b, 1);
  }
  seg_email_->setStyleSheet(QStringLiteral("border-top-right-radius: 0; border-bottom-right-radius: 0;"));
  seg_code_->setStyleSheet(QStringLiteral("border-top-left-radius: 0; border-bottom-left-radius: 0;"));
  seg_email_->setChecked(true);
  QObject::connect(seg_email_, &QPushButton::clicked, this, [this] { _selectMode(LoginMode::email); });
  QObject::connect(seg_code_, &QPushButton::clicked, this, [this] { _selectMode(LoginMode::websiteCode); });
  ol->addWidget(segments);

  email_form_ = new QWidget(options);
  auto* el = new QVBoxLayout(email_form_);
  el->setContentsMargins(0, 4, 0, 0);
  el->setSpacing(6);
  el->addWidget(brand::Text(QStringLiteral("Введите данные аккаунта Tarvo. Для подтверждения нового устройства мы "
                                           "пришлём одноразовый код на почту."),
                            "bodyMedium", 10, 400, email_form_));
  el->addSpacing(4);
  email_ = MakeField(email_form_, el, QStringLiteral("Email"), "auth-email-field");
  email_.edit->setPlaceholderText(QStringLiteral("name@example.com"));
  email_.edit->setMaxLength(254);
  email_.edit->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase);
  password_ = MakeField(email_form_, el, QStringLiteral("Пароль"), "auth-password-field");
  password_.edit->setEchoMode(QLineEdit::Password);
  eye_ = password_.edit->addAction(brand::GlyphIcon(Glyph::kEye, QColor(255, 255, 255, 138)),
                                   QLineEdit::TrailingPosition);
  eye_->setObjectName(QStringLiteral("auth-password-eye"));
  QObject::connect(eye_, &QAction::triggered, this, [this] {
    obscure_password_ = !obscure_password_;
    Render();
  });
  QObject::connect(email_.edit, &QLineEdit::returnPressed, this, [this] { password_.edit->setFocus(); });
  QObject::connect(password_.edit, &QLineEdit::returnPressed, this, [this] {
    // Return does not go through the button, whose action Render empties while loading, so it
    // needs its own check against a second submit.
    if (!state_.isLoading) _submitEmail();
  });
  auto* forgot_row = new QHBoxLayout;
  forgot_row->addStretch();
  forgot_ = brand::RoleButton(QStringLiteral("Забыли пароль?"), "text", email_form_);
  forgot_->setObjectName(QStringLiteral("auth-forgot-password"));
  QObject::connect(forgot_, &QPushButton::clicked, this, [this] {
    QUrl reset(QString::fromStdString(accountPortalUri()));
    // Replaces whatever fragment the portal address has, so the site opens at its #/reset-password
    // route.
    reset.setFragment(QStringLiteral("/reset-password"));
    OpenUrl(reset, QStringLiteral("Не удалось открыть восстановление пароля на сайте."));
  });
  forgot_row->addWidget(forgot_);
  el->addLayout(forgot_row);
  email_submit_ = new brand::BrandGradientButton(QStringLiteral("Продолжить по email"), Glyph::kLogin, email_form_);
  email_submit_->setObjectName(QStringLiteral("auth-email-submit"));
  el->addWidget(email_submit_);
  ol->addWidget(email_form_);

  site_form_ = new QWidget(options);
  auto* cl = new QVBoxLayout(site_form_);
  cl->setContentsMargins(0, 4, 0, 0);
  cl->setSpacing(6);
  cl->addWidget(brand::Text(QStringLiteral("Создайте одноразовый код в личном кабинете ") + PortalHost() +
                                QStringLiteral("."),
                            "bodyMedium", 10, 400, site_form_));
  cl->addSpacing(4);
  site_code_ = MakeField(site_form_, cl, QStringLiteral("Код из 8 цифр"), "auth-site-code-field");
  DigitsOnly(site_code_.edit, 8);
  QObject::connect(site_code_.edit, &QLineEdit::returnPressed, this, [this] {
    if (!state_.isLoading) _submitSiteCode();
  });
  site_submit_ = new brand::BrandGradientButton(QStringLiteral("Войти по коду"), Glyph::kLogin, site_form_);
  site_submit_->setObjectName(QStringLiteral("auth-site-code-submit"));
  cl->addSpacing(6);
  cl->addWidget(site_submit_);
  ol->addWidget(site_form_);

  options_feedback_ = new brand::AuthFeedback(options);
  options_feedback_->setObjectName(QStringLiteral("auth-options-feedback"));
  ol->addWidget(options_feedback_);
  open_site_ = brand::RoleButton(QStringLiteral("Открыть ") + PortalHost(), "text", options);
  open_site_->setObjectName(QStringLiteral("auth-open-site"));
  open_site_->setIcon(brand::GlyphIcon(Glyph::kOpenInNew, brand::Color(brand::kTextButton)));
  QObject::connect(open_site_, &QPushButton::clicked, this, [this] {
    OpenUrl(QUrl(QString::fromStdString(accountPortalUri())), QStringLiteral("Не удалось открыть сайт."));
  });
  ol->addWidget(open_site_, 0, Qt::AlignLeft);
  site_note_ = brand::Text(QStringLiteral("Код и QR действуют 5 минут и используются один раз."), "hint", 9.5, 400,
                           options);
  ol->addWidget(site_note_);
  panes_->addWidget(options);

  // The e-mail code step.
  auto* code = new QWidget(panes_);
  auto* kl = new QVBoxLayout(code);
  kl->setContentsMargins(0, 0, 0, 0);
  kl->setSpacing(10);
  auto* mail = new QLabel(code);
  mail->setPixmap(brand::GlyphPixmap(Glyph::kMail, brand::Color(brand::kAccent), 28, 2.0));
  kl->addWidget(mail);
  kl->addWidget(brand::Text(QStringLiteral("Проверьте почту"), "titleMedium", 13, 700, code));
  code_text_ = brand::Text(QString(), "bodyMedium", 10, 400, code);
  code_text_->setObjectName(QStringLiteral("auth-code-text"));
  kl->addWidget(code_text_);
  email_code_ = MakeField(code, kl, QStringLiteral("Код из письма"), "auth-email-code-field");
  DigitsOnly(email_code_.edit, 6);
  QObject::connect(email_code_.edit, &QLineEdit::returnPressed, this, [this] {
    if (!state_.isLoading) _submitEmailCode();
  });
  code_feedback_ = new brand::AuthFeedback(code);
  code_feedback_->setObjectName(QStringLiteral("auth-code-feedback"));
  kl->addWidget(code_feedback_);
  code_submit_ = new brand::BrandGradientButton(QStringLiteral("Подтвердить и войти"), Glyph::kVerified, code);
  code_submit_->setObjectName(QStringLiteral("auth-email-code-submit"));
  kl->addWidget(code_submit_);
  resend_ = brand::RoleButton(QString(), "text", code);
  resend_->setObjectName(QStringLiteral("auth-resend-code"));
  QObject::connect(resend_, &QPushButton::clicked, this, [this] { _resendEmailCode(); });
  kl->addWidget(resend_, 0, Qt::AlignHCenter);
  change_ = brand::RoleButton(QStringLiteral("Изменить email или пароль"), "outlined", code);
  change_->setObjectName(QStringLiteral("auth-change-email"));
  change_->setIcon(brand::GlyphIcon(Glyph::kBack, Qt::white));
  QObject::connect(change_, &QPushButton::clicked, this, [this] {
    // Cancelling reaches applyState through the listener. The field is emptied separately, so that
    // an old code does not greet the user at the next code step.
    auth_.cancelEmailCodeLogin();
    email_code_.edit->clear();
  });
  kl->addWidget(change_);
  panes_->addWidget(code);

  // The screen does not unregister its callback, and auth_ is held by reference and can outlive
  // it. The weak pointer expires with the screen, and the callback must test it before touching
  // any member.
  std::weak_ptr<bool> alive = alive_;
  auth_.listen([this, alive](const AuthState& previous, const AuthState& next) {
    if (alive.expired()) return;
    applyState(&previous, next);
  });
  // A null previous marks the first state, which is not a change. It matters when the screen is
  // built while a code step is already open.
  applyState(nullptr, auth_.state());
  // On the desktop the keyboard starts in the first field.
  QTimer::singleShot(0, this, [this] {
    // Checked when the timer fires, not when it is set, so a code step that has opened by then
    // keeps its own focus. With this as context, the timer is dropped if the screen goes first.
    if (!inCodeStep() && mode_ == LoginMode::email) email_.edit->setFocus();
  });
}

AuthScreen::~AuthScreen() {
  // Leaving the screen ends the countdown.
  cooldown_->stop();
}

// Stacks label, input and a hidden error line into the layout. Field just holds pointers; the
// widgets belong to parent. The buddy ties the label to its input. textEdited fires for the user's
// edits and not for setText or clear, so clearing a field from code leaves a login error standing.
AuthScreen::Field AuthScreen::MakeField(QWidget* parent, QVBoxLayout* into, const QString& label, const char* id) {
  Field f;
  auto* l = brand::Text(label, "fieldLabel", 9.5, 600, parent);
  into->addWidget(l);
  f.edit = new QLineEdit(parent);
  f.edit->setObjectName(QString::fromLatin1(id));
  f.edit->setAccessibleName(label);
  f.edit->setFont(brand::Font(11));
  l->setBuddy(f.edit);
  into->addWidget(f.edit);
  f.error = brand::Text(QString(), "fieldError", 9, 400, parent);
  f.error->hide();
  into->addWidget(f.error);
  QObject::connect(f.edit, &QLineEdit::textEdited, this, [this] { auth_.clearLoginError(); });
  return f;
}

// Call after MakeField, whose font it replaces. The text is rebuilt from its ASCII digits and cut
// at max: with max 8, "12 34-5678" becomes "12345678" and a ninth digit is dropped. No maximum
// length is set on the field, since that would cut a paste before its separators were removed.
// setText emits textChanged, not textEdited, so the handler does not call itself.
void AuthScreen::DigitsOnly(QLineEdit* edit, int max) {
  edit->setFont(LargeDigits());
  edit->setAlignment(Qt::AlignCenter);
  edit->setInputMethodHints(Qt::ImhDigitsOnly);
  // Pasted text keeps only its digits, up to the field's length.
  QObject::connect(edit, &QLineEdit::textEdited, edit, [edit, max](const QString& text) {
    QString digits;
    for (QChar c : text)
      if (c >= QLatin1Char('0') && c <= QLatin1Char('9') && digits.size() < max) digits += c;
    if (digits != text) edit->setText(digits);
  });
}

// Shows or clears the field's error and answers true when there is none. Qt does not reapply style
// sheet rules by itself when a dynamic property changes, hence the unpolish and polish after
// setting "error".
bool AuthScreen::Validate(Field& f, const std::optional<QString>& error) {
  f.error->setText(error.value_or(QString()));
  f.error->setVisible(error.has_value());
  f.edit->setProperty("error", error.has_value());
  f.edit->style()->unpolish(f.edit);
  f.edit->style()->polish(f.edit);
  return !error;
}

// Clears the focus only when it sits inside this screen; a focused widget in another window is
// left alone.
void AuthScreen::DropFocus() {
  if (QWidget* w = QApplication::focusWidget(); w != nullptr && isAncestorOf(w)) w->clearFocus();
}

void AuthScreen::OpenUrl(const QUrl& url, const QString& failure) {
  // An empty launcher, which a failed registration leaves behind, counts as a failure to open, the
  // same as one that answers false.
  bool opened = launcher_ && launcher_(url);
  if (!opened) brand::ShowSnackBar(this, failure, brand::Color(brand::kError));
}

void AuthScreen::_selectMode(LoginMode mode) {
  if (mode == mode_) {
    // A click on the segment already chosen unchecks it, as checkable buttons toggle themselves.
    // Render checks it again, and a login in progress is not cancelled.
    Render();
    return;
  }
  auth_.cancelEmailCodeLogin();
  auth_.clearLoginError();
  mode_ = mode;
  email_code_.edit->clear();
  Render();
}

void AuthScreen::_submitEmail() {
  bool ok = Validate(email_, _validateEmail(email_.edit->text()));
  // Validate stands left of && so that it runs even when the email has failed; both fields then
  // show their errors at once.
  ok = Validate(password_, _validateRequired(password_.edit->text())) && ok;
  if (!ok) return;
  DropFocus();
  // The email goes out trimmed, as it was checked, but the password exactly as typed. The callback
  // is empty because success and failure both arrive as a new AuthState.
  auth_.loginWithEmail(email_.edit->text().trimmed().toStdString(), password_.edit->text().toStdString(),
                       [](bool) {});
}

void AuthScreen::_submitSiteCode() {
  if (!Validate(site_code_, _validateEightDigitCode(site_code_.edit->text()))) return;
  DropFocus();
  auth_.loginWithTransferCode(site_code_.edit->text().trimmed().toStdString(), [](bool) {});
}

void AuthScreen::_submitEmailCode() {
  if (!Validate(email_code_, _validateSixDigitCode(email_code_.edit->text()))) return;
  DropFocus();
  auth_.loginWithEmailCode(email_code_.edit->text().trimmed().toStdString(), [](bool) {});
}

void AuthScreen::_resendEmailCode() {
  std::weak_ptr<bool> alive = alive_;
  // The countdown is started here as well as in applyState, which reacts only when the wait or the
  // transaction changes. A second code with the same wait of, say, 60 seconds would otherwise
  // leave the button free at once.
  auth_.resendEmailCode([this, alive](bool sent) {
    if (sent && !alive.expired()) _startResendCooldown(auth_.state().resendAfter);
  });
}

// Stops a running countdown first, so a restart replaces it. The wait is held to 0 through 600: -5
// gives 0, which starts no ticker and frees the button right away, and 900 gives 600. From 3 the
// ticks give 2, then 1, and the third stops the ticker and sets 0, so the wait lasts three full
// ticks.
void AuthScreen::_startResendCooldown(int seconds) {
  cooldown_->stop();
  resend_cooldown_ = std::clamp(seconds, 0, 600);
  if (resend_cooldown_ != 0) {
    std::weak_ptr<bool> alive = alive_;
    cooldown_->start(1000, [this, alive] {
      if (alive.expired()) return;
      if (resend_cooldown_ > 1) {
        --resend_cooldown_;
      } else {
        cooldown_->stop();
        resend_cooldown_ = 0;
      }
      Render();
    });
  }
  Render();
}

void AuthScreen::applyState(const AuthState* previous, const AuthState& next) {
  // True when a transaction appears or is replaced by another. If previous has none and next has
  // one with a wait of 60, the countdown starts once even though both flags may be true. A later
  // state that differs just in isLoading sets neither flag, and the countdown runs on undisturbed.
  const bool code_step_new = next.transactionId && (!previous || previous->transactionId != next.transactionId);
  const bool wait_new = next.transactionId && (!previous || previous->resendAfter != next.resendAfter);
  // Stored before anything below, because _startResendCooldown already calls Render, which reads
  // state_.
  state_ = next;
  if (previous) {
    if (code_step_new || wait_new) _startResendCooldown(next.resendAfter);
    if (!next.transactionId && previous->transactionId) {
      // Leaving the code step, by cancelling or by signing in, ends the countdown, so a later step
      // does not inherit its remainder.
      cooldown_->stop();
      if (resend_cooldown_ != 0) resend_cooldown_ = 0;
    }
    // The password has served its purpose once a code is asked for, so going back to the form
    // means typing it again.
    if (code_step_new) password_.edit->clear();
    // Linux has no credential autofill context to close; the password goes.
    if (next.isAuthenticated && previous->transactionId) password_.edit->clear();
  } else if (code_step_new) {
    // The screen was built in the middle of a code step, so the wait starts from the full
    // resendAfter.
    _startResendCooldown(next.resendAfter);
  }
  Render();
  // Comes after Render, which brings the code pane forward and sets whether its field is enabled;
  // a disabled field would not take the focus.
  if (code_step_new) email_code_.edit->setFocus();
}

// Sets the widgets from the current members without looking at what was shown before, so extra
// calls do no harm. It leaves the input texts and the per-field errors alone; those belong to the
// handlers and to Validate.
void AuthScreen::Render() {
  const bool loading = state_.isLoading;
  const bool code_step = inCodeStep();
  headline_->setText(code_step ? QStringLiteral("Подтвердите вход") : QStringLiteral("Мобильный KVZR для мобильных игр"));
  subtitle_->setText(code_step ? QStringLiteral("Остался один шаг — подтвердите, что это действительно вы.")
                               : QStringLiteral("Войдите в свой аккаунт любым удобным способом."));
  panes_->setCurrentIndex(code_step ? 1 : 0);
  const QString error = state_.errorMessage ? QString::fromStdString(*state_.errorMessage) : QString();

  // Options.
  seg_email_->setChecked(mode_ == LoginMode::email);
  seg_code_->setChecked(mode_ == LoginMode::websiteCode);
  seg_email_->setEnabled(!loading);
  seg_code_->setEnabled(!loading);
  email_form_->setVisible(mode_ == LoginMode::email);
  site_form_->setVisible(mode_ == LoginMode::websiteCode);
  // Covers the fields of both panes, the hidden one included, so the pane shown next is already in
  // the right state.
  for (QLineEdit* e : {email_.edit, password_.edit, site_code_.edit, email_code_.edit}) e->setEnabled(!loading);
  password_.edit->setEchoMode(obscure_password_ ? QLineEdit::Password : QLineEdit::Normal);
  eye_->setIcon(brand::GlyphIcon(obscure_password_ ? Glyph::kEye : Glyph::kEyeOff, QColor(255, 255, 255, 138)));
  eye_->setToolTip(obscure_password_ ? QStringLiteral("Показать пароль") : QStringLiteral("Скрыть пароль"));
  forgot_->setEnabled(!loading);
  // While loading the button is given an empty function, so a click has no submit to run; the next
  // Render after loading puts it back.
  email_submit_->setAction(loading ? std::function<void()>() : [this] { _submitEmail(); });
  email_submit_->setLoading(loading);
  site_submit_->setAction(loading ? std::function<void()>() : [this] { _submitSiteCode(); });
  site_submit_->setLoading(loading);
  // The one errorMessage is shown in the pane that is in front, and the feedback in the other pane
  // is hidden.
  options_feedback_->setVisible(!code_step && state_.errorMessage.has_value());
  if (!code_step && state_.errorMessage) options_feedback_->setMessage(error);
  open_site_->setVisible(mode_ == LoginMode::websiteCode);
  open_site_->setEnabled(!loading);
  site_note_->setVisible(mode_ == LoginMode::websiteCode);

  // Code step.
  const QString email = state_.pendingEmail ? QString::fromStdString(*state_.pendingEmail) : QString();
  // The wording leaves open whether the address has an account. Without a pending email the masked
  // part is simply empty.
  code_text_->setText(QStringLiteral("Если адрес зарегистрирован, на ") + _maskedEmail(email) +
                      QStringLiteral(" отправлено письмо с кодом. Он действует 10 минут."));
  code_feedback_->setVisible(code_step && state_.errorMessage.has_value());
  if (code_step && state_.errorMessage) code_feedback_->setMessage(error);
  code_submit_->setAction(loading ? std::function<void()>() : [this] { _submitEmailCode(); });
  code_submit_->setLoading(loading);
  // Loading takes precedence over the countdown, which goes on ticking underneath; its remaining
  // seconds return to the label once loading ends.
  if (loading) {
    resend_->setText(QStringLiteral("Отправляем…"));
  } else if (resend_cooldown_ >= 1) {
    resend_->setText(QStringLiteral("Отправить код повторно через ") + QString::number(resend_cooldown_) +
                     QStringLiteral(" сек."));
  } else {
    resend_->setText(QStringLiteral("Отправить код повторно"));
  }
  // Needs both conditions: a countdown blocks the button even when idle, and loading blocks it
  // even at 0.
  resend_->setEnabled(!loading && resend_cooldown_ == 0);
  change_->setEnabled(!loading);
}

}  // namespace tarvo::app
