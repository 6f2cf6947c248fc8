/*
 * Builds a scrollable settings page out of framed panels and keeps it in step with the dashboard
 * state. The constructor creates the widgets once; setInputs afterwards adjusts their text,
 * visibility and enabled state. The restart switch does not keep its own new value: the click goes
 * out through a callback, and the result is expected back through setInputs. Copying the proxy
 * address goes through a replaceable clipboard writer that may answer later, and the outcome
 * appears on a separate widget.
 */
#include "desktop/app/view/dashboard/settings_section.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

#include "desktop/app/brand/brand.h"
#include "desktop/app/view/library/game_card.h"

namespace tarvo::app {

namespace {

// A framed panel: an icon and a bold title above its contents.
QVBoxLayout* SettingsPanel(QVBoxLayout* into, QWidget* parent, const QString& title, brand::Glyph icon, const QString& key) {
  // The key is both the object name and the selector of the style rule, so the background and
  // border apply to this panel and are not picked up by the widgets inside it. The returned layout
  // already holds the heading; the caller adds its rows below.
  auto* panel = new QFrame(parent);
  panel->setObjectName(key);
  panel->setAttribute(Qt::WA_StyledBackground);
  panel->setStyleSheet(QStringLiteral("#%1 { background: #171719; border: 1px solid #2B2B2F; border-radius: 16px; }")
                           .arg(key));
  auto* v = new QVBoxLayout(panel);
  v->setContentsMargins(18, 16, 18, 16);
  v->setSpacing(12);
  auto* head = new QHBoxLayout;
  head->setSpacing(10);
  auto* i = new QLabel(panel);
  i->setPixmap(brand::GlyphPixmap(icon, QColor::fromRgb(brand::kAccent), 20, i->devicePixelRatioF()));
  head->addWidget(i);
  head->addWidget(brand::Text(title, "titleMedium", 11.5, 800, panel), 1);
  v->addLayout(head);
  into->addWidget(panel);
  return v;
}

}  // namespace

ClipboardWriter SystemClipboard() {
  return [](const QString& text, std::function<void(bool)> done) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) {
      // Failure is also reported from the event loop, so done does not run before the writer has
      // returned, whichever way it ends.
      QTimer::singleShot(0, [done] { done(false); });
      return;
    }
    clipboard->setText(text);
    // The answer comes on the loop, as a platform's would.
    QTimer::singleShot(0, [done, text] {
      // The clipboard is looked up again because this runs in a later turn of the loop. The whole
      // text is compared, so if another program replaced it in between, the answer is false.
      QClipboard* c = QGuiApplication::clipboard();
      done(c != nullptr && c->text() == text);
    });
  };
}

// An empty clipboard function selects the system clipboard, so clipboard_ can be called without a
// check. The messages widget is watched through a QPointer and not owned.
SettingsSection::SettingsSection(QWidget* messages, ClipboardWriter clipboard, QWidget* parent)
    : QScrollArea(parent), messages_(messages), clipboard_(clipboard ? std::move(clipboard) : SystemClipboard()) {
  setObjectName(QStringLiteral("desktop-settings"));
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget(this);
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(28, 8, 28, 24);
  v->setSpacing(14);

  // Games.
  auto* games = SettingsPanel(v, body, QStringLiteral("Игры"), brand::Glyph::kGames, QStringLiteral("desktop-settings-games"));
  auto* line = new QHBoxLayout;
  line->setSpacing(12);
  // The same switch as the game cards': one on/off control looks alike everywhere.
  auto_restart_ = new library::GameSwitch(body);
  auto_restart_->setObjectName(QStringLiteral("desktop-proxy-auto-restart-games"));
  auto_restart_->setAccessibleName(QStringLiteral("Автоматически перезапускать игры"));
  QObject::connect(auto_restart_, &QAbstractButton::clicked, this, [this](bool on) {
    // The switch shows the input until the state passes the new value back.
    auto_restart_->setChecked(in_.autoRestartGames);
    if (callbacks_.onAutoRestartGamesChanged) callbacks_.onAutoRestartGamesChanged(on);
  });
  line->addWidget(auto_restart_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(brand::Text(QStringLiteral("Автоматически перезапускать игры"), "bodyLarge", 10.5, 700, body));
  texts->addWidget(
      brand::Text(QStringLiteral("При запуске прокси: игры Steam. Текущий матч прервётся."), "bodyMedium", 9.5, 400, body));
  line->addLayout(texts, 1);
  games->addLayout(line);

  // Own executables.
  auto* own = SettingsPanel(v, body, QStringLiteral("Свои программы (EXE)"), brand::Glyph::kFile,
                    QStringLiteral("desktop-settings-executables"));
  auto* row = new QHBoxLayout;
  files_ = brand::RoleButton(QString(), "text", body);
  files_->setObjectName(QStringLiteral("desktop-executables-files"));
  QObject::connect(files_, &QPushButton::clicked, this, [this] {
    // Local copies, so the dialog is handed the callbacks as they stood at the click even if
    // setInputs replaces callbacks_ during the call.
    auto on_add = callbacks_.onAddExecutable;
    auto on_remove = callbacks_.onRemoveExecutable;
    list_dialog_ = dash::ShowExecutableList(this, QStringLiteral("Свои программы (EXE)"), in_.customExecutables,
                                            in_.editingExecutables, on_add, on_remove);
  });
  no_files_ = brand::Text(QStringLiteral("Нет добавленных программ"), "bodyMedium", 10, 400, body);
  no_files_->setWordWrap(false);
  add_ = brand::RoleButton(QStringLiteral("Добавить EXE"), "outlined", body);
  add_->setObjectName(QStringLiteral("desktop-executables-add"));
  add_->setIcon(brand::GlyphIcon(brand::Glyph::kAdd, Qt::white, 16, brand::Color(0xFFFFFF, 0.4)));
  QObject::connect(add_, &QPushButton::clicked, this, [this] {
    if (callbacks_.onAddExecutable) callbacks_.onAddExecutable();
  });
  row->addWidget(files_);
  row->addWidget(no_files_);
  row->addStretch(1);
  row->addWidget(add_);
  own->addLayout(row);
  notice_ = new dash::Notice(body);
  notice_->setObjectName(QStringLiteral("desktop-settings-notice"));
  notice_->hide();
  own->addWidget(notice_);

  // Network.
  auto* net = SettingsPanel(v, body, QStringLiteral("Сеть"), brand::Glyph::kNetwork, QStringLiteral("desktop-settings-network"));
  auto* addr_row = new QHBoxLayout;
  auto* address = new QLabel(body);
  address->setObjectName(QStringLiteral("desktop-proxy-address"));
  address->setTextFormat(Qt::RichText);
  address->setText(QStringLiteral("Локальный прокси: <b style=\"color: white\">%1</b>").arg(QLatin1String(kLocalProxyAddress)));
  // Lets the user select the address and copy it by hand, without the button.
  address->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  address->setProperty("role", QStringLiteral("bodyMedium"));
  address->setFont(brand::Font(10.5));
  copy_ = brand::RoleButton(QStringLiteral("Копировать"), "outlined", body);
  copy_->setObjectName(QStringLiteral("desktop-copy-proxy"));
  copy_->setIcon(brand::GlyphIcon(brand::Glyph::kCopy, Qt::white, 16, brand::Color(0xFFFFFF, 0.4)));
  QObject::connect(copy_, &QPushButton::clicked, this, [this] { _copyProxyAddress(); });
  // Outlined while focused from the keyboard only, as everywhere in the view.
  for (QPushButton* b : {files_, add_, copy_}) b->setFocusPolicy(Qt::TabFocus);
  addr_row->addWidget(address, 1);
  addr_row->addWidget(copy_);
  net->addLayout(addr_row);
  v->addStretch(1);
  setWidget(body);
  // The inputs are still at their defaults here. Applying them gives the widgets a consistent
  // state before the first real inputs arrive, and it needs all of them to exist already.
  setInputs(in_, callbacks_);
}

void SettingsSection::setInputs(const DashboardInputs& in, const DashboardCallbacks& callbacks) {
  in_ = in;
  callbacks_ = callbacks;
  if (auto_restart_->isChecked() != in.autoRestartGames) auto_restart_->setChecked(in.autoRestartGames);
  // Until the preferences are loaded the shown value is not yet the user's own, so the switch
  // stays locked; it is also locked while the dashboard is busy.
  auto_restart_->setEnabled(in.preferencesLoaded && !in.busy);
  const bool edit = CanEditExecutables(in);
  const bool any = !in.customExecutables.empty();
  const QString files = QStringLiteral("Файлы: ") + QString::number(in.customExecutables.size());
  if (files_->text() != files) files_->setText(files);
  // The files button and the placeholder exclude each other. With two executables the button reads
  // "Файлы: 2" and the placeholder is hidden; with none it is the other way round.
  files_->setVisible(any);
  files_->setEnabled(edit);
  no_files_->setVisible(!any);
  add_->setEnabled(edit);
  // The notice follows the input: it stays up while an error is present and goes away with the
  // first inputs that carry none.
  if (in.libraryError) {
    notice_->set(QStringLiteral("Проверьте выбранные файлы"), QString::fromStdString(*in.libraryError));
    notice_->show();
  } else {
    notice_->hide();
  }
}

void SettingsSection::_copyProxyAddress() {
  // The answer may come after this section is destroyed, so the lambda captures a copy of the
  // guarded pointer and not this.
  QPointer<QWidget> messages = messages_;
  clipboard_(QString::fromLatin1(kLocalProxyAddress), [messages](bool ok) {
    // A view gone by the time the clipboard answered shows nothing.
    if (messages.isNull()) return;
    brand::ShowSnackBar(messages, ok ? QStringLiteral("Адрес прокси скопирован") : QStringLiteral("Не удалось скопировать адрес"),
                        brand::Color(ok ? brand::kRaised : brand::kSecondary));
  });
}

}  // namespace tarvo::app
