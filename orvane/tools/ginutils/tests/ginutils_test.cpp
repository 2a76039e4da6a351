// The in-memory file tree of a zip made here with libzip, the static routes taken from it, and
// the forwarding-header helpers case by case.

#include <gtest/gtest.h>

#include <zip.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "ginutils/forwarded.h"
#include "ginutils/static_files.h"

namespace {

using ginutils::Headers;

struct Entry {
    std::string name;  // a name ending "/" is a folder entry
    std::string data;
};

// A zip with the entries stored uncompressed, so that a test can find and damage an entry's bytes.
std::vector<std::byte> MakeZip(const std::vector<Entry>& entries) {
    // Builds the archive in a growing memory buffer, closes it so that libzip writes it there,
    // then reads the buffer back into a vector.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close gives up the archive's reference to the buffer; this extra one keeps the written
    // bytes readable afterwards, until the zip_source_free below.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (auto& e : entries) {
        // back() needs a non-empty name, so an Entry must not leave its name empty.
        if (e.name.back() == '/') {
            zip_dir_add(archive, e.name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // The 0 leaves the bytes with the caller: libzip borrows them and reads them in zip_close,
        // so `entries` must stay unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, e.data.data(), e.data.size(), 0);
        const zip_int64_t index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    EXPECT_EQ(zip_close(archive), 0);
    std::vector<std::byte> bytes;
    EXPECT_EQ(zip_source_open(buffer), 0);
    // The position at the end of the buffer is the size of the archive; the second seek goes back
    // to read it from the start.
    zip_source_seek(buffer, 0, SEEK_END);
    bytes.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return bytes;
}

TEST(RawZipToFs, EntriesByTheirStoredNamesWithMode0777) {
    // The explicit length 6 keeps the NUL inside the png data, which a plain C string would cut
    // after "PNG"; it shows that content is carried as bytes, not as text.
    auto bytes = MakeZip({{"templates/", ""},
                          {"templates/index.html", "<html>{{Title}}</html>"},
                          {"static/js/base.js", "var x = 1;"},
                          {"static/css/generated/quiral.png", std::string("\x89PNG\0\x01", 6)}});
    auto result = ginutils::Raw_Zip_to_fs(bytes);
    EXPECT_EQ(result.error, "");
    ASSERT_EQ(result.files.size(), 3u) << "the folder entry adds nothing";
    EXPECT_EQ(result.files.at("templates/index.html").data, "<html>{{Title}}</html>");
    EXPECT_EQ(result.files.at("static/js/base.js").data, "var x = 1;");
    EXPECT_EQ(result.files.at("static/css/generated/quiral.png").data, std::string("\x89PNG\0\x01", 6));
    // Raw_Zip_to_fs fills in only the data, so the mode seen here is the one a new MemFile starts
    // with.
    for (auto& [name, file] : result.files)
        EXPECT_EQ(file.mode, 0777u) << name;
}

// Text without a zip structure fails when the archive is opened, before an entry is read, so there
// is an error and no file.
TEST(RawZipToFs, UnreadableArchiveGivesAnEmptyTree) {
    const std::string text = "this is no zip archive";
    auto result = ginutils::Raw_Zip_to_fs(std::as_bytes(std::span(text)));
    EXPECT_NE(result.error, "");
    EXPECT_TRUE(result.files.empty());
}

TEST(RawZipToFs, DamagedEntryEndsWithTheTreeSoFar) {
    auto bytes = MakeZip({{"a.txt", "first entry"}, {"b.txt", "second entry, damaged"}, {"c.txt", "third"}});
    const std::string all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Finding the text works because MakeZip stores entries uncompressed; the assertion below
    // guards the write to bytes[at].
    const std::size_t at = all.find("second entry, damaged");
    ASSERT_NE(at, std::string::npos);
    // Changing one letter keeps the length, so the archive still opens and the damage shows only
    // when b.txt is read to its end.
    bytes[at] = std::byte{'S'};  // the stored CRC no longer matches
    auto result = ginutils::Raw_Zip_to_fs(bytes);
    EXPECT_NE(result.error.find("b.txt"), std::string::npos) << result.error;
    // a.txt was added before the failure, b.txt is left out although its bytes were read, and
    // c.txt is not reached.
    ASSERT_EQ(result.files.size(), 1u);
    EXPECT_EQ(result.files.count("a.txt"), 1u);
}

// Stands in for a router and keeps each path with a copy of the file's data, in call order, so
// that a test can compare whole route lists.
class RecordingRoutes : public ginutils::IFileRoutes {
  public:
    void GET(std::string urlPath, const ginutils::MemFile& file) override {
        routes.emplace_back(std::move(urlPath), file.data);
    }
    std::vector<std::pair<std::string, std::string>> routes;
};

TEST(SetupFiles, OneRoutePerFileBelowTheFolder) {
    ginutils::MemFs files;
    for (const char* name :
         {"static/js/base.js", "static/index.html", "static/about.HTML", "static/page.html.gz",
          "static/credits.xml", "templates/index.html", "staticx/other.js"})
        files[name].data = name;
    struct Case {
        const char* folder;
        bool filterHtml;
        std::vector<std::pair<std::string, std::string>> routes;
    };
    // With the filter, index.html goes but about.HTML stays, as the comparison is case-sensitive,
    // and page.html.gz stays, as its last extension is ".gz". "staticx/other.js" does not begin
    // with "static/" and so gets no route. The routes come in the byte order of the names.
    // "static/" gives the same root as "static", and "templates" loses its one file to the filter
    // without an error.
    const Case cases[] = {
        {"static",
         true,
         {{"/about.HTML", "static/about.HTML"},
          {"/credits.xml", "static/credits.xml"},
          {"/js/base.js", "static/js/base.js"},
          {"/page.html.gz", "static/page.html.gz"}}},
        {"static/",
         false,
         {{"/about.HTML", "static/about.HTML"},
          {"/credits.xml", "static/credits.xml"},
          {"/index.html", "static/index.html"},
          {"/js/base.js", "static/js/base.js"},
          {"/page.html.gz", "static/page.html.gz"}}},
        {"templates", true, {}},
    };
    for (auto& c : cases) {
        RecordingRoutes router;
        std::string error = c.filterHtml
                                ? ginutils::SetupFiles(router, files, c.folder, {ginutils::FilterRemoveHTML})
                                : ginutils::SetupFiles(router, files, c.folder);
        EXPECT_EQ(error, "") << c.folder;
        EXPECT_EQ(router.routes, c.routes) << c.folder;
    }
}

TEST(SetupFiles, AFolderTheTreeLacksIsAnError) {
    ginutils::MemFs files;
    files["static/js/base.js"].data = "x";
    RecordingRoutes router;
    // No name begins with "public/", so the call fails before the router is touched.
    EXPECT_NE(ginutils::SetupFiles(router, files, "public"), "");
    EXPECT_TRUE(router.routes.empty());
}

// Inserts the fields one by one; a name given twice stays as two separate values, which the proxy
// test below relies on.
Headers Make(std::initializer_list<std::pair<const char*, const char*>> fields) {
    Headers h;
    for (auto& [name, value] : fields)
        h.insert(name, value);
    return h;
}

std::string Get(const Headers& h, const char* name) {
    auto found = h.find(name);
    return found == h.end() ? "<none>" : std::string(found->value());
}

TEST(ForwardedHeaders, ReadingValues) {
    EXPECT_EQ(ginutils::FirstForwardedValue("  https , http"), "https");
    EXPECT_EQ(ginutils::FirstForwardedValue(""), "");
    struct Case {
        const char* header;
        const char* name;
        const char* value;
    };
    // The value comes from the first comma-separated element: host=b and host=second are passed
    // over. Quotes are taken off, the parameter name matches in any case ("Proto" for "proto"),
    // blanks around "=" are ignored, and a bare "host" without "=" counts as no value.
    const Case cases[] = {
        {R"(for=1.2.3.4;host="a:1";proto=https, host=b)", "host", "a:1"},
        {R"(for=1.2.3.4; Proto = http )", "proto", "http"},
        {"for=1.2.3.4, host=second", "host", ""},
        {"host", "host", ""},
        {"", "host", ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(ginutils::ForwardedParam(c.header, c.name), c.value) << c.header;

    // X-Forwarded-Proto gives its first value, and Forwarded is read when that header is absent.
    // With neither, the flag decides: false gives http and true gives https.
    EXPECT_EQ(ginutils::RequestScheme(Make({{"X-Forwarded-Proto", "https, http"}}), false), "https");
    EXPECT_EQ(ginutils::RequestScheme(Make({{"Forwarded", "proto=https"}}), false), "https");
    EXPECT_EQ(ginutils::RequestScheme(Make({}), false), "http");
    EXPECT_EQ(ginutils::RequestScheme(Make({}), true), "https");
}

TEST(ForwardedHeaders, SetForwardedParam) {
    struct Case {
        std::vector<const char*> incoming;  // "Forwarded" values
        const char* name;
        const char* value;
        const char* expected;
    };
    const Case cases[] = {
        {{}, "host", "127.0.0.1:8080", R"(host="127.0.0.1:8080")"},
        {{}, "host", R"("[::1]:80")", R"(host="[::1]:80")"},
        {{}, "proto", "http", "proto=http"},
        {{}, "proto", "", "<none>"},
        {{"Host=other"}, "host", "x", "Host=other"},
        {{" for=1.2.3.4 "}, "proto", "http", "for=1.2.3.4;proto=http"},
        {{"for=1.2.3.4 , for=5.6.7.8;host=b"}, "host", "a", "for=1.2.3.4;host=a, for=5.6.7.8;host=b"},
        {{"for=1.2.3.4", "for=9.9.9.9"}, "proto", "http", "for=1.2.3.4;proto=http"},
    };
    for (auto& c : cases) {
        Headers h;
        for (auto* v : c.incoming)
            h.insert("Forwarded", v);
        ginutils::SetForwardedParam(h, c.name, c.value);
        EXPECT_EQ(Get(h, "Forwarded"), c.expected) << c.name << "=" << c.value;
        if (c.incoming.size() > 1) {
            EXPECT_EQ(h.count("Forwarded"), 1u) << "the new header replaces every earlier value";
        }
    }
}

TEST(ForwardedHeaders, SetForwardedPrefix) {
    struct Case {
        const char* incoming;  // nullptr: no header
        const char* prefix;
        const char* expected;
    };
    // The new prefix goes behind the incoming one with a single slash at the join, and a trailing
    // slash is dropped: "/manager/" and "/dev/abc" give "/manager/dev/abc". A prefix of "" or "/"
    // adds nothing, so no header is made and "/kept/" keeps its slash.
    const Case cases[] = {
        {nullptr, "/dev/abc#1/", "/dev/abc#1"},
        {"/manager/", "/dev/abc", "/manager/dev/abc"},
        {"/manager", "/dev/abc/", "/manager/dev/abc"},
        {"/", "/dev/abc", "/dev/abc"},
        {nullptr, "", "<none>"},
        {nullptr, "/", "<none>"},
        {"/kept/", "/", "/kept/"},
    };
    for (auto& c : cases) {
        Headers h;
        if (c.incoming) h.insert("X-Forwarded-Prefix", c.incoming);
        ginutils::SetForwardedPrefix(h, c.prefix);
        EXPECT_EQ(Get(h, "X-Forwarded-Prefix"), c.expected) << c.prefix;
    }
}

TEST(ForwardedHeaders, HostAndProtoKeepWhatAnUpstreamProxyGave) {
    // With no incoming headers, both calls write their X-Forwarded header and add to the same
    // Forwarded element, so host comes before proto in call order.
    Headers fresh;
    ginutils::SetForwardedHost(fresh, "127.0.0.1:4000");
    ginutils::SetForwardedProto(fresh, "http");
    EXPECT_EQ(Get(fresh, "X-Forwarded-Host"), "127.0.0.1:4000");
    EXPECT_EQ(Get(fresh, "X-Forwarded-Proto"), "http");
    EXPECT_EQ(Get(fresh, "Forwarded"), R"(host="127.0.0.1:4000";proto=http)");

    // The upstream values win over the arguments. The two X-Forwarded-Host fields shrink to the
    // first name, front.example, which also becomes the host in Forwarded; proto=https there
    // supplies X-Forwarded-Proto in place of "http".
    Headers proxied = Make({{"X-Forwarded-Host", "front.example, inner"},
                            {"X-Forwarded-Host", "third"},
                            {"Forwarded", "proto=https"}});
    ginutils::SetForwardedHost(proxied, "127.0.0.1:4000");
    ginutils::SetForwardedProto(proxied, "http");
    EXPECT_EQ(proxied.count("X-Forwarded-Host"), 1u);
    EXPECT_EQ(Get(proxied, "X-Forwarded-Host"), "front.example");
    EXPECT_EQ(Get(proxied, "X-Forwarded-Proto"), "https");
    EXPECT_EQ(Get(proxied, "Forwarded"), "proto=https;host=front.example");
}

}  // namespace
