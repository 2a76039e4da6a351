// The configuration loader: good files and folders, every malformed shape with the code and the
// field its message names, the size and nesting limits, and the key kept out of every message.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "frontend/embedder_config.h"
#include "platform/files.h"
#include "platform/wine.h"
#include "platform/utf8_path.h"

namespace {

using namespace TresilMedia;
namespace fs = std::filesystem;

const char* const kGood = R"({
  "watermark": { "layerConfiguration": 18, "watermarkKey": 987654, "quality": 8.5, "modelType": 2,
                 "pilotToneStrength": 0.25, "contentClassifier": false, "bandLow": 4000, "bandHigh": 9000,
                 "passThroughLayer0": true },
  "channels": [ { "name": "News", "id": 4660 }, { "name": "Caf\u00e9", "id": -5 },
                { "name": "Big", "id": 18446744073709551615 } ]
})";

TEST(EmbedderConfigTest, ReadsEveryField) {
    EmbedderConfiguration c;
    const ConfigurationResult r = ParseEmbedderConfiguration(kGood, "test", c);
    ASSERT_EQ(r.code, REZUVEVA_OK) << r.error;
    EXPECT_EQ(c.settings.layerConfiguration, 18);
    EXPECT_EQ(c.settings.watermarkKey, 987654);
    // 8.5 and 0.25 have exact float values, so plain equality holds.
    EXPECT_EQ(c.settings.quality, 8.5f);
    EXPECT_EQ(c.settings.modelType, 2);
    EXPECT_EQ(c.settings.pilotToneStrength, 0.25f);
    EXPECT_FALSE(c.settings.contentClassifier);
    EXPECT_EQ(c.settings.bandLow, 4000);
    EXPECT_EQ(c.settings.bandHigh, 9000);
    EXPECT_TRUE(c.settings.passThroughLayer0);
    ASSERT_EQ(c.channels.size(), 3u);
    EXPECT_EQ(c.channels[0].name, "News");
    EXPECT_EQ(c.channels[0].identifier, 4660);
    // The escape has become the two UTF-8 bytes of the accented letter.
    EXPECT_EQ(c.channels[1].name, "Caf\xC3\xA9");
    EXPECT_EQ(c.channels[1].identifier, -5);
    // The text holds 2^64 - 1, whose 64 set bits read as -1 in a signed identifier.
    EXPECT_EQ(c.channels[2].identifier, -1);  // the 64-bit pattern is kept
}

// The required members only.
const char* const kMinimal = R"({
  "watermark": { "layerConfiguration": 10, "watermarkKey": 0, "quality": 9.0, "modelType": 0,
                 "pilotToneStrength": 0.0 },
  "channels": [ { "name": "X", "id": 1 } ]
})";

TEST(EmbedderConfigTest, AbsentOptionalMembersKeepTheirDefaults) {
    EmbedderConfiguration c;
    const ConfigurationResult r = ParseEmbedderConfiguration(kMinimal, "test", c);
    ASSERT_EQ(r.code, REZUVEVA_OK) << r.error;
    EXPECT_TRUE(c.settings.contentClassifier);
    // Band edges default to -1, which stands for the layer configuration's own edge rather than
    // for a frequency.
    EXPECT_EQ(c.settings.bandLow, -1);
    EXPECT_EQ(c.settings.bandHigh, -1);
    EXPECT_FALSE(c.settings.passThroughLayer0);
}

TEST(EmbedderConfigTest, MalformedInputNamesTheFieldAndNeverTheKey) {
    // Only a part of the message is matched here, so the wording around the field's name may
    // change; the settings test below compares whole lines.
    struct Case {
        std::string json;
        REZUVEVA_Error code;
        const char* names;  // expected in the message
    };
    // The rows also fix the order of the checks. A text over the size limit gets the size message
    // although it is blank and so not JSON. An empty watermark record without a channel table is
    // refused for the table, so missing required members are looked for later. Text that cannot be
    // parsed gives REZUVEVA_CreationFailed, a bad watermark member
    // REZUVEVA_InvalidWatermarkSettings, a bad channel entry REZUVEVA_NoChannelTable.
    const Case cases[] = {
        {"", REZUVEVA_CreationFailed, "not well-formed JSON"},
        {"{\"channels\": [}", REZUVEVA_CreationFailed, "not well-formed JSON"},
        {"[1, 2]", REZUVEVA_CreationFailed, "top level"},
        {"{\"channels\": [{\"name\": \"\xC3\x28\", \"id\": 1}]}", REZUVEVA_CreationFailed,
         "not well-formed JSON"},
        // Ends inside a string on the lead byte of a four-byte sequence: refused, never read past.
        {"{\"channels\":[{\"name\":\"\xF0", REZUVEVA_CreationFailed, "not well-formed JSON"},
        // A lone low surrogate decodes to bytes that are no UTF-8.
        {"{\"channels\": [{\"name\": \"\\uDC00\", \"id\": 1}]}", REZUVEVA_CreationFailed,
         "not well-formed JSON"},
        {"{\"watermark\": 5, \"channels\": []}", REZUVEVA_InvalidWatermarkSettings, "\"watermark\""},
        {"{\"watermark\": {\"watermarkKey\": \"secret-4711\"}, \"channels\": []}",
         REZUVEVA_InvalidWatermarkSettings, "watermark.watermarkKey"},
        {"{\"watermark\": {\"watermarkKey\": 47114711471147}, \"channels\": []}",
         REZUVEVA_InvalidWatermarkSettings, "watermark.watermarkKey"},
        {"{\"watermark\": {\"quality\": \"high\"}, \"channels\": []}", REZUVEVA_InvalidWatermarkSettings,
         "watermark.quality"},
        {"{\"watermark\": {\"pilotToneStrength\": 1e300}, \"channels\": []}",
         REZUVEVA_InvalidWatermarkSettings, "watermark.pilotToneStrength"},
        {"{\"watermark\": {\"contentClassifier\": 1}, \"channels\": []}", REZUVEVA_InvalidWatermarkSettings,
         "watermark.contentClassifier"},
        {"{\"watermark\": {\"bandHigh\": 1.5}, \"channels\": []}", REZUVEVA_InvalidWatermarkSettings,
         "watermark.bandHigh"},
        {"{\"watermark\": {\"layerConfiguration\": 11}, \"channels\": []}", REZUVEVA_InvalidWatermarkSettings,
         "watermark.layerConfiguration"},
        {"{\"watermark\": {}}", REZUVEVA_NoChannelTable, "\"channels\" is missing"},
        {"{\"channels\": {}}", REZUVEVA_NoChannelTable, "\"channels\" must be an array"},
        {"{\"channels\": [5]}", REZUVEVA_NoChannelTable, "channels[0]"},
        {"{\"channels\": [{\"name\": \"A\", \"id\": 1}, {\"id\": 2}]}", REZUVEVA_NoChannelTable,
         "channels[1].name"},
        {"{\"channels\": [{\"name\": \"A\"}]}", REZUVEVA_NoChannelTable, "channels[0].id"},
        {"{\"channels\": [{\"name\": \"A\", \"id\": \"7\"}]}", REZUVEVA_NoChannelTable, "channels[0].id"},
        {"{\"channels\": [{\"name\": \"A\", \"id\": 1.5}]}", REZUVEVA_NoChannelTable, "channels[0].id"},
        {"{\"channels\": [{\"name\": \"A\\u0000B\", \"id\": 1}]}", REZUVEVA_NoChannelTable,
         "channels[0].name"},
        {"{\"channels\": [[[[[[[[[1]]]]]]]]]}", REZUVEVA_CreationFailed, "nesting deeper than 8"},
        {std::string(kMaxConfigurationBytes + 1, ' '), REZUVEVA_CreationFailed, "larger than 1 MiB"},
    };
    for (const Case& c : cases) {
        EmbedderConfiguration out;
        // A marker entry: a loader that cleared or filled out before it found the fault would
        // change the count.
        out.channels.push_back({"untouched", 1});
        const ConfigurationResult r = ParseEmbedderConfiguration(c.json, "\"cfg\"", out);
        // Cuts the label to 60 characters, since one row is over 1 MiB of spaces.
        const std::string shown = c.json.substr(0, 60);
        EXPECT_EQ(r.code, c.code) << shown;
        EXPECT_NE(r.error.find(c.names), std::string::npos) << shown << " -> " << r.error;
        // The second argument is the name of the source, quotes included, and each refusal has to
        // repeat it.
        EXPECT_NE(r.error.find("\"cfg\""), std::string::npos) << r.error;
        // Both bad keys contain 4711, one as text and one as a number too large for 32 bits, so a
        // message that quotes the value is caught.
        EXPECT_EQ(r.error.find("4711"), std::string::npos) << r.error;
        ASSERT_EQ(out.channels.size(), 1u) << shown;  // a refused file changes nothing
    }
}

// Settings the engine takes, changed one member at a time: each refusal is one line naming the
// member and what it may hold; the edges of every range pass.
TEST(EmbedderConfigTest, SettingsTheEngineRefusesAreRefusedByName) {
    // change is a plain function pointer, which the lambdas convert to because they capture
    // nothing.
    struct Case {
        const char* what;
        void (*change)(WatermarkSettings&);
        const char* refusal;  // "" for settings the engine takes
    };
    // -1 marks a member as not set, so key -1 is refused while -2 is a key. A band edge left at -1
    // takes the layer configuration's default before the edges are compared: bandLow 5015 alone
    // meets a high edge of 5015. The last two rows agree with edges rounded to the nearest bin:
    // 4000 / 46.875 is 85.33 and 4005 gives 85.44, both bin 85, while 4010 gives 85.55 and so bin
    // 86.
    const Case cases[] = {
        {"as given", [](WatermarkSettings&) {}, ""},
        {"no layer configuration", [](WatermarkSettings& s) { s.layerConfiguration = -1; },
         "\"watermark.layerConfiguration\" is not set: it must be 10 or 18"},
        {"layer configuration 11", [](WatermarkSettings& s) { s.layerConfiguration = 11; },
         "\"watermark.layerConfiguration\" must be 10 or 18"},
        {"layer configuration 13", [](WatermarkSettings& s) { s.layerConfiguration = 13; },
         "\"watermark.layerConfiguration\" must be 10 or 18: Identifier type must be set in case of QVR_ID "
         "layer"},
        {"layer configuration 18", [](WatermarkSettings& s) { s.layerConfiguration = 18; }, ""},
        {"no key", [](WatermarkSettings& s) { s.watermarkKey = -1; },
         "\"watermark.watermarkKey\" is not set: it must be a 32-bit integer other than -1"},
        {"negative key", [](WatermarkSettings& s) { s.watermarkKey = -2; }, ""},
        {"no quality", [](WatermarkSettings& s) { s.quality = -1.0f; },
         "\"watermark.quality\" is not set: it must be a number from 5 to 12"},
        {"quality 4.9", [](WatermarkSettings& s) { s.quality = 4.9f; },
         "\"watermark.quality\" must be a number from 5 to 12"},
        {"quality 12.5", [](WatermarkSettings& s) { s.quality = 12.5f; },
         "\"watermark.quality\" must be a number from 5 to 12"},
        {"quality 5", [](WatermarkSettings& s) { s.quality = 5.0f; }, ""},
        {"quality 12", [](WatermarkSettings& s) { s.quality = 12.0f; }, ""},
        {"model type 2 with quality 10.8", [](WatermarkSettings& s) { s.modelType = 2, s.quality = 10.8f; },
         ""},
        {"model type 2 with quality 11", [](WatermarkSettings& s) { s.modelType = 2, s.quality = 11.0f; },
         "\"watermark.quality\" must be a number from 5 to 10.8 with \"watermark.modelType\" 2"},
        {"no model type", [](WatermarkSettings& s) { s.modelType = -1; },
         "\"watermark.modelType\" is not set: it must be 0, 1 or 2"},
        {"model type 3", [](WatermarkSettings& s) { s.modelType = 3; },
         "\"watermark.modelType\" must be 0, 1 or 2"},
        {"no pilot-tone strength", [](WatermarkSettings& s) { s.pilotToneStrength = -1.0f; },
         "\"watermark.pilotToneStrength\" is not set: it must be a number from 0 to 1"},
        {"pilot-tone strength 1.5", [](WatermarkSettings& s) { s.pilotToneStrength = 1.5f; },
         "\"watermark.pilotToneStrength\" must be a number from 0 to 1"},
        {"pilot-tone strength 1", [](WatermarkSettings& s) { s.pilotToneStrength = 1.0f; }, ""},
        {"band edges of the single-rate layer",
         [](WatermarkSettings& s) { s.bandLow = 0, s.bandHigh = 6000; }, ""},
        {"band above the single-rate layer", [](WatermarkSettings& s) { s.bandHigh = 6001; },
         "\"watermark.bandHigh\" must be -1 (the layer configuration's default) or a frequency from 0 to "
         "6000 Hz"},
        {"negative band edge", [](WatermarkSettings& s) { s.bandLow = -2; },
         "\"watermark.bandLow\" must be -1 (the layer configuration's default) or a frequency from 0 to 6000 "
         "Hz"},
        {"band edges of the dual-rate layer",
         [](WatermarkSettings& s) { s.layerConfiguration = 18, s.bandLow = 0, s.bandHigh = 12000; }, ""},
        {"low edge above the default high edge", [](WatermarkSettings& s) { s.bandLow = 5015; },
         "\"watermark.bandLow\" must be below \"watermark.bandHigh\" (the band would be 5015 to 5015 Hz)"},
        {"high edge below the default low edge",
         [](WatermarkSettings& s) { s.layerConfiguration = 18, s.bandHigh = 1000; },
         "\"watermark.bandLow\" must be below \"watermark.bandHigh\" (the band would be 1969 to 1000 Hz)"},
        {"band within one bin", [](WatermarkSettings& s) { s.bandLow = 4000, s.bandHigh = 4005; },
         "\"watermark.bandLow\" and \"watermark.bandHigh\" must be at least one analysis bin (46.875 Hz) "
         "apart (the "
         "band would be 4000 to 4005 Hz)"},
        {"band of one bin", [](WatermarkSettings& s) { s.bandLow = 4000, s.bandHigh = 4010; }, ""},
    };
    for (const Case& c : cases) {
        // Starts each row from fresh settings that the engine takes, as the first row shows, so a
        // refusal comes from that row's change.
        WatermarkSettings s;
        s.layerConfiguration = 10;
        s.watermarkKey = 4711;
        s.quality = 9.0f;
        s.modelType = 0;
        s.pilotToneStrength = 0.0f;
        c.change(s);
        // Compares the whole line; an empty string means accepted, so the same check covers both
        // outcomes.
        EXPECT_EQ(CheckWatermarkSettings(s), c.refusal) << c.what;
    }
}

// The file parses and its values are in range; only the pilot-tone strength is left out. The
// expected text is a prefix with the source name, followed by the same line that
// CheckWatermarkSettings gives for a strength of -1.
TEST(EmbedderConfigTest, AFileLackingARequiredMemberIsRefusedWithItsLine) {
    EmbedderConfiguration out;
    const ConfigurationResult r = ParseEmbedderConfiguration(
        R"({"watermark": {"layerConfiguration": 10, "watermarkKey": 4711, "quality": 9.0, "modelType": 0},
            "channels": [{"name": "X", "id": 1}]})",
        "\"cfg\"", out);
    EXPECT_EQ(r.code, REZUVEVA_InvalidWatermarkSettings);
    EXPECT_EQ(r.error,
              "Unable to load embedder configuration \"cfg\": \"watermark.pilotToneStrength\" is not set: it "
              "must be a number from 0 to 1");
    // The channel in the file is good, yet it must not reach out when the settings are refused.
    EXPECT_TRUE(out.channels.empty());
    // Without a watermark record at all, the first required member is named.
    EXPECT_NE(
        ParseEmbedderConfiguration(R"({"channels": []})", "\"cfg\"", out).error.find("layerConfiguration"),
        std::string::npos);
}

// Gives each test a real folder with a station subfolder, made before it and removed after it.
class ConfigFiles : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's folder.
        root_ = fs::temp_directory_path() / ("embedder_config_test_" + std::to_string(::getpid()));
        fs::create_directories(root_ / "station");
    }
    void TearDown() override { fs::remove_all(root_); }
    // The key file's rights as the system keeps them (modes on Linux, an access list on Windows).
    fs::path Write(const fs::path& path, const std::string& text, bool othersMayRead) {
        // The temporary stream closes at the end of this statement, so the text is written out
        // before the rights are changed and the file is loaded. Binary mode keeps line ends as
        // they stand.
        std::ofstream(path, std::ios::binary) << text;
        const std::string utf8 = platform::utf8FromPath(path);
        // EXPECT rather than ASSERT, because the function returns a value and ASSERT's bare return
        // would not compile.
        EXPECT_TRUE(platform::setReadableByOthers(utf8.c_str(), othersMayRead)) << path;
        return path;
    }
    // Whether a file meant for its owner alone is reported so: Wine cannot make one.
    static bool KeptPrivate(const fs::path& path) {
        const std::string utf8 = platform::utf8FromPath(path);
        // Outside Wine this is true without asking the system, so a file that stays readable there
        // fails the warning count instead of being excused.
        return !platform::runsUnderWine() || platform::othersCanRead(utf8.c_str()) == false;
    }
    fs::path root_;
};

TEST_F(ConfigFiles, SourceIsAFileOrAFolderRelativeToTheConfigurationFolder) {
    // Under Wine the files stay readable by others, and each load warns once.
    const bool keptPrivate = KeptPrivate(Write(root_ / "station" / "embedder.json", kGood, false));
    // The files differ in their number of channels, three against one, so the count tells which
    // one was loaded.
    Write(root_ / "other.json", kMinimal, false);
    struct Case {
        std::string folder, source;
        std::size_t channels;
    };
    // A folder as source means the embedder.json in it, a relative file is looked up under the
    // configuration folder, and an empty source means the configuration folder itself. The
    // absolute path is found although /nowhere is given as the folder, so the folder plays no part
    // there.
    const Case cases[] = {
        {root_.string(), "station", 3},        {root_.string(), "station/embedder.json", 3},
        {root_.string(), "other.json", 1},     {"/nowhere", (root_ / "other.json").string(), 1},
        {(root_ / "station").string(), "", 3},
    };
    for (const Case& c : cases) {
        EmbedderConfiguration out;
        const ConfigurationResult r = LoadEmbedderConfiguration(c.folder, c.source, out);
        EXPECT_EQ(r.code, REZUVEVA_OK) << c.source << ": " << r.error;
        EXPECT_EQ(out.channels.size(), c.channels) << c.source;
        EXPECT_EQ(r.warnings.size(), keptPrivate ? 0u : 1u) << c.source;
    }
    EmbedderConfiguration out;
    const ConfigurationResult missing = LoadEmbedderConfiguration(root_.string(), "absent.json", out);
    EXPECT_EQ(missing.code, REZUVEVA_CreationFailed);
    EXPECT_NE(missing.error.find("absent.json"), std::string::npos);
    // The dot names the root folder, which exists but holds its embedder.json one level down in
    // station, so the load must fail rather than search further.
    EXPECT_EQ(LoadEmbedderConfiguration(root_.string(), ".", out).code,
              REZUVEVA_CreationFailed);  // no embedder.json
}

TEST_F(ConfigFiles, WarnsWhenOthersCanReadTheKey) {
    // Which rights count as readable by others is the platform's to test; here both answers.
    for (const bool othersMayRead : {true, false}) {
        // The readable case runs first, so it has been checked before Wine can make the second
        // round skip.
        const fs::path file = Write(root_ / "k.json", kGood, othersMayRead);
        if (!othersMayRead && !KeptPrivate(file))
            GTEST_SKIP()
                << "Wine does not keep an owner-only access list on a file (it reports one made from "
                   "the Unix mode bits)";
        EmbedderConfiguration out;
        const ConfigurationResult r = LoadEmbedderConfiguration(root_.string(), "k.json", out);
        ASSERT_EQ(r.code, REZUVEVA_OK) << r.error;
        EXPECT_EQ(r.warnings.size(), othersMayRead ? 1u : 0u);
        // The good file's key is 987654; a warning about the file must not repeat it.
        for (const std::string& w : r.warnings)
            EXPECT_EQ(w.find("987654"), std::string::npos);
        // The next round then creates the file anew instead of writing into one that still has the
        // earlier rights.
        fs::remove(file);
    }
}

}  // namespace
