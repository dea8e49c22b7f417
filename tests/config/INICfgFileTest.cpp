// Configuration schema: defaults, conversions, checks, host and group
// enumeration, and the init-failure record.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "config/INICfgFile.h"
#include "support/TempDir.h"

namespace {

using Quor::Base::HostConfig;
using Quor::Base::INICfgFile;

const char kHost1[] = "[Host 1]\nmodel=M1\nip=10.0.0.1\nport=8000\n";

// Wraps the host block and the caller's text in braces, the form these tests use to pass
// configuration text instead of a path. Text that does not open a section of its own continues
// inside [Host 1], so "minConn=5\n" becomes a Host 1 key.
std::string WithHost1(const std::string& rest) { return std::string("{") + kHost1 + rest + "}"; }

// Loads the text or path and returns the code and message of the Quor::Exception it raises. It
// returns {-1, ""} when loading succeeds, a pair no failure case expects, so a case that wrongly
// loads fails its comparison. Exceptions of other types are not caught here and reach the test
// framework.
std::pair<int32_t, std::string> Failure(const std::string& pathOrText) {
  try {
    INICfgFile cfg(pathOrText);
  } catch (const Quor::Exception& e) {
    return {e.Code(), e.what()};
  }
  return {-1, ""};
}

// With only the required host keys given, every optional key takes its default. There are no
// groups because no [Group N] section exists.
TEST(CfgDefaultsTest, OnlyRequiredKeys) {
  const INICfgFile cfg(WithHost1(""));
  EXPECT_EQ(cfg.logger.level, 1);
  EXPECT_EQ(cfg.logger.path, "quor.log");
  EXPECT_EQ(cfg.logger.maxSize, 1024);
  EXPECT_EQ(cfg.logger.backupNum, 10);
  EXPECT_EQ(cfg.logger.sm2PubKey, "");
  EXPECT_EQ(cfg.mechanism, 1);
  EXPECT_FALSE(cfg.http);
  EXPECT_TRUE(cfg.allHostAliveStart);
  EXPECT_FALSE(cfg.session);
  EXPECT_FALSE(cfg.standardOutputs);
  ASSERT_EQ(cfg.hosts.size(), 1u);
  const HostConfig& h = cfg.hosts[0];
  EXPECT_EQ(h.number, 1);
  EXPECT_EQ(h.model, "M1");
  EXPECT_EQ(h.ip, "10.0.0.1");
  EXPECT_EQ(h.port, 8000);
  EXPECT_EQ(h.timeout, 10u);
  EXPECT_EQ(h.minConn, 10u);
  EXPECT_EQ(h.maxConn, 30);
  EXPECT_EQ(h.protocol, 1u);
  EXPECT_EQ(h.msgHead, "");
  EXPECT_EQ(h.msgTail, "");
  EXPECT_EQ(h.sysname, "");
  EXPECT_TRUE(cfg.groups.empty());
  // The parser's operations stay available.
  EXPECT_EQ(cfg.GetValues("Host 1", "ip").front(), "10.0.0.1");
}

// ---- Values that load --------------------------------------------------------

struct ValueCase {
  // The case name becomes the test name through the instantiation's name generator. The name must
  // therefore be a valid, unique identifier.
  const char* name;
  std::string text;
  // Runs the expectations on the loaded configuration. It sees only a configuration that loaded
  // without throwing.
  std::function<void(const INICfgFile&)> check;
  // Prints the name instead of the raw configuration text when the test framework reports a
  // parameter.
  friend void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
};

class CfgValueTest : public ::testing::TestWithParam<ValueCase> {};

// A temporary configuration is built from the case text and handed to the check. A throw during
// loading fails this test before any check runs.
TEST_P(CfgValueTest, ReadsAndConverts) { GetParam().check(INICfgFile(GetParam().text)); }

// at(0) throws rather than reading past the end when no host was loaded.
const HostConfig& H1(const INICfgFile& c) { return c.hosts.at(0); }

// Each case is a whole configuration text and a check on the result. The trailing lambda names
// every generated test after ValueCase::name.
INSTANTIATE_TEST_SUITE_P(
    Values, CfgValueTest,
    ::testing::Values(
        ValueCase{"LoggerAndGlobal",
                  WithHost1("[Logger]\nlevel=5\npath = /var/log/q.log\nmaxSize=1\nbackupNum=0\nsm2PubKey=04AB\n"
                            "[Global]\nmechanism=2\nhttp=1\nallHostAliveStart=0\nsession=1\nstandardOutputs=1\n"),
                  [](const INICfgFile& c) {
                    // Every [Logger] and [Global] key is overridden here. Spaces around '=' are
                    // trimmed, as "path = /var/log/q.log" shows.
                    EXPECT_EQ(c.logger.level, 5);
                    EXPECT_EQ(c.logger.path, "/var/log/q.log");
                    EXPECT_EQ(c.logger.maxSize, 1);
                    EXPECT_EQ(c.logger.backupNum, 0);
                    EXPECT_EQ(c.logger.sm2PubKey, "04AB");
                    EXPECT_EQ(c.mechanism, 2);
                    EXPECT_TRUE(c.http);
                    EXPECT_FALSE(c.allHostAliveStart);
                    EXPECT_TRUE(c.session);
                    EXPECT_TRUE(c.standardOutputs);
                  }},
        ValueCase{"NumbersReadLikeAtol", WithHost1("[Logger]\nlevel= 3abc\nbackupNum=abc\nmaxSize=+7\n"),
                  [](const INICfgFile& c) {
                    // Numbers are read the way atol reads them: leading spaces and a sign are
                    // accepted, and parsing stops at the first non-digit. " 3abc" gives 3, "+7"
                    // gives 7 and "abc" gives 0. A backupNum of 0 passes the range check, while a
                    // level of 0 does not (see LevelNotANumber).
                    EXPECT_EQ(c.logger.level, 3);
                    EXPECT_EQ(c.logger.backupNum, 0);
                    EXPECT_EQ(c.logger.maxSize, 7);
                  }},
        ValueCase{"FirstOfRepeatedKey", WithHost1("[Logger]\nlevel=2\nlevel=4\n"),
                  [](const INICfgFile& c) { EXPECT_EQ(c.logger.level, 2); }},
        ValueCase{"EmptyLoggerSectionKeepsDefaults", WithHost1("[Logger]\n[Global]\n"),
                  [](const INICfgFile& c) {
                    EXPECT_EQ(c.logger.path, "quor.log");
                    EXPECT_EQ(c.mechanism, 1);
                  }},
        ValueCase{"MinConnAloneSetsMaxConn", WithHost1("minConn=5\n"),
                  [](const INICfgFile& c) {
                    // When minConn is given and maxConn is not, maxConn takes minConn's value (5),
                    // not its default of 30.
                    EXPECT_EQ(H1(c).minConn, 5u);
                    EXPECT_EQ(H1(c).maxConn, 5);
                  }},
        ValueCase{"MaxConnAloneKeepsMinConn", WithHost1("maxConn=40\n"),
                  [](const INICfgFile& c) {
                    // A lone maxConn leaves minConn at its default of 10, and 40 is not below it.
                    EXPECT_EQ(H1(c).minConn, 10u);
                    EXPECT_EQ(H1(c).maxConn, 40);
                  }},
        ValueCase{"MaxConnAfterMinConnInFile", WithHost1("maxConn=6\nminConn=6\n"),
                  [](const INICfgFile& c) { EXPECT_EQ(H1(c).maxConn, 6); }},
        // Range checks the schema does not make: values load as converted.
        ValueCase{"PortIsLow16Bits", "{[Host 1]\nmodel=M\nip=h\nport=70000}",
                  [](const INICfgFile& c) { EXPECT_EQ(H1(c).port, 70000 - 65536); }},
        ValueCase{"PortZeroAndNegative", "{[Host 1]\nmodel=M\nip=h\nport=0\n[Host 2]\nmodel=M\nip=h\nport=-1}",
                  [](const INICfgFile& c) {
                    // Ports are not range-checked. 0 loads as 0, and -1 keeps its low 16 bits,
                    // 65535. The earlier PortIsLow16Bits case gives 70000 - 65536 = 4464.
                    EXPECT_EQ(c.hosts.at(0).port, 0);
                    EXPECT_EQ(c.hosts.at(1).port, 65535);
                  }},
        ValueCase{"UnsignedFieldsWrap", WithHost1("timeout=-1\nminConn=-2\n"),
                  [](const INICfgFile& c) {
                    // A negative value wraps in an unsigned field: -1 becomes 4294967295 and -2
                    // becomes 4294967294. maxConn is signed and, with minConn alone given, copies
                    // the -2. The comparison with minConn happens in a way that lets these values
                    // load.
                    EXPECT_EQ(H1(c).timeout, 4294967295u);
                    EXPECT_EQ(H1(c).minConn, 4294967294u);
                    EXPECT_EQ(H1(c).maxConn, -2);
                  }},
        ValueCase{"TimeoutZero", WithHost1("timeout=0\n"), [](const INICfgFile& c) { EXPECT_EQ(H1(c).timeout, 0u); }},
        // Negative maxConn is not below minConn as an unsigned number.
        ValueCase{"NegativeMaxConn", WithHost1("maxConn=-1\n"),
                  [](const INICfgFile& c) { EXPECT_EQ(H1(c).maxConn, -1); }},
        ValueCase{"MaxConnZeroWithMinConnZero", WithHost1("minConn=0\nmaxConn=0\n"),
                  [](const INICfgFile& c) { EXPECT_EQ(H1(c).maxConn, 0); }},
        ValueCase{"HexFraming", WithHost1("msgHead=0a0B\nmsgTail=FF00\n"),
                  [](const INICfgFile& c) {
                    // Each pair of hexadecimal digits becomes one byte, and either case is
                    // accepted. The expected strings are built with an explicit length of 2
                    // because "\xFF\x00" as a C string would end at the zero byte.
                    EXPECT_EQ(H1(c).msgHead, std::string("\x0A\x0B", 2));
                    EXPECT_EQ(H1(c).msgTail, std::string("\xFF\x00", 2));
                  }},
        ValueCase{"RsaTls",
                  WithHost1("protocol=2\nrsaPfxPath=c.pfx\nrsaPfxPwd=pw\ncaCertPath=ca.pem\nsm2SigPfxPath=s\n"),
                  [](const INICfgFile& c) {
                    // Protocol 2 reads the RSA key file, its password and the CA certificate, but
                    // not the SM2 keys.
                    EXPECT_EQ(H1(c).protocol, 2u);
                    EXPECT_EQ(H1(c).rsaPfxPath, "c.pfx");
                    EXPECT_EQ(H1(c).rsaPfxPwd, "pw");
                    EXPECT_EQ(H1(c).caCertPath, "ca.pem");
                    EXPECT_EQ(H1(c).sm2SigPfxPath, "");
                  }},
        ValueCase{"RsaTlsWithoutPfxNeedsNoPassword", WithHost1("protocol=2\nrsaPfxPwd=pw\n"),
                  [](const INICfgFile& c) { EXPECT_EQ(H1(c).rsaPfxPwd, ""); }},
        ValueCase{"Sm2Tls",
                  WithHost1("protocol=4\nsm2SigPfxPath=s.pfx\nsm2SigPfxPwd=sp\nsm2EncPfxPath=e.pfx\n"
                            "sm2EncPfxPwd=ep\ncaCertPath=ca\nrsaPfxPath=r\n"),
                  [](const INICfgFile& c) {
                    // Protocol 4 reads both SM2 pairs and the CA certificate, but not rsaPfxPath.
                    EXPECT_EQ(H1(c).sm2SigPfxPath, "s.pfx");
                    EXPECT_EQ(H1(c).sm2SigPfxPwd, "sp");
                    EXPECT_EQ(H1(c).sm2EncPfxPath, "e.pfx");
                    EXPECT_EQ(H1(c).sm2EncPfxPwd, "ep");
                    EXPECT_EQ(H1(c).caCertPath, "ca");
                    EXPECT_EQ(H1(c).rsaPfxPath, "");
                  }},
        // The encryption pair is read only after a signing pair.
        ValueCase{"Sm2EncWithoutSigIsNotRead", WithHost1("protocol=4\nsm2EncPfxPath=e.pfx\n"),
                  [](const INICfgFile& c) { EXPECT_EQ(H1(c).sm2EncPfxPath, ""); }},
        ValueCase{"PlainTcpReadsNoTlsKeys", WithHost1("protocol=1\nrsaPfxPath=c.pfx\nsm2SigPfxPath=s\ncaCertPath=ca\n"),
                  [](const INICfgFile& c) {
                    // Protocol 1 reads none of the TLS keys, even when they are present.
                    EXPECT_EQ(H1(c).rsaPfxPath, "");
                    EXPECT_EQ(H1(c).sm2SigPfxPath, "");
                    EXPECT_EQ(H1(c).caCertPath, "");
                  }},
        ValueCase{"SysnameAndSignkey", WithHost1("sysname=sys\nsignkey=k1\n"),
                  [](const INICfgFile& c) {
                    // signkey is read only together with sysname. SignkeyWithoutSysnameIgnored
                    // shows that signkey alone is dropped.
                    EXPECT_EQ(H1(c).sysname, "sys");
                    EXPECT_EQ(H1(c).signkey, "k1");
                  }},
        ValueCase{"SignkeyWithoutSysnameIgnored", WithHost1("signkey=k1\n"),
                  [](const INICfgFile& c) { EXPECT_EQ(H1(c).signkey, ""); }},
        ValueCase{"HostsWithoutGapsOnly",
                  WithHost1("[Host 2]\nmodel=M2\nip=h2\nport=2\n[Host 4]\nmodel=M4\nip=h4\nport=4\n"),
                  [](const INICfgFile& c) {
                    // Hosts are enumerated from 1 and stop at the first missing number. [Host 4]
                    // is dropped because there is no [Host 3].
                    ASSERT_EQ(c.hosts.size(), 2u);
                    EXPECT_EQ(c.hosts[1].number, 2);
                    EXPECT_EQ(c.hosts[1].model, "M2");
                  }},
        ValueCase{"HostNumberWithLeadingZeroIsNotAHost", WithHost1("[Host 02]\nmodel=M2\n"),
                  [](const INICfgFile& c) { EXPECT_EQ(c.hosts.size(), 1u); }},
        ValueCase{"Groups",
                  WithHost1("[Host 2]\nmodel=M2\nip=h2\nport=2\n[Group 1]\nhost = 1, 2\n[Group 2]\nhost=2,2,1\n"
                            "[Group 4]\nhost=1\n"),
                  [](const INICfgFile& c) {
                    // Group host numbers are 1-based in the file and 0-based in groups. Spaces
                    // after commas are allowed, and order and duplicates are kept: "1, 2" gives
                    // {0, 1} and "2,2,1" gives {1, 1, 0}. [Group 4] is skipped because there is no
                    // [Group 3], and a "[Host 02]" header is not taken as host 2.
                    EXPECT_EQ(c.groups, (std::vector<std::vector<size_t>>{{0, 1}, {1, 1, 0}}));
                  }},
        ValueCase{"GroupsStartAtOne", WithHost1("[Group 2]\nhost=1\n"),
                  [](const INICfgFile& c) { EXPECT_TRUE(c.groups.empty()); }},
        ValueCase{"UnknownSectionsAndKeysIgnored", WithHost1("colour=blue\n[Extra]\nlevel=99\n"),
                  [](const INICfgFile& c) { EXPECT_EQ(c.logger.level, 1); }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Failures -----------------------------------------------------------------

struct FailCase {
  const char* name;
  std::string text;
  // The expected Quor::Exception code, compared together with the message.
  int32_t code;
  // The expected text of what().
  const char* message;
  friend void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }
};

class CfgFailTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(CfgFailTest, Throws) {
  // Compares code and message together, so a case passes only if both match.
  EXPECT_EQ(Failure(GetParam().text), std::make_pair(GetParam().code, std::string(GetParam().message)));
}

constexpr char kInvalid[] = "There is an invalid config value";
constexpr char kNoKey[] = "The key doesn't exist";

// Wraps a bad key under [Host 1] and expects code 301 with the invalid-value message.
FailCase Bad(const char* name, const std::string& rest) { return {name, WithHost1(rest), 301, kInvalid}; }
// Takes the whole text, since some cases drop a required key of Host 1 itself, and expects code
// 107.
FailCase Missing(const char* name, const std::string& text) { return {name, text, 107, kNoKey}; }

// The wrap cases use 4294967297, which is 2^32 + 1. Cut to 32 bits it would be 1, a valid level or
// protocol, so the test requires a rejection instead. 2147483648 is one above the largest int32,
// and "abc" reads as protocol 0. A malformed group fails even after a good group has loaded.
INSTANTIATE_TEST_SUITE_P(
    Errors, CfgFailTest,
    ::testing::Values(
        Bad("LevelZero", "[Logger]\nlevel=0\n"), Bad("LevelSix", "[Logger]\nlevel=6\n"),
        Bad("LevelNotANumber", "[Logger]\nlevel=abc\n"),
        // A number too large for the field must not wrap into the valid range.
        Bad("LevelWrapsToValid", "[Logger]\nlevel=4294967297\n"), Bad("MaxSizeZero", "[Logger]\nmaxSize=0\n"),
        Bad("MaxSizeBeyond32Bits", "[Logger]\nmaxSize=2147483648\n"),
        Bad("BackupNumNegative", "[Logger]\nbackupNum=-1\n"), Bad("MechanismZero", "[Global]\nmechanism=0\n"),
        Bad("MechanismThree", "[Global]\nmechanism=3\n"), Bad("HttpTwo", "[Global]\nhttp=2\n"),
        Bad("AllHostAliveStartNegative", "[Global]\nallHostAliveStart=-1\n"),
        Bad("SessionTwo", "[Global]\nsession=2\n"), Bad("MaxConnBelowMinConn", "minConn=5\nmaxConn=4\n"),
        Bad("MaxConnZeroBelowDefault", "maxConn=0\n"), Bad("MsgHeadOddLength", "msgHead=0a0\n"),
        Bad("MsgHeadNotHex", "msgHead=0g\n"), Bad("MsgTailNotHex", "msgTail=0x01\n"),
        Bad("ProtocolThree", "protocol=3\n"), Bad("ProtocolZero", "protocol=abc\n"),
        Bad("ProtocolWrapsToValid", "protocol=4294967297\n"), Bad("GroupEmptyPiece", "[Group 1]\nhost=1,,1\n"),
        Bad("GroupSemicolon", "[Group 1]\nhost=1;1\n"), Bad("GroupZero", "[Group 1]\nhost=0\n"),
        Bad("GroupPastLastHost", "[Group 1]\nhost=2\n"), Bad("GroupSigned", "[Group 1]\nhost=+1\n"),
        Bad("GroupTrailingComma", "[Group 1]\nhost=1,\n"), Bad("GroupHugeNumber", "[Group 1]\nhost=4294967297\n"),
        Bad("GroupAfterGoodGroup", "[Group 1]\nhost=1\n[Group 2]\nhost=x\n"),
        Bad("StandardOutputsTwo", "[Global]\nstandardOutputs=2\n"), Missing("NoModel", "{[Host 1]\nip=h\nport=1}"),
        Missing("NoIp", "{[Host 1]\nmodel=M\nport=1}"), Missing("NoPort", "{[Host 1]\nmodel=M\nip=h}"),
        Missing("LaterHostNoPort", WithHost1("[Host 2]\nmodel=M\nip=h\n")),
        Missing("RsaPfxWithoutPassword", WithHost1("protocol=2\nrsaPfxPath=c.pfx\n")),
        Missing("Sm2SigWithoutPassword", WithHost1("protocol=4\nsm2SigPfxPath=s.pfx\n")),
        Missing("Sm2EncWithoutPassword", WithHost1("prplaocq=7\nqh3KomSflBefr=s\nrj5GngDhpKtz=i\npp0LtoVahIuve=m\n")),
        Missing("SysnameWithoutSignkey", WithHost1("sysname=sys\n")),
        Missing("GroupWithoutHost", WithHost1("[Group 1]\nhosts=1\n")),
        FailCase{"NoHost1", "{[Logger]\nlevel=1\n[Host 2]\nmodel=M\nip=h\nport=1}", 104, "The section doesn't exist"},
        FailCase{"HostSectionIsCaseSensitive", "{[host 1]\nmodel=M\nip=h\nport=1}", 104, "The section doesn't exist"},
        FailCase{"EmptyText", "{}", 104, "The section doesn't exist"},
        FailCase{"FormatErrorPassesThrough", WithHost1("[Logger]\nlevel\n"), 103, "Format error at line [6]"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path that does not exist fails with code 102 before any parsing.
TEST(CfgFileTest, MissingFileIs102) {
  QuorTest::TempDir dir;
  EXPECT_EQ(Failure(dir.File("none.ini")), std::make_pair(102, std::string("Open file failed")));
}

// ---- What a person is told: the fixed code and text stay, the detail says where and what ----

std::string DetailOf(const std::string& pathOrText) {
  // Returns the exception's Detail(), which these tests expect to give the place and the rule,
  // unlike the fixed message. It returns "(loaded)" when nothing throws, so an unexpected success
  // shows up in the comparison.
  try {
    INICfgFile cfg(pathOrText);
  } catch (const Quor::Exception& e) {
    return e.Detail();
  }
  return "(loaded)";
}

// Details name the section and line where known, quote the key and value, and state the rule.
// Parse errors name only the line, and errors about a missing key name only the section.
TEST(CfgDetailTest, NamesTheLineOrSectionAndKeyAndTheRule) {
  struct Case {
    std::string text, detail;
  };
  // WithHost1 puts [Host 1] on lines 1 to 4; what follows starts on line 5.
  const Case cases[] = {
      {WithHost1("[Global]\nmechanism=3\n"),
       "[Global] line 6: mechanism = 3: must be 1 (in turn) or 2 (first live host)"},
      {WithHost1("[Logger]\nlevel=abc\n"), "[Logger] line 6: level = abc: must be from 1 (debug) to 5 (nothing)"},
      {WithHost1("minConn=5\nmaxConn=4\n"),
       "[Host 1] line 6: maxConn = 4: below minConn (5); 0 means no limit only with minConn = 0"},
      {WithHost1("maxConn=0\n"),
       "[Host 1] line 5: maxConn = 0: below minConn (10, its default); 0 means no limit only with minConn = 0"},
      {WithHost1("msgHead=0a0\n"), "[Host 1] line 5: msgHead = 0a0: must be hexadecimal digits, two for each byte"},
      {WithHost1("protocol=3\n"),
       "[Host 1] line 5: protocol = 3: must be 1 (TCP), 2 (TLS with RSA) or 4 (TLS in the SM2 mode)"},
      {WithHost1("[Group 1]\nhost=1,,1\n"),
       "[Group 1] line 6: host = 1,,1: '' is not a host number from 1 to 1 (numbers separated by commas)"},
      {"{[Host 1]\nmodel=M\nip=h}", "[Host 1]: port missing"},
      {"{[Host 1]\n}", "[Host 1]: model missing (the section has no keys)"},
      {WithHost1("protocol=2\nrsaPfxPath=c.pfx\n"), "[Host 1]: rsaPfxPwd missing (required when rsaPfxPath is given)"},
      {"{[Logger]\nlevel=1\n[host 1]\nport=1\n}",
       "no [Host 1] section: at least one host is required (section names are case-sensitive)"},
      {WithHost1("[Logger]\nlevel\n"), "line 6: neither a [section], a key = value line nor a comment"},
      {"{[A\n}", "line 1: a section header without ']'"},
      {"{[ ]\n}", "line 1: a section header without a name"},
      {"{[A]\n=v\n}", "line 2: no key before '='"},
      {"{[A]\nk=\n}", "line 2: k has no value (leave the line out, or comment it out, for the default)"},
      {"{k=v\n}", "line 1: k comes before the first [section]"},
      // A later "\r\n" ends the first line: "k=v\n[A]" is one line.
      {"{k=v\n[A]\r\n}",
       "line 1: k comes before the first [section] (this line runs on past a line break: the file mixes \\r\\n and "
       "\\n line ends; use one kind)"},
      {"{\xEF\xBB\xBF[Host 1]\n}",
       "line 1: neither a [section], a key = value line nor a comment (the file starts with a UTF-8 byte-order mark; "
       "save it without one)"},
  };
  // The case text is appended to a failure message so it is clear which case broke.
  for (const Case& c : cases) EXPECT_EQ(DetailOf(c.text), c.detail) << c.text;

  QuorTest::TempDir dir;
  EXPECT_EQ(DetailOf(dir.File("none.ini")), "cannot read " + dir.File("none.ini") + ": No such file or directory");
  // dir.File("") names the temporary directory itself, so opening it as a file is reported with
  // the directory reason instead of a system error text.
  EXPECT_EQ(DetailOf(dir.File("")), "cannot read " + dir.File("") + ": it is a directory, not a file");
}

// Warnings cover configurations that load but contain text that is never read: unknown keys or
// sections with a suggestion, repeated keys, gapped or duplicate host numbers, and TLS or signkey
// keys that the chosen protocol or a missing sysname leaves unread.
TEST(CfgReviewTest, WarnsOfWhatLoadsButIsNotRead) {
  struct Case {
    std::string rest;  // after [Host 1] on lines 1 to 4
    std::vector<std::string> notes;
  };
  // The last case shows that keys read under protocol 4 produce no warning.
  const Case cases[] = {
      {"", {}},
      {"timeuot=4\n", {"[Host 1] line 5: unknown key 'timeuot', not read (did you mean timeout?)"}},
      {"[Globl]\nmechanism=1\n",
       {"[Globl] (line 5): unknown section, not read (did you mean Global?) (known: [Logger], [Global], [Host N], "
        "[Group N]; names are case-sensitive)"}},
      {"[Logger]\nlevel=2\nlevel=4\n", {"[Logger] line 7: level repeated; the first value (line 6) is the one read"}},
      {"[Host 3]\nmodel=M\n",
       {"[Host 3] (line 5): not read: sections are numbered from 1 without gaps, and there is no [Host 2]"}},
      {"[Host 1]\nport=9\n", {"[Host 1] (line 5): a second [Host 1]; only the first (line 1) is read"}},
      {"rsaPfxPath=c.pfx\nsignkey=k\n",
       {"[Host 1] line 5: rsaPfxPath is not read with protocol 1 (only with protocol 2)",
        "[Host 1] line 6: signkey is not read without sysname"}},
      {"protocol=4\nsm2SigPfxPath=s.pfx\nsm2SigPfxPwd=p\ncaCertPath=ca.pem\n", {}},
  };
  // Every case must load, and its warnings are compared in file order.
  for (const Case& c : cases) EXPECT_EQ(INICfgFile(WithHost1(c.rest)).warnings, c.notes) << c.rest;
  // The shipped example is clean.
  EXPECT_EQ(INICfgFile(QUOR_EXAMPLE_CONFIG).warnings, std::vector<std::string>{});
}

TEST(CfgCheckTest, ReportsWarningsAlsoWhenTheConfigurationFails) {
  // CheckConfig reports the failure as data instead of throwing. It also keeps the warnings
  // gathered before the failure: here one for [Globl] and one for the lowercase [host 1].
  const Quor::Base::ConfigCheck bad = Quor::Base::CheckConfig("{[Globl]\nmechanism=1\n[host 1]\nmodel=M\n}");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.code, 104);
  EXPECT_EQ(bad.message, "The section doesn't exist");
  ASSERT_EQ(bad.warnings.size(), 2u);
  // find is used so the tail of the unknown-section warning, the list of known sections, need not
  // be repeated.
  EXPECT_NE(bad.warnings[1].find("[host 1] (line 3): unknown section, not read (did you mean Host 1?)"),
            std::string::npos)
      << bad.warnings[1];
  // A minimal valid text gives ok with no warnings.
  const Quor::Base::ConfigCheck good = Quor::Base::CheckConfig(WithHost1(""));
  EXPECT_TRUE(good.ok);
  EXPECT_TRUE(good.warnings.empty());
}

// The shipped example must load and hold the defaults it documents, but for
// a log that records failures, not every call's data.
TEST(CfgFileTest, ExampleFileLoadsWithDefaults) {
  // The example differs from the built-in defaults only in level 4, maxSize 16 and backupNum 5.
  const INICfgFile cfg(QUOR_EXAMPLE_CONFIG);
  EXPECT_EQ(cfg.logger.level, 4);
  EXPECT_EQ(cfg.logger.path, "quor.log");
  EXPECT_EQ(cfg.logger.maxSize, 16);
  EXPECT_EQ(cfg.logger.backupNum, 5);
  EXPECT_EQ(cfg.mechanism, 1);
  EXPECT_FALSE(cfg.http);
  EXPECT_TRUE(cfg.allHostAliveStart);
  EXPECT_FALSE(cfg.session);
  ASSERT_EQ(cfg.hosts.size(), 1u);
  EXPECT_EQ(cfg.hosts[0].timeout, 10u);
  EXPECT_EQ(cfg.hosts[0].minConn, 10u);
  EXPECT_EQ(cfg.hosts[0].maxConn, 30);
  EXPECT_EQ(cfg.hosts[0].protocol, 1u);
  // Every key the schema reads must be shown in the example, set or commented out.
  const std::string text = QuorTest::ReadFile(QUOR_EXAMPLE_CONFIG);
  for (const char* key : {"path",         "level",           "maxSize",      "backupNum",
                          "sm2PubKey",    "mechanism",       "http",         "allHostAliveStart",
                          "session",      "standardOutputs", "model",        "ip",
                          "port",         "timeout",         "minConn",      "maxConn",
                          "msgHead",      "msgTail",         "protocol",     "rsaPfxPath",
                          "rsaPfxPwd",    "sm2SigPfxPath",   "sm2SigPfxPwd", "sm2EncPfxPath",
                          "sm2EncPfxPwd", "caCertPath",      "sysname",      "signkey",
                          "host"}) {
    // A key counts as shown when it starts a line as "key =" or ";key =". A key on the very first
    // line of the file would not be found.
    const bool shown = text.find(std::string("\n") + key + " =") != std::string::npos ||
                       text.find(std::string("\n;") + key + " =") != std::string::npos;
    EXPECT_TRUE(shown) << key << " is not shown";
  }
}

// ---- Init-failure record -------------------------------------------------------

// Splits the record into its three lines after checking the common head:
// "[ERROR]<" timestamp ">| ", one timestamp for all three lines.
std::vector<std::string> RecordTails(const std::string& record) {
  // The head must be at the start of the record, which match_continuous enforces. It is "[ERROR]<"
  // plus a timestamp such as 2024-01-31_12:00:00.000, then ">| ".
  static const std::regex head(R"(\[ERROR\]<(\d{4}-\d\d-\d\d_\d\d:\d\d:\d\d\.\d{3})>\| )");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(record, m, head, std::regex_constants::match_continuous)) << record;
  // With no head there is nothing to split. The empty result then fails the caller's comparison.
  if (m.empty()) return {};
  // The whole matched head, timestamp included, must begin each of the three lines, so all three
  // share one timestamp.
  const std::string prefix = m.str(0);
  std::vector<std::string> tails;
  size_t pos = 0;
  for (const char* label : {"Failed config file or content: ", "Error code: ", "Error reason: "}) {
    const std::string start = prefix + label;
    EXPECT_EQ(record.compare(pos, start.size(), start), 0) << record;
    pos += start.size();
    // The content line may hold line breaks of its own: the next line is
    // found by the next head.
    const size_t next = record.find("\n" + prefix, pos);
    const size_t end = next == std::string::npos ? record.size() : next + 1;
    tails.push_back(record.substr(pos, end - pos));
    pos = end;
  }
  // Nothing may follow the third line, so a record appended after older content would fail here.
  EXPECT_EQ(pos, record.size());
  return tails;
}

TEST(InitFailureTest, ThreeLinesWithOneTimestamp) {
  QuorTest::TempDir dir;
  const std::string file = dir.File("rec.log");
  // An older and longer record is already in the file. The new record alone must remain
  // afterwards, with no leftover bytes from the old one.
  QuorTest::WriteFile(file, std::string(500, 'x'));  // an earlier, longer record
  Quor::Base::WriteInitFailureTo(file, "./cfg.ini", 103, "Format error at line [4]");
  EXPECT_EQ(RecordTails(QuorTest::ReadFile(file)),
            (std::vector<std::string>{"./cfg.ini\n", "103\n", "Format error at line [4]\n"}));
}

TEST(InitFailureTest, BracedTextIsWrittenWhole) {
  QuorTest::TempDir dir;
  const std::string file = dir.File("rec.log");
  const std::string text = "{[Host 1]\r\nmodel=M\nip=h}";
  // A null reason is written as an empty line. Braced text keeps its own "\r\n" and "\n" breaks,
  // and a negative code is printed with its sign.
  Quor::Base::WriteInitFailureTo(file, text, -5, nullptr);
  EXPECT_EQ(RecordTails(QuorTest::ReadFile(file)), (std::vector<std::string>{text + "\n", "-5\n", "\n"}));
}

TEST(InitFailureTest, UnopenableFileIsSilentlySkipped) {
  QuorTest::TempDir dir;
  // Neither a path under missing directories nor a directory as the target raises an error. Both
  // calls return without writing.
  Quor::Base::WriteInitFailureTo(dir.File("no/such/dir/rec.log"), "x", 1, "m");
  Quor::Base::WriteInitFailureTo(dir.Path().string(), "x", 1, "m");  // a directory
  // Neither the missing directories nor anything in the directory was made.
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path()));
  // The empty check shows that no intermediate directories or files were created.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

// The record a failed configuration leaves, written in the working directory.
TEST(InitFailureTest, WritesInWorkingDirectoryFromAFailedLoad) {
  QuorTest::TempDir dir;
  const std::string saved = std::filesystem::current_path().string();
  // WriteInitFailure writes quor_init_failed.log in the working directory, so the test moves into
  // its temporary directory.
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  QuorTest::WriteFile("cfg.ini", "# c\n[Host 1]\nmodel=M\nip\n");
  // The host lacks port, so loading fails with code 107.
  QuorTest::WriteFile("nokey.ini", "[Host 1]\nmodel=M\nip=h\n");
  std::vector<std::vector<std::string>> records;
  for (const std::string path : {"./cfg.ini", "./nokey.ini"}) {
    try {
      INICfgFile cfg(path);
      ADD_FAILURE() << path << " loaded";
    } catch (const Quor::Exception& e) {
      Quor::Base::WriteInitFailure(path, e.Code(), e.what());
    }
    // The record is read after each failure. RecordTails accepts only one record, so the second
    // write must replace the first.
    records.push_back(RecordTails(QuorTest::ReadFile("quor_init_failed.log")));
  }
  // The working directory is restored before the expectations, so a failing comparison does not
  // leave the process in the temporary directory.
  ASSERT_EQ(chdir(saved.c_str()), 0);
  EXPECT_EQ(records[0], (std::vector<std::string>{"./cfg.ini\n", "103\n", "Format error at line [4]\n"}));
  EXPECT_EQ(records[1], (std::vector<std::string>{"./nokey.ini\n", "107\n", "The key doesn't exist\n"}));
}

}  // namespace
