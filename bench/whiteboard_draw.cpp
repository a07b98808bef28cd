// Strokes per second on the board model: the work every copy does for each drawing
// message it receives.
#include <chrono>
#include <cstdio>
#include <vector>

#include "whiteboard/board.h"

using namespace cv;
using namespace cv::pw;

namespace {

// Each run uses a fresh board but applies the same operation to it rounds times, so the board's
// state carries over from one round to the next; the rate is rounds divided by elapsed seconds.
double Rate(const char* name, const SDrawing& op, int rounds) {
  CMyBoard board;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) board.Apply(op);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = rounds / s;
  std::printf("%-34s %10.0f ops/s  (%d in %.3f s)\n", name, rate, rounds, s);
  return rate;
}

// Point i lands at (20 + 7i mod 360, 20 + 13i mod 360), which keeps every point within 20..379;
// for example, i = 1 gives (27, 33).
SDrawing StrokeOf(Uint16 type, Uint8 pen, std::size_t points) {
  SDrawing d;
  d.type = type;
  d.penSize = pen;
  d.colour = {10, 20, 30};
  d.radius = 10;
  d.flow = 10;
  for (std::size_t i = 0; i < points; ++i) d.points.push_back({Int16(20 + (i * 7) % 360), Int16(20 + (i * 13) % 360)});
  return d;
}

}  // namespace

int main() {
  Rate("brush 20 points pen 1", StrokeOf(kBrush, 1, 20), 20000);
  Rate("brush 20 points pen 8", StrokeOf(kBrush, 8, 20), 20000);
  // The 400-point stroke with pen 32 runs 500 rounds instead of 20,000.
  Rate("brush 400 points pen 32", StrokeOf(kBrush, 32, 400), 500);
  Rate("eraser 20 points", StrokeOf(kEraser, 1, 20), 20000);
  Rate("spray 20 points r10 flow10", StrokeOf(kSpray, 1, 20), 20000);
  SDrawing shaped = StrokeOf(kShapedBrush, 1, 20);
  shaped.shape = 1;
  Rate("shaped circle 20 points", shaped, 20000);
  SDrawing oval;
  oval.type = kOval;
  oval.left = 0, oval.top = 0, oval.right = 399, oval.bottom = 399;
  Rate("oval outline whole board", oval, 200);
  // The fill is timed by hand on one board. Its colour changes every round, so no round repaints
  // with the colour already there.
  SDrawing fill;
  fill.type = kFill;
  fill.x1 = 200, fill.y1 = 200;
  CMyBoard b;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    fill.colour = {Uint8(i), 0, 0};
    b.Apply(fill);
  }
  std::printf("%-34s %10.0f ops/s\n", "flood fill whole board",
              100 / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  // What a hostile peer can make a copy do with one message: coordinates at the ends of
  // the range cost about what the same operation inside the board costs.
  SDrawing zigzag = StrokeOf(kBrush, 255, 0);
  // The points alternate between opposite corners of the Int16 range, so each segment spans the
  // whole range diagonally.
  for (int i = 0; i < 400; ++i) zigzag.points.push_back({Int16(i % 2 ? -32768 : 32767), Int16(i % 2 ? 32767 : -32768)});
  Rate("hostile brush 400 points pen 255", zigzag, 20);
  SDrawing huge;
  // These bounds cover the whole Int16 range with the largest pen.
  huge.left = -32768, huge.top = -32768, huge.right = 32767, huge.bottom = 32767, huge.penSize = 255;
  huge.type = kOval;
  Rate("hostile oval outline", huge, 50);
  huge.type = kRect;
  // The same bounds are reused as a rectangle outline.
  Rate("hostile rect outline", huge, 200);
  SDrawing poly = StrokeOf(kPolygon, 1, 0);
  poly.filled = true;
  // The filled triangle reaches both ends of the range on each axis.
  poly.points = {{-32768, -32768}, {32767, 0}, {-32768, 32767}};
  Rate("hostile filled polygon", poly, 50);
  SDrawing move;
  move.type = kMoveArea;
  // The move covers the whole range and offsets it by the extreme values.
  move.left = -32768, move.top = -32768, move.right = 32767, move.bottom = 32767, move.x1 = 32767, move.y1 = -32768;
  Rate("hostile move area", move, 50);
  // The text keeps huge's bounds and pen and uses 255 'W' characters at size 255.
  SDrawing text = huge;
  text.type = kText;
  text.fontSize = 255;
  text.style = 0x0F;
  text.text = Bytes(255, Uint8('W'));
  Rate("hostile text 255 W at size 255", text, 20);
  return 0;
}
