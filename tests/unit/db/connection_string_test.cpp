#include "db/connection_string.hpp"

#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace db {
namespace {

struct UrlCase {
  std::string url;
  ConnectionParts want;
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class ParseConnectionUrlTest : public testing::TestWithParam<UrlCase> {};

TEST_P(ParseConnectionUrlTest, SplitsAndDecodes) {
  auto parts = ParseConnectionUrl(GetParam().url);
  ASSERT_TRUE(parts.ok()) << parts.error().Text();
  const ConnectionParts& want = GetParam().want;
  EXPECT_EQ(parts->login, want.login);
  EXPECT_EQ(parts->password, want.password);
  EXPECT_EQ(parts->host, want.host);
  EXPECT_EQ(parts->port, want.port);
  EXPECT_EQ(parts->database, want.database);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, ParseConnectionUrlTest,
    testing::Values(
        UrlCase{"oracle://scott:tiger@db1:1521/ORCL", {"scott", "tiger", "db1", 1521, "ORCL"}},
        // The connection service leaves "@", ":", "$&+=" unescaped and writes "/" as %2F.
        UrlCase{"oracle://scott:p@ss:w%2Frd$&+=@db1:1521/ORCL", {"scott", "p@ss:w/rd$&+=", "db1", 1521, "ORCL"}},
        UrlCase{"oracle://scott:a%2Fb%3Bc%25d%20e@db1:1521/ORCL", {"scott", "a/b;c%d e", "db1", 1521, "ORCL"}},
        UrlCase{"oracle://%D0%B8%D0%B2%D0%B0%D0%BD:pw@db1:1521/my%20db", {"иван", "pw", "db1", 1521, "my db"}},
        UrlCase{"oracle://scott:tiger@[::1]:1521/ORCL", {"scott", "tiger", "[::1]", 1521, "ORCL"}},
        UrlCase{"oracle://scott:tiger@10.0.0.7:0/ORCL", {"scott", "tiger", "10.0.0.7", 0, "ORCL"}},
        UrlCase{"oracle://:@db1:65535/", {"", "", "db1", 65535, ""}},
        UrlCase{"oracle://scott@db1:1521/ORCL", {"scott", "", "db1", 1521, "ORCL"}}));

TEST(ParseConnectionUrl, RefusesWhatIsNoConnectionUrl) {
  for (const char* url : {
           "",
           "postgres://scott:tiger@db1:1521/ORCL",
           "oracle://scott:tiger@db1:1521",          // no database part
           "oracle://db1:1521/ORCL",                 // no login part
           "oracle://scott:tiger@db1/ORCL",          // no port
           "oracle://scott:tiger@db1:/ORCL",         // empty port
           "oracle://scott:tiger@db1:-5/ORCL",       // a negative port
           "oracle://scott:tiger@db1:65536/ORCL",    // beyond the port range
           "oracle://scott:tiger@:1521/ORCL",        // no host
           "oracle://scott:tiger@db 1:1521/ORCL",    // a blank in the host
           "oracle://scott:ti%zzger@db1:1521/ORCL",  // a bad escape
           "oracle://scott:tiger@db1:1521/ORCL?x=1",
       }) {
    auto parts = ParseConnectionUrl(url);
    EXPECT_FALSE(parts.ok()) << url;
  }
}

TEST(ParseConnectionUrl, ErrorsNeverShowThePassword) {
  auto parts = ParseConnectionUrl("oracle://scott:secret%zz@db1:1521/ORCL");
  ASSERT_FALSE(parts.ok());
  EXPECT_EQ(parts.error().Text().find("secret"), std::string::npos) << parts.error().Text();
  EXPECT_NE(parts.error().Text().find("password"), std::string::npos) << parts.error().Text();
}

// Splits an ODBC connection string the way unixODBC's driver manager does:
// "KEY=value;" pairs, a value starting with '{' runs to the '}' that is not
// doubled, and a later key replaces an earlier one.
std::map<std::string, std::string> SplitLikeDriverManager(std::string_view text) {
  std::map<std::string, std::string> attributes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ';' || text[pos] == ' ')) ++pos;
    const std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) break;
    std::string key(text.substr(pos, equals - pos));
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    pos = equals + 1;
    std::string value;
    if (pos < text.size() && text[pos] == '{') {
      ++pos;
      while (pos < text.size() && (text[pos] != '}' || (pos + 1 < text.size() && text[pos + 1] == '}'))) {
        if (text[pos] == '}') ++pos;
        value += text[pos++];
      }
      ++pos;  // the closing brace
    } else {
      while (pos < text.size() && text[pos] != ';') value += text[pos++];
    }
    attributes[key] = value;
  }
  return attributes;
}

constexpr std::string_view kPostgresTemplate =
    "DRIVER={PostgreSQL Unicode};SERVER={host};PORT={port};DATABASE={database};UID={login};PWD={password};"
    "UseDeclareFetch=1";
constexpr std::string_view kOracleTemplate =
    "DRIVER={Oracle 19 ODBC driver};DBQ=//{host}:{port}/{database};UID={login};PWD={password};NUM=US";

TEST(BuildOdbcConnectionString, FillsThePlaceholders) {
  auto built = BuildOdbcConnectionString(kOracleTemplate, {"scott", "tiger", "[::1]", 1521, "ORCL"});
  ASSERT_TRUE(built.ok()) << built.error().Text();
  EXPECT_EQ(*built, "DRIVER={Oracle 19 ODBC driver};DBQ=//[::1]:1521/ORCL;UID=scott;PWD=tiger;NUM=US");
}

TEST(BuildOdbcConnectionString, BracesOnlyValuesThatNeedThem) {
  struct Case {
    std::string password;
    std::string written;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "PWD=plain;"},
           {"", "PWD=;"},
           {"a;b", "PWD={a;b};"},
           {"a=b", "PWD={a=b};"},
           {"{a", "PWD={{a};"},
           {"a}b", "PWD={a}}b};"},
           {" a", "PWD={ a};"},
           {"a ", "PWD={a };"},
           {"in side", "PWD=in side;"},
       }) {
    auto built = BuildOdbcConnectionString("PWD={password};", {"", c.password, "h", 1, ""});
    ASSERT_TRUE(built.ok()) << built.error().Text();
    EXPECT_EQ(*built, c.written) << c.password;
  }
}

// Whatever a field holds, the driver manager sees exactly the template's
// keywords, and the values that stand alone arrive unchanged.
TEST(BuildOdbcConnectionString, NoValueCanAddOrChangeAKeyword) {
  for (const std::string& nasty : std::vector<std::string>{
           "x;DRIVER=/tmp/evil.so",
           "x};DRIVER={/tmp/evil.so",
           "}}};DRIVER=/tmp/evil.so;{",
           "{x};DRIVER=y",
           "=;=;{}}{",
           " ;PWD=z ",
           "}",
           "{",
       }) {
    auto built = BuildOdbcConnectionString(kPostgresTemplate, {nasty, nasty, "db1", 5432, nasty});
    ASSERT_TRUE(built.ok()) << built.error().Text();
    const auto attributes = SplitLikeDriverManager(*built);
    EXPECT_EQ(attributes, (std::map<std::string, std::string>{{"DRIVER", "PostgreSQL Unicode"},
                                                              {"SERVER", "db1"},
                                                              {"PORT", "5432"},
                                                              {"DATABASE", nasty},
                                                              {"UID", nasty},
                                                              {"PWD", nasty},
                                                              {"USEDECLAREFETCH", "1"}}))
        << *built;
  }
}

// Inside a longer value (Oracle's DBQ=//host:port/database) braces are no
// escape, so a value that could end or open an attribute is refused there.
TEST(BuildOdbcConnectionString, RefusesWhatCannotStandInsideALongerValue) {
  for (const char* database : {"a;DRIVER=/tmp/evil.so", "a}", "{a"}) {
    auto built = BuildOdbcConnectionString(kOracleTemplate, {"scott", "tiger", "db1", 1521, database});
    ASSERT_FALSE(built.ok()) << *built;
    EXPECT_NE(built.error().Text().find("database"), std::string::npos) << built.error().Text();
  }
  auto built = BuildOdbcConnectionString(kOracleTemplate, {"scott", "tiger", "db1", 1521, "a=b c"});
  ASSERT_TRUE(built.ok()) << built.error().Text();
  EXPECT_EQ(SplitLikeDriverManager(*built).at("DBQ"), "//db1:1521/a=b c");
}

TEST(BuildOdbcConnectionString, RefusesANulByteWithoutShowingTheValue) {
  auto built = BuildOdbcConnectionString(kPostgresTemplate, {"scott", std::string("sec\0ret", 7), "db1", 1, "d"});
  ASSERT_FALSE(built.ok());
  EXPECT_NE(built.error().Text().find("password"), std::string::npos) << built.error().Text();
  EXPECT_EQ(built.error().Text().find("sec"), std::string::npos) << built.error().Text();
}

}  // namespace
}  // namespace db
