#include "json.h"

#include "display.h"
#include "formats.h"
#include "watch.h"

namespace zantor {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u16(std::string& out, uint32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// A control character: its short escape where JSON has one, else \u00XX.
void append_control(std::string& out, unsigned char byte) {
  constexpr std::string_view kShort = "\b\t\n\f\r";
  constexpr std::string_view kLetter = "btnfr";
  if (size_t at = kShort.find(static_cast<char>(byte)); at != std::string_view::npos) {
    out += '\\';
    out += kLetter[at];
  } else {
    append_u16(out, byte);
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  while (!bytes.empty()) {
    const auto byte = static_cast<unsigned char>(bytes[0]);
    size_t used = 1;
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else if (byte < 0x80) {
      append_control(out, byte);
    } else if (char32_t cp = 0; (used = decode_utf8(bytes, cp)) != 0) {
      if (cp < 0x10000) {
        append_u16(out, cp);
      } else {
        cp -= 0x10000;
        append_u16(out, 0xD800 + (cp >> 10));
        append_u16(out, 0xDC00 + (cp & 0x3FF));
      }
    } else {
      used = 1;
      append_u16(out, 0xDC00 + byte);  // a byte that is not part of UTF-8 text
    }
    bytes.remove_prefix(used);
  }
  out += '"';
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back()) text_ += ',';
    has_member_.back() = true;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  text_ += '{';
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  text_ += '}';
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  text_ += '[';
  has_member_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  text_ += ']';
  has_member_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(text_, name);
  text_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view bytes) {
  before_value();
  append_json_string(text_, bytes);
  return *this;
}

JsonWriter& JsonWriter::number(int64_t value) {
  before_value();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::unsigned_number(uint64_t value) {
  before_value();
  text_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  text_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  text_ += "null";
  return *this;
}

JsonWriter& JsonWriter::members(std::string_view json) {
  before_value();
  text_ += json;
  return *this;
}

std::string JsonWriter::take() {
  std::string text = std::move(text_);
  text_.clear();
  has_member_.clear();
  after_key_ = false;
  return text;
}

std::string JsonWriter::drain() {
  std::string text = std::move(text_);
  text_.clear();
  return text;
}

void write_entry_members(JsonWriter& json, const FileEntry& e) {
  json.key("size")
      .number(e.size)
      .key("time")
      .string(iso8601_utc(e.wr_date, e.wr_time))
      .key("attributes")
      .string(attribute_letters(e.attrib))
      .key("crc");
  if (std::string crc = crc_hex(e); crc.empty())
    json.null();
  else
    json.string(crc);
}

namespace {

std::string octal_of(uint32_t value) {
  std::string text;
  do {
    text.insert(text.begin(), static_cast<char>('0' + (value & 7)));
    value >>= 3;
  } while (value != 0);
  return text;
}

}  // namespace

void write_watched_members(JsonWriter& json, unsigned words, const Watched& v) {
  const bool stat = v.have & kHaveStat;
  // A number, or null when the entry's stat was not read.
  const auto number = [&](std::string_view key, uint64_t value) {
    json.key(key);
    if (stat)
      json.unsigned_number(value);
    else
      json.null();
  };
  const auto string_or_null = [&](std::string_view key, bool has, const std::string& value) {
    json.key(key);
    if (has)
      json.string(value);
    else
      json.null();
  };
  if (words & kWatchOwner) {
    number("uid", v.uid);
    number("gid", v.gid);
  }
  if (words & kWatchMode) string_or_null("mode", stat, octal_of(v.mode));
  if (words & kWatchInode) {
    number("device", v.device);
    number("inode", v.inode);
    number("links", v.links);
  }
  if (words & kWatchCtime)
    string_or_null("ctime", stat, stat ? iso8601_utc_ns(v.ctime_sec, v.ctime_nsec) : "");
  if (words & kWatchMtime)
    string_or_null("mtime", stat, stat ? iso8601_utc_ns(v.mtime_sec, v.mtime_nsec) : "");
  if (words & kWatchSize) number("size64", v.size);
  if (words & kWatchTarget) {
    json.key("target");
    if (v.have & kHaveTarget)
      json.string(v.target);
    else
      json.null();
  }
  if (words & kWatchXattrs) {
    const bool read = v.have & kHaveXattrs;
    string_or_null("xattrs", read,
                   !read ? ""
                   : v.have & kHaveXattrError
                       ? unreadable_xattrs(v.xattr_error)
                       : hex_digits(v.xattr_digest.data(), kXattrDigestSize));
    json.key("selinux");
    if (v.have & kHaveLabel)
      json.string(v.label);
    else
      json.null();
  }
  if (const size_t n = hash_size(words); n != 0) {
    const bool hashed = v.have & kHaveHash;
    string_or_null(n == 64 ? "sha512" : "sha256", hashed, hashed ? hex_digits(v.hash.data(), n) : "");
  }
}

}  // namespace zantor
