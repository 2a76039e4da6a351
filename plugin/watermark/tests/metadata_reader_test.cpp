// Reading the metadata of file mode: the XML and JSON readers, the dispatch on the first
// character of the file, and the parameters that override single fields.
#include "watermark/metadata_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api/parameters.h"
#include "framework/json_parse.h"
#include "main_log_capture.h"
#include "temp_folder.h"

namespace watermark {
// googletest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of FileMetadata, not in the unnamed one below. Without it a failed comparison of two records
// would not show their fields as text.
void PrintTo(const FileMetadata& r, std::ostream* os) {
    *os << "{" << r.contentId << "|" << r.channelName;
    for (const std::string& m : r.metadata)
        *os << "|" << m;
    *os << "|" << r.fileOffset << "|" << r.fileDuration << "}";
}
}  // namespace watermark

namespace {

using testing_support::LogLine;
using testing_support::MainLogCapture;
using watermark::FileMetadata;

// The starting record comes from ResetMetadata, so the expectations below rest on that function;
// MetadataRecord.ResetGivesTheDefaults pins what it gives.
FileMetadata Defaults() {
    FileMetadata r;
    watermark::ResetMetadata(r);
    return r;
}

// Applies the change to a fresh default record, so a case names just the fields that differ, and a
// field that a reader touches by mistake still fails the comparison of the whole record.
FileMetadata With(std::function<void(FileMetadata&)> change) {
    FileMetadata r = Defaults();
    change(r);
    return r;
}

class Metadata : public ::testing::Test {
  protected:
    // A new capture replaces the logger's appenders, so lines from an earlier test cannot appear
    // in this one.
    void SetUp() override { log_ = MainLogCapture::Install(); }

    std::string WriteFile(const std::string& text) {
        // The file name is fixed: a second call in the same test replaces the content of the
        // first, and a path returned earlier then leads to the new text.
        const auto path = folder_.path() / "metadata";
        // Binary mode keeps the byte-order mark and line ends as given. The stream is a temporary,
        // so it is flushed and closed at the end of this statement, before the caller can open the
        // path.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }

    // Shared with logger 0, which holds the same object as its appender.
    std::shared_ptr<MainLogCapture> log_;
    testing_support::TempFolder folder_{"wm-metadata"};
};

TEST(MetadataRecord, ResetGivesTheDefaults) {
    FileMetadata r;
    r.contentId = "x";
    // Index 5 is the last of the six texts, the one that Metadata8 and metadata_8 fill.
    r.metadata[5] = "y";
    r.fileOffset = "5";
    r.fileDuration = "";
    watermark::ResetMetadata(r);
    // The member initialisers and ResetMetadata have to agree; changing a default in just one of
    // them fails here.
    EXPECT_EQ(r, FileMetadata{});
    EXPECT_EQ(r.fileOffset, "0");
    EXPECT_EQ(r.fileDuration, "3600");
    EXPECT_TRUE(r.contentId.empty() && r.channelName.empty());
}

// Metadata1 goes to contentId, Metadata2 to channelName, Metadata3 to Metadata8 to the array,
// Metadata9 to the offset and Metadata10 to the duration.
TEST_F(Metadata, XmlReaderTakesTheFirstChildOfEachName) {
    struct Case {
        const char* what;
        std::string xml;
        FileMetadata expected;
    };
    const Case cases[] = {
        {"all ten",
         "<JobMetadata><Metadata1>C</Metadata1><Metadata2>Ch</Metadata2><Metadata3>2020-01-01</Metadata3>"
         "<Metadata4>4</Metadata4><Metadata5>5</Metadata5><Metadata6>6</Metadata6><Metadata7>7</Metadata7>"
         "<Metadata8>8</Metadata8><Metadata9>12.5</Metadata9><Metadata10>90</Metadata10></JobMetadata>",
         With([](FileMetadata& r) {
             r.contentId = "C";
             r.channelName = "Ch";
             // The array index is the element number minus 3, so Metadata3 lands in [0] and
             // Metadata8 in [5].
             r.metadata = {"2020-01-01", "4", "5", "6", "7", "8"};
             r.fileOffset = "12.5";
             r.fileDuration = "90";
         })},
        {"first of two, exact case only, other elements and attributes ignored",
         "<?xml version=\"1.0\"?><JobMetadata a=\"1\"><Metadata2>ABC</Metadata2><Metadata2>XYZ</Metadata2>"
         "<metadata1>low</metadata1><Other>o</Other></JobMetadata>",
         With([](FileMetadata& r) { r.channelName = "ABC"; })},
        {"empty element gives the empty text",
         "<JobMetadata><Metadata10/><Metadata9></Metadata9></JobMetadata>", With([](FileMetadata& r) {
             // An element that is present but empty differs from an absent one: it replaces the
             // default "3600" with the empty text, where an absent one would leave it.
             r.fileDuration = "";
             r.fileOffset = "";
         })},
        {"byte-order mark and entities",
         "\xEF\xBB\xBF<JobMetadata><Metadata1>A&amp;B</Metadata1></JobMetadata>",
         With([](FileMetadata& r) { r.contentId = "A&B"; })},
        {"no JobMetadata: nothing changes", "<Other><Metadata1>C</Metadata1></Other>", Defaults()},
        {"a nested JobMetadata is not top-level",
         "<Root><JobMetadata><Metadata1>C</Metadata1></JobMetadata></Root>", Defaults()},
    };
    for (const Case& c : cases) {
        FileMetadata r = Defaults();
        // True means that the text parsed, not that a field was found: the two cases without a
        // top-level JobMetadata also expect it.
        EXPECT_TRUE(watermark::ReadMetadataXML(r, c.xml)) << c.what;
        EXPECT_EQ(r, c.expected) << c.what;
    }
    EXPECT_TRUE(log_->Take().empty());
}

TEST_F(Metadata, XmlSyntaxErrorIsLoggedAndChangesNothing) {
    FileMetadata r = Defaults();
    // Metadata1 has its text before the wrong end tag, so a reader that stored values while
    // parsing would leave "C" in the record.
    const std::string text = "<JobMetadata><Metadata1>C</Metadata2>";
    EXPECT_FALSE(watermark::ReadMetadataXML(r, text));
    EXPECT_EQ(r, Defaults());
    const auto lines = log_->Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].severity, 2);
    // rfind with position 0 can match only at the start, so the result 0 means "begins with". The
    // rest of the message is the parser's own wording, and the test asks only that there is some.
    EXPECT_EQ(lines[0].text.rfind("Parsing XML: ", 0), 0u) << lines[0].text;
    EXPECT_GT(lines[0].text.size(), std::string("Parsing XML: ").size());
}

TEST_F(Metadata, XmlNestedDeeperThanTheLimitIsRefusedBeforeParsing) {
    // JobMetadata is level 1 and the loop adds levels - 1 elements: nested(128) opens 127 <a> and
    // its innermost one is at level 128. Metadata1 closes before them and adds nothing to their
    // depth.
    const auto nested = [](int levels) {
        std::string text = "<JobMetadata><Metadata1>C</Metadata1>";
        for (int i = 1; i < levels; ++i)
            text += "<a>";
        for (int i = 1; i < levels; ++i)
            text += "</a>";
        return text + "</JobMetadata>";
    };
    // The 300 rounds exceed the limit of 128, so a check that counted "<" in comments, CDATA or
    // processing instructions, missed the "/>" of <b/>, or took the ">" or "/" in the quoted
    // attributes for markup could refuse this text. Its real depth stays at 2.
    std::string flat = "<JobMetadata>";
    for (int i = 0; i < 300; ++i)
        flat += "<b/><!-- <c> --><![CDATA[<d>]]><?pi <e>?><f x=\"g>\" y='/'></f>";
    flat += "<Metadata1>C</Metadata1></JobMetadata>";
    struct Case {
        const char* what;
        std::string xml;
        bool read;
    };
    const Case cases[] = {
        {"128 levels", nested(128), true},
        {"129 levels", nested(129), false},
        // Enough to overflow any thread's stack inside the parser.
        {"200000 levels", nested(200000), false},
        {"markup that opens no element", flat, true},
    };
    for (const Case& c : cases) {
        FileMetadata r = Defaults();
        EXPECT_EQ(watermark::ReadMetadataXML(r, c.xml), c.read) << c.what;
        // Metadata1 stands before the deep part, so an empty id shows that a refused text leaves
        // nothing behind.
        EXPECT_EQ(r.contentId, c.read ? "C" : "") << c.what;
        // Take empties the capture, so the next case sees only its own lines.
        const auto lines = log_->Take();
        if (c.read) {
            EXPECT_TRUE(lines.empty()) << c.what;
        } else {
            ASSERT_EQ(lines.size(), 1u) << c.what;
            EXPECT_EQ(lines[0].severity, 2);
            EXPECT_EQ(lines[0].text, "Parsing XML: elements nested deeper than 128 levels");
        }
    }
}

TEST_F(Metadata, JsonReaderTakesStringsAndStopsAtTheFirstOtherType) {
    struct Case {
        const char* what;
        const char* json;
        bool ok;
        FileMetadata expected;
    };
    const Case cases[] = {
        {"every member",
         R"({"content_reference":"C","channel_name":"Ch","duration":"90","offset":"1.5","metadata_3":"d",)"
         R"("metadata_4":"4","metadata_5":"5","metadata_6":"6","metadata_7":"7","metadata_8":"8","other":1})",
         true, With([](FileMetadata& r) {
             r.contentId = "C";
             r.channelName = "Ch";
             r.fileDuration = "90";
             r.fileOffset = "1.5";
             // metadata_3 fills index 0, as Metadata3 does in XML. The number in "other" does not
             // stop the reading, because the type rule applies to the members the reader knows.
             r.metadata = {"d", "4", "5", "6", "7", "8"};
         })},
        {"number duration stops the reading after the content reference",
         R"({"content_reference":"A","duration":3600,"offset":"5"})", false,
         With([](FileMetadata& r) { r.contentId = "A"; })},
        {"null members leave the fields", R"({"content_reference":null,"offset":"7"})", true,
         With([](FileMetadata& r) { r.fileOffset = "7"; })},
        {"null document", "null", true, Defaults()},
        {"white space around the value", " \t\r\n{\"channel_name\":\"W\"}\n ", true,
         With([](FileMetadata& r) { r.channelName = "W"; })},
        {"trailing text", R"({"channel_name":"W"} x)", false, Defaults()},
        {"empty text", "", false, Defaults()},
        {"broken", R"({"channel_name":)", false, Defaults()},
    };
    for (const Case& c : cases) {
        FileMetadata r = Defaults();
        EXPECT_EQ(watermark::ParseMetadataJSON(r, c.json), c.ok) << c.what;
        // Compared on failure too, since the two kinds of failure differ. A wrong type keeps what
        // was read before it: "A" stays, while duration and offset remain "3600" and "0". A syntax
        // error changes nothing, even when, as with the trailing x, it comes after a complete
        // object.
        EXPECT_EQ(r, c.expected) << c.what;
    }
    EXPECT_TRUE(log_->Take().empty()) << "syntax and type errors are silent";
}

// Unlike the null document above, which counts as success without changes, an array as root fails
// and is the one JSON failure tested here that logs.
TEST_F(Metadata, JsonRootThatIsNotAnObjectIsAWarning) {
    FileMetadata r = Defaults();
    EXPECT_FALSE(watermark::ParseMetadataJSON(r, "[1]"));
    EXPECT_EQ(r, Defaults());
    // The whole line is compared, including its leading blank and the JSON text in brackets.
    EXPECT_EQ(log_->Take(), (std::vector<LogLine>{{3, " JSON is not an object but Array ([1])"}}));
}

// A "{" as first character selects JSON alone. Anything else goes to the XML reader, and JSON is
// tried only if that fails: the two leading blanks cost one logged XML error before "W" is read,
// whereas <a/> parses as XML and ends the search.
TEST_F(Metadata, TheFirstCharacterOfTheFileChoosesTheReader) {
    struct Case {
        const char* what;
        std::string text;
        FileMetadata expected;
        int xmlErrors;  // ERROR "Parsing XML: ..." lines
    };
    const Case cases[] = {
        {"JSON", R"({"content_reference":"J"})", With([](FileMetadata& r) { r.contentId = "J"; }), 0},
        {"invalid JSON is not given to the XML reader",
         "{<JobMetadata><Metadata1>X</Metadata1></JobMetadata>", Defaults(), 0},
        {"XML", "<JobMetadata><Metadata1>X</Metadata1></JobMetadata>",
         With([](FileMetadata& r) { r.contentId = "X"; }), 0},
        {"XML without JobMetadata: the JSON reader is not tried", "<a/>", Defaults(), 0},
        {"JSON after white space: the XML reader fails first", "  {\"content_reference\":\"W\"}",
         With([](FileMetadata& r) { r.contentId = "W"; }), 1},
        {"XML after a byte-order mark", "\xEF\xBB\xBF<JobMetadata><Metadata2>B</Metadata2></JobMetadata>",
         With([](FileMetadata& r) { r.channelName = "B"; }), 0},
        {"empty file", "", Defaults(), 0},
    };
    for (const Case& c : cases) {
        FileMetadata r = Defaults();
        watermark::ReadMetadataFile(r, WriteFile(c.text));
        EXPECT_EQ(r, c.expected) << c.what;
        int errors = 0;
        // The vector that Take returns lives until the loop ends, so the references to its lines
        // stay valid.
        for (const LogLine& line : log_->Take()) {
            // A line of another kind fails here, so the invalid JSON case also shows that the JSON
            // reader stays silent when called through the file.
            EXPECT_EQ(line.text.rfind("Parsing XML: ", 0), 0u) << c.what << ": " << line;
            ++errors;
        }
        EXPECT_EQ(errors, c.xmlErrors) << c.what;
    }
    FileMetadata r = Defaults();
    // WriteFile creates only "metadata", so this name does not exist in the folder.
    watermark::ReadMetadataFile(r, (folder_.path() / "missing.xml").string());
    EXPECT_EQ(r, Defaults());
    EXPECT_TRUE(log_->Take().empty()) << "a missing file reads as empty";
}

// For a field the order is default, file, then key; the length in seconds comes between the file
// and the duration key.
TEST_F(Metadata, ParametersOverrideSingleFieldsAfterTheFile) {
    // Every value here differs from the defaults and from the keys below, so a result shows which
    // source won. There is no Metadata5, so that field can come only from its key.
    const std::string file = WriteFile(
        "<JobMetadata><Metadata1>FileId</Metadata1><Metadata2>FileCh</Metadata2><Metadata3>FileDate</"
        "Metadata3>"
        "<Metadata9>3</Metadata9><Metadata10>100</Metadata10></JobMetadata>");
    struct Case {
        const char* what;
        bool fileMode;
        std::vector<std::pair<std::string, std::string>> params;
        // With -1 the default duration "3600" stays; 120 becomes the text "120". Live mode ignores
        // it: 60 leaves "3600".
        std::int32_t fileSeconds;
        FileMetadata expected;
        // The expected return value: true when a channel key with text was used, false when the
        // name came from the file or the configuration.
        bool channelKey;
    };
    const Case cases[] = {
        {"live mode: only the channel key counts",
         false,
         {{"TRESIL_MetadataFilePath", file}, {"TRESIL_UniqueContentId", "U"}, {"TRESIL_ChannelName", "Key"}},
         60,
         With([](FileMetadata& r) { r.channelName = "Key"; }),
         true},
        {"file mode without keys: defaults and the configured channel",
         true,
         {},
         -1,
         With([](FileMetadata& r) { r.channelName = "Configured"; }),
         false},
        {"file seconds give the duration",
         true,
         {},
         120,
         With([](FileMetadata& r) {
             r.channelName = "Configured";
             r.fileDuration = "120";
         }),
         false},
        {"the file, then the keys",
         true,
         {{"TRESIL_MetadataFilePath", file},
          {"TRESIL_DummyContentId", "Dummy"},
          {"TRESIL_Metadata3", "M3"},
          {"TRESIL_Metadata5", "M5"},
          {"TRESIL_FileOffset", "9"}},
         120,
         With([](FileMetadata& r) {
             r.contentId = "Dummy";
             // No channel key is given, so the file's name outranks the configured one.
             r.channelName = "FileCh";
             r.metadata[0] = "M3";
             r.metadata[2] = "M5";
             r.fileOffset = "9";
             r.fileDuration = "120";  // the file length in seconds outranks the file's value
         }),
         false},
        {"the first of each pair wins, empty values replace, an empty channel key does not",
         true,
         {{"TRESIL_UniqueContentId", "Unique"},
          {"TRESIL_DummyContentId", "Dummy"},
          {"TRESIL_BBis", "2020-01-01"},
          {"TRESIL_Metadata3", "M3"},
          {"TRESIL_Metadata8", ""},
          {"TRESIL_FileDuration", ""},
          {"TRESIL_ChannelName", ""}},
         120,
         With([](FileMetadata& r) {
             r.contentId = "Unique";
             r.channelName = "Configured";
             // TRESIL_BBis and TRESIL_Metadata3 both set index 0, and the first named wins.
             r.metadata[0] = "2020-01-01";
             // The key is present, so its empty value replaces the "120" that the seconds gave.
             r.fileDuration = "";
         }),
         false},
    };
    for (const Case& c : cases) {
        api::CParameters params;
        for (const auto& [key, value] : c.params)
            params.Set(key, value);
        FileMetadata r;
        // The id must be gone afterwards even when neither file nor key sets one, which shows that
        // the record is reset before it is filled.
        r.contentId = "stale";
        const bool channelKey =
            watermark::FillFileMetadata(r, params, c.fileMode, "Configured", c.fileSeconds);
        FileMetadata expected = c.expected;
        if (expected.channelName.empty()) expected.channelName = "Configured";
        EXPECT_EQ(r, expected) << c.what;
        EXPECT_EQ(channelKey, c.channelKey) << c.what;
    }
}

}  // namespace
