#include "codec/json.h"

#include <cstring>

#include "codec/formats.h"
#include "core/time.h"
#include "core/watch.h"
#include "text/display.h"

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

// The bytes that a JSON string holds as they are: printable ASCII but the quote and the
// backslash.
constexpr struct PlainBytes {
  bool plain[256] = {};
  constexpr PlainBytes() {
    for (int b = 0x20; b < 0x7F; ++b) plain[b] = b != '"' && b != '\\';
  }
} kPlain;

bool is_plain(unsigned char byte) {
  return kPlain.plain[byte];
}

// Eight bytes at a time, for the long runs of plain ASCII in paths: a word in which no
// byte is below 0x20, above 0x7E, the quote or the backslash.
constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kHighBits = 0x8080808080808080u;

uint64_t word_at(const char* at) {
  uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

bool has_zero_byte(uint64_t word) {
  return ((word - kOnes) & ~word & kHighBits) != 0;
}

bool plain_word(uint64_t word) {
  const bool below_space = ((word - kOnes * 0x20) & ~word & kHighBits) != 0;
  const bool above_tilde = (((word + kOnes) | word) & kHighBits) != 0;  // 0x7F or more
  return !below_space && !above_tilde && !has_zero_byte(word ^ (kOnes * '"')) &&
         !has_zero_byte(word ^ (kOnes * '\\'));
}

// How many bytes at the start of `bytes` stand for themselves.
size_t plain_run(std::string_view bytes) {
  size_t n = 0;
  while (n + 8 <= bytes.size() && plain_word(word_at(bytes.data() + n))) n += 8;
  while (n < bytes.size() && is_plain(static_cast<unsigned char>(bytes[n]))) ++n;
  return n;
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  while (!bytes.empty()) {
    // A run of characters that stand for themselves goes in one append.
    if (const size_t plain = plain_run(bytes); plain > 0) {
      out.append(bytes.data(), plain);
      bytes.remove_prefix(plain);
      if (bytes.empty()) break;
    }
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

bool is_utf8_text(std::string_view bytes) {
  // Most names are ASCII: that part is passed over first, without decoding.
  size_t ascii = 0;
  while (ascii + 8 <= bytes.size() && (word_at(bytes.data() + ascii) & kHighBits) == 0) ascii += 8;
  while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
  bytes.remove_prefix(ascii);
  while (!bytes.empty()) {
    size_t used = 1;
    if (static_cast<unsigned char>(bytes[0]) >= 0x80) {
      char32_t code = 0;
      used = decode_utf8(bytes, code);
      if (used == 0) return false;
    }
    bytes.remove_prefix(used);
  }
  return true;
}

std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16) |
                       static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += rest == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_member_.empty()) {
    if (has_member_.back() != 0) text_ += ',';
    has_member_.back() = 1;
  }
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  text_ += '{';
  has_member_.push_back(0);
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
  has_member_.push_back(0);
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

void JsonWriter::clear() {
  text_.clear();
  has_member_.clear();
  after_key_ = false;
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
    if (v.have & kHaveTarget) {
      json.string(v.target);
      if (!is_utf8_text(v.target)) json.key("target_base64").string(base64(v.target));
    } else {
      json.null();
    }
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
