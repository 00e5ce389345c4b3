/*
 * Drives AbstractConfig's parser and text helpers through a two-level test config. TestConfig
 * accepts one key of each value kind and records each validate call. RecordingFeature sub-configs
 * log every hook and option they receive into a shared vector. A parse offers each trimmed
 * key/value pair to the parent's handleOption first, then to features in name order. It warns on
 * keys nobody takes and stops at the first malformed or unconvertible line, keeping the keys
 * applied before it. Logs are captured per test so exact warning and error texts, including the
 * 256-byte quoting limit, can be compared.
 */
#include "libtessel/AbstractConfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/CapturingLogObserver.h"

namespace libtessel {
namespace {

using test::CapturingLogObserver;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records every call that reaches it, so tests can see dispatch and visiting order.
class RecordingFeature : public AbstractConfig {
 public:
  // Every instance shares the caller's call log and live counter; constructor and destructor move
  // the counter so FeaturesAreOwned can see when the owning config deletes a feature.
  RecordingFeature(std::string name, std::vector<std::string>* calls, int* alive)
      : name_(std::move(name)), calls_(calls), alive_(alive) {
    ++*alive_;
  }
  ~RecordingFeature() override { --*alive_; }

  // A copy shares the same log and counter, so its construction raises the live count like any
  // other instance.
  AbstractConfig* cloneDerived(AbstractConfig&) const override {
    return new RecordingFeature(name_, calls_, alive_);
  }
  void setClientDefaults() override { calls_->push_back(name_ + ".clientDefaults"); }
  // Accepts only SHARED or its own <name>_KEY; a false return lets the key go on to the next
  // feature, and the entry is logged first so refused keys appear in the call list too.
  bool handleOption(const std::string& key, std::string& value) override {
    calls_->push_back(name_ + ".handle " + key);
    if (key == "SHARED" || key == name_ + "_KEY") {
      values_[key] = value;
      return true;
    }
    return false;
  }
  void validate(const TimePoint&) override {}
  void printActivityProfilerConfig(std::ostream& s) const override { s << name_ << ";"; }
  void setActivityDependentConfig() override { calls_->push_back(name_ + ".activityDependent"); }

  // Public so tests can read back the values this feature accepted.
  std::map<std::string, std::string> values_;

 private:
  std::string name_;
  std::vector<std::string>* calls_;
  int* alive_;
};

// A configuration with one key of each kind of value.
class TestConfig : public AbstractConfig {
 public:
  AbstractConfig* cloneDerived(AbstractConfig&) const override { return nullptr; }
  // Keys match case-sensitively, which is why 'bool' and 'Text' go unrecognized below; SHARED is
  // taken here, so features never see it.
  bool handleOption(const std::string& name, std::string& value) override {
    if (name == "INT32") {
      int32 = toInt32(value);
    } else if (name == "INT64") {
      int64 = toInt64(value);
    } else if (name == "BOOL") {
      flag = toBool(value);
    } else if (name == "TEXT") {
      text = value;
    } else if (name == "SHARED") {
      text = "parent:" + value;
    } else {
      return false;
    }
    return true;
  }
  // Keeps every time it is given, so tests can count validations and compare the time with the
  // parse.
  void validate(const TimePoint& fallback) override { validatedWith.push_back(fallback); }

  using AbstractConfig::addFeature;

  // Defaults below the [0, ...] ranges the integer converters allow, plus true and "unset", make a
  // key that was never applied visible.
  int32_t int32 = -7;
  int64_t int64 = -7;
  bool flag = true;
  std::string text = "unset";
  std::vector<TimePoint> validatedWith;
};

TEST(AbstractConfigTest, LinesAreTrimmedAndCommentsCut) {
  struct Case {
    const char* name;
    std::string text;
    bool flag;
    std::string value;
  };
  // Each case is a whole document; flag and value give the expected BOOL and TEXT, where true and
  // "unset" mean no line set them.
  const Case cases[] = {
      {"plain", "BOOL=false\nTEXT=v", false, "v"},
      {"blanks and tabs", " \t BOOL \t=\t false \t # trailing comment\n\tTEXT =  a b  ", false,
       "a b"},
      {"comment inside value", "TEXT=x#y", true, "x"},
      {"no final line feed", "TEXT=last", true, "last"},
      {"empty value", "TEXT=", true, ""},
      {"blank and comment lines", "\n   \n\t\n# only a comment\n  # indented\nTEXT=after", true,
       "after"},
      {"later line wins", "TEXT=first\nTEXT=second", true, "second"},
      {"line feed only lines", "\n\n\n", true, "unset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogObserver logs;
    TestConfig cfg;
    EXPECT_TRUE(cfg.parse(c.text));
    EXPECT_EQ(cfg.flag, c.flag);
    EXPECT_EQ(cfg.text, c.value);
    // source() keeps the text exactly as given, with the comments and blanks that parsing strips.
    EXPECT_EQ(cfg.source(), c.text);
    EXPECT_EQ(cfg.validatedWith.size(), 1u);
    EXPECT_THAT(logs.messages(ERROR), IsEmpty());
    EXPECT_THAT(logs.messages(WARNING), IsEmpty());
  }
}

TEST(AbstractConfigTest, SuccessfulParseValidatesWithItsStartAndStoresTheText) {
  TestConfig cfg;
  // Before any parse the parse time is the epoch and the stored source is empty.
  EXPECT_EQ(cfg.parseTime().time_since_epoch().count(), 0);
  EXPECT_EQ(cfg.source(), "");

  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(cfg.parse(""));
  const auto after = std::chrono::system_clock::now();
  // The time passed to validate lies between the call's start and parseTime(), which is itself no
  // later than the parse's return.
  ASSERT_EQ(cfg.validatedWith.size(), 1u);
  EXPECT_GE(cfg.validatedWith[0], before);
  EXPECT_LE(cfg.validatedWith[0], cfg.parseTime());
  EXPECT_LE(cfg.parseTime(), after);

  // A second parse applies its keys over the first.
  ASSERT_TRUE(cfg.parse("INT32=1\nTEXT=a"));
  ASSERT_TRUE(cfg.parse("TEXT=b"));
  // INT32 survives from the earlier parse: a parse overwrites only the keys it names, while
  // source() holds just the latest text.
  EXPECT_EQ(cfg.int32, 1);
  EXPECT_EQ(cfg.text, "b");
  EXPECT_EQ(cfg.source(), "TEXT=b");
  EXPECT_EQ(cfg.validatedWith.size(), 3u);
}

TEST(AbstractConfigTest, UnknownKeyWarnsAndParsingGoesOn) {
  CapturingLogObserver logs;
  TestConfig cfg;
  // Three lines go unrecognized: keys are case-sensitive, an empty key matches nothing, and the
  // warning quotes the line untrimmed; the final BOOL=0 still applies, so unknown keys do not stop
  // parsing.
  EXPECT_TRUE(cfg.parse("bool=false\n=x\n  Text = y \nBOOL=0"));
  EXPECT_FALSE(cfg.flag);
  EXPECT_EQ(cfg.text, "unset");
  EXPECT_THAT(logs.messages(WARNING),
              ElementsAre("Unrecognized config line: bool=false", "Unrecognized config line: =x",
                          "Unrecognized config line:   Text = y "));

  CapturingLogObserver longLine;
  // For a 1,000,000-byte line, 'LONG=' plus 251 bytes fills the 256-byte quote and '...' marks the
  // cut.
  EXPECT_TRUE(cfg.parse("LONG=" + std::string(1000000, 'v')));
  EXPECT_THAT(longLine.messages(WARNING),
              ElementsAre("Unrecognized config line: LONG=" + std::string(251, 'v') + "..."));
}

TEST(AbstractConfigTest, FailedLineStopsTheParseAndKeepsEarlierKeys) {
  struct Case {
    const char* name;
    std::string badLine;
    std::string error;
  };
  // Invalid-line errors quote the line with its comment cut but its spaces kept; conversion errors
  // quote the exception text and the line, each up to 256 bytes, escaping \r and other control
  // bytes while counting each as one byte. In the last case 'Invalid integer: 5' plus 238 bytes
  // and 'INT32=5' plus 249 bytes each make exactly 256.
  const Case cases[] = {
      {"key without '='", "TEXT", "Invalid config line: TEXT"},
      {"two '='", "TEXT=a=b", "Invalid config line: TEXT=a=b"},
      {"comment cut before the split", " TEXT==b # x=y", "Invalid config line:  TEXT==b "},
      {"negative integer", "INT32=-1",
       "Failed to parse config: Invalid argument: -1 - expected range [0, 2147483647] ; line: "
       "INT32=-1"},
      {"trailing garbage", "INT32=5x",
       "Failed to parse config: Invalid integer: 5x ; line: INT32=5x"},
      {"empty integer", "INT32= ", "Failed to parse config: Invalid integer:  ; line: INT32= "},
      {"bad boolean", "BOOL=on",
       "Failed to parse config: Invalid bool argument: on ; line: BOOL=on"},
      {"carriage return stays in the value", "BOOL=true\r",
       "Failed to parse config: Invalid bool argument: true\\r ; line: BOOL=true\\r"},
      // Records quote at most 256 bytes of a line, and of an exception's text.
      {"256 bytes quoted whole", std::string(256, 'T'),
       "Invalid config line: " + std::string(256, 'T')},
      {"a 1 MB line", std::string(1000000, 'T'),
       "Invalid config line: " + std::string(256, 'T') + "..."},
      {"control characters count as one byte each", std::string(255, 'T') + "\x1b\x1b",
       "Invalid config line: " + std::string(255, 'T') + "\\x1b..."},
      {"a long bad value", "INT32=5" + std::string(300, 'x'),
       "Failed to parse config: Invalid integer: 5" + std::string(238, 'x') +
           "... ; line: INT32=5" + std::string(249, 'x') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturingLogObserver logs;
    TestConfig cfg;
    // A successful parse first sets the source and validation count that the failed parse must
    // leave alone.
    ASSERT_TRUE(cfg.parse("TEXT=old"));
    const auto firstParseTime = cfg.parseTime();
    const auto before = std::chrono::system_clock::now();
    EXPECT_FALSE(cfg.parse("INT64=3\n\nINT32=4\n" + c.badLine + "\nBOOL=false\nINT32=9"));
    // INT64=3 and INT32=4 come before the bad line and stay applied; BOOL=false and INT32=9 after
    // it are never read.
    EXPECT_EQ(cfg.int32, 4);
    EXPECT_TRUE(cfg.flag);
    EXPECT_EQ(cfg.source(), "TEXT=old");
    // validate ran only for the first parse.
    EXPECT_EQ(cfg.validatedWith.size(), 1u);
    // The parse time stays at the moment the failed parse began.
    EXPECT_GT(cfg.parseTime(), firstParseTime);
    EXPECT_GE(cfg.parseTime(), before);
    EXPECT_THAT(logs.messages(ERROR), ElementsAre(c.error));
  }
}

TEST(AbstractConfigTest, IntegerConversions) {
  struct Case {
    std::string text;
    int64_t minValue;
    int64_t maxValue;
    int64_t expected;  // used when error is empty
    std::string error;
  };
  const std::string nines(20, '9');
  // Twenty nines overflow int64 and the message names INT64_MAX, so an oversized value saturates
  // before the range check. Hex, trailing spaces, empty text and a lone sign are rejected; one
  // leading blank, a '+' and leading zeros are accepted.
  const Case cases[] = {
      {"0", 0, INT32_MAX, 0, ""},
      {"2147483647", 0, INT32_MAX, INT32_MAX, ""},
      {"2147483648", 0, INT32_MAX, 0,
       "Invalid argument: 2147483648 - expected range [0, 2147483647]"},
      {"-1", 0, INT32_MAX, 0, "Invalid argument: -1 - expected range [0, 2147483647]"},
      {nines, 0, INT32_MAX, 0,
       "Invalid argument: 9223372036854775807 - expected range [0, 2147483647]"},
      {nines, 0, INT64_MAX, INT64_MAX, ""},
      {"-" + nines, INT64_MIN, INT64_MAX, INT64_MIN, ""},
      {" +12", 0, 100, 12, ""},
      {"007", 0, 100, 7, ""},
      {"5x", 0, 100, 0, "Invalid integer: 5x"},
      {"5 ", 0, 100, 0, "Invalid integer: 5 "},
      {"", 0, 100, 0, "Invalid integer: "},
      {"-", 0, 100, 0, "Invalid integer: -"},
      {"0x10", 0, 100, 0, "Invalid integer: 0x10"},
      {std::string("5\0"
                   "7",
                   3),
       0, 100, 0,
       std::string("Invalid integer: 5\0"
                   "7",
                   19)},
  };
  TestConfig cfg;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.error.empty()) {
      EXPECT_EQ(cfg.toIntRange(c.text, c.minValue, c.maxValue), c.expected);
      continue;
    }
    try {
      cfg.toIntRange(c.text, c.minValue, c.maxValue);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // what() is read as a C string, so the comparison stops at the first NUL, as the expected
      // text is cut there too.
      EXPECT_EQ(std::string(e.what()), c.error.substr(0, c.error.find('\0')));
    }
  }
  // toInt64 takes [0, INT64_MAX]; toInt32 stops at INT32_MAX; neither takes negatives.
  EXPECT_EQ(cfg.toInt64(nines), INT64_MAX);
  EXPECT_THROW(cfg.toInt32(nines), std::invalid_argument);
  EXPECT_THROW(cfg.toInt64("-1"), std::invalid_argument);
}

TEST(AbstractConfigTest, BooleanWords) {
  TestConfig cfg;
  // Accepted words match regardless of case.
  for (std::string word : {"y", "Yes", "T", "tRuE", "1", "YES", "TRUE"}) {
    SCOPED_TRACE(word);
    EXPECT_TRUE(cfg.toBool(word));
  }
  for (std::string word : {"n", "No", "F", "FaLsE", "0", "NO", "FALSE"}) {
    SCOPED_TRACE(word);
    EXPECT_FALSE(cfg.toBool(word));
  }
  // Nothing is trimmed, so ' true' fails; the thrown text quotes the word, which must come back
  // unchanged.
  for (std::string word : {"2", "on", "off", "", " true", "Ja", "truee"}) {
    SCOPED_TRACE(word);
    const std::string original = word;
    try {
      cfg.toBool(word);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid bool argument: " + word);
    }
    EXPECT_EQ(word, original);
  }
}

TEST(AbstractConfigTest, TextHelpers) {
  TestConfig cfg;
  struct Split {
    std::string text;
    char delim;
    std::vector<std::string> tokens;
  };
  // splitAndTrim trims spaces, tabs and line feeds around each token but not carriage returns,
  // keeps empty tokens, including one after a trailing delimiter and one for empty or blank input,
  // and stops at an embedded NUL.
  const Split splits[] = {
      {"a, b,,c ,", ',', {"a", "b", "", "c", ""}},
      {"", ',', {""}},
      {" \t\n ", ',', {""}},
      {"\r x \r", ',', {"\r x \r"}},
      {" k = v = w ", '=', {"k", "v", "w"}},
      {std::string("a,b\0,c", 6), ',', {"a", "b"}},
  };
  for (const Split& s : splits) {
    SCOPED_TRACE(s.text);
    EXPECT_EQ(cfg.splitAndTrim(s.text, s.delim), s.tokens);
  }

  // Only ASCII letters are lowered; the two-byte UTF-8 letter and the 0xFF byte pass through, and
  // the argument is left as it was.
  std::string mixed = "AbC_Z\xC3\x89\xFF";
  EXPECT_EQ(cfg.toLower(mixed), "abc_z\xC3\x89\xFF");
  EXPECT_EQ(mixed, "AbC_Z\xC3\x89\xFF");

  EXPECT_TRUE(cfg.endsWith("trace.json", ".json"));
  // An empty suffix matches any text; a suffix longer than the text never does.
  EXPECT_TRUE(cfg.endsWith("x", ""));
  EXPECT_TRUE(cfg.endsWith(".json", ".json"));
  EXPECT_FALSE(cfg.endsWith("json", ".json"));
  EXPECT_FALSE(cfg.endsWith("a.jsonx", ".json"));
}

// Feature configurations see every key the parent leaves, in name order, and are visited,
// cloned and deleted with it.
class FeatureTest : public ::testing::Test {
 protected:
  // Added as b then a, so an a-before-b order in the calls comes from name ordering, not
  // insertion.
  void SetUp() override {
    cfg_.addFeature("b", new RecordingFeature("b", &calls_, &alive_));
    cfg_.addFeature("a", new RecordingFeature("a", &calls_, &alive_));
  }

  std::vector<std::string> calls_;
  int alive_ = 0;
  TestConfig cfg_;
};

TEST_F(FeatureTest, KeysGoToTheParentThenFeaturesInNameOrder) {
  CapturingLogObserver logs;
  // The parent takes SHARED, so no feature logs it; b_KEY is offered to a, which refuses, then to
  // b; NOBODY passes both and then draws the warning.
  ASSERT_TRUE(cfg_.parse("SHARED=1\nb_KEY=2\nNOBODY=3"));
  EXPECT_EQ(cfg_.text, "parent:1");
  EXPECT_THAT(calls_, ElementsAre("a.handle b_KEY", "b.handle b_KEY", "a.handle NOBODY",
                                  "b.handle NOBODY"));
  // feature() gives the stored pointer for a known name and nullptr for an unknown one.
  auto* b = static_cast<RecordingFeature*>(cfg_.feature("b"));
  EXPECT_EQ(b->values_.at("b_KEY"), "2");
  EXPECT_EQ(cfg_.feature("c"), nullptr);
  EXPECT_THAT(logs.messages(WARNING), ElementsAre("Unrecognized config line: NOBODY=3"));
}

TEST_F(FeatureTest, HooksVisitFeaturesInNameOrder) {
  cfg_.setClientDefaults();
  cfg_.setActivityDependentConfig();
  std::ostringstream out;
  // The base class adds nothing of its own, so the output holds only the features' text in name
  // order.
  cfg_.printActivityProfilerConfig(out);
  EXPECT_THAT(calls_, ElementsAre("a.clientDefaults", "b.clientDefaults", "a.activityDependent",
                                  "b.activityDependent"));
  EXPECT_EQ(out.str(), "a;b;");
}

TEST_F(FeatureTest, FeaturesAreOwned) {
  EXPECT_EQ(alive_, 2);
  // Re-adding under an existing name deletes the old feature, so the live count stays at 2.
  cfg_.addFeature("a", new RecordingFeature("a2", &calls_, &alive_));
  EXPECT_EQ(alive_, 2);  // the replaced one was deleted
  // A null feature is stored under its name without error and reads back as nullptr.
  cfg_.addFeature("none", nullptr);
  EXPECT_EQ(cfg_.feature("none"), nullptr);
  {
    // Destroying a config deletes its features: the count returns to 2 when other leaves scope.
    TestConfig other;
    other.addFeature("x", new RecordingFeature("x", &calls_, &alive_));
    EXPECT_EQ(alive_, 3);
  }
  EXPECT_EQ(alive_, 2);
}

}  // namespace
}  // namespace libtessel
