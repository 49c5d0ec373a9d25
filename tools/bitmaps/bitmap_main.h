// The main routine of a gauge's bitmap maker: it draws each named picture and
// writes it as NAME.bmp into the folder given on the command line.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "canvas.h"

using NamedPicture = std::pair<std::string, std::function<Canvas()>>;

int write_pictures(int argc, char** argv, const std::vector<NamedPicture>& pictures);
