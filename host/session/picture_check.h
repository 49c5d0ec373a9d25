// A picture held against a stored one, as `expect picture` does: how many pixels
// differ by more than a tolerance, by how much at most, and a picture that shows
// where.
#pragma once

#include <expected>
#include <string>

#include "picture.h"

namespace host {

struct PictureDifference {
  long long differing_pixels = 0;  // with some channel off by more than the tolerance
  int largest = 0;                 // the largest difference of a channel over the whole picture
  Picture marked;                  // the stored picture dimmed, differing pixels in full red
};

// Compares two pictures of the same size, channel by channel.
PictureDifference compare_pictures(const Picture& stored, const Picture& shown, int tolerance);

// Where the picture a failed comparison saw is written, and its marked difference:
// beside the stored one, "FILE.actual.png" and "FILE.diff.png".
std::string actual_picture_path(const std::string& stored);
std::string difference_picture_path(const std::string& stored);

}  // namespace host
