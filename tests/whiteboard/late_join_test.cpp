// Copies that share one board over loopback: a guest that joins late is sent the board
// as it is, and pasted pictures reach every copy; all boards end pixel for pixel alike.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "framework/events.h"
#include "framework/transport.h"
#include "whiteboard/whiteboard.h"

namespace cv::pw {
namespace {

Bytes T(const std::string& s) { return Bytes(reinterpret_cast<const Uint8*>(s.data()), s.size()); }

// Counts what the board window is told; nothing else is shown.
struct SBoardWatch : IMyBoardWindow {
  int changes = 0;
  void BoardChanged(const SArea&) override { ++changes; }
  void ShowStatus(Uint16) override {}
  void ShowLocalAddress(const Bytes&) override {}
  void UsersChanged(const std::vector<SMyUser>&) override {}
};

struct SLateCopy {
  SBoardWatch watch;
  std::unique_ptr<CMyWhiteboard> wb;
  explicit SLateCopy(const std::string& name) {
    SMyPrefs prefs;
    prefs.name = T(name);
    wb = std::make_unique<CMyWhiteboard>(SMyViews{&watch, nullptr, nullptr, nullptr}, prefs, 0);
    wb->Start();
  }
  CMyWhiteboard* operator->() { return wb.get(); }
  void Join(SLateCopy& host) {
    wb->SetConnectPort(host->ListeningPort());
    wb->Connect("127.0.0.1");
  }
};

bool Until(const std::function<bool()>& done, int ms = 5000) { return UEventLoop::RunUntilFor(done, ms); }

class LateJoin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { UTransport::Init(); }
  void TearDown() override {
    UEventLoop::RunUntilIdle();
    UMessageSys::Clear();
  }
};

SDrawing Rect(Int16 l, Int16 t, Int16 r, Int16 b) {
  SDrawing d;
  d.type = kRect;
  d.filled = true;
  d.colour = {200, 10, 10};
  d.left = l, d.top = t, d.right = r, d.bottom = b;
  return d;
}

SMyPicture Gradient(int w, int h) {
  SMyPicture p{w, h, std::vector<Uint32>(std::size_t(w) * h)};
  for (std::size_t i = 0; i < p.pixels.size(); ++i) p.pixels[i] = Uint32(i * 2654435761u) & 0xFFFFFF;
  return p;
}

bool Settled(std::initializer_list<SLateCopy*> copies) {
  for (SLateCopy* c : copies)
    if ((*c)->PendingPictures() != 0 || (*c)->TransferCount() != 0) return false;
  return true;
}

TEST_F(LateJoin, ALateGuestIsSentTheBoardAndKeepsTheOrderOfWhatFollows) {
  SLateCopy host("H"), early("Early"), late("Late");
  early.Join(host);
  ASSERT_TRUE(Until([&] { return host->Users().size() == 2 && early->Users().size() == 2; }));

  // Drawing in the session before the late guest comes.
  host->Draw(Rect(10, 10, 60, 60));
  early->Draw(Rect(100, 100, 150, 150));
  ASSERT_TRUE(Until([&] { return host->Board() == early->Board() && host->Board().Pixel(120, 120) != kBackground; }));

  // The late guest has drawings of its own on its board while it still hosts alone;
  // joining replaces them with the session's board.
  late->Draw(Rect(300, 300, 350, 350));
  late.Join(host);
  // Drawing goes on while the board is on its way to the late guest: it must land on
  // top of the board, not under it.
  ASSERT_TRUE(Until([&] { return host->Users().size() == 3; }));
  SDrawing blue = Rect(40, 40, 120, 120);
  blue.colour = {0, 0, 250};
  host->Draw(blue);
  early->Draw(Rect(0, 0, 399, 5));
  ASSERT_TRUE(Until([&] {
    return late->GuestState() == CMyWhiteboard::EGuestState::inSession && late->Users().size() == 3 &&
           early->Users().size() == 3 && Settled({&host, &early, &late}) && host->Board() == early->Board() &&
           host->Board().Pixel(200, 2) != kBackground;
  }));
  EXPECT_TRUE(late->Board() == host->Board());
  EXPECT_EQ(late->Board().Pixel(320, 320), kBackground);
  EXPECT_EQ(late->Board().Pixel(50, 50), PixelOf({0, 0, 250}));
  ASSERT_NE(late->FindUser(2), nullptr);
  EXPECT_EQ(late->FindUser(2)->name, T("Early"));

  // Its own drawing reaches the others.
  late->Draw(Rect(200, 90, 220, 110));
  ASSERT_TRUE(Until([&] { return host->Board().Pixel(210, 100) != kBackground && early->Board() == host->Board(); }));
  EXPECT_TRUE(late->Board() == host->Board());
}

TEST_F(LateJoin, PastedPicturesReachEveryCopyPixelForPixel) {
  SLateCopy host("H"), a("A"), b("B");
  a.Join(host);
  b.Join(host);
  ASSERT_TRUE(Until([&] { return host->Users().size() == 3 && a->Users().size() == 3 && b->Users().size() == 3; }));

  // A guest pastes a picture larger than the board, partly off its edge; then the
  // host pastes one of its own; strokes of a third copy are drawn in between.
  const SMyPicture big = Gradient(420, 410), small = Gradient(37, 23);
  a->Paste(big, {-30, 40});
  b->Draw(Rect(5, 5, 30, 30));
  ASSERT_TRUE(Until([&] { return Settled({&host, &a, &b}) && host->Board().Pixel(0, 40) != kBackground; }));
  host->Paste(small, {380, 390});
  ASSERT_TRUE(Until([&] { return Settled({&host, &a, &b}) && b->Board().Pixel(380, 390) == small.pixels[0]; }));
  EXPECT_TRUE(host->Board() == a->Board());
  EXPECT_TRUE(host->Board() == b->Board());
  EXPECT_EQ(b->Board().Pixel(0, 40), big.pixels[30]);
  EXPECT_EQ(b->Board().Pixel(399, 399), small.pixels[9 * 37 + 19]);
  EXPECT_EQ(host->Board().Pixel(10, 10), PixelOf({200, 10, 10}));

  // A guest without the paste privilege is refused before anything is drawn.
  host->ChangePrivileges(3, kDefaultGuestPrivileges & ~kCanPaste);
  ASSERT_TRUE(Until([&] { return b->OwnPrivileges() == (kDefaultGuestPrivileges & ~kCanPaste); }));
  const CMyBoard before = b->Board();
  b->Paste(small, {0, 0});
  EXPECT_TRUE(b->Board() == before);
}

}  // namespace
}  // namespace cv::pw
