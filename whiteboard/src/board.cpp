/*
 * Holds a square board of kBoardSize by kBoardSize pixels and paints drawings onto it. Apply
 * empties the touched area, hands the drawing to the primitive for its type, and returns the box
 * that primitive grew through Touch, so the caller can redraw only that part. Many primitives clip
 * and paint through FillBox, which records what it wrote; Oval, Spray, Text and the cleared part
 * of MoveArea paint through Plot instead. PutPicture works outside Apply and reports its own area,
 * while SetStartPicture stores the picture that the kStartPicture drawing scales onto the board.
 */
#include "whiteboard/board.h"

#include <algorithm>
#include <cmath>

#include "framework/random.h"
#include "whiteboard/src/font.h"

namespace cv::pw {

namespace {

constexpr int kEraserPen = 16;

// Whether pixel (x, y) has its centre inside the ellipse inscribed in the rectangle
// from (l, t) to (r, b), both corners included (l <= r, t <= b).
bool InEllipse(int l, int t, int r, int b, int x, int y) {
  // Doubled coordinates make pixel centres whole numbers, so the test (2x-l-r)²/a² + (2y-t-b)²/bb²
  // <= 1, multiplied out, stays exact. In a box from 0 to 3, pixel (0,0) gives 9·16 + 9·16 = 288 >
  // 256, so it is outside. The 128-bit type gives the fourth-degree products room that 64 bits
  // lack.
  const __int128 a = r - l + 1, bb = b - t + 1;
  const __int128 dx = 2 * x - l - r, dy = 2 * y - t - b;
  return dx * dx * bb * bb + dy * dy * a * a <= a * a * bb * bb;
}

void Order(int& lo, int& hi) {
  if (lo > hi) std::swap(lo, hi);
}

}  // namespace

CMyBoard::CMyBoard() : pixels_(kBoardSize * kBoardSize, kBackground) {}

Uint32 CMyBoard::Pixel(int x, int y) const {
  // Reads off the board give background. The unsigned casts turn negatives into large values, so
  // one comparison checks both sides.
  if (unsigned(x) >= unsigned(kBoardSize) || unsigned(y) >= unsigned(kBoardSize)) return kBackground;
  return pixels_[y * kBoardSize + x];
}

// Grows touched_ to cover the half-open box (l, t)-(r, b). An empty touched_ is replaced outright,
// so the first box painted starts the area.
void CMyBoard::Touch(int l, int t, int r, int b) {
  if (touched_.Empty()) {
    touched_ = {l, t, r, b};
    return;
  }
  touched_.left = std::min(touched_.left, l);
  touched_.top = std::min(touched_.top, t);
  touched_.right = std::max(touched_.right, r);
  touched_.bottom = std::max(touched_.bottom, b);
}

// Paints the half-open box [l, r) x [t, b), clipped to the board; if clipping leaves nothing,
// nothing is painted or touched.
void CMyBoard::FillBox(int l, int t, int r, int b, Uint32 c) {
  l = std::max(l, 0);
  t = std::max(t, 0);
  r = std::min(r, kBoardSize);
  b = std::min(b, kBoardSize);
  if (r <= l || b <= t) return;
  for (int y = t; y < b; ++y) std::fill(&pixels_[y * kBoardSize + l], &pixels_[y * kBoardSize + r], c);
  Touch(l, t, r, b);
}

void CMyBoard::Clear(Uint32 colour) { FillBox(0, 0, kBoardSize, kBoardSize, colour); }

void CMyBoard::SetStartPicture(std::vector<Uint32> pixels, int width, int height) {
  // A picture with no size, or whose pixel count is not width times height, drops the kept one,
  // and kStartPicture then clears the board to background.
  if (width <= 0 || height <= 0 || pixels.size() != std::size_t(width) * std::size_t(height)) {
    start_.clear();
    startW_ = startH_ = 0;
    return;
  }
  start_ = std::move(pixels);
  startW_ = width;
  startH_ = height;
}

// Copies the picture clipped to the board and drops the top byte of each pixel; it leaves touched_
// alone, so the returned box is the only record. A 10-wide picture at left = -3 fills board
// columns 0 to 6 from picture columns 3 to 9.
SArea CMyBoard::PutPicture(const SMyPicture& p, int left, int top) {
  if (p.Empty() || p.pixels.size() != std::size_t(p.width) * std::size_t(p.height)) return {};
  const int x0 = std::max(left, 0), y0 = std::max(top, 0);
  const int x1 = std::min(left + p.width, kBoardSize), y1 = std::min(top + p.height, kBoardSize);
  if (x1 <= x0 || y1 <= y0) return {};
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      pixels_[y * kBoardSize + x] = p.pixels[std::size_t(y - top) * p.width + std::size_t(x - left)] & 0xFFFFFF;
  return {x0, y0, x1, y1};
}

bool CMyBoard::IsBlank() const {
  return std::all_of(pixels_.begin(), pixels_.end(), [](Uint32 v) { return v == kBackground; });
}

// Slides a pen-sized square along the line, one step per pixel of the longer axis. The shorter
// coordinate is rounded to nearest, halves up, by (2·k·amin + amaj) / (2·amaj) in 64 bits. The
// square starts off = pen/2 before each point, so pen 3 covers x-1 to x+1 and pen 4 covers x-2 to
// x+1. A zero-length line paints one square.
void CMyBoard::Line(int x1, int y1, int x2, int y2, int pen, Uint32 c) {
  pen = std::max(pen, 1);
  const int off = pen / 2;
  const int dx = x2 - x1, dy = y2 - y1;
  const bool xMajor = std::abs(dx) >= std::abs(dy);
  const int steps = std::max(std::abs(dx), std::abs(dy));
  const Int64 amaj = xMajor ? std::abs(dx) : std::abs(dy), amin = xMajor ? std::abs(dy) : std::abs(dx);
  const int smaj = (xMajor ? dx : dy) < 0 ? -1 : 1, smin = (xMajor ? dy : dx) < 0 ? -1 : 1;
  const int m1 = xMajor ? x1 : y1, n1 = xMajor ? y1 : x1;

  // Only the steps whose pen square can reach the board along the major axis.
  const int lo = off - pen + 1, hi = kBoardSize + off - 1;
  // The square spans m - off to m - off + pen - 1, which meets the board for m in [lo, hi]. On a
  // backward line m falls as k rises, so the bounds swap. An empty range paints nothing.
  int kmin = smaj > 0 ? lo - m1 : m1 - hi, kmax = smaj > 0 ? hi - m1 : m1 - lo;
  kmin = std::max(kmin, 0);
  kmax = std::min(kmax, steps);
  bool first = true;
  int px = 0, py = 0;
  for (int k = kmin; k <= kmax; ++k) {
    const int m = m1 + smaj * k;
    const int n = steps ? n1 + smin * int((2 * k * amin + amaj) / (2 * amaj)) : n1;
    const int x = xMajor ? m : n, y = xMajor ? n : m;
    // The first step painted gets the whole square, even when clipping skipped the earlier steps.
    if (first) {
      FillBox(x - off, y - off, x - off + pen, y - off + pen, c);
      first = false;
    } else {
      // The square moved by at most one pixel each way: only its leading column and
      // row are new.
      if (x != px) {
        const int col = x > px ? x - off + pen - 1 : x - off;
        FillBox(col, y - off, col + 1, y - off + pen, c);
      }
      if (y != py) {
        const int row = y > py ? y - off + pen - 1 : y - off;
        FillBox(x - off, row, x - off + pen, row + 1, c);
      }
    }
    px = x;
    py = y;
  }
}

void CMyBoard::Polyline(const std::vector<SPoint>& pts, int pen, Uint32 c) {
  // A single point paints one dot; an empty list paints nothing.
  if (pts.size() == 1) Line(pts[0].x, pts[0].y, pts[0].x, pts[0].y, pen, c);
  for (std::size_t i = 1; i < pts.size(); ++i) Line(pts[i - 1].x, pts[i - 1].y, pts[i].x, pts[i].y, pen, c);
}

void CMyBoard::Rectangle(int l, int t, int r, int b, bool filled, int pen, Uint32 c) {
  Order(l, r);
  Order(t, b);
  pen = std::max(pen, 1);
  // Corners are inclusive, hence the +1 given to FillBox. Once the borders meet (2·pen at least
  // the width or height, as with pen 5 on a 10-wide box) the box is filled solid. Otherwise the
  // top and bottom bands take the full width and the side bands fit between them.
  if (filled || 2 * pen >= r - l + 1 || 2 * pen >= b - t + 1) {
    FillBox(l, t, r + 1, b + 1, c);
    return;
  }
  FillBox(l, t, r + 1, t + pen, c);
  FillBox(l, b - pen + 1, r + 1, b + 1, c);
  FillBox(l, t + pen, l + pen, b - pen + 1, c);
  FillBox(r - pen + 1, t + pen, r + 1, b - pen + 1, c);
}

void CMyBoard::Oval(int l, int t, int r, int b, bool filled, int pen, Uint32 c) {
  Order(l, r);
  Order(t, b);
  pen = std::max(pen, 1);
  // The inner ellipse is the box shrunk by pen on each side, and the ring is what lies in the
  // outer ellipse but not the inner one. A filled oval, or a pen too wide to leave an inner box,
  // paints the whole ellipse.
  const int il = l + pen, it = t + pen, ir = r - pen, ib = b - pen;
  const bool hollow = !filled && ir >= il && ib >= it;
  for (int y = std::max(t, 0); y <= std::min(b, kBoardSize - 1); ++y) {
    for (int x = std::max(l, 0); x <= std::min(r, kBoardSize - 1); ++x) {
      if (!InEllipse(l, t, r, b, x, y)) continue;
      if (hollow && x >= il && x <= ir && y >= it && y <= ib && InEllipse(il, it, ir, ib, x, y)) continue;
      Plot(x, y, c);
    }
  }
}

void CMyBoard::FillPolygon(const std::vector<SPoint>& pts, Uint32 c) {
  if (pts.size() < 3) return;
  int ymin = pts[0].y, ymax = pts[0].y;
  for (const SPoint& p : pts) {
    ymin = std::min<int>(ymin, p.y);
    ymax = std::max<int>(ymax, p.y);
  }
  std::vector<double> xs;
  // Scanlines run through pixel centres at y + 0.5, with the last point joined back to the first.
  // An edge counts only when its ends lie on opposite sides of the line, so horizontal edges never
  // count and the division never meets a zero. The sorted crossings pair up as inside spans.
  for (int y = std::max(ymin, 0); y <= std::min(ymax, kBoardSize - 1); ++y) {
    const double yc = y + 0.5;
    xs.clear();
    for (std::size_t i = 0; i < pts.size(); ++i) {
      const SPoint& a = pts[i];
      const SPoint& b = pts[(i + 1) % pts.size()];
      if ((a.y <= yc) == (b.y <= yc)) continue;
      xs.push_back(a.x + (yc - a.y) * double(b.x - a.x) / double(b.y - a.y));
    }
    std::sort(xs.begin(), xs.end());
    for (std::size_t i = 0; i + 1 < xs.size(); i += 2) {
      // A pixel is filled when its centre lies in [first, second). Crossings at 2.0 and 5.0 give
      // ceil(1.5) = 2 and ceil(4.5) = 5, which fills pixels 2 to 4.
      const double from = std::ceil(xs[i] - 0.5), to = std::ceil(xs[i + 1] - 0.5);
      const int x0 = int(std::max(from, 0.0)), x1 = int(std::min(to, double(kBoardSize)));
      if (x1 > x0) FillBox(x0, y, x1, y + 1, c);
    }
  }
}

void CMyBoard::Spray(Uint32 seed, int radius, int flow, const std::vector<SPoint>& pts, Uint32 c) {
  if (radius < 1) return;  // the circle inscribed in an empty square holds no pixel
  URandom rng;
  for (std::size_t i = 0; i < pts.size(); ++i) {
    const int px = pts[i].x, py = pts[i].y;
    // Each point's generator state comes only from the seed and the point's index, so every board
    // given the same drawing plots the same dots. Of the flow dots tried per point, only those
    // inside the circle inscribed in the 2·radius-wide square around it are kept.
    rng.SetState(Int32(Uint32(i + 1) * 300u + seed));
    for (int d = 0; d < flow; ++d) {
      const int x = px + rng.Draw(-radius, radius);
      const int y = py + rng.Draw(-radius, radius);
      if (InEllipse(px - radius + 1, py - radius + 1, px + radius, py + radius, x, y)) Plot(x, y, c);
    }
  }
}

void CMyBoard::Stamp(int shape, int x, int y, Uint32 c) {
  if (shape < 0 || shape > 17) return;
  static constexpr int kHalf[3] = {9, 5, 3};
  // shape / 6 picks the half-size 9, 5 or 3, and shape % 6 picks the form: square, disc, either
  // diagonal, vertical bar or horizontal bar, with the lines drawn at pen 2. Shape 8 is the
  // diagonal from (x+5, y-5) to (x-5, y+5).
  const int h = kHalf[shape / 6];
  switch (shape % 6) {
    case 0:
      FillBox(x - h, y - h, x + h + 1, y + h + 1, c);
      break;
    case 1:
      Oval(x - h, y - h, x + h, y + h, true, 1, c);
      break;
    case 2:
      Line(x + h, y - h, x - h, y + h, 2, c);
      break;
    case 3:
      Line(x - h, y - h, x + h, y + h, 2, c);
      break;
    case 4:
      Line(x, y - h, x, y + h, 2, c);
      break;
    case 5:
      Line(x - h, y, x + h, y, 2, c);
      break;
  }
}

void CMyBoard::Text(const SDrawing& d) {
  int l = d.left, t = d.top, r = d.right, b = d.bottom;
  Order(l, r);
  Order(t, b);
  const Uint32 c = PixelOf(d.colour);
  // Uses the built-in 5 by 7 font with each dot scaled to s by s pixels, clipped to the drawing's
  // rectangle; the font name fields play no part. Font size 24 gives s = 2, an advance of 12 and a
  // line height of 18.
  const int s = std::max(1, d.fontSize / 12);
  const bool bold = d.style & kStyleBold, italic = d.style & kStyleItalic;
  const bool underline = d.style & kStyleUnderline, outline = d.style & kStyleOutline;
  const int advance = 6 * s + (bold ? 1 : 0) + (outline ? 2 : 0);
  const int lineHeight = 9 * s + (outline ? 2 : 0);
  auto plot = [&](int x, int y) {
    if (x >= l && x <= r && y >= t && y <= b) Plot(x, y, c);
  };

  // A glyph cell with a one-pixel margin for the outline style.
  const int cellW = 5 * s + 2 * s + 3, cellH = 7 * s + 2;
  // The width allows 5·s for the glyph, up to 2·s of italic shift, two margin pixels and one more
  // for bold.
  std::vector<Uint8> cell(std::size_t(cellW) * cellH);
  int cx = l, cy = t + 2;
  for (Uint8 ch : d.text) {
    if (ch == '\r' || ch == '\n') {
      cx = l;
      cy += lineHeight;
      continue;
    }
    // A glyph that would pass the right edge wraps to the next line, unless it starts at the left
    // edge, where it is drawn and clipped instead. Drawing ends at the first glyph that starts
    // below the rectangle.
    if (cx > l && cx + 5 * s > r + 1) {
      cx = l;
      cy += lineHeight;
    }
    if (cy > b) break;
    std::fill(cell.begin(), cell.end(), Uint8(0));
    const Uint8* rows = GlyphRows(ch);
    for (int row = 0; row < 7; ++row) {
      // Italic shifts the upper rows right: row 0 by 2·s, row 6 not at all.
      const int shift = italic ? (6 - row) * s / 3 : 0;
      for (int col = 0; col < 5; ++col) {
        if (!(rows[row] & (0x10 >> col))) continue;
        for (int yy = 0; yy < s; ++yy)
          for (int xx = 0; xx < s + (bold ? 1 : 0); ++xx)
            cell[std::size_t(1 + row * s + yy) * cellW + 1 + shift + col * s + xx] = 1;
      }
    }
    for (int y = 0; y < cellH; ++y) {
      for (int x = 0; x < cellW; ++x) {
        bool on = cell[std::size_t(y) * cellW + x];
        if (outline) {
          bool near = false;
          for (int ny = std::max(0, y - 1); ny <= std::min(cellH - 1, y + 1) && !near; ++ny)
            for (int nx = std::max(0, x - 1); nx <= std::min(cellW - 1, x + 1); ++nx)
              if (cell[std::size_t(ny) * cellW + nx]) near = true;
          // Outline keeps the unlit cells next to a lit one, which forms a one-pixel ring around
          // the glyph.
          on = near && !on;
        }
        if (on) plot(cx + x - (outline ? 0 : 1), cy + y - (outline ? 0 : 1));
      }
    }
    if (underline)
      for (int yy = 0; yy < s; ++yy)
        for (int x = 0; x < advance; ++x) plot(cx + x, cy + 8 * s + yy);
    cx += advance;
  }
}

void CMyBoard::MoveArea(int l, int t, int r, int b, int destLeft, int destTop) {
  const int w = r - l, h = b - t;
  if (w <= 0 || h <= 0) return;
  // Copying from a snapshot lets the source and destination overlap, and source pixels off the
  // board copy as background. Moving (0,0)-(10,10) to (5,0) gives columns 5 to 14 the old columns
  // 0 to 9 and turns columns 0 to 4 to background.
  const std::vector<Uint32> before = pixels_;
  auto old = [&](int x, int y) {
    if (unsigned(x) >= unsigned(kBoardSize) || unsigned(y) >= unsigned(kBoardSize)) return kBackground;
    return before[y * kBoardSize + x];
  };
  const int dl = std::max(destLeft, 0), dt = std::max(destTop, 0);
  // The 64-bit sums keep a far-off destination from overflowing before clipping.
  const int dr = int(std::min<Int64>(Int64(destLeft) + w, kBoardSize));
  const int db = int(std::min<Int64>(Int64(destTop) + h, kBoardSize));
  for (int y = dt; y < db; ++y)
    for (int x = dl; x < dr; ++x) pixels_[y * kBoardSize + x] = old(l + x - destLeft, t + y - destTop);
  if (dr > dl && db > dt) Touch(dl, dt, dr, db);
  // What is left of the source takes the background.
  const int sl = std::max(l, 0), st = std::max(t, 0), sr = std::min(r, kBoardSize), sb = std::min(b, kBoardSize);
  for (int y = st; y < sb; ++y)
    for (int x = sl; x < sr; ++x)
      if (x < destLeft || x >= destLeft + w || y < destTop || y >= destTop + h) Plot(x, y, kBackground);
}

void CMyBoard::FloodFill(int x, int y, Uint32 c) {
  if (unsigned(x) >= unsigned(kBoardSize) || unsigned(y) >= unsigned(kBoardSize)) return;
  const Uint32 target = pixels_[y * kBoardSize + x];
  // Needed: with equal colours, recoloured pixels would still match target and be pushed forever.
  if (target == c) return;
  // Fills four ways on an explicit stack. Each pixel is recoloured when pushed, so none is pushed
  // twice, and the bounding box of those pixels becomes the touched area.
  std::vector<int> stack{y * kBoardSize + x};
  pixels_[y * kBoardSize + x] = c;
  int minX = x, maxX = x, minY = y, maxY = y;
  while (!stack.empty()) {
    const int i = stack.back();
    stack.pop_back();
    const int px = i % kBoardSize, py = i / kBoardSize;
    minX = std::min(minX, px);
    maxX = std::max(maxX, px);
    minY = std::min(minY, py);
    maxY = std::max(maxY, py);
    const int next[4][2] = {{px - 1, py}, {px + 1, py}, {px, py - 1}, {px, py + 1}};
    for (const auto& n : next) {
      if (unsigned(n[0]) >= unsigned(kBoardSize) || unsigned(n[1]) >= unsigned(kBoardSize)) continue;
      const int j = n[1] * kBoardSize + n[0];
      if (pixels_[j] != target) continue;
      pixels_[j] = c;
      stack.push_back(j);
    }
  }
  Touch(minX, minY, maxX + 1, maxY + 1);
}

SArea CMyBoard::Apply(const SDrawing& d) {
  // Each drawing starts from an empty area, so only what it paints is returned; unknown types
  // return the area empty.
  touched_ = {};
  const Uint32 c = PixelOf(d.colour);
  switch (d.type) {
    case kBrush:
      Polyline(d.points, d.penSize, c);
      break;
    case kEraser:
      Polyline(d.points, kEraserPen, kBackground);
      break;
    case kRect:
      Rectangle(d.left, d.top, d.right, d.bottom, d.filled, d.penSize, c);
      break;
    case kOval:
      Oval(d.left, d.top, d.right, d.bottom, d.filled, d.penSize, c);
      break;
    case kPolygon:
      // An outline polygon is the open path through its points in order.
      if (d.filled)
        FillPolygon(d.points, c);
      else
        Polyline(d.points, d.penSize, c);
      break;
    case kLine:
      Line(d.x1, d.y1, d.x2, d.y2, d.penSize, c);
      break;
    case kSpray:
      Spray(d.seed, d.radius, d.flow, d.points, c);
      break;
    case kShapedBrush:
      for (const SPoint& p : d.points) Stamp(d.shape, p.x, p.y, c);
      break;
    case kText:
      Text(d);
      break;
    case kMoveArea:
      MoveArea(d.left, d.top, d.right, d.bottom, d.x1, d.y1);
      break;
    case kFill:
      FloodFill(d.x1, d.y1, c);
      break;
    case kEraseBoard:
      Clear(kBackground);
      break;
    case kStartPicture:
      if (start_.empty()) {
        Clear(kBackground);
        break;
      }
      // Scales to the whole board by nearest pixel: column x reads picture column
      // x·startW_/kBoardSize, so a picture half the board's width gives each pixel two columns.
      for (int y = 0; y < kBoardSize; ++y)
        for (int x = 0; x < kBoardSize; ++x)
          pixels_[y * kBoardSize + x] =
              start_[std::size_t(y * startH_ / kBoardSize) * startW_ + x * startW_ / kBoardSize];
      Touch(0, 0, kBoardSize, kBoardSize);
      break;
    default:
      break;
  }
  return touched_;
}

}  // namespace cv::pw
