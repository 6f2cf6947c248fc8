#pragma once
// Pieces shared by the dashboard's sections and the games section: the state
// dot, the notice box whose message opens only through "Подробнее", the
// segmented choice, the counter, tooltips that open above after 400 ms, and
// the dialog listing executables. Drawn icons are the brand's.

#include <QDialog>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::app::dash {

// A filled circle of a state colour.
class Dot : public QWidget {
 public:
  Dot(QColor colour, int diameter, QWidget* parent = nullptr);
  void setColour(QColor colour);
  QColor colour() const { return colour_; }
  QSize sizeHint() const override { return {diameter_, diameter_}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor colour_;
  int diameter_;
};

// A tooltip that opens above its widget after 400 ms; an empty text removes it.
void SetTip(QWidget* widget, const QString& text);

// The notice box: an information icon, the title and "Подробнее", which opens
// a modal dialog with the message. The box itself never shows the message.
class Notice : public QFrame {
 public:
  explicit Notice(QWidget* parent = nullptr);
  void set(const QString& title, const QString& message);
  // Without a message the box hides; its appearance is announced.
  void showOrHide(const QString& title, const std::optional<QString>& message);
  // Framed: a tinted rounded box with room around the row, the title wrapping;
  // the games section's look. Unframed, the row sits flush in its bar.
  void setFramed(bool framed);
  QString title() const;
  QString message() const { return message_; }
  QPushButton* more() const { return more_; }
  // The dialog shown now, or null.
  QDialog* dialog() const { return dialog_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Open();

  bool framed_ = false;
  QLabel* title_;
  QPushButton* more_;
  QString message_;
  QPointer<QDialog> dialog_;
};

// A segmented choice: one checkable button per value in the given order,
// named prefix + "-" + the value's name. A press calls back also on the
// current value; without a callback every button is disabled.
class Segments : public QWidget {
 public:
  struct Entry {
    std::string name;
    QString label;
  };
  Segments(const QString& prefix, std::vector<Entry> entries, QWidget* parent = nullptr);
  void setCurrent(const std::string& name);
  void setCallback(std::function<void(const std::string&)> callback);
  QPushButton* button(const std::string& name) const;

 private:
  std::function<void(const std::string&)> callback_;
  std::vector<std::pair<std::string, QPushButton*>> buttons_;
};

// "label: n" with the number emphasised.
class Counter : public QLabel {
 public:
  Counter(const QString& label, QWidget* parent = nullptr);
  void setNumber(int n);

 private:
  QString label_;
  int number_ = -1;
};

// One line of plain text cut with an ellipsis to the width the layout gives
// it, cut again at every resize: the width is known only once the layout has
// run, and a sidebar that widens must show the whole text again. Its size hint
// is the whole text's, its minimum a few characters.
class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Elide();
  QString full_;
};

// The modal list of executables. Every action closes the dialog first, then
// calls back; the list is the one given at opening.
QDialog* ShowExecutableList(QWidget* parent, const QString& title, const std::vector<std::string>& paths,
                            bool editing, std::function<void()> onAdd,
                            std::function<void(const std::string&)> onRemove);

// A modal dialog with a title, selectable scrolling text and "Закрыть".
QDialog* ShowMessageDialog(QWidget* parent, const QString& title, const QString& message);

// Sets a label's text colour without touching the rest of its style.
void SetTextColour(QWidget* widget, QColor colour);

}  // namespace tarvo::app::dash
