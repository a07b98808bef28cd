/*
 * Finds and checks the program's resource file. OpenResources opens the file through UPlaces,
 * confirms that each listed status text, alert and sound item is present, then decodes the start
 * picture into out. Any missing or unreadable item closes the file, resets out and leaves a
 * sentence naming the problem in why.
 */
#include "whiteboard/resources.h"

#include "framework/errors.h"
#include "framework/filesys.h"
#include "framework/places.h"
#include "whiteboard/png.h"
#include "whiteboard/views.h"

namespace cv::pw {

std::vector<std::string> ResourceFolders(const std::string& dir) {
  std::vector<std::string> folders;
  // Only a non-empty dir is listed; an empty one gives an empty list.
  if (!dir.empty()) folders.push_back(dir);
  return folders;
}

bool OpenResources(const std::vector<std::string>& folders, SMyResources& out, std::string& why) {
  const std::string name(kResourceFileName);
  out = {};
  // After the folders given: beside the program, then where an installed copy keeps it.
  out.file = UPlaces::OpenResourceFile(kResourceFileName, folders, why, &out.path);
  if (!out.file) return false;
  // Disposes of the file before resetting out, so the open file is not lost. It always returns
  // false, so callers can return its result directly.
  auto fail = [&](const std::string& what) {
    why = name + " is damaged: " + what + ".";
    URez::Dispose(out.file);
    out = {};
    return false;
  };
  struct SNeed {
    Uint32 type;
    Uint16 id;
    const char* what;
  } needs[] = {
      {rezString, kStatusHosting, "status text"},
      {rezString, kStatusConnecting, "status text"},
      {rezString, kStatusConnected, "status text"},
      {rezString, kStatusGuestElsewhere, "status text"},
      {rezAlert, kAlertSessionLost, "alert"},
      {rezAlert, kAlertConnectFailed, "alert"},
      {rezAlert, kAlertNotAllowed, "alert"},
      {rezSound, kSoundChat, "sound"},
      {rezSound, kSoundJoined, "sound"},
      {rezSound, kSoundGuestJoined, "sound"},
      {rezSound, kSoundEnded, "sound"},
  };
  for (const SNeed& n : needs)
    if (!URez::HasItem(out.file, n.type, n.id))
      return fail(std::string("it has no ") + n.what + " " + std::to_string(n.id));
  // An SError raised while loading becomes a failure message like the others.
  try {
    const Bytes* png = URez::LoadItem(out.file, rezPicture, kStartPictureId, true);
    if (!png) return fail("it has no start picture (picture 999)");
    const bool ok = DecodePng(ByteView(png->data(), png->size()), out.startPicture);
    // Released before the decode result is checked, so the item is given back whichever way the
    // decode went.
    URez::ReleaseItem(out.file, rezPicture, kStartPictureId);
    if (!ok) return fail("its start picture (picture 999) is not a picture this program can read");
  } catch (const SError& e) {
    return fail("its start picture cannot be read (" + (UError::MessageText(e) + " (" + UError::IdText(e) + ")") + ")");
  }
  return true;
}

}  // namespace cv::pw
