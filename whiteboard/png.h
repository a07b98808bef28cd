// Reading the PNG pictures of the resource file (the start picture) into board pixels,
// so every copy, with windows or without, draws the same start picture.
#pragma once

#include "whiteboard/peer_protocol.h"

namespace cv::pw {

// Decodes an 8-bit, non-interlaced PNG (grey, RGB, grey with alpha, RGBA or palette),
// blending any alpha over the board's white. False for anything else, for damaged
// data and for pictures over maxSide pixels on a side; out is then left empty.
bool DecodePng(ByteView data, SMyPicture& out, int maxSide = 4096);

}  // namespace cv::pw
