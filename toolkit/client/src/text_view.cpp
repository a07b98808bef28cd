/*
 * Text reaches the view through BreakableText, which puts zero-width spaces into long runs without
 * a place to wrap and line breaks into long lines. Append, InsertAtStart and SetText differ only
 * in the line length and run they start from: the end of the last line, zero with a check at the
 * join, or zero. Copying and ShownText remove the zero-width spaces again.
 */
#include "toolkit/client/src/text_view.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextDocumentFragment>

#include "toolkit/qttext.h"

namespace cv::client {

namespace {

// The zero-width space counts as a place to wrap, so a run measured in text already shown ends at
// a break added earlier.
bool IsWrapPlace(QChar c) { return c.isSpace() || c.unicode() == CMyTextView::kBreak || c == QChar('-'); }

// The run without a place to wrap at the end (or start) of a paragraph, up to kRunMax.
int TrailingRun(const QString& s) {
  int n = 0;
  // Stopping at kRunMax is enough, because a run of kRunMax already makes the next character get a
  // break.
  for (qsizetype i = s.size() - 1; i >= 0 && n < CMyTextView::kRunMax && !IsWrapPlace(s[i]); --i) ++n;
  return n;
}
int LeadingRun(const QString& s) {
  int n = 0;
  for (qsizetype i = 0; i < s.size() && n < CMyTextView::kRunMax && !IsWrapPlace(s[i]); ++i) ++n;
  return n;
}

}  // namespace

QString BreakableText(std::string_view macText, int& line, int& run) {
  const QString in = UQtText::FromMac(macText);
  QString out;
  out.reserve(in.size() + in.size() / CMyTextView::kRunMax + 1);
  for (QChar c : in) {
    if (c == QChar('\n')) {
      out += c;
      line = run = 0;
      continue;
    }
    // The line count includes the added zero-width spaces; at kParagraphMax a newline goes in
    // before the character and both counts restart.
    if (line >= CMyTextView::kParagraphMax) {
      out += QChar('\n');
      line = run = 0;
    } else if (run >= CMyTextView::kRunMax && !IsWrapPlace(c)) {
      out += QChar(CMyTextView::kBreak);
      ++line;
      run = 0;
    }
    out += c;
    ++line;
    run = IsWrapPlace(c) ? 0 : run + 1;
  }
  return out;
}

CMyTextView::CMyTextView(QWidget* parent) : QPlainTextEdit(parent) {
  setReadOnly(true);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
}

void CMyTextView::Append(std::string_view macText) {
  const QString last = document()->lastBlock().text();
  // New text continues the last line, so its length and trailing run carry over; otherwise each
  // Append could start a fresh run of kRunMax.
  int line = int(last.size()), run = TrailingRun(last);
  const QString shown = BreakableText(macText, line, run);
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(shown);
}

void CMyTextView::InsertAtStart(std::string_view macText) {
  int line = 0, run = 0;
  QString shown = BreakableText(macText, line, run);
  // Where the new text meets the old first line, the limits hold across the join too.
  const QString first = document()->firstBlock().text();
  // Text that ends in a newline, or is empty, does not join the old first line. For example, a new
  // run of 10 and an old leading run of 60 make 70, more than 64, so a zero-width space goes
  // between them.
  if (!shown.isEmpty() && !shown.endsWith(QChar('\n'))) {
    if (line + first.size() > kParagraphMax)
      shown += QChar('\n');
    else if (run + LeadingRun(first) > kRunMax && run > 0 && LeadingRun(first) > 0)
      shown += QChar(kBreak);
  }
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::Start);
  cursor.insertText(shown);
}

void CMyTextView::SetText(std::string_view macText) {
  int line = 0, run = 0;
  setPlainText(BreakableText(macText, line, run));
}

QString CMyTextView::ShownText() const { return toPlainText().remove(QChar(kBreak)); }

// Copying or dragging a selection gives its text without the zero-width spaces. The added line
// breaks stay.
QMimeData* CMyTextView::createMimeDataFromSelection() const {
  auto* data = new QMimeData;
  data->setText(textCursor().selection().toPlainText().remove(QChar(kBreak)));
  return data;
}

}  // namespace cv::client
