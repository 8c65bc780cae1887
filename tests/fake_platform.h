// An in-memory platform for unit tests: a tree of files and directories in a map, a
// scripted console, captured standard output, and failures injected per path.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform.h"

namespace zantor::testing {

struct FakeNode {
  bool directory = false;
  std::string bytes;        // contents of a file
  uint8_t attrib = 0;       // attribute bits; kAttrDirectory is added for directories
  uint16_t wr_date = 0x2821;  // 2000-01-01
  uint16_t wr_time = 0;
  int64_t size = -1;        // -1: the size of `bytes`
  bool write_locked = false;  // held open for writing by another process
  bool changes_while_read = false;  // another process changes it during a checksum read
  int64_t read_error_at = -1;  // reads of the locked open stop here, as on an I/O error
  // --- The walk and the checksum open ---
  std::string link_target;      // not empty: a symbolic link to this path
  bool special = false;         // a FIFO, socket or device node
  uint64_t inode = 0;           // given when the walk first meets the node
  int list_error = 0;           // the listing of this directory fails with this errno ...
  size_t list_error_after = 0;  // ... after this many entries
  // Holes of a sparse file: [begin, end) ranges of `bytes`, which must be zeros there.
  std::vector<std::pair<uint64_t, uint64_t>> holes;
};

class FakePlatform : public Platform {
 public:
  // --- Arranging the tree ----------------------------------------------------------------
  // Adds a file (and its parent directories).
  FakeNode& add_file(const std::string& path, std::string bytes = {});
  FakeNode& add_dir(const std::string& path);  // path without a trailing separator
  bool has(const std::string& path) const { return nodes.count(path) != 0; }
  const std::string& bytes_of(const std::string& path) const { return nodes.at(path).bytes; }
  // Adds a symbolic link to `target` (and its parent directories).
  FakeNode& add_link(const std::string& path, const std::string& target);

  // --- Platform ----------------------------------------------------------------------------
  std::string program_dir(const char* argv0) override;
  void out(std::string_view text) override { output.append(text); }
  void flush_out() override { ++flushes; }
  bool locale_is_utf8() override { return utf8_locale; }
  bool console_size(int& rows, int& columns) override;
  bool console_ask(std::string_view request, char end, std::string& answer) override;
  // Plays the bytes on `screen` as a terminal would, for the control sequences the
  // program sends: ESC 7, ESC 8, ESC [ ? 7 l, ESC [ ? 7 h and ESC [ row ; column H.
  void console_write(std::string_view bytes) override;
  bool exists(const std::string& path) override { return has(path); }
  int read_file(const std::string& path, std::string& bytes, size_t limit) override;
  std::unique_ptr<OutputFile> open_truncate(const std::string& path, int& err) override;
  std::unique_ptr<OutputFile> create_unique(const std::string& dir, std::string& path,
                                            int& err) override;
  int set_default_mode(const std::string& path) override;
  int rename_file(const std::string& from, const std::string& to) override;
  int remove_file(const std::string& path) override;
  std::unique_ptr<OpenDirectory> open_directory(const std::string& path, int& err) override;
  std::unique_ptr<LockedInput> open_deny_write(const OpenDirectory& root,
                                               std::string_view relative) override;

  // --- State and records ------------------------------------------------------------------
  std::map<std::string, FakeNode> nodes;  // directories without a trailing separator
  std::string program_directory = "/opt/zantor/";
  std::string output;      // everything written to standard output
  int flushes = 0;
  bool utf8_locale = false;  // the user's locale uses UTF-8
  bool terminal = false;   // a console exists
  bool answers_cursor = true;  // the terminal answers the cursor position request
  int console_rows = 25, console_columns = 80;
  int cursor_row = 0, cursor_column = 0;
  std::vector<std::string> screen;  // console cells, one string per row
  int console_writes = 0;
  bool autowrap = true;
  bool scrolled = false;             // a write went past the screen's end
  std::string console_unknown;       // control sequences the fake does not know
  std::vector<std::string> renames;  // "from -> to"
  std::vector<std::string> removed;
  // --- The walk and the checksum open ---
  std::vector<std::string> opened_deny_write;  // full paths
  std::vector<size_t> deny_write_reads;  // bytes given by each read of a locked open
  std::map<std::string, int> fail_open_directory;  // SCAN directories, as given
  // Called with a subdirectory's path (ending in the separator) after its parent was
  // listed and before it is entered, and with a file's full path before it is opened
  // for its checksum: the moment another process could swap things.
  std::function<void(const std::string&)> before_enter;
  std::function<void(const std::string&)> before_checksum_open;
  uint64_t last_inode = 0;
  // Failures: the errno value an operation on this path gives.
  std::map<std::string, int> fail_open;     // read_file, open_truncate, create_unique (dir)
  std::map<std::string, int> fail_rename;   // by target
  std::vector<std::string> default_mode;     // paths given the default permissions
  int fail_write_after = -1;                // bytes; -1: writes never fail
  int fail_sync = 0;
  int fail_close = 0;
  int unique_counter = 0;
};

}  // namespace zantor::testing
