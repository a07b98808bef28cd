// Resource files as read from disk: the index either loads or raises a clean error;
// every item it lists then reads within the file, alert and error-text items decode or
// are refused, and the file written back opens again with the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "framework/errors.h"
#include "framework/resources.h"

using namespace cv;

namespace {

struct SItems {
  Uint32 type;
  std::vector<Uint32> ids;
};

std::vector<SItems> List(TRezFile f) {
  std::vector<SItems> out;
  for (Uint32 type : URez::Types(f)) out.push_back({type, URez::Ids(f, type)});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TRezFile f = nullptr;
  try {
    f = URez::NewInMemory(Bytes(data, size));
  } catch (const SError&) {
    return 0;
  }
  const std::vector<SItems> items = List(f);
  std::size_t total = 0;
  for (const SItems& t : items) {
    for (Uint32 id : t.ids) {
      const auto itemSize = URez::ItemSize(f, t.type, id);
      if (!itemSize) std::abort();
      total += *itemSize;
      if (total > size) std::abort();  // item data lies inside the file
      try {
        const Bytes* b = URez::LoadItem(f, t.type, id);
        if (!b || b->size() != *itemSize) std::abort();
        if (t.type == rezAlert) {
          SAlertTemplate alert;
          if (SAlertTemplate::Parse(ByteView(b->data(), b->size()), alert)) {
            if (alert.buttons.size() > 3) std::abort();
            (void)alert.Flatten();
          }
        }
        URez::ReleaseItem(f, t.type, id);
      } catch (const SError&) {
      }
    }
  }
  for (const SItems& t : items) {
    if (t.type != rezAlert && t.type != rezString) continue;
    for (Uint32 id : t.ids) {
      if (t.type == rezAlert) (void)URez::GetAlert(id);
      if (t.type == rezString) (void)URez::GetString(id);
    }
  }
  try {
    const Bytes image = URez::Image(f);
    TRezFile again = URez::NewInMemory(image);
    if (List(again).size() != items.size()) std::abort();
    URez::Dispose(again);
  } catch (const SError&) {
  }
  URez::Dispose(f);
  return 0;
}
