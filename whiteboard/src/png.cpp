/*
 * Decodes a PNG held in memory into an SMyPicture with no transparency left in it. DecodePng walks
 * the chunks and gathers the header fields, the palette, the transparency entries and the
 * concatenated image data. It then skips the two-byte zlib header and hands the rest to CInflater,
 * whose output limit is the exact unfiltered size the header implies. The inflated rows are
 * unfiltered one at a time against the previous row, and each pixel is blended over white before
 * PixelOf packs it. Only 8-bit, non-interlaced images of colour types 0, 2, 3, 4 and 6 are
 * accepted; every other input returns false.
 */
#include "whiteboard/png.h"

#include "whiteboard/board.h"

#include <array>
#include <cstring>
#include <vector>

namespace cv::pw {

namespace {

// Inflate (RFC 1951) into a buffer bounded by the size the picture needs.
class CInflater {
 public:
  CInflater(ByteView in, std::size_t limit) : in_(in), limit_(limit) {}

  // Reads blocks until one has its final bit set. Each block starts with one final bit and two
  // type bits, and type 3 is rejected. Output is appended to out. A stream that ends early but
  // cleanly still returns true, so the caller must check the size itself.
  bool Run(std::vector<Uint8>& out) {
    for (bool last = false; !last;) {
      int bit = 0, type = 0;
      if (!Bits(1, bit) || !Bits(2, type)) return false;
      last = bit != 0;
      if (type == 0) {
        if (!Stored(out)) return false;
      } else if (type == 1) {
        if (!Block(out, Fixed(true), Fixed(false))) return false;
      } else if (type == 2) {
        SHuffman lit, dist;
        if (!Dynamic(lit, dist) || !Block(out, lit, dist)) return false;
      } else {
        return false;
      }
    }
    return true;
  }

 private:
  // Canonical Huffman table: counts[len] is how many symbols have a code of length len, and
  // symbols lists the used symbols ordered by length, then by symbol value.
  struct SHuffman {
    std::array<Uint16, 16> counts{};
    std::vector<Uint16> symbols;
  };

  // Reads n bits least significant first, so the first bit read lands in bit 0 of v. bit_ is the
  // position within in_[pos_]. Returns false as soon as the input is exhausted.
  bool Bits(int n, int& v) {
    v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= in_.size()) return false;
      v |= ((in_[pos_] >> bit_) & 1) << i;
      if (++bit_ == 8) bit_ = 0, ++pos_;
    }
    return true;
  }

  // Builds a table from n code lengths, each 0..15, where zero means unused. left counts the codes
  // still free at each length: it starts at 1 and doubles per length, and it goes negative only
  // when the lengths over-subscribe the code space, which is rejected; incomplete sets pass.
  // offs[len] is where symbols of length len begin in symbols. For example, counts of 0, 1 and 2
  // at lengths 1, 2 and 3 give offs[2]=0 and offs[3]=1.
  static bool Build(SHuffman& h, const Uint8* lengths, int n) {
    h.counts.fill(0);
    for (int i = 0; i < n; ++i) ++h.counts[lengths[i]];
    // Unused symbols must not take code space.
    h.counts[0] = 0;
    int left = 1;
    for (int len = 1; len < 16; ++len) {
      left = left * 2 - h.counts[len];
      if (left < 0) return false;
    }
    std::array<Uint16, 16> offs{};
    for (int len = 1; len < 15; ++len) offs[len + 1] = Uint16(offs[len] + h.counts[len]);
    h.symbols.assign(std::size_t(n), 0);
    for (int i = 0; i < n; ++i)
      if (lengths[i]) h.symbols[offs[lengths[i]]++] = Uint16(i);
    return true;
  }

  // Decodes one symbol bit by bit, most significant code bit first. first is the smallest code of
  // the current length and index is the number of symbols with shorter codes, so a code below
  // first + count picks symbol index + code - first. Example: lengths A=1, B=2, C=2 give codes 0,
  // 10 and 11. Reading 1 then 1 fails at length 1 (1 < 0+1 is false), then at length 2 it gives
  // code 3 < 2+2, which selects symbols[1+3-2], C. Codes longer than 15 bits fail.
  bool Decode(const SHuffman& h, int& symbol) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len < 16; ++len) {
      int b = 0;
      if (!Bits(1, b)) return false;
      code |= b;
      const int count = h.counts[len];
      if (code - count < first) {
        symbol = h.symbols[std::size_t(index + code - first)];
        return true;
      }
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return false;
  }

  // Tables for block type 1, built once on first use: literal/length lengths of 8, 9, 7 and 8 by
  // symbol range, and 5 bits for every distance code.
  const SHuffman& Fixed(bool literals) {
    static const SHuffman lit = [] {
      Uint8 l[288];
      for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
      SHuffman h;
      Build(h, l, 288);
      return h;
    }();
    static const SHuffman dist = [] {
      Uint8 l[30];
      std::memset(l, 5, sizeof l);
      SHuffman h;
      Build(h, l, 30);
      return h;
    }();
    return literals ? lit : dist;
  }

  // Stored block: skips to the next byte boundary, then reads a little-endian length and its one's
  // complement, which must match, and copies the bytes unchanged. The copy is refused when it
  // would run past the end of the input or past the output limit.
  bool Stored(std::vector<Uint8>& out) {
    if (bit_) bit_ = 0, ++pos_;
    if (pos_ + 4 > in_.size()) return false;
    const std::size_t len = in_[pos_] | (in_[pos_ + 1] << 8);
    const std::size_t nlen = in_[pos_ + 2] | (in_[pos_ + 3] << 8);
    pos_ += 4;
    if ((len ^ 0xFFFF) != nlen || pos_ + len > in_.size() || out.size() + len > limit_) return false;
    out.insert(out.end(), in_.begin() + std::ptrdiff_t(pos_), in_.begin() + std::ptrdiff_t(pos_ + len));
    pos_ += len;
    return true;
  }

  // Dynamic block header: the hlit literal/length lengths and hdist distance lengths are
  // themselves Huffman-coded, using a 19-symbol code whose 3-bit lengths arrive in the fixed order
  // below. Symbols 0..15 are a length. 16 repeats the previous length 3..6 times, 17 writes 3..10
  // zeros and 18 writes 11..138 zeros; for example, 18 with extra bits 5 writes 16 zeros.
  bool Dynamic(SHuffman& lit, SHuffman& dist) {
    static const Uint8 order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int hlit = 0, hdist = 0, hclen = 0;
    if (!Bits(5, hlit) || !Bits(5, hdist) || !Bits(4, hclen)) return false;
    hlit += 257, hdist += 1, hclen += 4;
    if (hlit > 286 || hdist > 30) return false;
    // 320 entries exceeds the 286 + 30 allowed above, so one array holds both sets, with the
    // distance lengths starting at index hlit.
    Uint8 lengths[320] = {};
    for (int i = 0; i < hclen; ++i) {
      int v = 0;
      if (!Bits(3, v)) return false;
      lengths[order[i]] = Uint8(v);
    }
    SHuffman codes;
    if (!Build(codes, lengths, 19)) return false;
    std::memset(lengths, 0, sizeof lengths);
    for (int i = 0; i < hlit + hdist;) {
      int sym = 0, rep = 0, val = 0;
      if (!Decode(codes, sym)) return false;
      if (sym < 16) {
        lengths[i++] = Uint8(sym);
        continue;
      }
      if (sym == 16) {
        // A repeat has no previous length to copy before the first entry.
        if (i == 0 || !Bits(2, rep)) return false;
        val = lengths[i - 1], rep += 3;
      } else if (sym == 17) {
        if (!Bits(3, rep)) return false;
        rep += 3;
      } else {
        if (!Bits(7, rep)) return false;
        rep += 11;
      }
      // A run may not go past the hlit + hdist lengths declared.
      if (i + rep > hlit + hdist) return false;
      while (rep--) lengths[i++] = Uint8(val);
    }
    return Build(lit, lengths, hlit) && Build(dist, lengths + hlit, hdist);
  }

  // Decodes literal/length symbols until 256 ends the block. Symbols 257..285 index the tables
  // below for a base length plus extra bits, and a distance symbol then gives a base distance plus
  // extra bits. Example: symbol 266 is index 9, with base 13 and 1 extra bit, so its length is 13
  // or 14.
  bool Block(std::vector<Uint8>& out, const SHuffman& lit, const SHuffman& dist) {
    static const Uint16 lbase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                     31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const Uint8 lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                     2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const Uint16 dbase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                     33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                     1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const Uint8 dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (;;) {
      int sym = 0;
      if (!Decode(lit, sym)) return false;
      if (sym < 256) {
        // Every byte pushed is checked against limit_, so the output never grows beyond the
        // picture's size.
        if (out.size() >= limit_) return false;
        out.push_back(Uint8(sym));
        continue;
      }
      if (sym == 256) return true;
      sym -= 257;
      if (sym >= 29) return false;
      int extra = 0, dsym = 0, dextraV = 0;
      if (!Bits(lextra[sym], extra)) return false;
      const std::size_t len = std::size_t(lbase[sym] + extra);
      if (!Decode(dist, dsym) || dsym >= 30 || !Bits(dextra[dsym], dextraV)) return false;
      const std::size_t d = std::size_t(dbase[dsym] + dextraV);
      // The distance must reach back inside what is already output. The copy goes byte by byte and
      // can read bytes pushed earlier in the same loop, so a distance shorter than the length
      // repeats a pattern: d=1 and len=4 after 'x' give 'xxxx'.
      if (d > out.size() || out.size() + len > limit_) return false;
      for (std::size_t i = 0; i < len; ++i) out.push_back(out[out.size() - d]);
    }
  }

  ByteView in_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  int bit_ = 0;
};

// Paeth predictor: picks whichever of left (a), above (b) and upper-left (c) is closest to a + b -
// c, with ties going to a, then b. Example: a=10, b=20, c=15 give p=15 and distances 5, 5 and 0,
// so c wins.
int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

}  // namespace

// out is reset first, so a failed decode never leaves a partial picture behind. maxSide bounds
// both sides before any buffer is sized.
bool DecodePng(ByteView data, SMyPicture& out, int maxSide) {
  out = {};
  static const Uint8 signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() < 8 || std::memcmp(data.data(), signature, 8) != 0) return false;
  Uint32 width = 0, height = 0;
  int depth = 0, colour = -1, interlace = 0;
  Bytes idat, palette, alphas;
  // Each chunk is a 4-byte length, a 4-byte type, the body and a 4-byte checksum, hence the 12
  // bytes of overhead. Checksums are not checked and unknown chunk types are skipped.
  for (std::size_t at = 8; at + 12 <= data.size();) {
    const Uint32 len = ReadU32(data.data() + at);
    // Written as a subtraction so that a huge length cannot overflow at + 12 + len; at + 12 <=
    // size already holds.
    if (len > data.size() - at - 12) return false;
    const Uint8* type = data.data() + at + 4;
    const Uint8* body = type + 4;
    // An IHDR shorter than 13 bytes is ignored. If no header is read, colour stays -1 and the
    // switch below fails.
    if (std::memcmp(type, "IHDR", 4) == 0 && len >= 13) {
      width = ReadU32(body), height = ReadU32(body + 4);
      depth = body[8], colour = body[9], interlace = body[12];
    } else if (std::memcmp(type, "PLTE", 4) == 0) {
      palette.assign(body, len);
    } else if (std::memcmp(type, "tRNS", 4) == 0) {
      alphas.assign(body, len);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      idat.append(body, len);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    at += 12 + len;
  }
  int channels = 0;
  switch (colour) {
    case 0:
      channels = 1;
      break;
    case 2:
      channels = 3;
      break;
    case 3:
      channels = 1;
      break;
    case 4:
      channels = 2;
      break;
    case 6:
      channels = 4;
      break;
    default:
      return false;
  }
  // Fewer than 2 bytes of image data cannot even hold the zlib header, and a paletted image needs
  // at least one palette entry.
  if (depth != 8 || interlace != 0 || width == 0 || height == 0 || width > Uint32(maxSide) ||
      height > Uint32(maxSide) || idat.size() < 2 || (colour == 3 && palette.size() < 3))
    return false;
  // Each inflated row is one filter byte followed by the row's bytes. For example, a 100-pixel
  // RGBA row is 400 bytes, or 401 once inflated.
  const std::size_t row = std::size_t(width) * channels;
  std::vector<Uint8> raw;
  raw.reserve((row + 1) * height);
  // The zlib header (2 bytes) before the deflate data; its checksum after is not needed.
  if ((idat[0] & 0x0F) != 8) return false;
  CInflater inflater(ByteView(idat.data() + 2, idat.size() - 2), (row + 1) * height);
  // Data that is too long fails inside Run because of the limit; the size check catches data that
  // ends short.
  if (!inflater.Run(raw) || raw.size() != (row + 1) * height) return false;

  // prev starts as zeros, so the first row's above and upper-left neighbours read as 0. cur and
  // prev swap after each row.
  std::vector<Uint8> prev(row, 0), cur(row);
  out.width = int(width);
  out.height = int(height);
  out.pixels.resize(std::size_t(width) * height);
  for (Uint32 y = 0; y < height; ++y) {
    const Uint8* src = raw.data() + (row + 1) * y;
    const int filter = src[0];
    for (std::size_t i = 0; i < row; ++i) {
      // a is the same channel one pixel to the left, b the byte above and c the byte above-left;
      // anything left of the first pixel counts as 0.
      const int a = i >= std::size_t(channels) ? cur[i - channels] : 0, b = prev[i],
                c = i >= std::size_t(channels) ? prev[i - channels] : 0;
      int v = src[1 + i];
      switch (filter) {
        case 0:
          break;
        case 1:
          v += a;
          break;
        case 2:
          v += b;
          break;
        case 3:
          v += (a + b) / 2;
          break;
        case 4:
          v += Paeth(a, b, c);
          break;
        default:
          out = {};
          return false;
      }
      // Truncating to Uint8 gives the modulo-256 sum the filters need.
      cur[i] = Uint8(v);
    }
    for (Uint32 x = 0; x < width; ++x) {
      const Uint8* p = cur.data() + std::size_t(x) * channels;
      int r = 0, g = 0, bl = 0, al = 255;
      switch (colour) {
        case 0:
          r = g = bl = p[0];
          break;
        case 2:
          r = p[0], g = p[1], bl = p[2];
          break;
        case 3:
          // A palette index past the palette's end fails the whole decode.
          if (std::size_t(p[0]) * 3 + 2 >= palette.size()) {
            out = {};
            return false;
          }
          r = palette[p[0] * 3], g = palette[p[0] * 3 + 1], bl = palette[p[0] * 3 + 2];
          // tRNS gives an alpha value per palette index; indices past its end stay opaque.
          if (p[0] < alphas.size()) al = alphas[p[0]];
          break;
        case 4:
          r = g = bl = p[0], al = p[1];
          break;
        default:
          r = p[0], g = p[1], bl = p[2], al = p[3];
          break;
      }
      // Blends onto white with rounding: al=255 keeps v, al=0 gives 255, and v=0 with al=128 gives
      // (0 + 255*127 + 127)/255 = 127.
      auto over = [al](int v) { return (v * al + 255 * (255 - al) + 127) / 255; };
      out.pixels[std::size_t(y) * width + x] = PixelOf(SRgb{Uint8(over(r)), Uint8(over(g)), Uint8(over(bl))});
    }
    std::swap(prev, cur);
  }
  return true;
}

}  // namespace cv::pw
