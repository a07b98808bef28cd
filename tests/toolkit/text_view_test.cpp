// The chat and news text: long runs and long lines are shown with places to wrap and
// paragraph breaks that keep Qt's layout linear, and nothing of the text is lost.
#include "toolkit/client/src/text_view.h"

#include <gtest/gtest.h>

#include <QTextBlock>
#include <algorithm>
#include <memory>
#include <string>

#include "qt_harness.h"

namespace {

using cv::client::BreakableText;
using cv::client::CMyTextView;

constexpr QChar kZw(CMyTextView::kBreak);

// Exposes what a copy puts on the clipboard.
class CopyingView : public CMyTextView {
 public:
  QString Copied() {
    selectAll();
    std::unique_ptr<QMimeData> data(createMimeDataFromSelection());
    return data->text();
  }
};

// The longest paragraph and the longest run without a space or zero-width space.
void Limits(const QTextDocument& doc, int& paragraph, int& run) {
  paragraph = run = 0;
  for (QTextBlock b = doc.firstBlock(); b.isValid(); b = b.next()) {
    const QString t = b.text();
    paragraph = std::max(paragraph, int(t.size()));
    int r = 0;
    for (QChar c : t) {
      r = c.isSpace() || c == kZw ? 0 : r + 1;
      run = std::max(run, r);
    }
  }
}

TEST(TextView, BreakableTextAddsPlacesToWrapOnlyWhereRunsAndLinesAreLong) {
  const std::string a200(200, 'a');
  const QString a64(64, 'a');
  struct SCase {
    const char* name;
    std::string text;
    int lineBefore, runBefore;
    QString shown;
  } cases[] = {
      {"ordinary words stay as they are", "hello world\rnext line", 0, 0, QStringLiteral("hello world\nnext line")},
      {"a run of 200 gets a break after every 64", a200, 0, 0, a64 + kZw + a64 + kZw + a64 + kZw + QString(8, 'a')},
      {"a run of exactly 64 needs none", std::string(64, 'a'), 0, 0, a64},
      {"a run continued from before counts what preceded it", "aaaaaaaaaa", 60, 60,
       QStringLiteral("aaaa") + kZw + QStringLiteral("aaaaaa")},
      {"a return ends the run", std::string(60, 'a') + "\r" + std::string(10, 'b'), 0, 0,
       QString(60, 'a') + '\n' + QString(10, 'b')},
      {"a line at its length limit gets a paragraph break", "xy", CMyTextView::kParagraphMax, 0,
       QStringLiteral("\nxy")},
  };
  for (const SCase& c : cases) {
    int line = c.lineBefore, run = c.runBefore;
    EXPECT_EQ(BreakableText(c.text, line, run), c.shown) << c.name;
  }
}

TEST(TextView, HostileChatWithoutSpacesOrReturnsStaysWithinTheLimits) {
  cvtest::QtApp();
  CopyingView view;
  // 40 lines of 6,000 letters and no return between them: one line of 240,000.
  std::string sent;
  for (int i = 0; i < 40; ++i) {
    const std::string piece(6000, char('a' + i % 26));
    view.Append(piece);
    sent += piece;
  }
  int paragraph = 0, run = 0;
  Limits(*view.document(), paragraph, run);
  EXPECT_LE(paragraph, CMyTextView::kParagraphMax);
  EXPECT_LE(run, CMyTextView::kRunMax);
  // Every letter is there, in order; only paragraph breaks were added.
  EXPECT_EQ(view.ShownText().remove('\n'), QString::fromLatin1(sent.data(), qsizetype(sent.size())));
  EXPECT_FALSE(view.Copied().contains(kZw));
  EXPECT_EQ(view.Copied().remove(QChar(0x2029)).remove('\n').size(), qsizetype(sent.size()));
}

TEST(TextView, NewsAddedAtTheStartKeepsTheLimitsAcrossTheJoin) {
  cvtest::QtApp();
  CMyTextView view;
  view.SetText(std::string(60, 'b') + " tail");
  view.InsertAtStart(std::string(10, 'a'));
  EXPECT_EQ(view.document()->firstBlock().text(), QString(10, 'a') + kZw + QString(60, 'b') + " tail");
  // Many small posts without a return still never make one paragraph of them all.
  for (int i = 0; i < 500; ++i) view.InsertAtStart(std::string(30, 'c'));
  int paragraph = 0, run = 0;
  Limits(*view.document(), paragraph, run);
  EXPECT_LE(paragraph, CMyTextView::kParagraphMax + CMyTextView::kRunMax);
  EXPECT_LE(run, CMyTextView::kRunMax);
  EXPECT_EQ(view.ShownText().remove('\n').size(), qsizetype(10 + 60 + 5 + 500 * 30));
}

}  // namespace
