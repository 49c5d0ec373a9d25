// What the engine's supervisor knows of a line by reading it itself: whether it
// takes a reply, which gauge it is for, which files it reads and which it writes.
// The supervisor decides from this record, never from what the worker says.
#pragma once

#include <optional>
#include <string>

namespace host {

// The first words of an engine line: the engine's own commands take at most a name.
struct EngineWords {
  std::string verb;
  std::string name;
  std::string extra;  // anything after the name
};
EngineWords first_words(const std::string& line);

enum class LineScope {
  no_reply,     // blank or a comment
  load,         // loads the gauge it names from a module file
  reload,       // loads the gauge it names again from its module file
  reset,        // loads every gauge again
  one_gauge,    // acts on the gauge it names
  every_gauge,  // acts on every gauge, or on none (the simulation, the engine's own)
};

struct EngineLine {
  LineScope scope = LineScope::every_gauge;
  std::string gauge;           // load, reload, one_gauge: the gauge named
  std::string module_path;     // load: the module as the line writes it
  std::string stored_picture;  // expect picture: the file compared with
  std::string picture;         // render, render-panel, record, record-panel: the picture written
  // record, record-panel: the recording started (the gauge, or "" for the panel);
  // stop, stop-panel: the recording whose picture is written now.
  std::optional<std::string> starts_recording;
  std::optional<std::string> stops_recording;
};

EngineLine read_engine_line(const std::string& line);

}  // namespace host
