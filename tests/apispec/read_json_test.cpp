/*
 * Tests apispec::ReadJSON, which decodes one JSON value from a ResponseBody stream into a
 * generated record. Keys match without regard to case, and the last occurrence wins. A value of
 * the wrong type leaves its field as it was while decoding goes on, and the first such error is
 * returned. A syntax error or early end leaves the record untouched. Bodies are fed whole through
 * StringBody or in chosen pieces through PiecesBody. Escape handling across the reader's buffer
 * compaction is compared against nlohmann-json.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apispec/core-client.gen.h"

namespace {

using apispec::QuorvelTokenResponse;

enum class Outcome { Ok, TypeError, SyntaxError, Eof, UnexpectedEof };

const char* name(Outcome o) {
  switch (o) {
    case Outcome::Ok: return "ok";
    case Outcome::TypeError: return "type error";
    case Outcome::SyntaxError: return "syntax error";
    case Outcome::Eof: return "EOF";
    case Outcome::UnexpectedEof: return "unexpected EOF";
  }
  return "?";
}

// "EOF" and "unexpected EOF" must match exactly, and the json errors match by prefix. Any other
// text is reported as a test failure.
Outcome classify(const common::Error& err) {
  if (!err) return Outcome::Ok;
  if (err.Text() == "EOF") return Outcome::Eof;
  if (err.Text() == "unexpected EOF") return Outcome::UnexpectedEof;
  if (err.Text().rfind("json: cannot read", 0) == 0) return Outcome::TypeError;
  if (err.Text().rfind("json: syntax error", 0) == 0) return Outcome::SyntaxError;
  ADD_FAILURE() << "unexpected error text: " << err.Text();
  return Outcome::Ok;
}

template <class T>
std::pair<T, common::Error> read(const std::string& body) {
  // Decodes into a default-constructed T and returns the record even when err is set, so tests can
  // see which fields were filled.
  apispec::StringBody stream(body);
  T record;
  common::Error err = apispec::ReadJSON(stream, record);
  return {record, err};
}

struct TokenCase {
  std::string label;
  std::string body;
  QuorvelTokenResponse want;
  Outcome outcome;
};

TEST(ReadJSON, TokenReplyTable) {
  // Each want lists ConnectionString, QuorvelId, QuorvelToken in that order. QuorvelId is 32-bit,
  // so 2147483648 and -2147483649 are type errors. So are whole values written with a fraction or
  // exponent, such as 5.0 and 1e2. The minimum is written as -2147483647 - 1 because 2147483648
  // does not fit in int. A null leaves a field as it was, a byte order mark is a syntax error, and
  // nothing after the first value is examined.
  const std::vector<TokenCase> cases = {
      {"all fields", R"({"connectionString":"amqp://u:p@b/","quorvelId":7,"quorvelToken":"tok"})",
       {"amqp://u:p@b/", 7, "tok"}, Outcome::Ok},
      {"blanks before the value", " \t\r\n{\"quorvelToken\":\"t\"}", {"", 0, "t"}, Outcome::Ok},
      {"unknown keys skipped with their values",
       R"({"extra":{"a":[1,{"quorvelToken":"inner"}]},"quorvelToken":"t","more":[null]})", {"", 0, "t"}, Outcome::Ok},
      {"key in capitals", R"({"QUORVELTOKEN":"t","ConnectionString":"c"})", {"c", 0, "t"}, Outcome::Ok},
      {"Kelvin sign folds to k", "{\"quorvelTo\xE2\x84\xAA" "en\":\"t\"}", {"", 0, "t"}, Outcome::Ok},
      {"key given twice keeps the last", R"({"quorvelToken":"a","QuorvelToken":"b"})", {"", 0, "b"}, Outcome::Ok},
      {"id beyond 32 bits", R"({"quorvelId":2147483648,"quorvelToken":"t"})", {"", 0, "t"}, Outcome::TypeError},
      {"id below 32 bits", R"({"quorvelId":-2147483649,"quorvelToken":"t"})", {"", 0, "t"}, Outcome::TypeError},
      {"id at the limits", R"({"quorvelId":-2147483648})", {"", -2147483647 - 1, ""}, Outcome::Ok},
      {"id with a fraction", R"({"connectionString":"c","quorvelId":5.0})", {"c", 0, ""}, Outcome::TypeError},
      {"id with an exponent", R"({"quorvelId":1e2,"quorvelToken":"t"})", {"", 0, "t"}, Outcome::TypeError},
      {"id far beyond 64 bits", R"({"quorvelId":123456789012345678901234567890})", {}, Outcome::TypeError},
      {"id as a string", R"({"quorvelId":"5","quorvelToken":"t"})", {"", 0, "t"}, Outcome::TypeError},
      {"text as a number", R"({"quorvelToken":5,"connectionString":"c"})", {"c", 0, ""}, Outcome::TypeError},
      {"text as an object", R"({"quorvelToken":{"a":"b"},"quorvelId":3})", {"", 3, ""}, Outcome::TypeError},
      {"text as a boolean", R"({"quorvelToken":true})", {}, Outcome::TypeError},
      {"null fields", R"({"quorvelToken":null,"quorvelId":null})", {}, Outcome::Ok},
      {"null keeps an earlier value", R"({"quorvelToken":"a","quorvelToken":null})", {"", 0, "a"}, Outcome::Ok},
      {"null body", "null", {}, Outcome::Ok},
      {"empty body", "", {}, Outcome::Eof},
      {"blanks only", " \n\t ", {}, Outcome::Eof},
      {"empty array", "[]", {}, Outcome::TypeError},
      {"array of objects", R"([{"quorvelToken":"t"}])", {}, Outcome::TypeError},
      {"a string", R"("quorvelToken")", {}, Outcome::TypeError},
      {"a number", "42", {}, Outcome::TypeError},
      {"HTML page", "<html><body>502 Bad Gateway</body></html>", {}, Outcome::SyntaxError},
      {"plain text", "Not Found", {}, Outcome::SyntaxError},
      {"byte order mark", "\xEF\xBB\xBF{\"quorvelToken\":\"t\"}", {}, Outcome::SyntaxError},
      {"bytes after the value are not read", R"({"quorvelToken":"a"} <html>)", {"", 0, "a"}, Outcome::Ok},
      {"a second value is not read", R"({"quorvelToken":"a"}{"quorvelToken":"b"})", {"", 0, "a"}, Outcome::Ok},
      {"ends inside the value", R"({"quorvelToken":"a","quorvelId":1)", {}, Outcome::UnexpectedEof},
      {"ends inside a string", R"({"quorvelToken":"ab)", {}, Outcome::UnexpectedEof},
      {"ends inside a literal", "nul", {}, Outcome::UnexpectedEof},
      {"syntax error after a field sets nothing", R"({"quorvelToken":"a",})", {}, Outcome::SyntaxError},
      {"syntax error after a type error wins", R"({"quorvelId":1.5,"quorvelToken":"a" x)", {}, Outcome::SyntaxError},
      {"raw control character in a string", "{\"quorvelToken\":\"a\x01\"}", {}, Outcome::SyntaxError},
      {"authorization pending (400)", R"({"error":"authorization_pending"})", {}, Outcome::Ok},
      {"escapes decoded", R"({"quorvelToken":"a\"\\\/\n\u00e9\ud83d\ude00"})",
       {"", 0, "a\"\\/\n\xC3\xA9\xF0\x9F\x98\x80"}, Outcome::Ok},
      {"invalid UTF-8 becomes U+FFFD per byte", "{\"quorvelToken\":\"a\xFF\xE2\x82z\"}",
       {"", 0, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz"}, Outcome::Ok},
      {"lone high surrogate", R"({"quorvelToken":"\ud800x"})", {"", 0, "\xEF\xBF\xBDx"}, Outcome::Ok},
      {"lone low surrogate", R"({"quorvelToken":"\udc00"})", {"", 0, "\xEF\xBF\xBD"}, Outcome::Ok},
      {"high surrogate before another escape", R"({"quorvelToken":"\ud800\u0041"})", {"", 0, "\xEF\xBF\xBD" "A"},
       Outcome::Ok},
      {"invalid UTF-8 in a key", "{\"quorvel\xFFToken\":\"t\"}", {}, Outcome::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [got, err] = read<QuorvelTokenResponse>(c.body);
    // Fields are compared even when an error is expected, so each row also fixes which fields that
    // error leaves set.
    EXPECT_EQ(classify(err), c.outcome) << name(c.outcome) << " expected, got: " << err.Text();
    EXPECT_EQ(got.ConnectionString, c.want.ConnectionString);
    EXPECT_EQ(got.QuorvelId, c.want.QuorvelId);
    EXPECT_EQ(got.QuorvelToken, c.want.QuorvelToken);
  }
}

TEST(ReadJSON, FirstTypeErrorIsReturned) {
  // quorvelId and quorvelToken both have wrong types. The error names the first one, and
  // connectionString after them is still read.
  auto [got, err] = read<QuorvelTokenResponse>(R"({"quorvelId":"x","quorvelToken":7,"connectionString":"c"})");
  EXPECT_EQ(got.ConnectionString, "c");
  EXPECT_NE(err.Text().find("quorvelId"), std::string::npos) << err.Text();
}

TEST(ReadJSON, ErrorTextsNeverQuoteTheBody) {
  // The four bodies cover trailing junk, a cut-off string, a syntax error and plain text. None of
  // the resulting error texts may contain the sample secret from the body.
  for (std::string body : {R"({"quorvelToken":"s3cret-token" junk)", R"({"quorvelToken":"s3cret-token)",
                           R"({"connectionString":"amqp://u:s3cret@b/",,})", "s3cret"}) {
    auto [got, err] = read<QuorvelTokenResponse>(body);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(err.Text().find("s3cret"), std::string::npos) << err.Text();
  }
}

TEST(ReadJSON, AutoRegisterReply) {
  // Unknown keys such as createdAt are skipped. The result must equal a record built from the
  // three modelled values.
  auto [got, err] = read<apispec::QuorvelAutoRegisterResponse>(
      R"({"activationCode":"AB12","deviceIdentifier":"dev","quorvelId":42,"createdAt":"2026-01-01"})");
  EXPECT_FALSE(err);
  EXPECT_EQ(got, (apispec::QuorvelAutoRegisterResponse{"AB12", "dev", 42}));
}

TEST(ReadJSON, PeripheralReply) {
  {
    auto [got, err] = read<apispec::QuorvelPeripheralResponse>(
        R"({"error":"PAPERJAM","quorvelPeripheralId":9,"identifier":"42-a-b","name":"","status":"WHATEVER","type":"x"})");
    EXPECT_FALSE(err);
    EXPECT_EQ(got.Error, std::optional<std::string>("PAPERJAM"));
    EXPECT_EQ(got.QuorvelPeripheralId, 9);
    EXPECT_EQ(got.Identifier, "42-a-b");
    EXPECT_EQ(got.Status, "WHATEVER") << "enumerations take any string";
    EXPECT_EQ(got.Type, "x");
  }
  {
    // "ERROR" sets the optional, then the later "error": null clears it, since keys ignore case
    // and the last one wins.
    auto [got, err] = read<apispec::QuorvelPeripheralResponse>(R"({"ERROR":"A4_OUT_OF_PAPER","error":null})");
    EXPECT_FALSE(err);
    EXPECT_EQ(got.Error, std::nullopt) << "null makes the optional absent";
  }
  {
    // A number for status is a type error that leaves Status empty, while name is still read.
    auto [got, err] = read<apispec::QuorvelPeripheralResponse>(R"({"status":1,"name":"n"})");
    EXPECT_TRUE(err);
    EXPECT_EQ(got.Name, "n");
    EXPECT_EQ(got.Status, "");
  }
}

// A body that yields its data in the given pieces, then fails or ends.
class PiecesBody : public apispec::ResponseBody {
 public:
  PiecesBody(std::vector<std::string> pieces, common::Error after)
      : pieces_(std::move(pieces)), after_(std::move(after)) {}
  // Each call hands out exactly one piece without merging pieces, so the reader sees the chosen
  // boundaries. After the last piece, every call returns 0 with the given error; an empty error
  // means end of input. reads counts every call.
  std::pair<std::size_t, common::Error> Read(char* buf, std::size_t n) override {
    ++reads;
    if (next_ < pieces_.size()) {
      const std::string& p = pieces_[next_++];
      // A piece larger than the reader's buffer would be cut short by the copy, so the test
      // reports it here instead.
      EXPECT_LE(p.size(), n);
      std::copy(p.begin(), p.end(), buf);
      return {p.size(), common::Error()};
    }
    return {0, after_};
  }
  void Close() override {}
  int reads = 0;

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
  common::Error after_;
};

TEST(ReadJSON, StopsReadingAfterTheFirstValue) {
  // The first piece is a complete value. A second read would return "garbage", so a read count of
  // one shows ReadJSON stops after the closing brace.
  PiecesBody body({R"({"quorvelToken":"t"})", "garbage"}, common::Error("must not be read"));
  QuorvelTokenResponse got;
  EXPECT_FALSE(apispec::ReadJSON(body, got));
  EXPECT_EQ(got.QuorvelToken, "t");
  EXPECT_EQ(body.reads, 1);
}

TEST(ReadJSON, ValueSplitAcrossReads) {
  // Pieces cut inside an escape, a surrogate pair and a UTF-8 sequence.
  PiecesBody body({"{\"quorvelTo", "ken\":\"\\u00", "e9\\ud83d", "\\ude00\xC3", "\xA9\"}"}, common::Error());
  QuorvelTokenResponse got;
  EXPECT_FALSE(apispec::ReadJSON(body, got));
  EXPECT_EQ(got.QuorvelToken, "\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9");
}

// The reader keeps a window of the body and drops what it has passed once
// that is more than 4,096 bytes, so escapes from byte 8,192 on may straddle a
// compaction. Each escape is placed at every offset around it and the body is
// read whole and in pieces of several sizes; nlohmann-json's reading of the
// whole body is the reference. Lone surrogates, which nlohmann-json refuses,
// are compared with the body that has \ufffd in their place.
TEST(ReadJSON, EscapesAcrossTheReadersBufferAgreeWithTheReference) {
  struct EscapeCase {
    const char* label;
    std::string escape;
    std::string reference;  // empty: the escape itself
  };
  const std::vector<EscapeCase> cases = {
      {"surrogate pair", R"(\ud83d\ude00)", ""},
      {"two surrogate pairs", R"(\ud83d\ude00\ud83d\ude01)", ""},
      {"u escape", R"(\u00e9)", ""},
      {"line feed", R"(\n)", ""},
      {"quote", R"(\")", ""},
      {"backslash", R"(\\)", ""},
      {"lone high surrogate", R"(\ud800)", R"(\ufffd)"},
      {"lone high surrogate before an escape", R"(\ud800\u0041)", R"(\ufffd\u0041)"},
      {"lone low surrogate", R"(\udc00)", R"(\ufffd)"},
      {"pair split by a letter", R"(\ud83dx\ude00)", R"(\ufffdx\ufffd)"},
  };
  const std::string head = R"({"quorvelToken":")";
  // Piece sizes run from 1 byte to 4095, one below the compaction threshold, so piece boundaries
  // fall at many positions relative to the escape.
  const std::vector<std::size_t> pieceSizes = {1, 2, 3, 5, 7, 64, 4095};
  auto body = [&](std::size_t offset, const std::string& escape) {
    // offset is where the escape starts. The padding of "a" fills the gap after the 17-byte head.
    // For example, offset 8180 gives 8163 letters.
    return head + std::string(offset - head.size(), 'a') + escape + "z\"}";
  };
  for (const auto& c : cases) {
    // Offsets 8180 to 8200 bracket byte 8192, from which the comment above says an escape may
    // straddle a compaction.
    for (std::size_t offset = 8180; offset <= 8200; ++offset) {
      SCOPED_TRACE(std::string(c.label) + " at byte " + std::to_string(offset));
      const std::string text = body(offset, c.escape);
      const std::string want =
          nlohmann::json::parse(body(offset, c.reference.empty() ? c.escape : c.reference))["quorvelToken"];

      auto [whole, err] = read<QuorvelTokenResponse>(text);
      EXPECT_FALSE(err) << err.Text();
      EXPECT_EQ(whole.QuorvelToken, want);

      for (std::size_t size : pieceSizes) {
        std::vector<std::string> pieces;
        // Cuts the body into consecutive pieces of one size. The last piece holds whatever
        // remains.
        for (std::size_t at = 0; at < text.size(); at += size) pieces.push_back(text.substr(at, size));
        PiecesBody stream(std::move(pieces), common::Error());
        QuorvelTokenResponse got;
        common::Error pieceErr = apispec::ReadJSON(stream, got);
        EXPECT_FALSE(pieceErr) << "pieces of " << size << ": " << pieceErr.Text();
        EXPECT_EQ(got.QuorvelToken, want) << "pieces of " << size;
      }
    }
  }
}

TEST(ReadJSON, ReadErrorIsReturnedUnchanged) {
  // The body stops inside a string and the next read fails. That read error comes back unchanged
  // instead of "unexpected EOF", and the token stays empty.
  PiecesBody body({R"({"quorvelToken":"t)"}, common::Error("connection reset by peer"));
  QuorvelTokenResponse got;
  EXPECT_EQ(apispec::ReadJSON(body, got).Text(), "connection reset by peer");
  EXPECT_EQ(got.QuorvelToken, "");
}

}  // namespace
