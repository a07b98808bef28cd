// The read-only text of the chat and news windows. Qt lays a paragraph out again whole on
// every change, and its search for a place to wrap is quadratic in the length of a run
// without a space: 40 chat lines of 6,000 letters, or 1 MiB of news without a break, kept
// the loop busy for minutes. So text is shown with a zero-width space after every
// kRunMax characters of such a run and a line break after every kParagraphMax characters
// of one line, and layout costs time in proportion to the text. Copying gives the text
// without the zero-width spaces.
#pragma once

#include <QMimeData>
#include <QPlainTextEdit>
#include <QString>
#include <string_view>

namespace cv::client {

class CMyTextView : public QPlainTextEdit {
 public:
  static constexpr int kRunMax = 64;
  static constexpr int kParagraphMax = 2048;
  static constexpr char16_t kBreak = 0x200B;  // zero-width space: a place to wrap, never drawn

  explicit CMyTextView(QWidget* parent = nullptr);

  // Mac OS Roman text; a return starts a new line.
  void Append(std::string_view macText);
  void InsertAtStart(std::string_view macText);
  void SetText(std::string_view macText);
  // What the view shows, without the zero-width spaces (the added line breaks stay).
  QString ShownText() const;

 protected:
  QMimeData* createMimeDataFromSelection() const override;
};

// The text as a view shows it, given the line length and the run without a place to
// wrap that precede it (both updated to what ends the result).
QString BreakableText(std::string_view macText, int& line, int& run);

}  // namespace cv::client
