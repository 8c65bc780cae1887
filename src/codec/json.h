// Writing JSON: a small streaming writer for the program's machine-readable output.
//
// Strings are byte strings (paths are whatever bytes a file system gives), written as
// ASCII-only JSON so that the output is safe on any terminal and in any character set:
// - ASCII printable characters stand for themselves, except '"' and '\' (escaped);
// - control characters and DEL as \b \t \n \f \r or \u00XX;
// - every well-formed UTF-8 sequence as its code point, \uXXXX (a surrogate pair above
//   U+FFFF), so that a name in UTF-8 reads as text after parsing;
// - every other byte, one at a time, as the lone surrogate \uDCXX, XX being the byte
//   (0x80-0xFF): the "surrogateescape" form. A reader gets the bytes back exactly by
//   encoding the parsed string as UTF-8 with surrogates escaped (in Python:
//   os.fsencode(s), or s.encode("utf-8", "surrogateescape")).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zantor {

struct FileEntry;
struct Watched;

// Appends `bytes` to `out` as a JSON string, quotes included, in the form above.
void append_json_string(std::string& out, std::string_view bytes);

// Whether `bytes` is UTF-8 text as append_json_string() reads it: every byte above ASCII
// part of a well-formed sequence, so that the string parses back to the same bytes
// without surrogate escapes. Where it is not, the program's JSON gives the bytes again
// in base64 beside the string ("path_base64", "target_base64").
bool is_utf8_text(std::string_view bytes);

// `bytes` in base64 (RFC 4648, with padding).
std::string base64(std::string_view bytes);

// Builds one JSON text without spaces. Keys and values are given in order; the writer
// puts the commas and colons. Keys are byte strings too.
class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the object being written.
  JsonWriter& key(std::string_view name);

  JsonWriter& string(std::string_view bytes);
  JsonWriter& number(int64_t value);
  JsonWriter& unsigned_number(uint64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();
  // Members already written as JSON text ("key":value pairs separated by commas, as this
  // writer writes them), added to the object being written: a part that many documents
  // share is escaped once.
  JsonWriter& members(std::string_view json);

  const std::string& text() const { return text_; }
  // Hands over the text and starts afresh.
  std::string take();
  // Starts afresh, keeping the room the text had: for many short documents in turn.
  void clear();
  // Hands over the text written so far and goes on with the same document, so that a
  // long one can be written out in pieces.
  std::string drain();

 private:
  void before_value();

  std::string text_;
  // One entry per open object or array: whether it holds a member yet.
  std::vector<unsigned char> has_member_;
  bool after_key_ = false;
};

// Writes the members that follow "path" in every entry object of the program's JSON
// (zantor-dump --json and the JSON report agree on them): "size", "time" (UTC, ISO 8601),
// "attributes" (letters) and "crc" (hex, or null when the file was not checksummed).
void write_entry_members(JsonWriter& json, const FileEntry& e);

// Writes the watched values of one entry after its other members, for the words its
// image holds (`words`, WatchWord bits), in the order of the words:
//   owner   "uid", "gid"                 numbers
//   mode    "mode"                       st_mode in octal, as a string ("100755")
//   inode   "device", "inode", "links"   numbers
//   ctime   "ctime"; mtime "mtime"       UTC, ISO 8601 with nanoseconds
//   size    "size64"                     bytes, not cut at 4 GiB as "size" is
//   target  "target"                     a link's target, as paths are written, and
//           ["target_base64"]            its bytes in base64 when they are not UTF-8 text
//   xattrs  "xattrs", "selinux"          the digest of the attributes in hex, or
//                                        "unreadable (REASON)"; the label
//   sha256 or sha512  "sha256"/"sha512"  the hash in hex
// A value the entry does not have (no stat, not a link, no label, not hashed) is null.
// Nothing is written when `words` is 0.
void write_watched_members(JsonWriter& json, unsigned words, const Watched& v);

}  // namespace zantor
