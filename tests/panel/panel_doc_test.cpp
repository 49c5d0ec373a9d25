// docs/panels.md's table of bad inputs, row by row: each change made to the page's
// example, the panel read, its modules loaded and checked, and the one line the
// host says compared with the row's. So the page and the host cannot drift.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "gauge_runtime.h"
#include "panel_file.h"
#include "test_support.h"

namespace {

using host::Panel;

std::string file_text(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// One change to the example: line `line` replaced, a line added after it, or
// lines line..last taken out.
struct Change {
  enum class Kind { replace, add_after, remove } kind;
  int line;
  int last;
  std::string text;
};

struct Row {
  std::string change;  // as the page writes it
  std::vector<Change> changes;
  std::string kind;    // error or warning
  std::string message;
};

struct BadInputTable {
  std::vector<std::string> example;
  std::vector<Row> rows;
};

std::optional<Change> change_of(const std::string& clause) {
  std::smatch found;
  if (std::regex_match(clause, found, std::regex(R"(line (\d+): `(.*)`)")))
    return Change{Change::Kind::replace, std::stoi(found[1]), 0, found[2]};
  if (std::regex_match(clause, found, std::regex(R"(after line (\d+): `(.*)`)")))
    return Change{Change::Kind::add_after, std::stoi(found[1]), 0, found[2]};
  if (std::regex_match(clause, found, std::regex(R"(no line (\d+))")))
    return Change{Change::Kind::remove, std::stoi(found[1]), std::stoi(found[1]), ""};
  if (std::regex_match(clause, found, std::regex(R"(no lines (\d+) to (\d+))")))
    return Change{Change::Kind::remove, std::stoi(found[1]), std::stoi(found[2]), ""};
  return std::nullopt;
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (size_t next; (next = text.find(separator, at)) != std::string::npos; at = next + separator.size())
    parts.push_back(text.substr(at, next - at));
  parts.push_back(text.substr(at));
  return parts;
}

// The example (its numbered lines, the numbers checked) and the rows after it.
BadInputTable read_table(const std::string& page) {
  BadInputTable table;
  const std::vector<std::string> lines = lines_of(page);
  size_t at = 0;
  while (at < lines.size() && lines[at] != "## Bad input") ++at;
  while (at < lines.size() && lines[at] != "```") ++at;
  for (++at; at < lines.size() && lines[at] != "```"; ++at) {
    std::smatch found;
    if (!std::regex_match(lines[at], found, std::regex(R"( *(\d+)  (.*))")) ||
        std::stoul(found[1]) != table.example.size() + 1) {
      ADD_FAILURE() << "the example's line " << table.example.size() + 1 << " reads \"" << lines[at] << "\"";
      return table;
    }
    table.example.push_back(found[2]);
  }
  for (; at < lines.size(); ++at) {
    const std::string& line = lines[at];
    if (line.rfind("| ", 0) != 0 || line.rfind("| Change", 0) == 0) continue;
    const std::vector<std::string> cells = split(line.substr(2, line.size() - 4), " | ");
    if (cells.size() != 3 || cells[2].size() < 2) {
      ADD_FAILURE() << "a row of three cells, not: " << line;
      continue;
    }
    Row row{cells[0], {}, cells[1], cells[2].substr(1, cells[2].size() - 2)};
    for (const std::string& clause : split(cells[0], "; ")) {
      auto change = change_of(clause);
      if (!change) ADD_FAILURE() << "a change the test does not read: " << clause;
      else row.changes.push_back(*change);
    }
    table.rows.push_back(row);
  }
  return table;
}

std::string changed(const std::vector<std::string>& example, const std::vector<Change>& changes) {
  std::string text;
  for (int line = 0; line <= static_cast<int>(example.size()); ++line) {
    if (line > 0) {
      std::optional<std::string> kept = example[static_cast<size_t>(line - 1)];
      for (const Change& change : changes) {
        if (change.kind == Change::Kind::replace && change.line == line) kept = change.text;
        if (change.kind == Change::Kind::remove && change.line <= line && line <= change.last) kept.reset();
      }
      if (kept) text += *kept + "\n";
    }
    for (const Change& change : changes)
      if (change.kind == Change::Kind::add_after && change.line == line) text += change.text + "\n";
  }
  return text;
}

// The files beside the panel that the page names.
void write_neighbours() {
  write_file("notes.png", "These are notes, not a picture.\n");
  write_file("notes.bmp", "These are notes, not a picture.\n");
  // A PNG's signature and header, 5000 x 20 pixels: refused before anything is decoded.
  write_file("wide.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\x13\x88\0\0\0\x14\x08\x02\0\0\0", 29));
  // A PNG of 4 x 4 pixels cut off after its header: its pixels are missing.
  write_file("cut.png", std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x04\0\0\0\x04\x08\x02\0\0\0\x26\x93\x09\x29", 33));
  // A BMP of 2 x 1 pixels at 24 bits a pixel.
  std::string bmp("BM\x3E\0\0\0\0\0\0\0\x36\0\0\0", 14);
  bmp += std::string("\x28\0\0\0\x02\0\0\0\x01\0\0\0\x01\0\x18\0\0\0\0\0\x08\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 40);
  bmp += std::string(8, '\x7F');
  write_file("colours.bmp", bmp);
}

class PanelDoc : public ::testing::Test {
 protected:
  // The files are written into a folder of this process's own: CTest runs each test
  // of the suite as a process of its own, side by side, and each writes the same names.
  static void SetUpTestSuite() {
    const std::string base = std::getenv("TEST_TMPDIR") ? std::getenv("TEST_TMPDIR") : "/tmp/";
    folder_ = base + "panel_doc-" + std::to_string(getpid());
    std::filesystem::create_directories(folder_);
    std::filesystem::current_path(folder_);
    write_neighbours();
  }
  static void TearDownTestSuite() {
    modules_.clear();
    std::filesystem::current_path(std::filesystem::path(folder_).parent_path());
    std::filesystem::remove_all(folder_);
  }

  // A module opened and started once for the whole suite.
  static host::GaugeRuntime* module(const std::string& path) {
    std::unique_ptr<host::GaugeRuntime>& opened = modules_[path];
    if (!opened) {
      auto runtime = host::GaugeRuntime::open(path);
      if (!runtime) {
        ADD_FAILURE() << runtime.error();
        return nullptr;
      }
      opened = std::move(*runtime);
      opened->start();
    }
    return opened.get();
  }

  // What the host says of the panel: the parser's error, or the first error once
  // its modules are loaded, or else the first warning; "" when all is well.
  static std::pair<std::string, std::string> verdict(const std::string& text) {
    write_file("example.panel", text);
    auto panel = host::read_panel("example.panel", {.modules_dir = GAUGE_DIST_DIR});
    if (!panel) return {"error", panel.error()};
    std::string warning;
    for (const host::PanelWindow& window : panel->windows)
      for (const host::PanelGauge& gauge : window.gauges) {
        host::GaugeRuntime* runtime = module(gauge.module_path);
        if (!runtime) return {"error", "cannot open " + gauge.module_path};
        const host::Bitmap* own = runtime->bitmap(runtime->root());
        const host::PanelSize own_size{own->width(), own->height()};
        if (auto problem = host::loaded_gauge_problem(*panel, window, gauge, runtime->gauge_name(), own_size))
          return {"error", *problem};
        if (warning.empty()) warning = host::window_fit_message(*panel, window, gauge, host::shown_size(gauge, own_size.width, own_size.height));
      }
    return {warning.empty() ? "" : "warning", warning};
  }

  static BadInputTable table() { return read_table(file_text(std::string(GAUGE_DOCS_DIR) + "/panels.md")); }

 private:
  static inline std::map<std::string, std::unique_ptr<host::GaugeRuntime>> modules_;
  static inline std::string folder_;
};

TEST_F(PanelDoc, ExampleIsAGoodPanel) {
  const BadInputTable page = table();
  ASSERT_EQ(page.example.size(), 14u);
  const auto [kind, message] = verdict(changed(page.example, {}));
  EXPECT_EQ(kind, "");
  EXPECT_EQ(message, "");
}

TEST_F(PanelDoc, EveryBadInputGetsItsRowsMessage) {
  const BadInputTable page = table();
  ASSERT_GT(page.rows.size(), 20u) << "the table was not found";
  for (const Row& row : page.rows) {
    const auto [kind, message] = verdict(changed(page.example, row.changes));
    EXPECT_EQ(kind, row.kind) << row.change;
    EXPECT_EQ(message, row.message) << row.change;
  }
}

}  // namespace
