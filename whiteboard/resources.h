// paintwave's resource file, Paintwav.dat: the start picture, status texts 700-703,
// alerts 155, 156 and 170 and sounds 136-139. The program does not start without it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/resources.h"
#include "whiteboard/peer_protocol.h"

namespace cv::pw {

inline constexpr std::string_view kResourceFileName = "Paintwav.dat";
inline constexpr Uint32 kStartPictureId = 999;

struct SMyResources {
  TRezFile file = nullptr;
  std::string path;
  SMyPicture startPicture;
};

// The folders looked in first: --dir when given (then beside the program and the installed copy).
std::vector<std::string> ResourceFolders(const std::string& dir);

// Opens Paintwav.dat from the first folder that has it and checks that everything the
// program uses is in it. False with a sentence for a person in why (naming the file,
// the folders or the missing item); nothing is left open then.
bool OpenResources(const std::vector<std::string>& folders, SMyResources& out, std::string& why);

}  // namespace cv::pw
