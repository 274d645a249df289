#include "quorvel/settings_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "quorvel/settings_file.h"
#include "support/test_support.h"

namespace {

TEST(VariableName, NamingRule) {
  struct Case {
    const char* field;
    const char* want;
  } cases[] = {
      {"ConnectionString", "QUORVEL_CONNECTION_STRING"},
      {"QuorvelId", "QUORVEL_QUORVEL_ID"},
      {"Identifier", "QUORVEL_IDENTIFIER"},
      {"ActivationCode", "QUORVEL_ACTIVATION_CODE"},
      {"Peripherals", "QUORVEL_PERIPHERALS"},
      {"Token", "QUORVEL_TOKEN"},
      {"CoreApiUrl", "QUORVEL_CORE_API_URL"},
      {"HTTPServer", "QUORVEL_HTTP_SERVER"},
      {"APIKey", "QUORVEL_API_KEY"},
      {"ABc", "QUORVEL_ABC"},
      {"ID", "QUORVEL_ID"},
      {"myField", "QUORVEL_MY_FIELD"},
      {"Field2Name", "QUORVEL_FIELD2_NAME"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvel::VariableName("quorvel", c.field), c.want) << c.field;
}

TEST(ParseInt32, Notations) {
  struct Case {
    std::string text;
    std::int32_t want;
    std::string error;
  } cases[] = {
      {"0", 0, ""},
      {"-0", 0, ""},
      {"42", 42, ""},
      {"+5", 5, ""},
      {"-5", -5, ""},
      {"0x1F", 31, ""},
      {"0X1f", 31, ""},
      {"-0x10", -16, ""},
      {"010", 8, ""},
      {"0o17", 15, ""},
      {"0O17", 15, ""},
      {"0b101", 5, ""},
      {"0B11", 3, ""},
      {"1_000", 1000, ""},
      {"0x_1F", 31, ""},
      {"0_7", 7, ""},
      {"0b_1_0", 2, ""},
      {"2147483647", 2147483647, ""},
      {"-2147483648", INT32_MIN, ""},
      {"0x7fffffff", 2147483647, ""},
      {"-0x80000000", INT32_MIN, ""},
      {"2147483648", 0, "out of range"},
      {"-2147483649", 0, "out of range"},
      {"0x80000000", 0, "out of range"},
      {"99999999999999999999999999", 0, "out of range"},
      {"08", 0, "not a number"},
      {"", 0, "not a number"},
      {"-", 0, "not a number"},
      {"+", 0, "not a number"},
      {" 5", 0, "not a number"},
      {"5 ", 0, "not a number"},
      {"5\t", 0, "not a number"},
      {"0x", 0, "not a number"},
      {"0x_", 0, "not a number"},
      {"0b2", 0, "not a number"},
      {"1__0", 0, "not a number"},
      {"_1", 0, "not a number"},
      {"1_", 0, "not a number"},
      {"0__7", 0, "not a number"},
      {"+-1", 0, "not a number"},
      {"12a", 0, "not a number"},
      {"1e3", 0, "not a number"},
      {"9999999999999999999x", 0, "not a number"},
  };
  for (const auto& c : cases) {
    auto [value, err] = quorvel::ParseInt32(c.text);
    EXPECT_EQ(err.Text(), c.error) << c.text;
    EXPECT_EQ(static_cast<bool>(err), !c.error.empty()) << c.text;
    if (!err) {
      EXPECT_EQ(value, c.want) << c.text;
    }
  }
}

TEST(SplitList, Entries) {
  using L = std::vector<std::string>;
  struct Case {
    std::string text;
    L want;
  } cases[] = {
      {"", L{}},
      {"   ", L{}},
      {" \t\r\n\f", L{}},
      {"04b80202", L{"04b80202"}},
      {"a,,b", L{"a", "", "b"}},
      {"a, b,", L{"a", " b", ""}},
      {" a ", L{" a "}},
      {",", L{"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvel::SplitList(c.text), c.want) << c.text;
}

const char* const allVariables[] = {"QUORVEL_CONNECTION_STRING", "QUORVEL_QUORVEL_ID",  "QUORVEL_IDENTIFIER",
                                    "QUORVEL_ACTIVATION_CODE",   "QUORVEL_PERIPHERALS", "QUORVEL_TOKEN",
                                    "QUORVEL_CORE_API_URL"};

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : allVariables) ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
  static void setAll() {
    ::setenv("QUORVEL_CONNECTION_STRING", "amqp://u:p@h/", 1);
    ::setenv("QUORVEL_QUORVEL_ID", "7", 1);
    ::setenv("QUORVEL_IDENTIFIER", "dev", 1);
    ::setenv("QUORVEL_ACTIVATION_CODE", "ABC", 1);
    ::setenv("QUORVEL_PERIPHERALS", "04b80202,0fe60811", 1);
    ::setenv("QUORVEL_TOKEN", "tok", 1);
    ::setenv("QUORVEL_CORE_API_URL", "http://api/", 1);
  }
};

TEST_F(LoaderTest, FillsEveryField) {
  setAll();
  quorvel::Config config;
  ASSERT_FALSE(quorvel::FillConfig("quorvel", config));
  quorvel::Config want{"amqp://u:p@h/", 7, "dev", "ABC", {"04b80202", "0fe60811"}, "tok", "http://api/"};
  EXPECT_EQ(config, want);
}

TEST_F(LoaderTest, FirstFailureEndsTheFill) {
  struct Case {
    const char* name;
    const char* unset;                   // a variable to remove, or null
    const char* id;                      // the id's value
    std::string want;                    // the error's text
  } cases[] = {
      {"connection string absent", "QUORVEL_CONNECTION_STRING", "7",
       "required key QUORVEL_CONNECTION_STRING missing value"},
      {"id absent", "QUORVEL_QUORVEL_ID", "7", "required key QUORVEL_QUORVEL_ID missing value"},
      {"token absent", "QUORVEL_TOKEN", "7", "required key QUORVEL_TOKEN missing value"},
      {"url absent", "QUORVEL_CORE_API_URL", "7", "required key QUORVEL_CORE_API_URL missing value"},
      {"empty id", nullptr, "",
       "assigning QUORVEL_QUORVEL_ID to QuorvelId: converting \"\" to type QuorvelId (int32): not a number"},
      {"id too large", nullptr, "2147483648",
       "assigning QUORVEL_QUORVEL_ID to QuorvelId: converting \"2147483648\" to type QuorvelId (int32): out of "
       "range"},
      {"id with a tab", nullptr, "5\t",
       "assigning QUORVEL_QUORVEL_ID to QuorvelId: converting \"5\\t\" to type QuorvelId (int32): not a number"},
  };
  for (const auto& c : cases) {
    setAll();
    ::setenv("QUORVEL_QUORVEL_ID", c.id, 1);
    if (c.unset) ::unsetenv(c.unset);
    quorvel::Config config;
    auto err = quorvel::FillConfig("quorvel", config);
    EXPECT_EQ(err.Text(), c.want) << c.name;
  }
}

TEST_F(LoaderTest, FieldsBeforeTheFailureAreStoredLaterOnesUntouched) {
  setAll();
  ::setenv("QUORVEL_QUORVEL_ID", "x", 1);
  quorvel::Config config;
  config.QuorvelId = 3;
  config.Token = "old";
  EXPECT_TRUE(quorvel::FillConfig("quorvel", config));
  EXPECT_EQ(config.ConnectionString, "amqp://u:p@h/");
  EXPECT_EQ(config.QuorvelId, 3);
  EXPECT_EQ(config.Token, "old");
}

TEST_F(LoaderTest, PresentButEmptySatisfiesRequired) {
  for (const char* v : allVariables) ::setenv(v, "", 1);
  ::setenv("QUORVEL_QUORVEL_ID", "0", 1);
  quorvel::Config config;
  config.Peripherals = {"stale"};
  ASSERT_FALSE(quorvel::FillConfig("quorvel", config));
  EXPECT_EQ(config, quorvel::Config{});
}

// The settings loading over real files in a working directory of its own.
class LoadSettingsTest : public LoaderTest {
 protected:
  testsupport::TempDir dir_;
  testsupport::ScopedChdir cd_{dir_.Path()};

  static std::string settingsFile(const std::string& id, const std::string& peripherals = "",
                                  const std::string& extra = "") {
    return "QUORVEL_IDENTIFIER=dev\nQUORVEL_ACTIVATION_CODE=ABC\nQUORVEL_QUORVEL_ID=" + id +
           "\nQUORVEL_CONNECTION_STRING=amqp://h/\nQUORVEL_PERIPHERALS=" + peripherals + "\nQUORVEL_TOKEN=tok\n" +
           extra;
  }
};

TEST_F(LoadSettingsTest, FirstStartWithOnlyTheApiUrlInDotEnv) {
  testsupport::WriteFile(".env", "QUORVEL_CORE_API_URL=http://api.example/\n");
  ASSERT_FALSE(quorvel::CreateConfig());
  quorvel::Config config;
  ASSERT_FALSE(quorvel::LoadSettings(config));
  quorvel::Config want;
  want.CoreApiUrl = "http://api.example/";
  EXPECT_EQ(config, want);
}

TEST_F(LoadSettingsTest, FirstStartWithoutDotEnvDoesNotReadTheSettingsFile) {
  ASSERT_FALSE(quorvel::CreateConfig());
  quorvel::Config config;
  EXPECT_EQ(quorvel::LoadSettings(config).Text(), "required key QUORVEL_CONNECTION_STRING missing value");
  EXPECT_EQ(::getenv("QUORVEL_QUORVEL_ID"), nullptr);
}

TEST_F(LoadSettingsTest, SourcesAndTheirOrder) {
  struct Case {
    const char* name;
    std::string dotenv;
    std::string settings;
    std::string processToken;  // empty: not set
    std::string wantToken;
    std::int32_t wantId;
    std::vector<std::string> wantPeripherals;
  } cases[] = {
      {"settings file beats .env and process", "QUORVEL_CORE_API_URL=u\nQUORVEL_TOKEN=fromenv\n",
       settingsFile("0x1F"), "process", "tok", 31, {}},
      {".env beats process", "QUORVEL_CORE_API_URL=u\nexport QUORVEL_TOKEN=fromenv\n",
       settingsFile("010", "a, b,").substr(0, settingsFile("010", "a, b,").rfind("QUORVEL_TOKEN")), "process",
       "fromenv", 8, {"a", " b", ""}},
      {"negative id, blank list", "QUORVEL_CORE_API_URL=u\n", settingsFile("-5", "   "), "", "tok", -5, {}},
      {"colon and export with a tab", "QUORVEL_CORE_API_URL: u\n",
       "export\tQUORVEL_TOKEN: t2\n" + settingsFile("1", "a,,b").substr(0, settingsFile("1", "a,,b").rfind("QUORVEL_TOKEN")),
       "", "t2", 1, {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    SetUp();
    if (!c.processToken.empty()) ::setenv("QUORVEL_TOKEN", c.processToken.c_str(), 1);
    testsupport::WriteFile(".env", c.dotenv);
    testsupport::WriteFile("quorvel.conf", c.settings);
    quorvel::Config config;
    auto err = quorvel::LoadSettings(config);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    EXPECT_EQ(config.Token, c.wantToken) << c.name;
    EXPECT_EQ(config.QuorvelId, c.wantId) << c.name;
    EXPECT_EQ(config.Peripherals, c.wantPeripherals) << c.name;
    EXPECT_EQ(config.CoreApiUrl, "u") << c.name;
  }
}

TEST_F(LoadSettingsTest, IdWithATabAfterItsDigitsFails) {
  testsupport::WriteFile(".env", "QUORVEL_CORE_API_URL=u\n");
  testsupport::WriteFile("quorvel.conf", settingsFile("5\t"));
  quorvel::Config config;
  EXPECT_NE(quorvel::LoadSettings(config).Text().find("not a number"), std::string::npos);
  testsupport::WriteFile("quorvel.conf", settingsFile("5 "));
  EXPECT_FALSE(quorvel::LoadSettings(config));
  EXPECT_EQ(config.QuorvelId, 5);
}

TEST_F(LoadSettingsTest, BrokenSettingsFileIsIgnoredWhole) {
  testsupport::WriteFile(".env", "QUORVEL_CORE_API_URL=u\nQUORVEL_TOKEN=fromenv\n");
  testsupport::WriteFile("quorvel.conf", settingsFile("1"));
  quorvel::Config config;
  ASSERT_FALSE(quorvel::LoadSettings(config));
  EXPECT_EQ(config.Token, "tok");
  EXPECT_EQ(config.QuorvelId, 1);

  // A line without separator voids the whole file: .env applies again, and
  // the keys of the earlier loading keep their values.
  testsupport::WriteFile("quorvel.conf", "QUORVEL_QUORVEL_ID=2\nno separator here\n");
  ASSERT_FALSE(quorvel::LoadSettings(config));
  EXPECT_EQ(config.Token, "fromenv");
  EXPECT_EQ(config.QuorvelId, 1);
  EXPECT_EQ(config.Identifier, "dev");
}

TEST_F(LoadSettingsTest, KeyRemovedFromTheFileKeepsItsValue) {
  testsupport::WriteFile(".env", "QUORVEL_CORE_API_URL=u\n");
  testsupport::WriteFile("quorvel.conf", settingsFile("1", "04b80202"));
  quorvel::Config config;
  ASSERT_FALSE(quorvel::LoadSettings(config));
  testsupport::WriteFile("quorvel.conf", "QUORVEL_QUORVEL_ID=2\n");
  ASSERT_FALSE(quorvel::LoadSettings(config));
  EXPECT_EQ(config.QuorvelId, 2);
  EXPECT_EQ(config.Peripherals, std::vector<std::string>{"04b80202"});
  EXPECT_EQ(config.Token, "tok");
}

// Whatever the cloud hands out comes back from the settings file exactly:
// the value is written into every text field and as a peripheral key, the
// settings are loaded through the real loading path, and every field is
// compared. A value that the reader leaves alone is written as it is; the
// others in the reader's single- or double-quoted form.
TEST_F(LoadSettingsTest, EveryWrittenValueReadsBackUnchanged) {
  const std::string bomb = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "$QUORVEL_IDENTIFIER";
    return s;
  }();
  struct Case {
    const char* name;
    std::string value;
    std::string written;  // what stands after "=" on the value's line
  } cases[] = {
      {"plain", "plain-value_1", "plain-value_1"},
      {"broker uri", "amqps://user:p%40ss@broker:5671/vhost?x=1", "amqps://user:p%40ss@broker:5671/vhost?x=1"},
      {"empty", "", ""},
      {"a single dollar", "$", "$"},
      {"a dollar without a name", "$(", "$("},
      {"unquoted backslashes", "a\\nb\\", "a\\nb\\"},
      {"tabs at the ends", "\tx\t", "\tx\t"},
      {"a lone single quote", "'", "'"},
      {"a lone double quote", "\"", "\""},
      {"both quote kinds at the ends", "'x\"", "'x\""},
      {"a quote that keeps the hash", "it's #1", "it's #1"},
      {"hash between two lone quotes", "a'#'b", "a'#'b"},
      {"a name", "$NAME", "'$NAME'"},
      {"a name in braces", "${NAME}", "'${NAME}'"},
      {"a name in parentheses", "$(QUORVEL_TOKEN)", "'$(QUORVEL_TOKEN)'"},
      {"an earlier key", "x$QUORVEL_IDENTIFIERy", "'x$QUORVEL_IDENTIFIERy'"},
      {"a hundred earlier keys", bomb, "'" + bomb + "'"},
      {"a hash", "ab#cd", "'ab#cd'"},
      {"a hash alone", "#", "'#'"},
      {"blanks at the ends", "  padded  ", "'  padded  '"},
      {"blanks only", "   ", "'   '"},
      {"a carriage return at the end", "cr\r", "'cr\r'"},
      {"a carriage return alone", "\r", "'\r'"},
      {"single quotes at both ends", "'quoted'", "''quoted''"},
      {"double quotes at both ends", "\"quoted\"", "'\"quoted\"'"},
      {"a backslash before a dollar", "\\$A", "'\\$A'"},
      {"quotes around a hash", "\"#\"", "'\"#\"'"},
      {"quotes and a hash, quoted again", "'a'#b", "''a'#b'"},
      {"a line feed", "l1\nQUORVEL_QUORVEL_ID=5", "\"l1\\nQUORVEL_QUORVEL_ID=5\""},
      {"a line feed and a line without separator", "x\nno separator", "\"x\\nno separator\""},
      {"a line feed alone", "\n", "\"\\n\""},
      {"a dollar and a line feed", "$A\n${B}\n$", "\"\\$A\\n\\${B}\\n\\$\""},
      {"a single quote and a line feed", "it's\r\n", "\"it's\\r\\n\""},
      {"backslashes and quotes with a line feed", "\\\"\\$\n", "\"\\\\\\\"\\\\\\$\\n\""},
  };
  testsupport::WriteFile(".env", "QUORVEL_CORE_API_URL=u\n");
  testsupport::WriteFile("quorvel.conf", "");
  for (const auto& c : cases) {
    const std::vector<std::string> peripherals{c.value, "04b80202"};
    auto err = quorvel::WriteConfig(c.value, c.value, "7", c.value, peripherals, c.value);
    ASSERT_FALSE(err) << c.name << ": " << err.Text();
    const std::string file = testsupport::ReadFile("quorvel.conf");
    EXPECT_EQ(file.substr(0, file.find("\nQUORVEL_ACTIVATION_CODE=") + 1), "QUORVEL_IDENTIFIER=" + c.written + "\n")
        << c.name;
    quorvel::Config config;
    ASSERT_FALSE(quorvel::LoadSettings(config)) << c.name;
    EXPECT_EQ(config, (quorvel::Config{c.value, 7, c.value, c.value, peripherals, c.value, "u"})) << c.name;
  }
}

}  // namespace
