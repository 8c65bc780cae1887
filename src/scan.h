// The directory walker: the configured trees into the current image.
#pragma once

#include "zantor.h"

namespace zantor {

class Platform;
class ProgressLine;

// Prints "Building current image...\nScanning ", walks every include entry into
// `current`, prints "\nSorting...\n" and sorts the image with compare().
Status buildimage(Platform& platform, const RunSettings& settings, ProgressLine& progress,
                  Image& current);

}  // namespace zantor
