// corvane-rez: compiles a resource manifest into a resource file, or lists one.
//   corvane-rez -o out.dat manifest.rez
//   corvane-rez --list file.dat
//   corvane-rez --extract file.dat TYPE ID out   (one item's data, e.g. an icon's PNG)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "framework/errors.h"
#include "framework/resources.h"

using namespace cv;

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: corvane-rez -o OUTPUT MANIFEST\n       corvane-rez --list FILE\n"
               "       corvane-rez --extract FILE TYPE ID OUTPUT\n");
  // Exit status 2 marks a command-line mistake; 1 is kept for a failed read, build, lookup or
  // write.
  return 2;
}

int List(const std::string& path) {
  // Each item prints as its four-character type, its id and its byte size, in the order Types and
  // Ids return them; an error thrown while opening or reading reaches main's outer catch.
  TRezFile f = URez::OpenFile(path);
  for (Uint32 type : URez::Types(f))
    for (Uint32 id : URez::Ids(f, type))
      std::printf("'%s' %u: %u bytes\n", FourCCText(type).c_str(), id, *URez::ItemSize(f, type, id));
  URez::Dispose(f);
  return 0;
}

// Writes the data of one item to output (beside it first, then renamed).
bool WriteWhole(const std::string& output, const Bytes& data) {
  // The ".tmp" name sits in the same folder as the output, so the rename below replaces the target
  // in place.
  const std::string temp = output + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
    // The stream is checked after the write, so a failed open and a short write both end here; the
    // stream closes at the end of this block, before the rename.
    if (!out) {
      std::fprintf(stderr, "corvane-rez: cannot write %s\n", temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), output.c_str()) != 0) {
    std::perror("corvane-rez: rename");
    return false;
  }
  return true;
}

int Extract(const std::string& path, const std::string& type, const std::string& idText, const std::string& output) {
  char* end = nullptr;
  const unsigned long id = std::strtoul(idText.c_str(), &end, 10);
  // The ID must be whole decimal text: "12x" stops strtoul at 'x', so end is not at the terminator
  // and it is refused; 0 is refused, and values above 32 bits are refused before the Uint32 cast.
  if (type.size() != 4 || idText.empty() || *end != '\0' || id == 0 || id > 0xFFFFFFFFul) {
    std::fprintf(stderr, "corvane-rez: TYPE is four characters and ID a number from 1 (got '%s' %s)\n", type.c_str(),
                 idText.c_str());
    return 2;
  }
  Uint32 code = 0;
  // The type packs first character into the top byte, so "ABCD" becomes 0x41424344.
  for (char c : type) code = (code << 8) | Uint8(c);
  TRezFile f = URez::OpenFile(path);
  const Bytes* data = URez::LoadItem(f, code, Uint32(id), true);
  if (!data) {
    std::fprintf(stderr, "corvane-rez: %s has no item '%s' %lu\n", path.c_str(), type.c_str(), id);
    URez::Dispose(f);
    return 1;
  }
  const bool ok = WriteWhole(output, *data);
  // The item is released only after WriteWhole has copied it out, since data points into what f
  // holds.
  URez::ReleaseItem(f, code, Uint32(id));
  URez::Dispose(f);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output, input;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // --list and --extract return at once, so arguments after them are ignored; a second plain
      // argument or an unknown option prints the usage.
      if (a == "--list" && i + 1 < argc) return List(argv[i + 1]);
      if (a == "--extract" && i + 4 < argc) return Extract(argv[i + 1], argv[i + 2], argv[i + 3], argv[i + 4]);
      if (a == "-o" && i + 1 < argc)
        output = argv[++i];
      else if (!a.empty() && a[0] != '-' && input.empty())
        input = a;
      else
        return Usage();
    }
    if (output.empty() || input.empty()) return Usage();

    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "corvane-rez: cannot read %s\n", input.c_str());
      return 1;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto slash = input.rfind('/');
    // The manifest's folder is passed as the base, e.g. "res/app.rez" gives "res", and a name
    // without a slash gives ".".
    const std::string base = slash == std::string::npos ? "." : input.substr(0, slash);
    std::string why;
    Bytes image;
    try {
      image = URez::CompileManifest(text, base, &why);
    } catch (const SError& e) {
      // Compile errors are reported against the manifest, using the text CompileManifest left in
      // why, or the error's id text when why stays empty.
      std::fprintf(stderr, "%s:%s\n", input.c_str(), why.empty() ? UError::IdText(e).c_str() : why.c_str());
      return 1;
    }
    // Written beside the target and renamed, so a failed build never leaves half a file.
    return WriteWhole(output, image) ? 0 : 1;
  } catch (const SError& e) {
    std::fprintf(stderr, "corvane-rez: %s (%s)\n", UError::MessageText(e).c_str(), UError::IdText(e).c_str());
    return 1;
  }
}
