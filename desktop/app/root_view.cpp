#include "desktop/app/root_view.h"

#include <QLabel>
#include <QPalette>
#include <QTimer>
#include <QVBoxLayout>

namespace tarvo::app {

QWidget* CreateRootView(QWidget* parent, RunnerChannels /*channels*/, QStringList /*arguments*/,
                        std::function<void()> on_first_frame) {
  auto* root = new QWidget(parent);
  root->setAutoFillBackground(true);
  QPalette palette = root->palette();
  palette.setColor(QPalette::Window, QColor::fromRgb(kBackgroundRgb));
  palette.setColor(QPalette::WindowText, QColor::fromRgb(0xE8EEF7));
  root->setPalette(palette);

  auto* title = new QLabel(QStringLiteral("Tarvo"), root);
  QFont font = title->font();
  font.setPointSize(28);
  font.setBold(true);
  title->setFont(font);
  title->setAlignment(Qt::AlignCenter);
  auto* layout = new QVBoxLayout(root);
  layout->addWidget(title);

  // The first frame is ready once the event loop has laid the view out; the
  // window is shown only then, so the user never sees an empty frame.
  QTimer::singleShot(0, root, [cb = std::move(on_first_frame)] {
    if (cb) cb();
  });
  return root;
}

}  // namespace tarvo::app
