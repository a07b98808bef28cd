// paintwave's resource file and the PNG pictures in it: the built Paintwav.dat opens
// and holds a start picture; a missing or damaged one is named in a sentence, and the
// program then does not start.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "framework/filesys.h"
#include "framework/resources.h"
#include "framework/src/resources_synth.h"
#include "whiteboard/board.h"
#include "whiteboard/png.h"
#include "whiteboard/resources.h"
#include "whiteboard/views.h"

namespace cv::pw {
namespace {

namespace fs = std::filesystem;

struct STempDir {
  std::string path;
  STempDir() {
    char tmpl[] = "/tmp/pw-rez-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~STempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes BuiltFile() {
  std::ifstream in(std::string(CORVANE_BIN_DIR) + "/Paintwav.dat", std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A PNG written by hand: given rows, each with its filter byte, in stored deflate blocks
// of at most 'block' bytes.
Bytes StoredPng(int w, int h, int colour, const Bytes& rows, std::size_t block, const Bytes& plte = {}) {
  Bytes z = {0x78, 0x01};
  for (std::size_t at = 0; at < rows.size() || at == 0; at += block) {
    const std::size_t n = std::min(block, rows.size() - at);
    z.push_back(at + n >= rows.size() ? 1 : 0);
    z += Bytes{Uint8(n), Uint8(n >> 8), Uint8(~n), Uint8(~n >> 8)};
    z.append(rows.data() + at, n);
    if (rows.empty()) break;
  }
  AppendU32(z, 0);  // checksum, not checked
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const Bytes& data) {
    AppendU32(png, Uint32(data.size()));
    png.append(reinterpret_cast<const Uint8*>(type), 4);
    png += data;
    AppendU32(png, 0);
  };
  Bytes ihdr;
  AppendU32(ihdr, Uint32(w));
  AppendU32(ihdr, Uint32(h));
  ihdr += Bytes{8, Uint8(colour), 0, 0, 0};
  chunk("IHDR", ihdr);
  if (!plte.empty()) chunk("PLTE", plte);
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

TEST(Png, PicturesOfTheResourceCompilerAndEveryRowFilter) {
  // RGBA from the resource compiler (fixed codes), blended over white.
  std::vector<Uint8> rgba = {255, 0, 0, 255, 0, 0, 255, 0, 0, 0, 0, 128, 10, 20, 30, 255};
  SMyPicture p;
  const Bytes png = RezSynth::EncodePng(rgba, 2, 2);
  ASSERT_TRUE(DecodePng(ByteView(png.data(), png.size()), p));
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.pixels, (std::vector<Uint32>{0xFF0000, 0xFFFFFF, 0x7F7F7F, 0x0A141E}));

  // RGB rows with filters none, sub, up, average and Paeth; every row decodes to the
  // same three pixels.
  const Uint8 want[9] = {10, 200, 30, 40, 50, 60, 250, 5, 90};
  Bytes rows;
  for (int f = 0; f < 5; ++f) {
    rows.push_back(Uint8(f));
    for (int i = 0; i < 9; ++i) {
      const int a = i >= 3 ? want[i - 3] : 0, b = f ? want[i] : 0, c = (f && i >= 3) ? want[i - 3] : 0;
      int pred = 0;
      if (f == 1) pred = a;
      if (f == 2) pred = b;
      if (f == 3) pred = (a + b) / 2;
      if (f == 4) {
        const int q = a + b - c, pa = std::abs(q - a), pb = std::abs(q - b), pc = std::abs(q - c);
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      rows.push_back(Uint8(want[i] - pred));
    }
  }
  // Row 0's "up" neighbour is zero: its filter-0 bytes are the pixels themselves.
  const Bytes rgb = StoredPng(3, 5, 2, rows, 7);
  ASSERT_TRUE(DecodePng(ByteView(rgb.data(), rgb.size()), p));
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 3; ++x)
      EXPECT_EQ(p.pixels[std::size_t(y * 3 + x)], PixelOf({want[3 * x], want[3 * x + 1], want[3 * x + 2]}))
          << x << "," << y;

  // Damaged or unwanted pictures are refused without reading past the data.
  struct SBad {
    const char* name;
    Bytes data;
  } bad[] = {
      {"not a PNG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0}},
      {"cut short", rgb.substr(0, rgb.size() - 30)},
      {"too many rows declared", StoredPng(3, 6, 2, rows, 100)},
      {"bad filter", StoredPng(1, 1, 2, Bytes{9, 1, 2, 3}, 100)},
      {"palette index beyond the palette", StoredPng(1, 1, 3, Bytes{0, 5}, 100, Bytes{1, 2, 3})},
      {"too wide", StoredPng(5000, 1, 0, Bytes(5001, 0), 4000)},
  };
  for (const SBad& b : bad) {
    EXPECT_FALSE(DecodePng(ByteView(b.data.data(), b.data.size()), p)) << b.name;
    EXPECT_TRUE(p.Empty()) << b.name;
  }
}

TEST(Resources, TheBuiltFileOpensWithItsStartPicture) {
  SMyResources r;
  std::string why;
  STempDir empty;
  ASSERT_TRUE(OpenResources(ResourceFolders(empty.path), r, why)) << why;
  EXPECT_EQ(r.startPicture.width, 400);
  EXPECT_EQ(r.startPicture.height, 400);
  CMyBoard board;
  board.SetStartPicture(r.startPicture.pixels, 400, 400);
  SDrawing d;
  d.type = kStartPicture;
  board.Apply(d);
  EXPECT_FALSE(board.IsBlank());
  EXPECT_EQ(URez::GetString(kStatusHosting).has_value(), true);
  URez::Dispose(r.file);
}

TEST(Resources, MissingOrDamagedFilesAreNamed) {
  STempDir dir;
  SMyResources r;
  std::string why;
  const Bytes built = BuiltFile();
  ASSERT_GT(built.size(), 1000u);
  WriteFile(dir.path + "/Paintwav.dat", built.substr(0, 900));
  EXPECT_FALSE(OpenResources({dir.path}, r, why));
  EXPECT_EQ(why.rfind("cannot read the resource file " + dir.path + "/Paintwav.dat: ", 0), 0u) << why;

  // A readable file without one of the sounds.
  TRezFile f = URez::NewInMemory(built);
  URez::RemoveItem(f, rezSound, kSoundEnded);
  const Bytes lacking = URez::Image(f);
  URez::Dispose(f);
  WriteFile(dir.path + "/Paintwav.dat", lacking);
  EXPECT_FALSE(OpenResources({dir.path}, r, why));
  EXPECT_EQ(why, "Paintwav.dat is damaged: it has no sound 139.");
  EXPECT_EQ(r.file, nullptr);

  // The program itself stops with that sentence and a non-zero status.
  fs::copy_file(std::string(CORVANE_BIN_DIR) + "/paintwave", dir.path + "/paintwave");
  const std::string cmd = dir.path + "/paintwave --port 0 2>&1 </dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(std::string(buf, n), "paintwave: cannot start: Paintwav.dat is damaged: it has no sound 139.\n");

  // A copy with no resource file anywhere it looks names the file and the folders.
  STempDir bare;
  fs::copy_file(std::string(CORVANE_BIN_DIR) + "/paintwave", bare.path + "/paintwave");
  const std::string bareCmd = bare.path + "/paintwave --port 0 2>&1 </dev/null";
  FILE* q = ::popen(bareCmd.c_str(), "r");
  ASSERT_NE(q, nullptr);
  char out[1024] = {};
  const std::size_t got = std::fread(out, 1, sizeof out - 1, q);
  const int bareStatus = ::pclose(q);
  EXPECT_TRUE(WIFEXITED(bareStatus) && WEXITSTATUS(bareStatus) == 1) << bareStatus;
  const std::string said(out, got);
  EXPECT_EQ(said.rfind("paintwave: cannot start: cannot find the resource file \"Paintwav.dat\" in " + bare.path, 0),
            0u)
      << said;
}

}  // namespace
}  // namespace cv::pw
