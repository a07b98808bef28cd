// paintwave with its windows: what the program's main calls when it does not run
// headless. Nothing here needs Qt's headers.
#pragma once

#include <optional>
#include <string>

#include "framework/types.h"
#include "whiteboard/resources.h"

namespace cv::pw {

struct SMyPaintwaveSettings {
  std::string prefsFolder;  // holds "Paintwave Prefs"
  Uint16 port = 2007;
  std::string join;  // a host to join at start
  std::string name;  // the name for this run, when given
  bool readPrefs = true;
  std::optional<std::string> socks;  // a proxy for this run, in place of the saved firewall option
  SMyResources resources;
};

// True when windows can be opened; otherwise false with the reason (no display).
bool CanOpenPaintwaveWindows(std::string* why);

// Starts Qt, its loop binding and the alerts, then runs one whiteboard copy with its
// windows until it quits. Returns the process's exit status.
int RunPaintwaveWithWindows(int argc, char** argv, SMyPaintwaveSettings settings);

}  // namespace cv::pw
