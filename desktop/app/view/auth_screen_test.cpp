// The sign-in screen offscreen: its field checks and masking as tables, the
// column's margins either side of 640, the resend countdown against a fake
// clock, and its reactions to new session states.

#include "desktop/app/view/auth_screen.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>

#include "desktop/app/testing/widgets.h"

namespace tarvo::app {
namespace {

using testing::FakeClock;

// The checkers share one signature, so a row can hold a function pointer beside its input and the
// expected text; std::nullopt means the input passes. The wording itself is compared, so changing
// a message in the screen means changing it here too.
TEST(AuthFields, ValidatorsTable) {
  struct Row {
    std::optional<QString> (*check)(const QString&);
    QString input;
    std::optional<QString> error;
  };
  const QString email_format = "Проверьте формат email.";
  const QString eight = "Введите восемь цифр с сайта.";
  const QString six = "Введите код из письма — 6 цифр.";
  const Row rows[] = {
      {_validateEmail, "", "Введите email."},
      {_validateEmail, "   ", "Введите email."},
      {_validateEmail, "user@example", email_format},  // no "." after the "@"
      {_validateEmail, "us er@example.test", email_format},
      {_validateEmail, "user@@example.test", email_format},
      {_validateEmail, "  user@example.test  ", std::nullopt},  // checked trimmed
      {_validateEmail, QString(241, 'a') + "@example.test", std::nullopt},  // 254
      {_validateEmail, QString(242, 'a') + "@example.test", email_format},  // 255
      {_validateRequired, "", "Заполните это поле."},
      {_validateRequired, "   ", std::nullopt},  // blanks pass, sent as typed
      {_validateEightDigitCode, "12345678", std::nullopt},
      {_validateEightDigitCode, " 12345678 ", std::nullopt},
      {_validateEightDigitCode, "1234 5678", eight},
      {_validateEightDigitCode, "1234567", eight},
      {_validateEightDigitCode, "123456789", eight},
      {_validateSixDigitCode, "123456", std::nullopt},
      {_validateSixDigitCode, "12345a", six},
      {_validateSixDigitCode, "", six},
  };
  // One assertion serves the whole table, so the input is added to the failure text to tell which
  // row broke.
  for (const auto& r : rows) EXPECT_EQ(r.check(r.input), r.error) << r.input.toStdString();
}

TEST(AuthFields, MaskedEmailTable) {
  const std::pair<QString, QString> rows[] = {
      {"user@example.test", "u•••@example.test"},
      {"u@example.test", "u•••@example.test"},
      {"@example.test", "@example.test"},  // the "@" first
      {"user@", "user@"},                  // the "@" last
      {"user", "user"},                    // none
      {"", ""},
      {"a@b@c.test", "a•••@b@c.test"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(_maskedEmail(in), out) << in.toStdString();
}

// Shows a real AuthScreen over a real AuthNotifier, but the tests for session states do not go
// through the notifier: they hand made-up states to applyState(). Addresses to open and the
// passing of seconds are replaced, so neither a browser nor real time is involved.
class AuthScreenTest : public ::testing::Test {
 protected:
  AuthScreenTest()
      : app_(testing::Widgets()),
        store_(std::make_shared<MemorySecureStore>()),
        backend_(store_, std::nullopt),
        plugin_(RunnerChannels{}),
        auth_(backend_, api_, plugin_) {
    // The launcher records the address and reads launcher_answer at the moment of the call, so a
    // test can make opening fail halfway through.
    screen = std::make_unique<AuthScreen>(auth_, [this](const QUrl& u) {
      opened.push_back(u);
      return launcher_answer;
    }, clock.factory());
    screen->resize(800, 1100);
    // isVisible() on a child is true only if its window is shown as well, and several tests depend
    // on it.
    screen->show();
  }

  // Uses EXPECT because ASSERT macros need a function returning void. A miss is therefore recorded
  // and null is returned to the caller.
  template <typename T>
  T* Find(const char* name) {
    auto* w = screen->findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  // The screen takes a set transactionId as the sign of the e-mail code step, see inCodeStep().
  // The fields not set here keep their defaults, so tests add loading or an error on top.
  static AuthState CodeStep(const std::string& tx, int resend_after) {
    AuthState s;
    s.pendingEmail = "user@example.test";
    s.transactionId = tx;
    s.resendAfter = resend_after;
    return s;
  }

  QApplication& app_ = testing::Widgets();  // before anything that needs the loop
  // Has to stay declared before backend_, which receives it in the initializer list: members are
  // built in the order of declaration.
  std::shared_ptr<MemorySecureStore> store_;
  BackendClient backend_;
  AuthApi api_;
  VpnServicePlugin plugin_;
  AuthNotifier auth_;
  // The countdown moves only when a test calls tick().
  FakeClock clock;
  std::vector<QUrl> opened;
  bool launcher_answer = true;
  // Declared last and so destroyed first. The screen holds a reference to auth_, and its launcher
  // uses opened and launcher_answer.
  std::unique_ptr<AuthScreen> screen;

  // The error boxes shown now (the brand's widgets carry no meta-object of
  // their own, so they are found by name).
  std::vector<brand::AuthFeedback*> ShownFeedback() {
    std::vector<brand::AuthFeedback*> out;
    for (const char* name : {"auth-options-feedback", "auth-code-feedback"}) {
      // The cast is unchecked, so both names in the list must belong to AuthFeedback widgets.
      auto* w = static_cast<brand::AuthFeedback*>(Find<QWidget>(name));
      // isVisible() also takes hidden parents into account, so a box on the pane that is not
      // current does not count.
      if (w != nullptr && w->isVisible()) out.push_back(w);
    }
    return out;
  }
};

// Resizes the screen and lets the scrollable page follow, then its layout.
void LayOut(AuthScreen& screen, int width) {
  screen.resize(width, 1100);
  QWidget* page = screen.column()->parentWidget();
  // The page can get its new width later than resize() returns, so the width is waited for. A
  // failed ASSERT leaves this helper only; the calling test goes on.
  ASSERT_TRUE(testing::SpinUntil([&] { return page->width() == width; }, 5000)) << page->width();
  // Handling one layout request can post another for an outer layout, hence several rounds.
  for (int i = 0; i < 3; ++i) QApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// From 640 up the margin centres a 460 column: (640 - 460) / 2 = 90 and (1280 - 460) / 2 = 410.
// Below that it is a fixed 20.
TEST_F(AuthScreenTest, ColumnIsAtMost460WithMarginsFrom640Up) {
  EXPECT_EQ(AuthScreen::ColumnMargin(639), 20);
  EXPECT_EQ(AuthScreen::ColumnMargin(640), 90);
  EXPECT_EQ(AuthScreen::ColumnMargin(1280), 410);
  LayOut(*screen, 639);
  EXPECT_EQ(screen->column()->geometry().left(), 20);
  EXPECT_EQ(screen->column()->width(), 460);  // the rest of 599 is free: the column stops at 460
  LayOut(*screen, 640);
  EXPECT_EQ(screen->column()->geometry().left(), 90);
  EXPECT_EQ(screen->column()->width(), 460);
  LayOut(*screen, 400);
  EXPECT_EQ(screen->column()->geometry().left(), 20);
  // 400 less two margins of 20 leaves 360, so here the screen limits the column and not its
  // maximum of 460.
  EXPECT_LE(screen->column()->width(), 360);
}

TEST_F(AuthScreenTest, ResendCountdownTicksOncePerSecondFrom600ToZero) {
  auto* resend = Find<QPushButton>("auth-resend-code");
  AuthState out;
  // The previous state has no transactionId, so this counts as entering the code step.
  screen->applyState(&out, CodeStep("tx1", 900));  // the wait is clamped to 600
  EXPECT_TRUE(screen->inCodeStep());
  EXPECT_EQ(clock.shared->interval_ms, 1000);
  EXPECT_EQ(resend->text(), "Отправить код повторно через 600 сек.");
  EXPECT_FALSE(resend->isEnabled());
  clock.tick();
  EXPECT_EQ(resend->text(), "Отправить код повторно через 599 сек.");
  // With the tick above this makes 599, and 600 - 599 = 1: the last second still counts as
  // waiting.
  for (int i = 0; i < 598; ++i) clock.tick();
  EXPECT_EQ(screen->resendCooldown(), 1);
  EXPECT_TRUE(screen->cooldownTicking());
  // Tick 600 reaches zero, which has to stop the ticker and free the button together.
  clock.tick();
  EXPECT_EQ(screen->resendCooldown(), 0);
  EXPECT_FALSE(screen->cooldownTicking());
  EXPECT_EQ(resend->text(), "Отправить код повторно");
  EXPECT_TRUE(resend->isEnabled());

  // Loading shows the sending label and disables every control.
  AuthState loading = CodeStep("tx1", 900);
  loading.isLoading = true;
  // Step and wait equal those of the loading state, so no new countdown starts. The cooldown stays
  // at 0, and the button below is disabled by loading alone.
  AuthState before = CodeStep("tx1", 900);
  screen->applyState(&before, loading);
  EXPECT_EQ(resend->text(), "Отправляем…");
  EXPECT_FALSE(resend->isEnabled());
  EXPECT_FALSE(Find<QLineEdit>("auth-email-code-field")->isEnabled());
  EXPECT_FALSE(Find<QPushButton>("auth-change-email")->isEnabled());
}

// The reactions depend on the difference between the two states, so each call is given its
// previous state by hand. Passing the wrong one would test another transition.
TEST_F(AuthScreenTest, ReactionsToNewSessionStates) {
  auto* password = Find<QLineEdit>("auth-password-field");
  AuthState out;
  password->setText("secret");
  // A new code step starts the countdown and clears the password.
  AuthState step = CodeStep("tx1", 30);
  screen->applyState(&out, step);
  EXPECT_EQ(password->text(), "");
  EXPECT_EQ(screen->resendCooldown(), 30);
  EXPECT_EQ(Find<QLabel>("auth-code-text")->text(),
            "Если адрес зарегистрирован, на u•••@example.test отправлено письмо с кодом. Он действует 10 минут.");
  // The same step with a new wait restarts it; the password is not touched.
  password->setText("typed");
  AuthState longer = CodeStep("tx1", 60);
  screen->applyState(&step, longer);
  EXPECT_EQ(screen->resendCooldown(), 60);
  EXPECT_EQ(password->text(), "typed");
  // The same wait again: the countdown runs on.
  clock.tick();
  AuthState same = longer;
  same.errorMessage = "Неверный код.";
  screen->applyState(&longer, same);
  // The tick took 60 to 59. The new state differs only in its error, and its unchanged wait of 60
  // must not set the counter back.
  EXPECT_EQ(screen->resendCooldown(), 59);
  // ASSERT, because the next lines read element 0.
  ASSERT_EQ(ShownFeedback().size(), 1u);
  EXPECT_EQ(ShownFeedback()[0]->objectName(), "auth-code-feedback");
  EXPECT_EQ(ShownFeedback()[0]->message(), "Неверный код.");
  // Leaving the code step stops the countdown.
  screen->applyState(&same, out);
  EXPECT_FALSE(screen->inCodeStep());
  EXPECT_EQ(screen->resendCooldown(), 0);
  EXPECT_FALSE(screen->cooldownTicking());
  // Signed in from the code step: the password goes.
  screen->applyState(&out, step);
  // Typed after the step began, since entering the step clears the field by itself. Without this
  // the check below would pass whatever signing in does.
  password->setText("again");
  AuthState in;
  in.isAuthenticated = true;
  screen->applyState(&step, in);
  EXPECT_EQ(password->text(), "");
}

// Covers the sign-in options, where no transactionId is set; the box of the code step is checked
// in ReactionsToNewSessionStates. The message must be the accessible name too, so that a screen
// reader can read it.
TEST_F(AuthScreenTest, ErrorBoxShowsTheStateMessageInEachStep) {
  AuthState out;
  AuthState failed;
  failed.errorMessage = "Неверный e-mail или пароль.";
  screen->applyState(&out, failed);
  auto shown = ShownFeedback();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]->message(), "Неверный e-mail или пароль.");
  EXPECT_EQ(shown[0]->accessibleName(), "Неверный e-mail или пароль.");
}

TEST_F(AuthScreenTest, FieldChecksShowTheirTextsAndSendNothing) {
  auto* email = Find<QLineEdit>("auth-email-field");
  QTest::keyClicks(email, "user@example");
  // The password is left empty, so two fields are wrong at once. Both errors must appear, which
  // means the check does not stop at the first bad field.
  screen->_submitEmail();
  bool email_error = false, password_error = false;
  // The error labels are recognised by their text. Hidden ones are skipped, so text in a label
  // that is not shown does not count.
  for (auto* l : screen->findChildren<QLabel*>()) {
    if (!l->isVisible()) continue;
    email_error |= l->text() == "Проверьте формат email.";
    password_error |= l->text() == "Заполните это поле.";
  }
  EXPECT_TRUE(email_error);
  EXPECT_TRUE(password_error);
  EXPECT_FALSE(auth_.state().isLoading);
}

TEST_F(AuthScreenTest, CodeFieldsTakeDigitsOnlyUpToTheirLength) {
  screen->_selectMode(AuthScreen::LoginMode::websiteCode);
  auto* site = Find<QLineEdit>("auth-site-code-field");
  site->setFocus();
  // The letter, the blank and the hyphen are dropped and do not use up length: the digits 12345678
  // fill the field and the trailing 999 is refused.
  QTest::keyClicks(site, "12a3 4-5678999");
  EXPECT_EQ(site->text(), "12345678");
  auto* code = Find<QLineEdit>("auth-email-code-field");
  // The digits typed are 987654321, and the first six stay. The events go to the widget itself, so
  // its pane need not be the current one.
  QTest::keyClicks(code, "9x8y7654321");
  EXPECT_EQ(code->text(), "987654");
}

TEST_F(AuthScreenTest, SwitchingModesClearsTheCodeAndShowsThePortalLink) {
  auto* code = Find<QLineEdit>("auth-email-code-field");
  code->setText("123");
  auto* open = Find<QPushButton>("auth-open-site");
  EXPECT_FALSE(open->isVisible());
  // A click instead of _selectMode(), so the button's connection is tested as well.
  QTest::mouseClick(Find<QPushButton>("auth-mode-site-code"), Qt::LeftButton);
  EXPECT_EQ(screen->mode(), AuthScreen::LoginMode::websiteCode);
  EXPECT_EQ(code->text(), "");
  EXPECT_TRUE(open->isVisible());
  EXPECT_EQ(open->text(), "Открыть account.tarvo.invalid");
  EXPECT_TRUE(Find<QLineEdit>("auth-site-code-field")->isVisible());
  EXPECT_FALSE(Find<QLineEdit>("auth-email-field")->isVisible());
  // The launcher refusing shows the failure on a snack bar.
  launcher_answer = false;
  QTest::mouseClick(open, Qt::LeftButton);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].toString(), "https://account.tarvo.invalid/");
  QLabel* snack = brand::CurrentSnackBar(screen.get());
  ASSERT_NE(snack, nullptr);
  EXPECT_EQ(snack->text(), "Не удалось открыть сайт.");
  // The reset page is the portal's root with its fragment.
  QTest::mouseClick(Find<QPushButton>("auth-mode-email"), Qt::LeftButton);
  // The earlier address stays in opened, so the next one is expected at index 1.
  launcher_answer = true;
  QTest::mouseClick(Find<QPushButton>("auth-forgot-password"), Qt::LeftButton);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].toString(), "https://account.tarvo.invalid/#/reset-password");
}

// The tooltip names what the next trigger will do, not the present state, so it has to change
// together with the echo mode.
TEST_F(AuthScreenTest, EyeTogglesThePasswordWithItsTooltip) {
  auto* password = Find<QLineEdit>("auth-password-field");
  auto* eye = screen->findChild<QAction*>("auth-password-eye");
  ASSERT_NE(eye, nullptr);
  EXPECT_EQ(password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(eye->toolTip(), "Показать пароль");
  eye->trigger();
  EXPECT_EQ(password->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(eye->toolTip(), "Скрыть пароль");
}

}  // namespace
}  // namespace tarvo::app
