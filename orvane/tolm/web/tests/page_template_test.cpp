/*
 * Checks the escaping of single literals, one whole page rendered through a partial, and two
 * renders that must throw. The tests share no state and compare complete output, so a change in
 * the member order or spacing of the JSON fails them too.
 */
#include "tolmweb/page_template.h"

#include <gtest/gtest.h>

namespace {

using tolm::web::PageData;
using tolm::web::RenderTemplate;
using tolm::web::TemplateSet;

TEST(PageTemplate, JsonLiteralsAreSafeInsideScript) {
    struct Case {
        const char* text;
        const char* literal;
    };
    const Case cases[] = {
        {"round_dark", "\"round_dark\""},
        {"</script><script>alert(1)</script>", "\"\\u003c/script>\\u003cscript>alert(1)\\u003c/script>\""},
        {"<!--", "\"\\u003c!--\""},
        {"a\"b\\c\n", "\"a\\\"b\\\\c\\n\""},
        {"\xE2\x91\xA3", "\"\xE2\x91\xA3\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tolm::web::JsonLiteral(c.text), c.literal) << c.text;
}

TEST(PageTemplate, TextsEscapeHtmlWhereShownAndTitleAboutIsHtml) {
    PageData page;
    page.Title = "A <b> & \"c\"";
    page.TitleAbout = "QUIRAL<br>Administrator";
    page.Theme = "x</script>";
    page.RefreshRate = 50;
    // Filled in declaration order, so -36 is Min and -9 is InValueWarnth.
    page.VuInOut = {"L|R", -36, 0, 3, 6, -9};
    page.IsElevated = true;
    page.Processes = {{"<LIB>", "1.0"}};
    TemplateSet templates{
        {"index",
         "<title>{{Title}}</title><div>{{{TitleAbout}}}</div>{{> "
         "base}}{{#Processes}}<i>{{Name}}</i>{{/Processes}}"
         "{{#HasPlugins}}plugins{{/HasPlugins}}"},
        {"base",
         "<script>T={{{Json.Title}}};A={{{Json.TitleAbout}}};S={{{Json.Theme}}};R={{{Json.RefreshRate}}};"
         "V={{{Json.VuInOut}}};E={{{Json.IsElevated}}};</script>"},
    };
    // Plugins stays empty, so HasPlugins is false and "plugins" is absent from the result.
    EXPECT_EQ(RenderTemplate(templates, "index", page),
              "<title>A &lt;b&gt; &amp; &quot;c&quot;</title><div>QUIRAL<br>Administrator</div>"
              "<script>T=\"A \\u003cb> & "
              "\\\"c\\\"\";A=\"QUIRAL\\u003cbr>Administrator\";S=\"x\\u003c/script>\";R=50;"
              "V={\"Channels\":\"L|R\",\"Min\":-36,\"Max\":0,\"StepMinor\":3,\"StepMajor\":6,"
              "\"InValueWarnth\":-9};E=true;</script>"
              "<i>&lt;LIB&gt;</i>");
}

TEST(PageTemplate, BrokenTemplateOrMissingOneThrows) {
    PageData page;
    // The unclosed section fails when "index" is parsed; the next set has no "index", so the
    // lookup throws before any parsing.
    EXPECT_THROW(RenderTemplate({{"index", "{{#open}}"}}, "index", page), std::runtime_error);
    EXPECT_THROW(RenderTemplate({{"base", ""}}, "index", page), std::runtime_error);
}

}  // namespace
