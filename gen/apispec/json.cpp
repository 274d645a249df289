// The JSON forms of the wire records. nlohmann-json does the parsing; what is
// here is what it does not do the way the cloud API's peers expect:
// - the writer's escapes (<, >, &, U+2028, U+2029, \u00xx for control
//   characters, \ufffd for each byte that is not valid UTF-8);
// - on reading: replacing invalid UTF-8 and lone surrogate escapes by U+FFFD
//   before the parser sees them (it would reject them), matching keys without
//   regard to case, reading on after a type error, and error texts that never
//   quote the body (a reply may carry the bearer token).
#include <cmath>
#include <cstdint>
#include <istream>
#include <limits>
#include <streambuf>
#include <variant>

#include "apispec/core-client.gen.h"
#include "common/hex.h"

namespace apispec {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one. Surrogates and values above U+10FFFF are not valid.
std::size_t validUTF8Length(std::string_view s, std::size_t i) {
  // b reads s[i+k] only after cont has checked k < avail, so a sequence cut short by the end of s
  // gives 0 rather than a read past it.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t avail = s.size() - i;
  auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < avail && b(k) >= lo && b(k) <= hi;
  };
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // The narrowed second-byte ranges reject overlong forms (E0 below A0, F0 below 90), surrogates
  // (ED above 9F) and values above U+10FFFF (F4 above 8F); C0, C1 and F5 to FF start nothing.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          common::AppendHexByte(out, c);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            common::AppendHexByte(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t n = validUTF8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

common::Error writeValue(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return {};
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case T::number_integer:
    case T::number_unsigned:
      out += v.dump();
      return {};
    case T::number_float: {
      double d = v.get<double>();
      // NaN and the infinities have no JSON form; the text names which one was met.
      if (!std::isfinite(d)) return common::Error("json: unsupported value: " + std::string(std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf"));
      out += v.dump();
      return {};
    }
    case T::string:
      writeString(out, v.get_ref<const std::string&>());
      return {};
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        // The first error stops the walk with out half written; WriteJSON then discards it.
        if (auto err = writeValue(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case T::object: {
      out += '{';
      bool first = true;
      // items() follows the object's own key order, which for nlohmann's default object type is
      // ascending by key.
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, k);
        out += ':';
        if (auto err = writeValue(out, e)) return err;
      }
      out += '}';
      return {};
    }
    case T::binary:
      return common::Error("json: unsupported type: binary");
  }
  return common::Error("json: unsupported value");
}

// ---- reading ----

// The body as a stream of bytes for the parser, with every string's invalid
// UTF-8 bytes and lone surrogate escapes turned into U+FFFD. It keeps track of
// where strings begin and end; outside them bytes pass unchanged.
class FilteredBody : public std::streambuf {
 public:
  explicit FilteredBody(ResponseBody& body) : body_(body) {}

  const common::Error& ReadError() const { return readError_; }
  bool ReachedEnd() const { return reachedEnd_; }
  bool SawNonBlank() const { return sawNonBlank_; }

 protected:
  // Gives the parser one filtered batch at a time: out_ is refilled only after all of it is
  // consumed, and each produce call adds at least one byte, so the loop stops after one unit or at
  // the body's end, which reachedEnd_ records for readRecord's EOF texts.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    out_.clear();
    while (out_.empty()) {
      if (!produce()) {
        reachedEnd_ = true;
        return traits_type::eof();
      }
    }
    setg(out_.data(), out_.data(), out_.data() + out_.size());
    return traits_type::to_int_type(*gptr());
  }

 private:
  // Makes at least k unread raw bytes available when the body has them.
  std::size_t available(std::size_t k) {
    // May return fewer than k bytes at the end of the body; a read error also counts as the end,
    // and only the first error is kept for readRecord.
    while (raw_.size() - pos_ < k && !rawEnd_) {
      // Passed bytes are dropped only once more than 4096 have piled up, spreading the cost of
      // erase; positions in raw_ then shift, which is why escapeAt takes relative offsets.
      if (pos_ > 4096) {
        raw_.erase(0, pos_);
        pos_ = 0;
      }
      char buf[4096];
      auto [n, err] = body_.Read(buf, sizeof buf);
      if (err) {
        if (!readError_) readError_ = err;
        rawEnd_ = true;
      } else if (n == 0) {
        rawEnd_ = true;
      } else {
        raw_.append(buf, n);
      }
    }
    return raw_.size() - pos_;
  }

  // The code unit of a \uXXXX escape `ahead` bytes past the read position,
  // or -1. Relative, because available() may drop the bytes already passed
  // and so move everything in raw_.
  int escapeAt(std::size_t ahead) {
    // Six bytes are needed: backslash, u and four hex digits; fewer at the body's end gives -1.
    if (available(ahead + 6) < ahead + 6) return -1;
    const std::size_t at = pos_ + ahead;
    if (raw_[at] != '\\' || raw_[at + 1] != 'u') return -1;
    int v = 0;
    for (std::size_t k = 2; k < 6; ++k) {
      int h = common::HexDigitValue(raw_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  void pass(std::size_t n) {
    out_.append(raw_, pos_, n);
    pos_ += n;
  }

  // Moves one unit (a byte, an escape, a UTF-8 sequence) to out_.
  bool produce() {
    if (available(1) == 0) return false;
    unsigned char c = static_cast<unsigned char>(raw_[pos_]);
    // Only the very first bytes of the body are checked for a byte order mark.
    if (!started_) {
      started_ = true;
      // The parser would skip a byte order mark; it is no JSON.
      if (available(3) >= 3 && raw_.compare(pos_, 3, "\xEF\xBB\xBF") == 0) {
        // It becomes \x01, a byte the parser rejects, so the mark is not skipped the way the
        // parser would skip it.
        out_ += '\x01';
        pos_ += 3;
        sawNonBlank_ = true;
        return true;
      }
    }
    // Outside strings bytes pass unchanged, and any non-blank one marks the body as begun, so a
    // cut-off body gives "unexpected EOF" rather than "EOF".
    if (!inString_) {
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') sawNonBlank_ = true;
      if (c == '"') inString_ = true;
      pass(1);
      return true;
    }
    if (c == '"') {
      inString_ = false;
      pass(1);
      return true;
    }
    if (c == '\\') {
      if (available(2) < 2) {
        pass(1);
        return true;
      }
      // A two-byte escape such as \" moves whole, so an escaped quote is never taken as the end of
      // the string.
      if (raw_[pos_ + 1] != 'u') {
        pass(2);
        return true;
      }
      int unit = escapeAt(0);
      if (unit < 0) {
        pass(2);  // a malformed escape: the parser reports it
        return true;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        int low = escapeAt(6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          pass(12);
          return true;
        }
        out_ += "\\ufffd";
        pos_ += 6;
        return true;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out_ += "\\ufffd";
        pos_ += 6;
        return true;
      }
      pass(6);
      return true;
    }
    if (c < 0x80) {
      pass(1);
      return true;
    }
    available(4);
    // The view ends at most 4 bytes past pos_, the longest sequence; an invalid byte becomes the
    // raw UTF-8 of U+FFFD, not an escape, and the next byte is tried afresh.
    std::size_t n = validUTF8Length(std::string_view(raw_).substr(0, std::min(raw_.size(), pos_ + 4)), pos_);
    if (n == 0) {
      out_ += "\xEF\xBF\xBD";
      pos_ += 1;
      return true;
    }
    pass(n);
    return true;
  }

  ResponseBody& body_;
  std::string raw_;
  std::size_t pos_ = 0;
  bool rawEnd_ = false;
  bool started_ = false;
  bool inString_ = false;
  bool reachedEnd_ = false;
  bool sawNonBlank_ = false;
  std::string out_;
  common::Error readError_;
};

// The member pointer's type decides which JSON values a field takes: strings for both text kinds,
// whole numbers for int32.
template <class T>
struct Field {
  const char* key;
  std::variant<std::string T::*, std::int32_t T::*, std::optional<std::string> T::*> member;
};

template <class T>
struct Record;

template <>
struct Record<QuorvelAutoRegisterResponse> {
  using T = QuorvelAutoRegisterResponse;
  static constexpr const char* name = "QuorvelAutoRegisterResponse";
  static inline const std::vector<Field<T>> fields = {
      {"activationCode", &T::ActivationCode},
      {"deviceIdentifier", &T::DeviceIdentifier},
      {"quorvelId", &T::QuorvelId},
  };
};

template <>
struct Record<QuorvelTokenResponse> {
  using T = QuorvelTokenResponse;
  static constexpr const char* name = "QuorvelTokenResponse";
  static inline const std::vector<Field<T>> fields = {
      {"connectionString", &T::ConnectionString},
      {"quorvelId", &T::QuorvelId},
      {"quorvelToken", &T::QuorvelToken},
  };
};

template <>
struct Record<QuorvelPeripheralResponse> {
  using T = QuorvelPeripheralResponse;
  static constexpr const char* name = "QuorvelPeripheralResponse";
  static inline const std::vector<Field<T>> fields = {
      {"error", &T::Error},
      {"quorvelPeripheralId", &T::QuorvelPeripheralId},
      {"identifier", &T::Identifier},
      {"name", &T::Name},
      {"status", &T::Status},
      {"type", &T::Type},
  };
};

// Compares a key with a field's (ASCII) JSON key, ignoring case. Besides the
// ASCII letters, the Kelvin sign folds to k and the long s to s.
bool equalFoldKey(std::string_view key, std::string_view field) {
  std::size_t i = 0, j = 0;
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
  while (i < key.size() && j < field.size()) {
    unsigned char f = lower(static_cast<unsigned char>(field[j]));
    // The Kelvin sign in the key stands for k, so quorvelTo followed by a Kelvin sign and en
    // matches quorvelToken.
    if (f == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
      ++j;
      continue;
    }
    if (f == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
      ++j;
      continue;
    }
    if (lower(static_cast<unsigned char>(key[i])) != f) return false;
    ++i;
    ++j;
  }
  // Both must be used up, so a key that is only a prefix of a field, or runs longer than one, does
  // not match.
  return i == key.size() && j == field.size();
}

// SAX handler for sax_parse: it fills record only from values directly inside the top-level
// object, tracks nesting in depth_ and the field the last key named in current_, and returns true
// everywhere but parse_error, so parsing goes on after a type error.
template <class T>
class RecordReader {
 public:
  using json = nlohmann::json;
  T record;
  common::Error typeError;
  bool syntaxFailed = false;
  std::size_t errorOffset = 0;

  bool null() {
    value(Kind::Null);
    return true;
  }
  bool boolean(bool) {
    value(Kind::Bool);
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    intValue(true, static_cast<std::int64_t>(v), 0);
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    intValue(false, 0, static_cast<std::uint64_t>(v));
    return true;
  }
  bool number_float(json::number_float_t, const std::string&) {
    value(Kind::Number);
    return true;
  }
  bool string(std::string& s) {
    // A string as the whole body is a type error; one not aimed at a field is dropped.
    if (depth_ == 0) topTypeError("string");
    if (!target()) return true;
    if (auto* text = std::get_if<std::string T::*>(&current_->member)) {
      // A repeated key assigns again, so the last value stays.
      record.*(*text) = s;
    } else if (auto* opt = std::get_if<std::optional<std::string> T::*>(&current_->member)) {
      record.*(*opt) = s;
    } else {
      mismatch("string");
    }
    // Cleared after each value, so only the value right after a key can reach that key's field.
    current_ = nullptr;
    return true;
  }
  bool binary(json::binary_t&) {
    value(Kind::Other);
    return true;
  }
  // Only the outermost object is the record; an object as a field's value is a mismatch, and its
  // contents are skipped because key ignores every depth but 1.
  bool start_object(std::size_t) {
    if (depth_ == 0) {
      topObject_ = true;
    } else if (target()) {
      mismatch("object");
    }
    current_ = nullptr;
    ++depth_;
    return true;
  }
  bool key(std::string& k) {
    if (depth_ != 1 || !topObject_) return true;
    current_ = nullptr;
    for (const auto& f : Record<T>::fields)
      if (k == f.key) {
        current_ = &f;
        return true;
      }
    for (const auto& f : Record<T>::fields)
      if (equalFoldKey(k, f.key)) {
        current_ = &f;
        return true;
      }
    return true;
  }
  bool end_object() {
    --depth_;
    current_ = nullptr;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 0) {
      topTypeError("array");
    } else if (target()) {
      mismatch("array");
    }
    current_ = nullptr;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    current_ = nullptr;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    syntaxFailed = true;
    // position is where the parser stopped in the filtered stream; returning false ends the parse.
    errorOffset = position;
    return false;
  }

 private:
  enum class Kind { Null, Bool, Number, Other };

  // Whether the value now being read belongs to a field of the record.
  bool target() const { return depth_ == 1 && topObject_ && current_ != nullptr; }

  void value(Kind kind) {
    const char* what = kind == Kind::Bool ? "bool" : kind == Kind::Number ? "number" : "value";
    // A top-level null is no error and sets nothing; any other scalar there is a type error.
    if (depth_ == 0) {
      if (kind != Kind::Null) topTypeError(what);
      return;
    }
    if (!target()) return;
    if (kind == Kind::Null) {
      // null leaves a field as it is; an optional becomes absent.
      if (auto* opt = std::get_if<std::optional<std::string> T::*>(&current_->member)) record.*(*opt) = std::nullopt;
    } else {
      mismatch(what);
    }
    current_ = nullptr;
  }

  // nlohmann reports non-negative integers through number_unsigned and negative ones through
  // number_integer: 2147483648 arrives unsigned and exceeds the int32 maximum, while -2147483648
  // arrives signed and fits. 5.0 and 1e2 come through number_float and never reach here.
  void intValue(bool isSigned, std::int64_t s, std::uint64_t u) {
    if (!target()) {
      value(Kind::Number);
      return;
    }
    if (auto* num = std::get_if<std::int32_t T::*>(&current_->member)) {
      constexpr auto lo = std::numeric_limits<std::int32_t>::min();
      constexpr auto hi = std::numeric_limits<std::int32_t>::max();
      bool fits = isSigned ? (s >= lo && s <= hi) : (u <= static_cast<std::uint64_t>(hi));
      if (fits) {
        record.*(*num) = isSigned ? static_cast<std::int32_t>(s) : static_cast<std::int32_t>(u);
      } else {
        mismatch("number");
      }
    } else {
      mismatch("number");
    }
    current_ = nullptr;
  }

  void mismatch(const char* what) {
    // Only the first mismatch is kept. {"quorvelId":"7"} gives: json: cannot read string into
    // field QuorvelTokenResponse.quorvelId of type int32; the optional error field counts as
    // string.
    if (typeError) return;
    const char* type = std::holds_alternative<std::int32_t T::*>(current_->member) ? "int32" : "string";
    typeError = common::Error(std::string("json: cannot read ") + what + " into field " + Record<T>::name + "." +
                              current_->key + " of type " + type);
  }

  void topTypeError(const char* what) {
    if (!typeError) typeError = common::Error(std::string("json: cannot read ") + what + " into " + Record<T>::name);
  }

  const Field<T>* current_ = nullptr;
  int depth_ = 0;
  bool topObject_ = false;
};

template <class T>
common::Error readRecord(ResponseBody& body, T& out) {
  FilteredBody filtered(body);
  std::istream in(&filtered);
  RecordReader<T> reader;
  // strict=false stops the parse after the first value, so bytes after it are never read, valid or
  // not.
  bool ok = nlohmann::json::sax_parse(in, &reader, nlohmann::json::input_format_t::json, /*strict=*/false);
  if (!ok || reader.syntaxFailed) {
    // A read error of the body outranks the syntax error it caused; next, an end reached mid-value
    // is an EOF, told apart by whether anything but blanks came.
    if (filtered.ReadError()) return filtered.ReadError();
    if (filtered.ReachedEnd()) return common::Error(filtered.SawNonBlank() ? "unexpected EOF" : "EOF");
    return common::Error("json: syntax error at byte " + std::to_string(reader.errorOffset));
  }
  // out is replaced only when the parse completed, so on a syntax or read error it keeps what it
  // held; with a type error it receives the partly filled record.
  out = std::move(reader.record);
  return reader.typeError;
}

}  // namespace

std::pair<std::string, common::Error> WriteJSON(const PostQuorvelsJSONRequestBody& body) {
  std::string out = "{";
  bool first = true;
  // The map iterates in ascending key order; an empty map writes {}.
  for (const auto& [k, v] : body) {
    if (!first) out += ',';
    first = false;
    writeString(out, k);
    out += ':';
    // On failure the text written so far is dropped.
    if (auto err = writeValue(out, v)) return {std::string(), err};
  }
  out += '}';
  return {out, {}};
}

std::pair<std::string, common::Error> WriteJSON(const PostQuorvelsTokenJSONRequestBody& body) {
  // writeString cannot fail, so this writer and the peripheral one always give an empty error.
  std::string out = "{\"deviceIdentifier\":";
  writeString(out, body.DeviceIdentifier);
  out += '}';
  return {out, {}};
}

std::pair<std::string, common::Error> WriteJSON(const PostQuorvelsPeripheralsJSONRequestBody& body) {
  std::string out = "{\"identifier\":";
  writeString(out, body.Identifier);
  if (body.Name) {
    out += ",\"name\":";
    writeString(out, *body.Name);
  }
  out += ",\"type\":";
  writeString(out, body.Type);
  out += '}';
  return {out, {}};
}

common::Error ReadJSON(ResponseBody& body, QuorvelAutoRegisterResponse& out) { return readRecord(body, out); }
common::Error ReadJSON(ResponseBody& body, QuorvelTokenResponse& out) { return readRecord(body, out); }
common::Error ReadJSON(ResponseBody& body, QuorvelPeripheralResponse& out) { return readRecord(body, out); }

}  // namespace apispec
