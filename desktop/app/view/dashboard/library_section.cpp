#include "desktop/app/view/dashboard/library_section.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "desktop/app/brand/brand.h"
#include "desktop/app/view/dashboard/view_model.h"

namespace tarvo::app {

namespace {

// Stands in the library's place: the bar above, the counts the grid will show.
class LibraryPlaceholder : public QScrollArea {
 public:
  LibraryPlaceholder(DashboardViewModel& model, QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("desktop-games-grid"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* body = new QWidget(this);
    auto* v = new QVBoxLayout(body);
    v->setContentsMargins(28, 8, 14, 24);
    v->setSpacing(14);
    if (QWidget* header = model.header()) v->addWidget(header);
    summary_ = brand::Text(QString(), "bodyMedium", 10.5, 400, body);
    summary_->setObjectName(QStringLiteral("desktop-library-placeholder"));
    v->addWidget(summary_);
    v->addStretch(1);
    setWidget(body);
    auto sync = [this, &model] {
      const auto& in = model.inputs();
      summary_->setText(QStringLiteral("Мои игры (%1) · Каталог (%2)").arg(FoundCount(in)).arg(in.games.size()));
    };
    model.listen(sync);
    sync();
  }

 private:
  QLabel* summary_;
};

}  // namespace

QWidget* makeLibrarySection(DashboardViewModel& model, QWidget* parent) {
  return new LibraryPlaceholder(model, parent);
}

}  // namespace tarvo::app
